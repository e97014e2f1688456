#pragma once
// The error of the telemetry database: a kind and a display text. A SQLite failure is
// of kind other and keeps SQLite's error as its cause, whose result code decides
// whether the database thread keeps its connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "sqlite/sqlite.hpp"

namespace tolv::session_telemetry_db {

enum class TelemetryDbErrorKind : std::uint8_t {
  kNotFound,
  kNotConnected,
  kInvalidInput,
  kInvalidData,
  kOther,
};

class TelemetryDbError {
 public:
  TelemetryDbError(TelemetryDbErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // Kind other, SQLite's message, SQLite's error kept as the cause.
  static TelemetryDbError sqlite(sqlite::SqliteError error);
  // Kind other (not found for a missing file), the system's message.
  static TelemetryDbError from_error_code(const std::error_code& code);

  [[nodiscard]] TelemetryDbErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& display() const { return message_; }
  [[nodiscard]] const std::optional<sqlite::SqliteError>& sqlite_cause() const { return sqlite_cause_; }

  // The same kind and text without the cause.
  [[nodiscard]] TelemetryDbError without_cause() const { return TelemetryDbError(kind_, message_); }

 private:
  TelemetryDbErrorKind kind_;
  std::string message_;
  std::optional<sqlite::SqliteError> sqlite_cause_;
};

template <class T>
using TelemetryDbResult = std::expected<T, TelemetryDbError>;

}  // namespace tolv::session_telemetry_db
