#pragma once
// The session telemetry tree: the route-analytics queue the asynchronous main makes, the
// task the orchestrator starts on `telemetry_token`, and two lookups the workers and
// other parts of the service share.
//
//   auto route_events = route_analytics_channel();            // before the state store
//   auto telemetry = spawn_session_telemetry(ex, state, auth, telemetry_token.clone(),
//                                            std::move(route_events.events), location, match);
//   ... telemetry.storage goes to the local control API ...
//   telemetry_token.cancel(); co_await telemetry.task.join();
//
// The task runs the storage start-up's outcome (below), the user location lookup and
// the access network detection side by side; once the database is ready it runs the six
// workers as branches of one join, so that a worker failing with an invariant
// violation ends them all. Workers whose issues have not landed yet (packet analysis
// storage, console capture) hold their inputs until cancellation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry/desktop_status.hpp"
#include "session_telemetry/location_and_match.hpp"
#include "session_telemetry/policy_refresh.hpp"
#include "session_telemetry/storage.hpp"
#include "session_telemetry/telemetry_channels.hpp"
#include "state/sessions/active_traffic_session.hpp"
#include "state/sessions/route_events.hpp"

namespace tolv::state {
class ClientCoreState;
class RouteAnalyticsRecorder;
}  // namespace tolv::state

namespace tolv::session_telemetry {

inline constexpr std::size_t kRouteAnalyticsQueueCapacity = 128;
inline constexpr std::chrono::seconds kTelemetryHttpTimeout{5};

struct RouteAnalyticsChannel {
  std::shared_ptr<state::RouteAnalyticsRecorder> recorder;  // no user yet
  rt::mpsc::Receiver<state::RouteEvent> events;
};

// The bounded queue (128) of route events and its producers' side.
[[nodiscard]] RouteAnalyticsChannel route_analytics_channel();

using state::ActiveTrafficSession;
using state::active_traffic_session;

using UserLocationBranch = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<state::ClientCoreState>, std::shared_ptr<UserLocationLookup>, rt::CancellationToken)>;
using AccessNetworkBranch =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<state::ClientCoreState>, rt::CancellationToken)>;
using ConsoleCaptureTask = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<state::ClientCoreState>, DesktopAuthStatusReceiver, rt::CancellationToken, SessionTelemetryDb,
    UploadKickSender)>;

// What the tree runs that is built elsewhere, or that tests drive. Every member may be
// left empty: the database on the data directory, the system clocks, signed out, the
// tree's own location lookup and access network detection, and a console capture that
// waits for cancellation.
struct SessionTelemetrySeams {
  TelemetryDbStart start;
  std::shared_ptr<const rt::Clock> clock;
  SubscribeDesktopAuthStatus subscribe_auth_status;
  FreshAccessToken fresh_access_token;  // empty: no token is ever handed out
  UserLocationBranch user_location_lookup;
  AccessNetworkBranch access_network_detection;
  ConsoleCaptureTask console_capture;
};

struct SessionTelemetryTasks {
  StorageStateReceiver storage;
  rt::JoinHandle<void> task;  // "session telemetry"
};

// Spawns the storage start-up and the session telemetry task; waits for neither.
[[nodiscard]] SessionTelemetryTasks spawn_session_telemetry(
    const boost::asio::any_io_executor& ex, std::shared_ptr<state::ClientCoreState> state,
    std::shared_ptr<desktop_auth::DesktopAuth> auth, rt::CancellationToken telemetry_token,
    rt::mpsc::Receiver<state::RouteEvent> route_events, std::shared_ptr<UserLocationLookup> location_lookup,
    std::shared_ptr<MatchPlatformState> match_state, SessionTelemetrySeams seams = {});

// Until the capture task ends or the token is cancelled; the task is then aborted, not
// awaited. A failed task logs "cs2 console collector failed".
boost::asio::awaitable<void> supervise_cs2_console_capture(rt::JoinHandle<void> capture, rt::CancellationToken token);

}  // namespace tolv::session_telemetry
