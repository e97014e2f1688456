#pragma once
// Trimming white space at both ends of a text, and the classes of characters it and the
// scans of free text go by.

#include <string_view>

namespace tolv::util {

// Whether `c` has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Whether `c` is a letter or a digit of any script, as far as a scan without Unicode's
// tables can tell: every character but ASCII's and Latin-1's punctuation and symbols, the
// punctuation, symbol and CJK punctuation blocks, full-width and half-width punctuation,
// white space and U+FFFD. What a word, a name or a path component goes on with.
[[nodiscard]] bool is_letter_or_digit(char32_t c);

// `text` (UTF-8) without Unicode White_Space at either end. Bytes that are not
// well-formed UTF-8 (util/utf8.hpp) count as text, never as white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// `text` without ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) at either end; every other byte counts as text.
[[nodiscard]] std::string_view trim_ascii_white_space(std::string_view text);

}  // namespace tolv::util
