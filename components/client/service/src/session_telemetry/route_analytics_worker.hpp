#pragma once
// The route analytics task: takes route events off the recorder's queue while a desktop
// user is signed in, converts each on the blocking pool and stores it in the client
// event outbox, then wakes the upload. After cancellation it closes the queue and
// stores what is left.
//
//   co_await run_route_analytics(RouteAnalyticsInputs{...});

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "session_telemetry/desktop_status.hpp"
#include "session_telemetry/telemetry_channels.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"
#include "state/sessions/route_events.hpp"

namespace tolv::session_telemetry {

struct RouteAnalyticsInputs {
  rt::mpsc::Receiver<state::RouteEvent> events;
  DesktopAuthStatusReceiver auth_status;
  rt::CancellationToken token;
  session_telemetry_db::SessionTelemetryDb db;
  UploadKickSender upload_kick;
};

// Until the status watch's publisher is gone, the queue is closed and empty, or after
// cancellation the queue is drained.
boost::asio::awaitable<void> run_route_analytics(RouteAnalyticsInputs inputs);

// Stores one event under its own user, else (route requests and selections only) under
// `current_user`; an event without a user, a failed conversion or a failed write is
// logged and dropped.
boost::asio::awaitable<void> write_route_event(state::RouteEvent event, const std::optional<std::string>& current_user,
                                               const session_telemetry_db::SessionTelemetryDb& db,
                                               UploadKickSender& upload_kick);

}  // namespace tolv::session_telemetry
