#pragma once
// The session-network database file: opening it at schema version 3, the migration
// from older versions, the integrity checks, and the reads of the local API.
// Everything here runs on the database thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_telemetry_db/telemetry_db_error.hpp"
#include "sqlite/sqlite.hpp"

namespace tolv::session_telemetry_db {

inline constexpr std::int64_t kTelemetrySchemaVersion = 3;

// Creates the folders and the file when missing, sets the connection up (busy timeout
// 1 s, foreign keys on, untrusted schema, WAL, synchronous FULL), migrates to version
// 3, adds what every open adds, and runs the quick check. A file of a newer schema is
// refused before anything is written to it.
[[nodiscard]] std::expected<sqlite::Database, TelemetryDbError> open_session_network_db(
    const std::filesystem::path& path);

[[nodiscard]] std::expected<void, TelemetryDbError> telemetry_schema_migration(sqlite::Database& db);
[[nodiscard]] std::expected<void, TelemetryDbError> quick_check_telemetry_db(sqlite::Database& db);
[[nodiscard]] std::expected<void, TelemetryDbError> check_telemetry_db_foreign_keys(sqlite::Database& db);

// The stored snapshots of `user_id`'s ended sessions, newest end first (ties: greater
// traffic session id first), at most `limit`. A row that does not decode, or whose
// snapshot names another session, is logged and skipped without counting.
[[nodiscard]] std::expected<std::vector<::corvan::client::session_telemetry::v1::TrafficSessionSnapshot>,
                            TelemetryDbError>
read_session_history(sqlite::Database& db, std::string_view user_id, std::size_t limit);

// The outcome stored on `user_id`'s most recently ended session; none when that
// session has none (an older one is never consulted) or there is no ended session.
[[nodiscard]] std::expected<std::optional<::corvan::client::session_telemetry::v1::CompletedSessionOutcome>,
                            TelemetryDbError>
read_latest_outcome(sqlite::Database& db, std::string_view user_id);

}  // namespace tolv::session_telemetry_db
