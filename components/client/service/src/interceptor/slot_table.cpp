/*
 * Reports a zero SlotTable capacity on stderr, flushes it, then aborts the process.
 */
#include "interceptor/slot_table.hpp"

#include <cstdio>
#include <cstdlib>

namespace tolv::interceptor::detail {

void slot_table_zero_capacity() {
  std::fputs("SlotTable capacity must be non-zero\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tolv::interceptor::detail
