/*
 * Steps a statement through all its rows and copies column 0 of each into a byte vector. The whole
 * result is refused at the first value that is not a BLOB; type_name only words that error.
 */
#include "sqlite/row_blobs.hpp"

#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tolv::sqlite {
namespace {

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "integer";
    case ColumnType::kFloat:
      return "real";
    case ColumnType::kText:
      return "text";
    case ColumnType::kBlob:
      return "blob";
    case ColumnType::kNull:
      return "null";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> collect_row_blobs(Statement statement) {
  std::vector<std::vector<std::uint8_t>> rows;
  while (true) {
    auto step = statement.step();
    if (!step) return std::unexpected(std::move(step.error()));
    // A query with no rows returns an empty vector, not an error.
    if (*step == StepResult::kDone) return rows;
    const ColumnType type = statement.column_type(0);
    // Checked before reading, because column_blob on a non-BLOB value would hand back converted
    // bytes instead of failing.
    if (type != ColumnType::kBlob) {
      return std::unexpected(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                         fmt::format("invalid column type {} at index 0", type_name(type))});
    }
    rows.push_back(statement.column_blob(0));
  }
}

}  // namespace tolv::sqlite
