#pragma once

// Helpers of the desktop sign-in's tests: a `DesktopAuth` over the real state
// store on a manual clock, an in-memory refresh-token store that fails on
// demand, the issuer played by the fake control plane, and desktop messaging's
// sign-out side played by a recorder.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control_plane/testing/fake_control_plane.hpp"
#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/test_tokens.hpp"
#include "platform/refresh_token_store_test_support.hpp"
#include "rt/cancellation.hpp"
#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "state/state_test_support.hpp"
#include "tls/http_client.hpp"
#include "util/temp_dir.hpp"

namespace tolv::desktop_auth::test {

// A token for `user` valid until `exp` (Unix seconds), with extra claims.
inline std::string access_token_for(std::string_view user, std::uint64_t exp, std::string_view extra = "") {
  std::string claims = "{\"sub\":\"" + std::string(user) + "\",\"exp\":" + std::to_string(exp);
  if (!extra.empty()) claims += "," + std::string(extra);
  return token_with_claims(claims + "}");
}

// `text` is `pattern`, each "*" in it standing for any text (a library's error words).
inline bool matches_with_wildcards(std::string_view text, std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  for (std::size_t skip = 0; skip <= text.size(); ++skip) {
    if (matches_with_wildcards(text.substr(skip), pattern)) return true;
  }
  return false;
}

// Desktop messaging's side of the sign-out: every call in order, failures and a
// removal that never answers on demand.
class FakeMessagingDeactivation final : public desktop_messaging::MessagingDeactivation {
 public:
  std::expected<desktop_messaging::PendingDeactivation, std::string> record_pending_deactivation(
      const desktop_messaging::DeactivationStore&, std::string_view user_id, std::string_view device) override {
    note("record " + std::string(user_id) + " " + std::string(device));
    if (store_fails) return std::unexpected(std::string(desktop_messaging::kDeactivationStorageUnavailable));
    return desktop_messaging::PendingDeactivation{std::string(user_id), "receipt-1"};
  }
  std::expected<std::optional<desktop_messaging::PendingDeactivation>, std::string> take_owner_deactivation(
      const desktop_messaging::DeactivationStore&, std::string_view device) override {
    note("take owner " + std::string(device));
    if (store_fails) return std::unexpected(std::string(desktop_messaging::kDeactivationStorageUnavailable));
    if (!owner) return std::nullopt;
    return desktop_messaging::PendingDeactivation{*owner, "receipt-owner"};
  }
  std::expected<void, std::string> queue_owner_deactivation(const desktop_messaging::DeactivationStore&,
                                                            std::string_view user_id,
                                                            std::string_view device) override {
    note("queue owner " + std::string(user_id) + " " + std::string(device));
    if (store_fails) return std::unexpected(std::string(desktop_messaging::kDeactivationStorageUnavailable));
    return {};
  }
  std::expected<void, std::string> clear_pending_deactivation(const desktop_messaging::DeactivationStore&,
                                                              std::string_view user_id, std::string_view device,
                                                              std::string_view receipt) override {
    note("clear " + std::string(user_id) + " " + std::string(device) + " " + std::string(receipt));
    return {};
  }
  boost::asio::awaitable<std::expected<void, std::string>> delete_messaging_registration(
      DesktopAccessToken token, std::uint64_t, std::shared_ptr<rt::Mutex>) override {
    note("remove " + token.user_id + " " + token.api_base_url);
    if (control_plane) {
      // The removal as desktop messaging sends it, to a server that may never answer.
      tls::HttpRequest request;
      request.method = tls::HttpMethod::Delete;
      request.url = control_plane->base_url() + "/v1/client/messaging/registration";
      auto sent = co_await control_plane_http->send(std::move(request));
      if (!sent || sent->status / 100 != 2) co_return std::unexpected(std::string("desktop messaging request failed"));
      co_return std::expected<void, std::string>();
    }
    if (removal_hangs) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(boost::asio::use_awaitable);
    }
    if (removal_fails) co_return std::unexpected(std::string("desktop messaging request failed"));
    co_return std::expected<void, std::string>();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::atomic<bool> store_fails{false};
  std::atomic<bool> removal_fails{false};
  std::atomic<bool> removal_hangs{false};
  std::optional<std::string> owner;
  // When set, the removal is a real DELETE to this server.
  const control_plane::testing::FakeControlPlane* control_plane = nullptr;
  std::shared_ptr<const tls::HttpClient> control_plane_http = tls::new_http_client();

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// How a call is cut before its answer: by the service's stop (the token of the
// rt::unless_cancelled it was spawned in), or by its task's abort (a caller gone).
enum class CallCut { kStop, kAbort };

template <class Result>
void cut_call(CallCut how, const rt::CancellationToken& stop, rt::JoinHandle<Result>& running) {
  if (how == CallCut::kStop) {
    stop.cancel();
    EXPECT_FALSE(state::test::take(running)) << "cut short";
  } else {
    running.abort();
    state::test::wait_until([&] { return running.is_finished(); }, "the aborted call");
  }
}

// The store, the issuer and a data folder; `make_auth` builds the handle over them.
class AuthFixture : public state::test::ClockedStateFixture {
 protected:
  // Tokens in the tests expire relative to the manual clock's wall time.
  std::uint64_t in(std::uint64_t seconds) const { return unix_now() + seconds; }

  PersistedAuthConfig config_for_issuer(std::string_view tenant = "/tenant") const {
    return PersistedAuthConfig{.client_id = "desktop-client",
                               .issuer_url = issuer.base_url() + std::string(tenant),
                               .redirect_uri = "app://callback",
                               .scopes = "openid offline_access",
                               .api_base_url = "https://api.test"};
  }

  std::shared_ptr<DesktopAuth> make_auth(AuthState initial = {}, state::ApiSessionRef local = nullptr) {
    DesktopAuthParts parts;
    parts.state = state;
    parts.config_path = home.path() / "data" / "desktop-auth.json";
    parts.refresh_token_store = store;
    parts.http_client = http;
    parts.local_api_session = std::move(local);
    parts.initial = std::move(initial);
    parts.issuer_timeout = issuer_timeout;
    return std::make_shared<DesktopAuth>(std::move(parts));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto handle = spawn(std::move(task));
    return state::test::take(handle);
  }

  // A signed-in state for `user` whose token expires at `exp`.
  AuthState signed_in_state(std::string_view user, std::uint64_t exp, std::optional<std::string> install = "inst-1") {
    return AuthState{.config = config_for_issuer(),
                     .session = StoredSession{.access_token = access_token_for(user, exp),
                                              .user_id = std::string(user),
                                              .session_id = "sess",
                                              .expires_at = exp,
                                              .admin_enabled = false,
                                              .developer_menu_enabled = false},
                     .install_id = std::move(install),
                     .signed_in = true};
  }

  util::TempDir home{"tolv-desktop-auth"};
  std::shared_ptr<platform::FakeRefreshTokenStore> store = std::make_shared<platform::FakeRefreshTokenStore>();
  control_plane::testing::FakeControlPlane issuer;
  std::shared_ptr<const tls::HttpClient> http = tls::new_http_client();
  std::chrono::milliseconds issuer_timeout = kIssuerRequestTimeout;
};

}  // namespace tolv::desktop_auth::test
