/*
 * Tests desktop-entry shell links end to end against files in a temporary folder. The cases cover
 * the exact text written, round trips of texts that need escaping, and hand-written launchers that
 * are read, rewritten and changed. The last cases are the failures, with and without an error
 * code.
 */
#include "platform/shell_link.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

class ShellLinkTest : public ::testing::Test {
 protected:
  // Reads in binary so that CR LF and a missing last line feed compare byte for byte.
  std::string text(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  util::TempDir dir_{"tolv-shell-link"};
};

TEST_F(ShellLinkTest, WritesALauncherAndReadsItBack) {
  const fs::path file = dir_ / "Tolv Service.desktop";
  const ShellLink link{"/opt/Tolv/tolv desktop", "--startup-service", ""};
  ASSERT_TRUE(write_shell_link(file, link));
  // The Name comes from the file stem, with its inner blank kept as is. The target holds a blank
  // and so is quoted, and an empty working directory leaves out the Path line.
  EXPECT_EQ(text(file),
            "[Desktop Entry]\nType=Application\nName=Tolv Service\n"
            "Exec=\"/opt/Tolv/tolv desktop\" --startup-service\n");
  auto back = read_shell_link(file);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, link);
}

TEST_F(ShellLinkTest, AwkwardTextsRoundTrip) {
  // Each case stresses one escape: the four backslash-escaped characters and '%' in the target,
  // field codes and '%' in the arguments, blanks at the value's ends (written as \s), and line
  // feed, tab and backslash.
  const std::vector<ShellLink> links = {
      {"/a/quote\"back\\slash$dollar`tick%percent", "--x=%u 100% \"quoted arg\"", "/work dir"},
      {"/t", "", ""},
      {"/t", " leading and trailing blank ", "/w"},
      {"/t", "line\nbreak\ttab\\", " /leading blank dir"},
  };
  for (const ShellLink& link : links) {
    const fs::path file = dir_ / "x.desktop";
    ASSERT_TRUE(write_shell_link(file, link));
    auto back = read_shell_link(file);
    ASSERT_TRUE(back) << link.target;
    // Blanks before the arguments only separate them from the target.
    ShellLink expected = link;
    // Drops the leading blanks that reading discards, so " leading and trailing blank " is
    // expected as "leading and trailing blank ". An all-blank or empty text is erased whole.
    expected.arguments.erase(0, expected.arguments.find_first_not_of(' ') == std::string::npos
                                    ? expected.arguments.size()
                                    : expected.arguments.find_first_not_of(' '));
    EXPECT_EQ(*back, expected) << text(file);
  }
}

// A launcher written by hand or by a desktop tool reads; changed and written, it reads back
// as written, and written back unchanged it reads the same.
TEST_F(ShellLinkTest, HandWrittenLaunchersReadChangedAndWrittenReadBackAsWritten) {
  struct Case {
    const char* name;
    const char* contents;
    ShellLink expected;
  };
  // The first case checks that the Exec under [Other] is ignored, that blanks around the key and
  // the trailing CR are trimmed, and that the unquoted target ends at the first blank.
  const std::vector<Case> cases = {
      {"other groups, blanks around the key, CR LF",
       "# made by hand\n[Other]\nExec=/wrong\n[Desktop Entry]\nName=x\nExec = /usr/bin/tolv   --flag\r\nPath=/home\n",
       {"/usr/bin/tolv", "--flag", "/home"}},
      {"a quoted target alone", "[Desktop Entry]\nExec=\"/usr/bin/tolv\"\n", {"/usr/bin/tolv", "", ""}},
      {"a target alone", "[Desktop Entry]\nExec=/usr/bin/tolv\n", {"/usr/bin/tolv", "", ""}},
      {"the last line without a line feed", "[Desktop Entry]\nType=Application\nExec=\"/opt/t\" --startup-service",
       {"/opt/t", "--startup-service", ""}},
      {"a byte order mark first, as Windows editors write",
       "\xEF\xBB\xBF[Desktop Entry]\r\nExec=/opt/t --startup-service\r\n", {"/opt/t", "--startup-service", ""}},
      {"the path last, without a line feed", "[Desktop Entry]\nExec=/opt/t\nPath=/w\\s", {"/opt/t", "", "/w "}},
      {"field codes, percents and escapes", "[Desktop Entry]\nExec=\"/opt/a \\\\\"b\\\\\" %%\" %u 100%%\\s\n",
       {"/opt/a \"b\" %", "%u 100% ", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "hand.desktop";
    // The temporary stream is flushed and closed at the end of this statement, before the read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
    auto read = read_shell_link(file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.expected);

    // Rewriting puts the link in the writer's own form, which must read back to the same link.
    ASSERT_TRUE(write_shell_link(file, *read));
    EXPECT_EQ(read_shell_link(file).value_or(ShellLink{}), c.expected) << text(file);
    ShellLink changed = *read;
    changed.arguments = "--startup-service";
    ASSERT_TRUE(write_shell_link(file, changed));
    EXPECT_EQ(read_shell_link(file).value_or(ShellLink{}), changed) << text(file);
  }
}

TEST_F(ShellLinkTest, FailsOnMissingFileAndOnFilesThatAreNoLauncher) {
  auto missing = read_shell_link(dir_ / "none.desktop");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));

  // The bad contents are an empty file, no Exec, an Exec only in another group, an unterminated
  // quote with and without a line feed, and an empty Exec, whose target comes out empty.
  for (const char* contents : {"", "[Desktop Entry]\nName=x\n", "[Other]\nExec=/x\n",
                               "[Desktop Entry]\nExec=\"/unterminated\n", "[Desktop Entry]\nExec=\n",
                               "[Desktop Entry]\nExec=\"/unterminated"}) {
    const fs::path file = dir_ / "bad.desktop";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    auto read = read_shell_link(file);
    ASSERT_FALSE(read) << contents;
    // These fail on content rather than on a system call, so they carry no code but must name the
    // file.
    EXPECT_FALSE(read.error().code) << contents;
    EXPECT_NE(read.error().display().find(file.string()), std::string::npos);
  }
}

TEST_F(ShellLinkTest, WriteNeedsTheParentDirectory) {
  auto no_parent = write_shell_link(dir_ / "missing" / "x.desktop", {"/t", "", ""});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code, std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace tolv::platform
