#pragma once
// Keeping the database within its size cap and retention without losing anything
// that still waits for upload: queued rows and what they depend on always stay.

#include <optional>
#include <string>

#include "session_telemetry_db/telemetry_db_context.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "sqlite/sqlite.hpp"

namespace tolv::session_telemetry_db {

// Sessions kept for the history however old they are: per user, the latest ended
// session and this many most recent ended sessions with a snapshot.
inline constexpr std::int64_t kHistoryDepth = 30;

// One transaction: settled rows and stray samples older than the retention go; then,
// while the content is above the cap, settled items oldest first and then sessions
// nothing refers to; then sessions nothing refers to that have not changed within the
// retention. `keep_event_id` is never deleted. A cap that cannot be reached is no error.
[[nodiscard]] TelemetryDbResult<void> prune(sqlite::Database& db, const TelemetryDbContext& context,
                                            const std::optional<std::string>& keep_event_id);

[[nodiscard]] TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                     const Prune& request);

}  // namespace tolv::session_telemetry_db
