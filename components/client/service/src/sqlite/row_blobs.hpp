#pragma once
// Gathering the BLOB column of a query's rows.

#include <cstdint>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace tolv::sqlite {

// Steps `statement` (bound and not yet stepped) to its end and returns the first
// column of every row, in row order. Only BLOB values qualify (an empty BLOB gives an
// empty byte string); a NULL, integer, real or text value fails with SQLITE_MISMATCH
// and "invalid column type <type> at index 0". The first error, from a step or a value,
// is the result: the rows gathered so far are dropped. The statement is finalized
// when the call returns.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> collect_row_blobs(Statement statement);

}  // namespace tolv::sqlite
