#include "util/text_trim.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace tolv::util {
namespace {

// Every code point with the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                    0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                    0x3000};

// Look-alikes without the property: zero-width space and joiners, word joiner, BOM,
// Mongolian vowel separator, and neighbours of the ranges above.
constexpr char32_t kNotWhiteSpace[] = {0x08, 0x0E, 0x1F, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E, 0x1FFF,
                                       0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060,
                                       0x2FFF, 0x3001, 0xFEFF, 0x1F600};

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  for (char32_t cp : kWhiteSpace) {
    const std::string ws = utf8(cp);
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(ws + "x y" + ws), "x y") << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(ws + ws + "\xC3\xA9" + ws + ws), "\xC3\xA9") << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(ws), "") << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space("a" + ws + "b"), "a" + ws + "b") << "inner white space stays";
  }
}

TEST(TrimWhiteSpace, KeepsOtherCodePoints) {
  for (char32_t cp : kNotWhiteSpace) {
    const std::string other = utf8(cp);
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(" " + other + "x" + other + " "), other + "x" + other)
        << std::hex << static_cast<std::uint32_t>(cp);
  }
}

// Where a name or a path may start or stop in free text of any script.
TEST(LetterOrDigit, TellsWordsFromPunctuationInEveryWidth) {
  const struct {
    char32_t c;
    bool letter_or_digit;
  } cases[] = {
      {U'a', true},      {U'Z', true},      {U'7', true},      {U'_', false},     {U'-', false},
      {U'%', false},     {U'\u00fc', true}, {U'\u00df', true}, {U'\u00d7', false}, {U'\u00ab', false},
      {U'\u00a0', false}, {U'\u0416', true}, {U'\u4e00', true}, {U'\u2019', false}, {U'\u2e3a', false},
      {U'\u3001', false}, {U'\u300c', false}, {U'\uff21', true}, {U'\uff10', true}, {U'\uff01', false},
      {U'\uff3f', false}, {U'\uff5f', false}, {U'\uff62', false}, {U'\uff65', false}, {U'\uff66', true},
      {U'\ufffd', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_letter_or_digit(c.c), c.letter_or_digit) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(TrimWhiteSpace, MixedAndMalformedInput) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n x y \r", "x y"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA9", "name"},
      {"\xC2\xA0\xC2\x85 ", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF ", "\xFF"},                                // invalid bytes are text
      {" \x80", "\x80"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},       // overlong space is not white space
      {"\xE0\x80\xA0x\xE0\x82\x85", "\xE0\x80\xA0x\xE0\x82\x85"},
      {"\xF0\x80\x80\xA0x\xF0\x80\x80\xA0", "\xF0\x80\x80\xA0x\xF0\x80\x80\xA0"},
      {"x \xE2\x80", "x \xE2\x80"},                     // truncated U+2028 at the end
      {"\xE2\x80 x", "\xE2\x80 x"},
      {"x\x80\xE2\x80\xA8", "x\x80"},                   // stray continuation before a separator
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},       // U+2000 with a surplus byte
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TrimAsciiWhiteSpace, TrimsOnlyTheSixAsciiBlanks) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"\xE3\x80\x80x", "\xE3\x80\x80x"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\x1Fx\x1C", "\x1Fx\x1C"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolv::util
