/*
 * A scripted BridgeSignIn for tests: the test sets the session user and the token answer, and the
 * fake records each token request so the test can check what the bridge asked for. One mutex
 * guards every field, so the coroutine methods and the test's setters may run on different
 * threads.
 */
#pragma once
// Tests and benchmarks only: the desktop sign-in played by the caller.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pendra_bridge/bridge_state.hpp"

namespace tolv::pendra_bridge::test {

struct TokenCall {
  std::optional<std::string> rejected;
  bool force_refresh = false;
};

class FakeSignIn final : public BridgeSignIn {
 public:
  boost::asio::awaitable<std::optional<std::string>> session_user_id() const override {
    std::lock_guard lock(mu_);
    co_return session_user_;
  }
  boost::asio::awaitable<bool> signed_in() const override {
    std::lock_guard lock(mu_);
    // Signed in when any session user is set, even an empty one, or when the flag was set without
    // a user.
    co_return session_user_.has_value() || signed_in_flag_;
  }
  boost::asio::awaitable<desktop_auth::AccessTokenOutcome> fresh_access_token(std::optional<std::string> rejected,
                                                                              bool force_refresh) const override {
    std::lock_guard lock(mu_);
    // The request is recorded before the answer is returned, so calls() lists requests in the
    // order they arrived.
    calls_.push_back({std::move(rejected), force_refresh});
    co_return token_answer_;
  }

  void sign_in(std::optional<std::string> user, bool flag = false) {
    std::lock_guard lock(mu_);
    session_user_ = std::move(user);
    signed_in_flag_ = flag;
  }
  void answer_tokens(desktop_auth::AccessTokenOutcome answer) {
    std::lock_guard lock(mu_);
    token_answer_ = std::move(answer);
  }
  std::vector<TokenCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> session_user_;
  bool signed_in_flag_ = false;
  // Until answer_tokens replaces it, every token request gets an outcome holding an empty optional
  // token.
  desktop_auth::AccessTokenOutcome token_answer_{std::optional<desktop_auth::DesktopAccessToken>{}};
  mutable std::vector<TokenCall> calls_;
};

inline desktop_auth::DesktopAccessToken token_for(std::string user, std::string base_url, std::string token = "tok-1") {
  return desktop_auth::DesktopAccessToken{std::move(token), std::move(base_url), std::move(user), 0};
}

}  // namespace tolv::pendra_bridge::test
