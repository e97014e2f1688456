/*
 * Builds and runs the session telemetry task tree. spawn_session_telemetry fills any empty seams
 * with defaults and spawns the storage start-up at once. It then spawns one task that joins three
 * branches: the storage branch, the user location lookup and the access network detection. The
 * storage branch first awaits the start-up's outcome. Only when that outcome is a database does it
 * build the shared upload kick channel, HTTP client and policy watch channel, and run the workers
 * as one && join, so a worker that throws ends the rest. Every branch ends on the one telemetry
 * cancellation token.
 */
#include "session_telemetry/service.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "logging/log.hpp"
#include "packet_analysis/storage/packet_analysis_storage.hpp"
#include "session_telemetry/policy_refresh.hpp"
#include "session_telemetry/route_analytics_worker.hpp"
#include "session_telemetry/sample_storage.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/packet_analysis_registry.hpp"
#include "state/sessions/route_analytics.hpp"
#include "tls/http_client.hpp"

namespace tolv::session_telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Log target for every warning here; the tests count telemetry warnings by this exact string.
constexpr std::string_view kTarget = "tolv_service::session_telemetry";

// A worker whose issue has not landed: it keeps what it was given (a dropped policy
// sender would end the storage worker) until the telemetry tree stops.
template <class... Held>
asio::awaitable<void> hold_until_cancelled(rt::CancellationToken token, Held...) {
  // The held values are coroutine parameters, so they live in the coroutine frame and are released
  // only once this wait ends on cancellation.
  co_await token.cancelled();
}

// The client shared by the policy refresh and the upload: requests without a time-out
// of their own get 5 s. A client that cannot be built so gives way to a default one.
std::shared_ptr<const tls::HttpClient> telemetry_http_client() {
  // Tried first with the 5 s request time-out; only a std::runtime_error from construction falls
  // back to the library's default client, and other exception types propagate.
  try {
    return tls::new_http_client({.request_timeout = kTelemetryHttpTimeout});
  } catch (const std::runtime_error&) {
    return tls::new_http_client();
  }
}

// Everything the storage branch needs once the database is up, moved in as one value so
// spawn_session_telemetry can build the coroutine before the task runs.
struct StorageTaskInputs {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<desktop_auth::DesktopAuth> auth;
  rt::CancellationToken token;
  std::shared_ptr<UserLocationLookup> location_lookup;
  std::shared_ptr<MatchPlatformState> match_state;
  rt::mpsc::Receiver<state::RouteEvent> route_events;
  SessionTelemetrySeams seams;
};

