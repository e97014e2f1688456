#pragma once
// Ended traffic sessions: the one transaction that closes a session (final times, its
// started and ended events, the snapshot kept for the history, the completed-session
// outcome with its CQS windows), and the read of the user's latest outcome.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_telemetry_db/telemetry_db_context.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "sqlite/sqlite.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry_db {

// CQS windows per evidence event.
inline constexpr std::size_t kCqsWindowsPerEvent = 64;

[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const EndedSession& request);
// The outcome on the user's most recently ended session; none when that one has
// none (an older session is never consulted) or there is no ended session.
[[nodiscard]] TelemetryDbResult<LatestOutcome::Value> handle_request(sqlite::Database& db,
                                                                     const TelemetryDbContext& context,
                                                                     const LatestOutcome& request);

// Whether the session went over the overlay at any point: its transport or route
// says so, it accounted overlay packets, or one of its own fresh quality samples
// within its time was taken on the overlay.
[[nodiscard]] bool has_overlay_activity(const ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot& snapshot);

// The snapshot with `match_id` in place of its own, encoded for the history.
[[nodiscard]] std::vector<std::uint8_t> encode_history_snapshot(
    const ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot& snapshot,
    const std::optional<std::string>& match_id);

// Queues the windows as sample-batch events of 64 windows each, with ids fixed by
// user, session and chunk, so that storing a session again queues no copy. Runs
// inside the caller's transaction.
[[nodiscard]] TelemetryDbResult<void> store_cqs_evidence(
    sqlite::Database& db, std::string_view user_id,
    const ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot& snapshot,
    std::span<const ::tolv::api::v1::SessionCqsWindow> windows, std::int64_t now_ms);

// Only the user's latest ended session keeps its outcome.
[[nodiscard]] TelemetryDbResult<void> clear_older_outcomes(sqlite::Database& db, std::string_view user_id);

}  // namespace tolv::session_telemetry_db
