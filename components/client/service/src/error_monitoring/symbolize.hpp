#pragma once
// Function names for addresses of this process, from the modules' symbol tables (and
// their debug information where present). Never from a signal handler: the first call
// reads the files.

#include <cstdint>
#include <string>

namespace tolv::error_monitoring {

// The demangled name of the function holding `address`; empty when none is known.
[[nodiscard]] std::string function_name_at(std::uint64_t address);

}  // namespace tolv::error_monitoring
