#pragma once
// The quoted, escaped debug form of a text, as error debug texts and the JSON mapping's
// "invalid type: string ..." failures print it: in double quotes; '"' and '\' behind a
// backslash; tab, line feed, carriage return and NUL as \t \n \r \0; every other control
// character (U+0001..U+001F, U+007F and the C1 controls U+0080..U+009F) as \u{..} with
// lower-case hex digits and no leading zeros. Every other byte is copied as it is.

#include <string>
#include <string_view>

namespace tolv::util {

// Shown after "Error: " for an error made from a plain message, and in the debug
// form of parse errors.
[[nodiscard]] std::string debug_quoted(std::string_view s);

// Appends the debug form of `s` to `out`.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace tolv::util
