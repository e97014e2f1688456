#pragma once
// Small text helpers shared by the command-line code.

#include <string>
#include <string_view>

namespace tolv::main {

// Removes Unicode White_Space characters at both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view s);

[[nodiscard]] bool is_valid_utf8(std::string_view s);

// The quoted, escaped form in which an error made from a plain message is shown
// after "Error: ".
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace tolv::main
