/*
 * Two coroutines fill in where a session's traffic comes from. The location task asks the lookup
 * until it answers, pausing kLocationRetryPeriod after each empty answer, then hands the location
 * to the state store and ends. The detection task wakes on each active-route change and, when a
 * session is due, runs the blocking classifier on its own thread raced against a time-out and
 * cancellation. It records the code under the session id taken before the wait. Both take their
 * times from the state store's shared clock, so a manual clock drives them.
 */
#include "session_telemetry/origin_watchers.hpp"

#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/interface_lookup.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "session_telemetry/telemetry_ids.hpp"
#include "state/client_core_state.hpp"
#include "transport/access_network.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace pb = ::corvan::client::session_telemetry::v1;

// Route states treated as a running session: 2 overlay, 3 direct; any other state is never
// classified.
constexpr std::int32_t kOverlay = 2;
constexpr std::int32_t kDirect = 3;

// The code to record for one session: the classification's, 7 when it failed or took
// too long, none when it found nothing to classify or the token was cancelled (`ended`).
asio::awaitable<std::optional<std::uint32_t>> await_access_network_type(const ClassifyAccessNetwork& classify,
                                                                        std::shared_ptr<const pb::ActiveRoute> route,
                                                                        const rt::CancellationToken& token,
                                                                        const rt::Clock& clock, bool& ended) {
  // A job that outlives its time-out runs to its end on its thread; its answer is dropped.
  auto job = rt::spawn_blocking("access network classification",
                                [classify, route = std::move(route)] { return classify(*route); });
  // The deadline follows the given clock, so a manual clock decides when the 5 s have passed.
  auto timeout = clock.sleep_until(clock.now() + kAccessNetworkTimeout);
  // The variant's index tells which finished first: 0 cancellation, 1 the job, otherwise the
  // time-out.
  auto first = co_await (token.cancelled() || std::move(job) || std::move(timeout));
  switch (first.index()) {
    case 0:
      // Tells the caller to end instead of recording anything.
      ended = true;
      co_return std::nullopt;
    case 1: {
      auto& done = std::get<1>(first);
      // A job that failed (the tests' throwing classifier) counts as unknown; a job that succeeded
      // passes its optional on, so "nothing to classify" records nothing.
      if (!done) co_return kAccessNetworkUnknown;
      co_return *done;
    }
    default:
      co_return kAccessNetworkUnknown;
  }
}

}  // namespace

// All four must hold. Code 0 means no code yet, so a route republished with its code is never
// classified again. Per the tests, ids of up to 128 characters, blanks around them, pass; 129
// characters, a dot or an empty id do not.
bool access_network_detection_due(state::ClientCoreState& state, const pb::ActiveRoute& route) {
  return valid_telemetry_identifier(route.traffic_session_id()) &&
         (route.state() == kOverlay || route.state() == kDirect) && route.client_reported_access_network_type() == 0 &&
         !state.sessions().is_traffic_session_finished(route.traffic_session_id());
}

std::optional<std::uint32_t> classify_route_access_network(const pb::ActiveRoute& route) {
  // Without a game server address there is no interface to look up.
  if (route.game_server_addr().empty()) return std::nullopt;
  const auto lookup = platform::linux_interface_lookup();
  // Classified from the interface the system would use towards that address; no answer gives none.
  const auto type = transport::classify_session_access_network(route.game_server_addr(), *lookup);
  if (!type) return std::nullopt;
  return static_cast<std::uint32_t>(*type);
}

asio::awaitable<void> run_user_location_lookup(std::shared_ptr<state::ClientCoreState> state,
                                               std::shared_ptr<UserLocationLookup> lookup,
                                               rt::CancellationToken token) {
  // Without a lookup there is nothing to ask; the task ends at once.
  if (!lookup) co_return;
  const std::shared_ptr<const rt::Clock> clock = state->shared_clock();
  for (;;) {
    auto asked = lookup->lookup_user_location();
    auto first = co_await (token.cancelled() || std::move(asked));
    if (first.index() == 0) co_return;
    // The first location found opens the session origin and ends the task; an empty answer falls
    // through to the pause.
    if (auto& location = std::get<1>(first)) {
      state->sessions().begin_traffic_session_origin(*location);
      co_return;
    }
    auto pause = clock->sleep_until(clock->now() + kLocationRetryPeriod);
    // Cancellation during the pause ends the task without asking again.
    auto slept = co_await (token.cancelled() || std::move(pause));
    if (slept.index() == 0) co_return;
  }
}

asio::awaitable<void> run_access_network_detection(std::shared_ptr<state::ClientCoreState> state,
                                                   rt::CancellationToken token, ClassifyAccessNetwork classify) {
  // An empty function falls back to the system interface classifier.
  if (!classify) classify = classify_route_access_network;
  const std::shared_ptr<const rt::Clock> clock = state->shared_clock();
  // Subscribed before the first load, so a route published after this point shows up as a change
  // below.
  auto changes = state->sessions().active_route_generation().subscribe();
  for (;;) {
    const auto route = state->sessions().active_route().load();
    if (access_network_detection_due(*state, *route)) {
      // The id is copied from this snapshot so the code goes to the session that was classified,
      // even if another route is active by the time it returns.
      const std::string traffic_session_id = route->traffic_session_id();
      bool ended = false;
      const auto code = co_await await_access_network_type(
          classify, std::make_shared<const pb::ActiveRoute>(*route), token, *clock, ended);
      if (ended) co_return;
      // No code leaves the route at 0, so a later change for the same session makes it due again.
      if (code) state->sessions().set_client_access_network_type(traffic_session_id, *code);
    }
    auto changed = co_await (token.cancelled() || changes.changed());
    // Ends on cancellation or when the watch reports no further change; otherwise the change is
    // marked seen and the current route is loaded again.
    if (changed.index() == 0 || !std::get<1>(changed)) co_return;
    changes.mark_seen();
  }
}

}  // namespace tolv::session_telemetry
