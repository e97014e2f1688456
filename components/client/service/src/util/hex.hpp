#pragma once
// Hexadecimal digits of bytes, for escapes ("\u001f", "%2F") and stored byte dumps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolv::util {

enum class HexCase : bool { kLower, kUpper };

// Appends the two digits of `byte`, high nibble first.
inline void append_hex_byte(std::string& out, std::uint8_t byte, HexCase letters = HexCase::kLower) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a percent escape ("%2F", "%2f") at `at` stands for, or -1 when none starts there.
[[nodiscard]] constexpr int percent_escaped_byte(std::string_view text, std::size_t at) {
  if (at >= text.size() || text.size() - at < 3 || text[at] != '%') return -1;
  const int high = hex_digit_value(text[at + 1]);
  const int low = hex_digit_value(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace tolv::util
