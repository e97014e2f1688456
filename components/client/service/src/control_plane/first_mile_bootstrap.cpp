/*
 * Runs the client bootstrap against the control plane in two forms: a start-up discovery that
 * retries until a warm-up publishes a new first-mile measurement generation, and a refresh loop
 * that fetches again each time the poll trigger comes due. Both hand the fetched bootstrap to the
 * warm-up, using the caller's target runner when one is given and the default one otherwise.
 * Before each attempt, the start-up loop waits for an API session. It keeps one request ID across
 * all attempts and backs off with jittered, doubling pauses taken on the state's clock.
 */
#include "control_plane/first_mile_bootstrap.hpp"

#include <algorithm>
#include <limits>

#include "control_plane/client_bootstrap.hpp"
#include "control_plane/control_plane.hpp"
#include "discovery/poll_trigger.hpp"
#include "logging/log.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/clock.hpp"
#include "state/client_core_state.hpp"
#include "util/uuid.hpp"

namespace tolv::control_plane {
namespace {

constexpr std::string_view kRefreshTarget = "tolv_service::control_plane::api";

boost::asio::awaitable<void> warm_up(tolv::api::v1::GetClientBootstrapResponse bootstrap,
                                     std::shared_ptr<state::ClientCoreState> state,
                                     const discovery::WarmupTargetRunner& runner) {
  // An empty runner selects the warm-up overload that takes no runner, so the default probes
  // measure each target.
  if (runner) {
    auto warmup = discovery::run_first_mile_warmup(std::move(bootstrap), std::move(state), runner);
    co_await std::move(warmup);
  } else {
    auto warmup = discovery::run_first_mile_warmup(std::move(bootstrap), std::move(state));
    co_await std::move(warmup);
  }
}

// Discovery judges success by this generation moving. A warm-up that publishes advances it; one
// that is suspended part-way leaves it unchanged.
std::uint64_t first_mile_generation(const state::ClientCoreState& state) {
  return state.probing().first_mile_measurements().load()->generation;
}

// Same credential and deployment; the expiry does not count.
bool same_session(const state::ApiSession& used, const state::ApiSessionRef& current) {
  // Only kind, token and base URL are compared, so a session that changed only its expiry still
  // counts as the same. A null current session never matches.
  return current && current->kind == used.kind && current->access_token == used.access_token &&
         current->base_url == used.base_url;
}

}  // namespace

std::chrono::milliseconds discovery_retry_pause(std::chrono::nanoseconds delay, std::mt19937_64& rng) {
  // Truncates to whole milliseconds before drawing. Example: a 1 s delay gives d = 1000, jitter in
  // [-200, 200], and a pause of 800 to 1200 ms. At 4 ms, d < 5, so no draw is made.
  const std::int64_t d = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  std::int64_t jitter = 0;
  if (d >= 5) jitter = std::uniform_int_distribution<std::int64_t>(-(d / 5), d / 5)(rng);
  // A negative delay skips the draw and is clamped to a zero pause.
  return std::chrono::milliseconds(std::max<std::int64_t>(d + jitter, 0));
}

boost::asio::awaitable<std::expected<void, std::string>> run_startup_first_mile_discovery(
    std::shared_ptr<const ApiClient> client, std::shared_ptr<state::ClientCoreState> state,
    discovery::WarmupTargetRunner runner, std::optional<std::uint64_t> seed) {
  // One request ID serves every attempt, so each retry of this discovery carries the same ID.
  const std::string request_id = util::new_uuid_v4();
  // The token is never cancelled, so nothing on this side cuts the session wait short. A null
  // result from the wait still ends discovery with kSessionWaitCancelled.
  const rt::CancellationToken never_cancelled;
  // A given seed makes the jitter sequence repeatable; otherwise the random device seeds it.
  std::mt19937_64 rng(seed ? *seed : std::random_device{}());
  std::uint64_t attempt = 0;
  std::chrono::nanoseconds delay = kDiscoveryFirstDelay;

  for (;;) {
    // Saturates instead of wrapping, so the logged attempt count never falls back to zero.
    if (attempt < std::numeric_limits<std::uint64_t>::max()) ++attempt;
    auto session_wait = state::wait_for_api_session_or_cancel(state->api(), never_cancelled);
    const state::ApiSessionRef session = co_await std::move(session_wait);
    if (!session) co_return std::unexpected(std::string(kSessionWaitCancelled));
    // Read before the fetch, so a publish by this attempt's warm-up shows as a change afterwards.
    const std::uint64_t generation_before = first_mile_generation(*state);

    std::string error;
    auto request = get_client_bootstrap(client, session, request_id);
    auto bootstrap = co_await std::move(request);
    if (!bootstrap) {
      // If the session was replaced while the request was in flight, the error is retried even
      // when marked permanent, since it came from the old credential.
      if (!same_session(*session, state->api().current_api_session())) {
        error = std::string(kDiscoverySessionChanged) + bootstrap.error().message;
      } else if (bootstrap.error().permanent) {
        co_return std::unexpected(std::move(bootstrap.error().message));
      } else {
        error = std::move(bootstrap.error().message);
      }
    } else {
      auto warmup = warm_up(std::move(*bootstrap), state, runner);
      co_await std::move(warmup);
      // A warm-up that returns without moving the generation was suspended before publishing, and
      // it is retried.
      if (first_mile_generation(*state) != generation_before) co_return std::expected<void, std::string>();
      error = std::string(kDiscoverySuspended);
    }

    // The pause comes from the current delay, and the delay then doubles: 1, 2, 4, 8, 16 s. At 16
    // s, which exceeds 15 s, the next delay is capped at 30 s, and every later attempt keeps 30 s.
    const std::chrono::milliseconds pause = discovery_retry_pause(delay, rng);
    delay = delay > kDiscoveryMaxDelay / 2 ? std::chrono::nanoseconds(kDiscoveryMaxDelay) : delay * 2;
    TOLV_WARN(discovery::kDiscoveryLogTarget, "startup first-mile discovery failed",
              {{"attempt", attempt}, {"next_retry_ms", static_cast<std::uint64_t>(pause.count())}, {"error", error}});
    // Sleeps on the state's clock, so a test clock can release the retry.
    auto sleep = state->clock().sleep_until(state->clock().now() + pause);
    co_await std::move(sleep);
  }
}

boost::asio::awaitable<void> refresh_first_mile_targets(std::shared_ptr<const ApiClient> client,
                                                        std::shared_ptr<state::ClientCoreState> state,
                                                        discovery::WarmupTargetRunner runner) {
  // One trigger is created up front and kept across passes, so its schedule carries from one fetch
  // to the next.
  discovery::PollTrigger trigger = discovery::new_poll_trigger(*state);
  for (;;) {
    auto due = discovery::wait_poll_due(trigger, *state);
    co_await std::move(due);
    auto fetch = fetch_client_bootstrap(client);
    auto bootstrap = co_await std::move(fetch);
    if (!bootstrap) {
      // A failed fetch gets no backoff of its own here. kRefreshRetrySecs is only reported, and
      // the next attempt waits for the poll trigger like any other pass.
      TOLV_WARN(kRefreshTarget, "tolv api client bootstrap request failed",
                {{"error", bootstrap.error()}, {"next_retry_secs", kRefreshRetrySecs}});
      continue;
    }
    auto warmup = warm_up(std::move(*bootstrap), state, runner);
    co_await std::move(warmup);
  }
}

boost::asio::awaitable<std::expected<void, std::string>> FirstMileBootstrap::run_startup_first_mile_discovery(
    std::shared_ptr<state::ClientCoreState> state) const {
  // Forwards with an empty runner and no seed, so the default probes and random jitter seeding
  // apply.
  return control_plane::run_startup_first_mile_discovery(client(), std::move(state));
}

boost::asio::awaitable<void> FirstMileBootstrap::refresh_first_mile_targets(
    std::shared_ptr<state::ClientCoreState> state) const {
  return control_plane::refresh_first_mile_targets(client(), std::move(state));
}

}  // namespace tolv::control_plane
