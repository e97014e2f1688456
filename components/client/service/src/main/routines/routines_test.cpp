/*
 * Checks file_url_of_path against a table of drive, UNC, POSIX and relative paths, and checks the
 * text format_optional_trimmed_float gives for none, whole, short, long, tiny negative and NaN
 * values.
 */
#include "main/routines/routines.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tolv::main {
namespace {

TEST(FileUrlOfPath, WindowsUncAndPosixForms) {
  struct Case {
    std::string path;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {R"(\\?\C:\Program Files\x\hero.png)", "file:///C:/Program%20Files/x/hero.png"},
      {R"(C:\x\hero.png)", "file:///C:/x/hero.png"},
      {R"(C:\Apps\A B\notification\hero.png)", "file:///C:/Apps/A%20B/notification/hero.png"},
      {R"(\\?\C:\Apps\A B\notification\hero.png)", "file:///C:/Apps/A%20B/notification/hero.png"},
      {"d:/games/a#b?.png", "file:///d:/games/a%23b%3F.png"},
      {R"(\\server\share\hero.png)", "file://server/share/hero.png"},
      {R"(\\?\UNC\server\share\hero.png)", std::nullopt},  // relative once the prefix is gone
      {"hero.png", std::nullopt},
      {"notification/hero.png", std::nullopt},
      {R"(C:hero.png)", std::nullopt},
      {"", std::nullopt},
      {"/opt/tolv/hero 100%.png", "file:///opt/tolv/hero%20100%25.png"},
      {"/usr/share/h\xC3\xA9ro.png", "file:///usr/share/h%C3%A9ro.png"},
      {"/opt/T o#1/notification/hero.png", "file:///opt/T%20o%231/notification/hero.png"},
      {"/tmp/bad\xFF.png", "file:///tmp/bad%EF%BF%BD.png"},
  };
  for (const auto& c : cases) {
    // Streaming the path names the failing row, since every row runs inside one test.
    EXPECT_EQ(file_url_of_path(std::filesystem::path(c.path)), c.url) << c.path;
  }
}

TEST(FormatOptionalTrimmedFloat, NoneOrTrimmedTwoDecimals) {
  EXPECT_EQ(format_optional_trimmed_float(std::nullopt), "none");
  EXPECT_EQ(format_optional_trimmed_float(2.0), "2");
  EXPECT_EQ(format_optional_trimmed_float(1.5), "1.5");
  EXPECT_EQ(format_optional_trimmed_float(3.14159), "3.14");
  // -0.004 rounds to zero at two decimals and is written without a minus sign.
  EXPECT_EQ(format_optional_trimmed_float(-0.004), "0");
  EXPECT_EQ(format_optional_trimmed_float(NAN), "NaN");
}

}  // namespace
}  // namespace tolv::main
