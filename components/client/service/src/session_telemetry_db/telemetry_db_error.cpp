/*
 * Builds database errors from SQLite errors and system error codes. Only a missing file maps to
 * kNotFound.
 */
#include "session_telemetry_db/telemetry_db_error.hpp"

#include <cerrno>
#include <utility>

namespace tolv::session_telemetry_db {

TelemetryDbError TelemetryDbError::sqlite(sqlite::SqliteError error) {
  // The message is copied here, before the next line moves the error into the cause.
  TelemetryDbError out(TelemetryDbErrorKind::kOther, error.message);
  out.sqlite_cause_ = std::move(error);
  return out;
}

TelemetryDbError TelemetryDbError::from_error_code(const std::error_code& code) {
  const bool missing = code == std::errc::no_such_file_or_directory;
  return TelemetryDbError(missing ? TelemetryDbErrorKind::kNotFound : TelemetryDbErrorKind::kOther, code.message());
}

}  // namespace tolv::session_telemetry_db