// The start-up was spawned separately by spawn_session_telemetry, so this branch only awaits its
// outcome through the handle.
asio::awaitable<void> run_session_telemetry_storage(StorageTaskInputs in,
                                                    rt::JoinHandle<std::optional<SessionTelemetryDb>> startup) {
  // The join gives an error when the start-up task itself failed, an empty optional when it
  // stopped before the database was ready, and a database otherwise.
  auto started = co_await startup.join();
  if (!started) {
    TOLV_WARN(kTarget, "session telemetry storage task failed", {{"error", started.error().reason}});
    // Packet analysis is disabled on both early exits because no packet analysis storage worker
    // will run without a database.
    state::disable_packet_analysis(*in.state);
    co_return;
  }
  if (!*started) {  // stopped before the database was ready
    state::disable_packet_analysis(*in.state);
    co_return;
  }
  const SessionTelemetryDb db = std::move(**started);
  const auto ex = co_await asio::this_coro::executor;

  // One kick channel per database: every writer below gets a copy of the sender, and the single
  // receiver goes to the upload branch.
  auto kick = upload_kick_channel();
  UploadKickSender kick_sender = std::move(kick.first);
  const std::shared_ptr<const tls::HttpClient> http = telemetry_http_client();
  // Starts at a default TelemetryPolicy; the refresh worker gets the sender and sample storage the
  // receiver, so sample storage sees the default until the refresh publishes.
  auto policy = rt::watch::channel(TelemetryPolicy{});
  const std::uint64_t client_instance_id = in.state->client_instance_id();
  // Called once per consumer below, so each gets its own auth status subscription.
  auto subscribe = in.seams.subscribe_auth_status;

  // With no console capture seam, the spawned task only waits for cancellation.
  auto console_task = in.seams.console_capture
                          ? in.seams.console_capture(in.state, subscribe(*in.auth), in.token, db, kick_sender)
                          : hold_until_cancelled(in.token);
  // Spawned as its own task rather than joined with the workers, so supervise_cs2_console_capture
  // only logs a failing capture and the other workers go on.
  rt::JoinHandle<void> console = rt::spawn(ex, "cs2 console capture", std::move(console_task));

  // Made first, then awaited: GCC 12 destroys by-value arguments of a coroutine called
  // inside co_await twice.
  auto policy_refresh = run_telemetry_policy_refresh(PolicyRefreshInputs{.auth_status = subscribe(*in.auth),
                                                                        .fresh_access_token = in.seams.fresh_access_token,
                                                                        .token = in.token,
                                                                        .http = http,
                                                                        .policy = std::move(policy.first),
                                                                        .client_instance_id = client_instance_id,
                                                                        .clock = in.seams.clock});
  auto sample_storage = run_sample_storage(SampleStorageInputs{
      .state = in.state,
      .auth_status = subscribe(*in.auth),
      .policy = std::move(policy.second),
      .token = in.token,
      .slot = TelemetryBatchSlot{.active_batch = std::nullopt,
                                 .db = db,
                                 .upload_kick = kick_sender,
                                 .location_lookup = in.location_lookup,
                                 .match_state = in.match_state},
      .clock = in.seams.clock});
  // Consumes the receiving end of the route event queue; producers hold the recorder made by
  // route_analytics_channel.
  auto route_analytics = run_route_analytics(RouteAnalyticsInputs{.events = std::move(in.route_events),
                                                                   .auth_status = subscribe(*in.auth),
                                                                   .token = in.token,
                                                                   .db = db,
                                                                   .upload_kick = kick_sender});
  auto console_supervision = supervise_cs2_console_capture(console, in.token);
  // Packet analysis storage wakes the upload through its own copy of the same kick sender the
  // other writers use.
  auto packet_analysis_storage = packet_analysis::run_packet_analysis_storage(
      {.state = in.state, .token = in.token, .db = db, .wake_upload = [kick = kick_sender]() mutable {
         signal_upload(kick);
       }});
  // Keeps the state, auth, database, kick receiver and HTTP client alive until cancellation.
  auto analytics_upload =
      hold_until_cancelled(in.token, in.state, in.auth, db, std::move(kick.second), http);
  // The join completes when all six have ended on the shared token; an exception in any one
  // cancels the others and is rethrown into the session telemetry task.
  co_await (std::move(policy_refresh) && std::move(sample_storage) && std::move(route_analytics) &&
            std::move(console_supervision) && std::move(packet_analysis_storage) && std::move(analytics_upload));
}

// The three branches of the session telemetry task; it ends when all have ended, or
// when one fails (an invariant violation), which ends the others.
asio::awaitable<void> run_session_telemetry(asio::awaitable<void> storage, asio::awaitable<void> user_location,
                                            asio::awaitable<void> access_network) {
  co_await (std::move(storage) && std::move(user_location) && std::move(access_network));
}

}  // namespace

// Bounded at kRouteAnalyticsQueueCapacity (128). The sender is wrapped in a shared recorder so
// many producers can hold it, while the single receiver goes to spawn_session_telemetry.
RouteAnalyticsChannel route_analytics_channel() {
  auto queue = rt::mpsc::channel<state::RouteEvent>(kRouteAnalyticsQueueCapacity);
  return RouteAnalyticsChannel{.recorder = std::make_shared<state::RouteAnalyticsRecorder>(std::move(queue.first)),
                               .events = std::move(queue.second)};
}

