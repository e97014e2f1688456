#pragma once

// After every traffic session of Counter-Strike 2: whether its console log was found
// and the networking summary of that session out of the log's last 128 KiB, stored as
// two analytics events of the signed-in desktop user for upload.
//
//   auto task = run_cs2_console_capture(state, auth_status, token, db, upload_kick);
//
// Sessions are handled one after another; nothing is retried and no failure ends the
// task. It ends when the token is cancelled or the session-ended channel closes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cs2_console/ended_session.hpp"
#include "rt/cancellation.hpp"
#include "session_telemetry/desktop_status.hpp"
#include "session_telemetry/telemetry_channels.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"
#include "state/sessions/active_route.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::cs2_console {

inline constexpr std::uint64_t kConsoleTailBytes = 131'072;

// The session as game integration reads it: the route's game server address (and its
// text) and the file name of its target process.
[[nodiscard]] EndedTrafficSession ended_traffic_session(const state::TrafficSessionSnapshot& snapshot);

// The last 128 KiB of the file, without the line the cut falls into; the error's text
// when the file cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> read_console_log_tail(
    std::filesystem::path path);

// Where the search runs; tests give a scripted one.
using LocateConsoleLog = std::function<std::optional<std::filesystem::path>()>;

// Subscribes to ended sessions at once, before the task first runs.
[[nodiscard]] boost::asio::awaitable<void> run_cs2_console_capture(
    std::shared_ptr<state::ClientCoreState> state, session_telemetry::DesktopAuthStatusReceiver identity,
    rt::CancellationToken token, session_telemetry_db::SessionTelemetryDb db,
    session_telemetry::UploadKickSender upload_kick, LocateConsoleLog locate = {});

}  // namespace tolv::cs2_console
