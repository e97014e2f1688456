#pragma once
// Text helpers of the command-line code.

#include <string>
#include <string_view>

namespace tolv::main {

// The quoted, escaped form in which an error made from a plain message is shown
// after "Error: ".
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace tolv::main