// The active route is loaded once, so every check below reads the same snapshot. Example: state 2,
// id "s1", selected at 5000 ms gives s1/5000; state 1, an empty id or a selection time of 0 gives
// none.
std::optional<ActiveTrafficSession> active_traffic_session(state::ClientCoreState& state) {
  const auto route = state.sessions().active_route().load();
  if ((route->state() != 2 && route->state() != 3) || route->traffic_session_id().empty() ||
      route->selected_at_ms() == 0) {
    return std::nullopt;
  }
  // A route can still name a session that sessions has already finalized; such a session is not
  // active.
  if (state.sessions().is_traffic_session_finished(route->traffic_session_id())) return std::nullopt;
  return ActiveTrafficSession{.traffic_session_id = route->traffic_session_id(),
                              .selected_at_ms = route->selected_at_ms()};
}

asio::awaitable<void> supervise_cs2_console_capture(rt::JoinHandle<void> capture, rt::CancellationToken token) {
  // Races the capture's join against cancellation; the variant index tells which completed first.
  auto first = co_await (capture.join() || token.cancelled());
  if (first.index() == 1) {
    // The capture is aborted, not awaited, so a capture that ignores the token cannot hold the
    // shutdown open.
    capture.abort();
    co_return;
  }
  // A capture that ended on its own is logged only when it failed; this branch then returns, and
  // the other workers are unaffected.
  if (auto& ended = std::get<0>(first); !ended) {
    TOLV_WARN(kTarget, "cs2 console collector failed", {{"error", ended.error().reason}});
  }
}

SessionTelemetryTasks spawn_session_telemetry(const asio::any_io_executor& ex,
                                              std::shared_ptr<state::ClientCoreState> state,
                                              std::shared_ptr<desktop_auth::DesktopAuth> auth,
                                              rt::CancellationToken telemetry_token,
                                              rt::mpsc::Receiver<state::RouteEvent> route_events,
                                              std::shared_ptr<UserLocationLookup> location_lookup,
                                              std::shared_ptr<MatchPlatformState> match_state,
                                              SessionTelemetrySeams seams) {
  // The clock is settled before the start seam because the default start closure captures it.
  if (!seams.clock) seams.clock = state::system_state_clock();
  if (!seams.start) {
    seams.start = [clock = seams.clock] { return start_session_telemetry_db(platform::process_environment(), clock); };
  }
  if (!seams.subscribe_auth_status) seams.subscribe_auth_status = desktop_auth_status();
  if (!seams.fresh_access_token) {
    // The default forwards each query's fields to desktop_auth::fresh_access_token on the given
    // auth.
    seams.fresh_access_token = [auth](AccessTokenQuery query) {
      return desktop_auth::fresh_access_token(*auth, query.min_valid_until_unix_seconds,
                                              std::move(query.rejected_access_token), query.force_refresh);
    };
  }
  // The sender is shared with the start-up task; the receiver is returned to the caller as
  // SessionTelemetryTasks::storage.
  auto channel = rt::watch::channel(SessionTelemetryStorageState{});
  auto publisher = std::make_shared<const StorageStateSender>(std::move(channel.first));
  // Start-up begins immediately on a clone of the token, independent of the telemetry task; the
  // storage branch later awaits it through this handle.
  auto startup = rt::spawn(
      ex, "session telemetry storage",
      init_session_telemetry_storage(telemetry_token.clone(), std::move(publisher), seams.start, seams.clock));

  // The user location lookup and the access network detection run whether or not the
  // database ever starts.
  auto location = seams.user_location_lookup
                      ? seams.user_location_lookup(state, location_lookup, telemetry_token)
                      : hold_until_cancelled(telemetry_token);
  auto access_network = seams.access_network_detection ? seams.access_network_detection(state, telemetry_token)
                                                       : hold_until_cancelled(telemetry_token);
  auto storage = run_session_telemetry_storage(
      StorageTaskInputs{.state = std::move(state),
                        .auth = std::move(auth),
                        .token = std::move(telemetry_token),
                        .location_lookup = std::move(location_lookup),
                        .match_state = std::move(match_state),
                        .route_events = std::move(route_events),
                        .seams = std::move(seams)},
      std::move(startup));
  // Returns without waiting; to stop, the caller cancels the token and joins task.
  return SessionTelemetryTasks{
      .storage = std::move(channel.second),
      .task = rt::spawn(ex, "session telemetry",
                        run_session_telemetry(std::move(storage), std::move(location), std::move(access_network)))};
}

}  // namespace tolv::session_telemetry
