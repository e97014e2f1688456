#pragma once
// Traffic sessions while they run and after: samples appended to their batches, the
// session start with its frozen location, and the reads of a session's samples and of
// the user's session history.

#include <string_view>

#include "session_telemetry_db/telemetry_db_context.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "sqlite/sqlite.hpp"

namespace tolv::session_telemetry_db {

[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const NetworkSamples& request);
[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const StartedSession& request);
[[nodiscard]] TelemetryDbResult<SessionSamples::Value> handle_request(sqlite::Database& db,
                                                                      const TelemetryDbContext& context,
                                                                      const SessionSamples& request);
// Newest ended session first (ties: the greater id first). A row that does not decode,
// or whose snapshot names another session, is logged and skipped without counting.
[[nodiscard]] TelemetryDbResult<SessionHistory::Value> handle_request(sqlite::Database& db,
                                                                      const TelemetryDbContext& context,
                                                                      const SessionHistory& request);

// Freezes the location (city, country, match id) of the first session-started event
// stored for the session, and gives it to `event`, a session-started event that is
// changed in place: kind other "expected session start event" for any other event, or
// "decode session location snapshot: ..." when the stored one does not decode. Runs
// inside the caller's transaction.
[[nodiscard]] TelemetryDbResult<api::SessionContext> store_location_snapshot(sqlite::Database& db,
                                                                             std::string_view user_id,
                                                                             std::string_view traffic_session_id,
                                                                             api::AnalyticsEvent& event);

// `context` takes the city, country and match id of `location` (no match id when it has
// none); the rest stays.
void apply_location(api::SessionContext& context, const api::SessionContext& location);

}  // namespace tolv::session_telemetry_db
