#include "util/debug_quoted.hpp"

#include <gtest/gtest.h>

namespace tolv::util {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x08\x0B\x0C\x1B\x1F", R"("\u{1}\u{8}\u{b}\u{c}\u{1b}\u{1f}")"},
      {"\x7F", R"("\u{7f}")"},
      // C1 controls (U+0080, U+0085, U+009B, U+009F) are escaped like the C0 ones...
      {"x\xC2\x80y\xC2\x85\xC2\x9B\xC2\x9F", R"("x\u{80}y\u{85}\u{9b}\u{9f}")"},
      // ...while U+00A0 and the rest of UTF-8 are printed as they are.
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 pass unchanged; a lone C2 at the end is kept.
      {"\xFF\x80\xC2", "\"\xFF\x80\xC2\""},
      {"/ ' ` { }", R"("/ ' ` { }")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
    std::string appended = "string ";
    append_debug_quoted(appended, c.in);
    EXPECT_EQ(appended, "string " + std::string(c.out));
  }
}

}  // namespace
}  // namespace tolv::util
