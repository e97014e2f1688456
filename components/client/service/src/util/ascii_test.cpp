#include "util/ascii.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("LocalHOST-09_@[`{"), "localhost-09_@[`{");
  // Bytes of UTF-8 sequences (here "É") are left alone.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  // UTF-16 units: only A..Z move ("É", "Ａ" and the neighbours of the range stay).
  const std::pair<char16_t, char16_t> units[] = {{u'A', u'a'},           {u'Z', u'z'},          {u'q', u'q'},
                                                  {u'@', u'@'},           {u'[', u'['},          {u'\u00C9', u'\u00C9'},
                                                  {u'\uFF21', u'\uFF21'}, {u'\u0141', u'\u0141'}};
  for (auto [in, out] : units) EXPECT_EQ(ascii_lower(in), out) << static_cast<int>(in);
}

TEST(Ascii, ComparesIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"localhost", "LOCALHOST", true}, {"Info", "iNFO", true}, {"", "", true},
      {"localhost", "localhos", false}, {"a", "b", false},      {"\xC3\x89", "\xC3\xA9", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ascii_ignore_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tolv::util
