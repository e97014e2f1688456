/*
 * Tests hex writing, digit reading and percent escapes, including a round trip of every byte value
 * in both letter cases.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(Hex, WritesTwoDigitsPerByteInEitherCase) {
  struct Case {
    std::uint8_t byte;
    std::string_view lower, upper;
  } cases[] = {{0x00, "00", "00"}, {0x0F, "0f", "0F"}, {0x1F, "1f", "1F"}, {0xA0, "a0", "A0"}, {0xFF, "ff", "FF"}};
  for (const auto& c : cases) {
    // Starting with a non-empty string shows that append_hex_byte adds two characters rather than
    // replacing the string.
    std::string lower = "x";  // appended, not replaced
    append_hex_byte(lower, c.byte);
    EXPECT_EQ(lower.substr(0, 1), "x");
    EXPECT_EQ(lower.substr(1), c.lower);
    std::string upper;
    append_hex_byte(upper, c.byte, HexCase::kUpper);
    EXPECT_EQ(upper, c.upper);
  }
}

TEST(Hex, ReadsDigitsOfEitherCaseAndNothingElse) {
  // The neighbours of each digit range are not digits.
  for (char c : std::string_view("/:@G`g \0\xFF", 9)) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
  for (int v = 0; v < 256; ++v) {
    for (HexCase letters : {HexCase::kLower, HexCase::kUpper}) {
      std::string text;
      append_hex_byte(text, static_cast<std::uint8_t>(v), letters);
      EXPECT_EQ(hex_digit_value(text[0]) * 16 + hex_digit_value(text[1]), v) << text;
    }
  }
}

TEST(Hex, ReadsAPercentEscapeWhereOneStarts) {
  struct Case {
    std::string_view text;
    std::size_t at;
    int byte;
  } cases[] = {{"%2F", 0, 0x2F}, {"a%2fb", 1, 0x2F}, {"%FF", 0, 0xFF}, {"%00", 0, 0},
               {"%2", 0, -1},    {"%2G", 0, -1},    {"x%2F", 0, -1},  {"%2F", 1, -1},
               {"%2F", 3, -1},   {"%2F", 9, -1},    {"", 0, -1}};
  // The -1 cases cover each failure: too few bytes, a non-digit, no '%' at the position, a
  // position at or past the end, and empty text.
  for (const auto& c : cases) EXPECT_EQ(percent_escaped_byte(c.text, c.at), c.byte) << c.text << " at " << c.at;
}

}  // namespace
}  // namespace tolv::util
