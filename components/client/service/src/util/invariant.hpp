#pragma once

#include <stdexcept>

namespace tolv::util {

// A broken internal invariant: thrown, so that the task running the code ends with the text
// instead of carrying on with corrupt bookkeeping.
[[noreturn]] inline void invariant_violated(const char* text) { throw std::logic_error(text); }

}  // namespace tolv::util
