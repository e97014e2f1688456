/*
 * Tests the UTF-8 helpers against tables of byte strings. One table of well-formed and ill-formed
 * inputs drives the validity check, the decoder and the lossy form together, and again with ASCII
 * around each input. Smaller tables pin down truncation, single decodes and lossy output byte for
 * byte. A round trip through append_utf8 and decode_utf8_at covers encoding.
 */
#include "util/utf8.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

// One row: a name printed on failure, the bytes, and whether they are UTF-8. A string_view with an
// explicit size keeps an embedded NUL.
struct ValidityCase {
  const char* name;
  std::string_view bytes;
  bool valid;
};

// Boundary values of each length, then every way a sequence can be ill-formed.
const ValidityCase kValidityCases[] = {
    {"empty", "", true},
    {"ASCII with NUL", std::string_view("a\0b", 3), true},
    {"U+007F", "\x7F", true},
    {"U+0080", "\xC2\x80", true},
    {"U+07FF", "\xDF\xBF", true},
    {"U+0800", "\xE0\xA0\x80", true},
    {"U+D7FF", "\xED\x9F\xBF", true},
    {"U+E000", "\xEE\x80\x80", true},
    {"U+FFFD", "\xEF\xBF\xBD", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"U+10000", "\xF0\x90\x80\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true},
    {"lone continuation byte", "\x80", false},
    {"continuation byte after ASCII", "a\xBF", false},
    {"overlong two-byte C0", "\xC0\x80", false},
    {"overlong two-byte C1", "\xC1\xBF", false},
    {"overlong three-byte", "\xE0\x9F\xBF", false},
    {"overlong three-byte space", "\xE0\x80\xA0", false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
    {"high surrogate", "\xED\xA0\x80", false},
    {"low surrogate", "\xED\xBF\xBF", false},
    {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", false},
    {"U+110000", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"lead F7 max", "\xF7\xBF\xBF\xBF", false},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    {"lead FE", "\xFE", false},
    {"lead FF", "\xFF", false},
    {"truncated two-byte", "\xC3", false},
    {"truncated three-byte", "\xE2\x82", false},
    {"truncated four-byte", "\xF0\x9F\x98", false},
    {"truncated at end after text", "ok\xE2\x82", false},
    {"lead followed by ASCII", "\xC3(", false},
    {"three-byte with ASCII inside", "\xE2\x28\xA1", false},
    {"four-byte with lead inside", "\xF0\x9F\xC3\xA9", false},
};

// is_valid_utf8 scans words where it can, while decode_utf8 goes sequence by sequence, so each row
// checks the two paths against each other.
TEST(Utf8, ValidityAndDecodingAgree) {
  for (const auto& c : kValidityCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid) << c.name;
    // Where invalid, the lossy form differs from the input and is itself valid.
    const std::string lossy = utf8_lossy(c.bytes);
    EXPECT_TRUE(is_valid_utf8(lossy)) << c.name;
    // Valid input is copied through unchanged, and any ill-formed byte becomes the three bytes of
    // U+FFFD, so the lossy form equals the input exactly when the input is valid.
    EXPECT_EQ(lossy == c.bytes, c.valid) << c.name;
  }
}

TEST(Utf8, ValidityDoesNotDependOnTheAsciiAroundIt) {
  // Long ASCII runs are checked a word at a time: put each case at every offset of a word.
  for (const auto& c : kValidityCases) {
    // Ten lead-ins put the case at each of the eight offsets within a word and also past a whole
    // ASCII word; the eleven trailing bytes follow it with at least one full word of ASCII.
    for (std::size_t before = 0; before <= 9; ++before) {
      const std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(11, 'z');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << c.name << " after " << before;
    }
  }
}

TEST(Utf8, TellsACutOffSequenceFromABadOne) {
  struct Case {
    std::string_view bytes;
    std::size_t at;
    bool truncated;
  };
  // A lead alone, or one whose following bytes fit so far, counts as cut off; a byte that cannot
  // lead, or a second byte outside its lead's range, is ill-formed whatever follows.
  const Case cases[] = {
      {"\xC3", 0, true},
      {"\xE0", 0, true},
      {"\xE2\x82", 0, true},
      {"\xF0\x9F\x98", 0, true},
      {"\xF4\x8F", 0, true},
      {"x\xE2", 1, true},
      {"\xC3\xA9", 0, false},          // complete
      {"\xE2\x82\xAC", 0, false},
      {"a", 0, false},
      {"\x80", 0, false},              // continuation byte
      {"\xC0", 0, false},              // could only begin an overlong form
      {"\xF5", 0, false},
      {"\xE0\x80", 0, false},          // overlong whatever follows
      {"\xED\xA0", 0, false},          // surrogate
      {"\xF4\x90", 0, false},          // past U+10FFFF
      {"\xF0\x9F(", 0, false},
      {"\xE2(", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_truncated_utf8_at(c.bytes, c.at), c.truncated) << c.bytes;
}

TEST(Utf8, DecodesCodePointsAndLengths) {
  struct Case {
    std::string_view bytes;
    std::size_t at;
    char32_t code_point;
    std::size_t length;
  };
  // Rows with length 0 also expect code point 0, as Utf8Sequence promises; the last row shows that
  // bytes past a sequence are not read into it.
  const Case cases[] = {
      {"A", 0, U'A', 1},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x80\xA8", 0, 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xC3\xA9", 1, 0, 0},          // inside a sequence
      {"\xE0\x80\xA0", 0, 0, 0},      // overlong U+0020
      {"\xED\xB0\x80", 0, 0, 0},      // U+DC00
      {"\xE3\x80\x80x", 0, 0x3000, 3},
  };
  for (const auto& c : cases) {
    const Utf8Sequence s = decode_utf8_at(c.bytes, c.at);
    EXPECT_EQ(s.code_point, c.code_point) << c.bytes << " at " << c.at;
    EXPECT_EQ(s.length, c.length) << c.bytes << " at " << c.at;
  }
  // The whole-string decoder yields one code point per sequence, and empty input gives an empty
  // result, not nullopt.
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(decode_utf8(""), std::u32string());
}

TEST(Utf8, LossyReplacesEachOffendingByte) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Output is compared byte for byte: each byte of an ill-formed sequence, lead and continuation
  // alike, becomes one U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong: lead and tail
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // surrogate: three bytes
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                      // truncated at the end
      {"\xE2\x82\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9"},        // resyncs on the next lead
      {"/opt/tolv-\xFF-service", "/opt/tolv-\xEF\xBF\xBD-service"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, AppendEncodesEveryLengthBoundary) {
  // Each value sits at an edge of a length range or of the surrogate gap; decoding what was
  // written checks the value and that the length equals the bytes written.
  const char32_t code_points[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : code_points) {
    std::string out;
    append_utf8(out, cp);
    const Utf8Sequence s = decode_utf8_at(out, 0);
    EXPECT_EQ(s.code_point, cp) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(s.length, out.size()) << std::hex << static_cast<std::uint32_t>(cp);
  }
  std::string text = "x";
  // Appending keeps what the string already holds.
  append_utf8(text, kReplacementCharacter);
  EXPECT_EQ(text, std::string("x") + std::string(kReplacementUtf8));
}

}  // namespace
}  // namespace tolv::util
