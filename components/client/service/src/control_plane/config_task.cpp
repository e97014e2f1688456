/*
 * Runs the configuration task of one ConfigEventsState. run_config_task races the shutdown token
 * against run_config_loop, which picks the WebSocket or the bootstrap poll from websocket_enabled.
 * In poll mode each due trigger is followed by a subscriber check, then poll_config_once fetches
 * the bootstrap, publishes through apply_polled_config and runs the first-mile warm-up. One
 * LastAppliedConfig is shared across polls.
 */
#include "control_plane/config_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control_plane/client_bootstrap.hpp"
#include "control_plane/config_websocket.hpp"
#include "discovery/first_mile_warmup.hpp"
#include "discovery/poll_trigger.hpp"
#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> run_config_task(std::shared_ptr<ConfigEventsState> events) {
  if (!events->shutdown_token.is_cancelled()) {
    // The `||` race yields a variant. Index 0 means the token fired first and index 1 means the
    // loop returned. The losing side is cancelled.
    auto ended = co_await (events->shutdown_token.cancelled() || run_config_loop(events));
    // The loop ended by its own subscriber check, which already cleared the flag.
    if (ended.index() == 1) co_return;
  }
  // This line is reached when the token fired during the race, or was already cancelled before it.
  clear_config_task(*events);
}

boost::asio::awaitable<void> run_config_loop(std::shared_ptr<ConfigEventsState> events) {
  if (events->websocket_enabled) {
    co_await run_config_websocket(events);
  } else {
    co_await run_bootstrap_poll(events);
  }
}

boost::asio::awaitable<void> run_bootstrap_poll(std::shared_ptr<ConfigEventsState> events) {
  state::ClientCoreState& state = *events->client->state;
  discovery::PollTrigger trigger = discovery::new_poll_trigger(state);
  // `last` lives for the whole loop, so only values that changed between polls are published.
  LastAppliedConfig last;
  for (;;) {
    co_await discovery::wait_poll_due(trigger, state);
    // With no subscribers, the loop ends unless release_config_task returns true. The check comes
    // after the wait, so leaving is noticed only when a poll falls due.
    if (!has_config_subscribers(*events) && !release_config_task(*events)) co_return;
    co_await poll_config_once(events, last);
  }
}

boost::asio::awaitable<void> poll_config_once(std::shared_ptr<ConfigEventsState> events, LastAppliedConfig& last) {
  auto answer = co_await fetch_client_bootstrap(events->client);
  if (!answer) {
    TOLV_WARN(kConfigLogTarget, "tolv api config poll failed",
              {{"error", answer.error()}, {"next_retry_secs", kConfigPollRetrySecs}});
    // A failed fetch skips both publishing and the warm-up. The next try waits for the trigger
    // again.
    co_return;
  }
  const auto& bootstrap = *answer;
  auto applied = apply_polled_config(
      *events, BypassCidrs(bootstrap.bypass_cidrs().begin(), bootstrap.bypass_cidrs().end()),
      bootstrap.has_sdr_relay_catalog() ? &bootstrap.sdr_relay_catalog() : nullptr,
      bootstrap.has_chaos_config() ? &bootstrap.chaos_config() : nullptr, last);
  if (!applied) TOLV_WARN(kConfigLogTarget, "tolv api config snapshot invalid", {{"error", applied.error()}});
  // The warm-up runs even when apply_polled_config reported an invalid catalogue. It takes the
  // answer by move, so `bootstrap` must not be used after this line.
  co_await discovery::run_first_mile_warmup(std::move(*answer), events->client->state);
}

}  // namespace tolv::control_plane
