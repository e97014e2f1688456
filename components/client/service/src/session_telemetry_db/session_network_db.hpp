#pragma once
// The session-network database file: opening it at schema version 3, the migration
// from older versions and the integrity checks. Everything here runs on the database
// thread.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "session_telemetry_db/telemetry_db_error.hpp"
#include "sqlite/database_file.hpp"

namespace tolv::session_telemetry_db {

inline constexpr std::int64_t kTelemetrySchemaVersion = 3;

using SessionNetworkFile = sqlite::DatabaseFile<TelemetryDbError>;

// Creates the folders and the file when missing, checks it (quick check), sets the
// connection up (busy timeout 1 s, foreign keys on, untrusted schema, WAL, synchronous
// FULL), migrates to version 3 and adds what every open adds. A file of a newer schema is
// refused before anything is written to it. A damaged file (the quick check finds
// problems, or SQLite calls it corrupt or no database), found here or by any request
// run through the file, is kept aside and made anew (sqlite::DatabaseFile); a newer,
// locked or read-only file and an I/O error leave the file as it is.
[[nodiscard]] std::expected<SessionNetworkFile, TelemetryDbError> open_session_network_db(
    const std::filesystem::path& path);

// SQLite found the file corrupt, no database at all, or replaced while open.
[[nodiscard]] bool is_damage(const TelemetryDbError& error);

[[nodiscard]] std::expected<void, TelemetryDbError> telemetry_schema_migration(sqlite::Database& db);
[[nodiscard]] std::expected<void, TelemetryDbError> quick_check_telemetry_db(sqlite::Database& db);
[[nodiscard]] std::expected<void, TelemetryDbError> check_telemetry_db_foreign_keys(sqlite::Database& db);

}  // namespace tolv::session_telemetry_db
