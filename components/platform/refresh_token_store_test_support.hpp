#pragma once
// Tests only: a refresh-token store in memory that records its calls ("load", "save",
// "delete") and fails the ones a test names, with the text the test gives. A token set
// without a comment is one an earlier build stored. Damage a test plants is told by the
// next load alone, as the file store tells what it kept aside.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"

namespace tolv::platform {

class FakeRefreshTokenStore final : public RefreshTokenStore {
 public:
  explicit FakeRefreshTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}

  std::expected<RefreshTokenLoad, std::string> load_refresh_token() const override {
    std::lock_guard lock(mu_);
    calls_.push_back("load");
    if (load_error_) return std::unexpected(*load_error_);
    RefreshTokenLoad found;
    found.kept_aside = std::exchange(kept_aside_, std::nullopt);
    if (token_) found.stored = StoredRefreshToken{.token = *token_, .comment = comment_};
    return found;
  }
  std::expected<void, std::string> save_refresh_token(std::string_view token, std::string_view comment) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("save");
    if (save_error_) return std::unexpected(*save_error_);
    token_ = std::string(token);
    comment_ = std::string(comment);
    return {};
  }
  std::expected<void, std::string> delete_refresh_token() const override {
    std::lock_guard lock(mu_);
    calls_.push_back("delete");
    if (delete_error_) return std::unexpected(*delete_error_);
    token_.reset();
    comment_.clear();
    return {};
  }

  std::optional<std::string> token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // The stored token's comment; empty without one.
  std::string comment() const {
    std::lock_guard lock(mu_);
    return comment_;
  }
  void set_token(std::optional<std::string> token, std::string comment = {}) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    comment_ = std::move(comment);
  }
  // The next load tells `what` as kept aside (and finds nothing stored, as after it).
  void keep_aside(std::string what) {
    std::lock_guard lock(mu_);
    kept_aside_ = std::move(what);
    token_.reset();
    comment_.clear();
  }
  // None: the operation succeeds again.
  void fail_load(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    load_error_ = std::move(error);
  }
  void fail_save(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(error);
  }
  void fail_delete(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    delete_error_ = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::string> token_;
  mutable std::string comment_;
  mutable std::vector<std::string> calls_;
  mutable std::optional<std::string> kept_aside_;
  std::optional<std::string> load_error_;
  std::optional<std::string> save_error_;
  std::optional<std::string> delete_error_;
};

}  // namespace tolv::platform
