/*
 * Implements the SQLite steps shared by the database thread's handlers: errors wrapped as
 * TelemetryDbError values, statements prepared with their values bound in order, single-step
 * execution, transactions, and checks that keep stored times within signed 64-bit range.
 * prepare_bound is the base that execute and the tests' query helpers build on.
 */
#include "session_telemetry_db/telemetry_sql.hpp"

#include <limits>
#include <type_traits>
#include <utility>

namespace tolv::session_telemetry_db {

std::unexpected<TelemetryDbError> sqlite_failure(sqlite::SqliteError error) {
  return std::unexpected(TelemetryDbError::sqlite(std::move(error)));
}

std::unexpected<TelemetryDbError> invalid_data(std::string message) {
  return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kInvalidData, std::move(message)));
}

std::unexpected<TelemetryDbError> invalid_input(std::string message) {
  return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kInvalidInput, std::move(message)));
}

TelemetryDbResult<sqlite::Statement> prepare_bound(sqlite::Database& db, std::string_view sql,
                                                   std::initializer_list<SqlValue> values) {
  auto statement = db.prepare(sql);
  if (!statement) return sqlite_failure(std::move(statement.error()));
  // SQLite parameter indexes start at 1, so the first value binds to ?1.
  int index = 1;
  for (const SqlValue& value : values) {
    // std::visit picks the bind call from the value's type; the last branch takes the blob span.
    auto bound = std::visit(
        [&](const auto& v) -> sqlite::Result<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return statement->bind_null(index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return statement->bind_int64(index, v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return statement->bind_text(index, v);
          } else {
            return statement->bind_blob(index, v);
          }
        },
        value);
    // The first failing bind ends the loop, and the partly bound statement is dropped.
    if (!bound) return sqlite_failure(std::move(bound.error()));
    ++index;
  }
  return std::move(*statement);
}

TelemetryDbResult<std::int64_t> execute(sqlite::Database& db, std::string_view sql,
                                        std::initializer_list<SqlValue> values) {
  auto statement = prepare_bound(db, sql, values);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Only one step is taken, so this suits statements that yield no rows; the count comes from the
  // connection's most recent change.
  if (auto step = statement->step(); !step) return sqlite_failure(std::move(step.error()));
  return db.changes();
}

TelemetryDbResult<bool> next_row(sqlite::Statement& statement) {
  auto step = statement.step();
  if (!step) return sqlite_failure(std::move(step.error()));
  // Any successful step result other than a row counts as the end.
  return *step == sqlite::StepResult::kRow;
}

TelemetryDbResult<sqlite::Transaction> begin_transaction(sqlite::Database& db) {
  auto transaction = db.begin();
  if (!transaction) return sqlite_failure(std::move(transaction.error()));
  return std::move(*transaction);
}

TelemetryDbResult<void> commit(sqlite::Transaction& transaction) {
  if (auto done = transaction.commit(); !done) return sqlite_failure(std::move(done.error()));
  return {};
}

TelemetryDbResult<std::int64_t> time_from_unsigned(std::uint64_t ms) {
  // For example, 2^63 - 1 passes unchanged, while 2^63 would turn negative as a signed value and
  // is refused.
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid_data(std::string(kTimestampRange));
  }
  return static_cast<std::int64_t>(ms);
}

TelemetryDbResult<std::int64_t> time_from_signed(std::int64_t ms) {
  // Zero passes; only negative times are refused.
  if (ms < 0) return invalid_data(std::string(kTimestampRange));
  return ms;
}

}  // namespace tolv::session_telemetry_db
