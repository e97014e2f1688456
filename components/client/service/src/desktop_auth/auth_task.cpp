/*
 * Runs the background loop that answers API session refresh requests. Each change of the request
 * counter starts one pass, which reads the required expiry and any refused token from the store,
 * asks ensure_access_token for a token that meets them (forcing a refresh when a token was
 * refused), and then, unless that failed or the user is signed out, resync_api_session puts the
 * stored session into the API session. Failed passes are logged through a rate limiter.
 */
#include "desktop_auth/auth_task.hpp"

#include "client/measurement/event_rate_limiter.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "logging/log.hpp"
#include "rt/spawn.hpp"
#include "util/saturating.hpp"
#include "state/client_core_state.hpp"

namespace tolv::desktop_auth {

namespace {

// True only when a session and a configuration are stored, the session expires strictly after the
// deadline, and its token is not the refused one; an expiry equal to the deadline does not serve.
bool session_serves(const AuthState& state, std::uint64_t min_valid_until,
                    const std::optional<std::string>& rejected_access_token) {
  if (!state.session || !state.config || state.session->expires_at <= min_valid_until) return false;
  return !rejected_access_token || state.session->access_token != *rejected_access_token;
}

// Dereferences state.config and state.session, so it is called only after session_serves has
// confirmed both. A basic credential never counts as carrying the session.
bool api_session_carries(const state::ApiSessionRef& current, const AuthState& state) {
  return current && !current->is_basic() && current->base_url == state.config->api_base_url &&
         current->access_token == state.session->access_token && current->expires_at == state.session->expires_at;
}

}  // namespace

void spawn_desktop_auth_task(const boost::asio::any_io_executor& ex, std::shared_ptr<DesktopAuth> auth) {
  auto requests = auth->core_state().api().api_session_refresh_requests().subscribe();
  // A counter that is not 0 means a request was recorded before this subscription, so the first
  // pass runs without waiting for a change.
  const bool pending = requests.borrow() != 0;
  auto task = desktop_auth_task(std::move(auth), std::move(requests), pending);
  (void)rt::spawn(ex, "desktop auth", std::move(task));
}

boost::asio::awaitable<void> desktop_auth_task(std::shared_ptr<DesktopAuth> auth,
                                               rt::WatchReceiver<std::uint64_t> requests, bool pending) {
  state::ApiSessionStore& api = auth->core_state().api();
  // A refused token asks for a refresh per control-plane request: the issuer's or
  // the pacing's answer to each would otherwise be a line each.
  measurement::EventRateLimiter failure_log{std::nullopt, 0, util::Duration::from_chrono(kRefreshFailureLogInterval)};
  for (;;) {
    // changed() returns false once the counter's channel closes, which ends the task.
    if (!pending && !co_await requests.changed()) co_return;
    pending = false;
    // Marking the change as seen before reading the values lets any request made during the pass
    // trigger exactly one more pass.
    requests.mark_seen();
    const auto pass_started = auth->core_state().clock().now();
    // Read after the change was seen, so both belong to that request or a newer one.
    const std::uint64_t min_valid_until = api.required_token_expiry();
    std::optional<std::string> rejected = api.rejected_api_token();
    // A refused token must be replaced even if it has not expired yet.
    const bool force_refresh = rejected.has_value();
    auto ensuring = ensure_access_token(*auth, min_valid_until, rejected, force_refresh);
    const auto outcome = co_await std::move(ensuring);
    if (!outcome) {
      // A line is written only when the limiter allows one; the count it returns is how many
      // failures it held back, so the burst is that count plus this failure.
      if (const auto held_back = measurement::allow_event_at(failure_log, pass_started)) {
        TOLV_WARN(kLogTarget, "desktop auth refresh failed",
                  {{"error", outcome.error()},
                   {"min_valid_until", min_valid_until},
                   {"burst", util::saturating_add(*held_back, 1)}});
      }
      continue;
    }
    if (!*outcome) continue;  // signed out: the sign-out published that already
    auto resync = resync_api_session(*auth, min_valid_until, std::move(rejected));
    co_await std::move(resync);
  }
}

boost::asio::awaitable<void> resync_api_session(DesktopAuth& auth, std::uint64_t min_valid_until,
                                                std::optional<std::string> rejected_access_token) {
  // The stored state is read again under both locks, so the decision uses the session as it is now
  // rather than as ensure_access_token left it.
  const auto session_guard = co_await auth.session_lock().lock();
  const auto refresh_guard = co_await auth.refresh_lock().lock();
  const auto access = co_await auth.read_auth_state();
  const AuthState& state = access.state();
  if (!session_serves(state, min_valid_until, rejected_access_token)) co_return;
  // Skipping an identical session keeps the API session and the status watch unchanged.
  if (api_session_carries(auth.core_state().api().current_api_session(), state)) co_return;
  apply_desktop_session(auth, state);
}

}  // namespace tolv::desktop_auth
