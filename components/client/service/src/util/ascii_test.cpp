#include "util/ascii.hpp"

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("LocalHOST-09_@[`{"), "localhost-09_@[`{");
  // Bytes of UTF-8 sequences (here "É") are left alone.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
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
