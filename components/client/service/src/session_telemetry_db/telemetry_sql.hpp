#pragma once
// The few steps every handler of the database thread repeats: statements with their
// values bound in order (?1, ?2, ...), transactions, and errors in the database's
// own error type.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "session_telemetry_db/telemetry_db_error.hpp"
#include "sqlite/sqlite.hpp"

namespace tolv::session_telemetry_db {

// One bound value: NULL, an integer, a text or a blob.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string_view, std::span<const std::uint8_t>>;

// NULL when absent.
[[nodiscard]] inline SqlValue nullable(const std::optional<std::string>& text) {
  return text ? SqlValue(std::string_view(*text)) : SqlValue(nullptr);
}
[[nodiscard]] inline SqlValue nullable(const std::optional<std::int64_t>& number) {
  return number ? SqlValue(*number) : SqlValue(nullptr);
}

[[nodiscard]] std::unexpected<TelemetryDbError> sqlite_failure(sqlite::SqliteError error);
[[nodiscard]] std::unexpected<TelemetryDbError> invalid_data(std::string message);
[[nodiscard]] std::unexpected<TelemetryDbError> invalid_input(std::string message);

// The statement with `values` bound to ?1, ?2, ... in order.
[[nodiscard]] TelemetryDbResult<sqlite::Statement> prepare_bound(sqlite::Database& db, std::string_view sql,
                                                                  std::initializer_list<SqlValue> values = {});
// Runs a statement that returns no rows; the number of rows it changed.
[[nodiscard]] TelemetryDbResult<std::int64_t> execute(sqlite::Database& db, std::string_view sql,
                                                      std::initializer_list<SqlValue> values = {});
// One step: true with a row ready, false at the end.
[[nodiscard]] TelemetryDbResult<bool> next_row(sqlite::Statement& statement);

// BEGIN (deferred); rolled back unless commit() succeeds.
[[nodiscard]] TelemetryDbResult<sqlite::Transaction> begin_transaction(sqlite::Database& db);
[[nodiscard]] TelemetryDbResult<void> commit(sqlite::Transaction& transaction);

// Times are signed 64-bit in the file: an unsigned time of 2^63 or more is refused
// with "timestamp exceeds SQLite range", as is a negative signed one.
[[nodiscard]] TelemetryDbResult<std::int64_t> time_from_unsigned(std::uint64_t ms);
[[nodiscard]] TelemetryDbResult<std::int64_t> time_from_signed(std::int64_t ms);

inline constexpr std::string_view kTimestampRange = "timestamp exceeds SQLite range";

// Outbox states.
inline constexpr std::int64_t kQueued = 0;
inline constexpr std::int64_t kRejected = 1;
inline constexpr std::int64_t kDelivered = 2;

}  // namespace tolv::session_telemetry_db
