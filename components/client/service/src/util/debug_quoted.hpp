#pragma once
// The quoted, escaped debug form of a text: "a\"b\n", control bytes as \u{..}.

#include <string>
#include <string_view>

namespace tolv::util {

// Shown after "Error: " for an error made from a plain message, and in the debug
// form of parse errors.
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace tolv::util
