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
  EXPECT_EQ(text(file),
            "[Desktop Entry]\nType=Application\nName=Tolv Service\n"
            "Exec=\"/opt/Tolv/tolv desktop\" --startup-service\n");
  auto back = read_shell_link(file);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, link);
}

TEST_F(ShellLinkTest, AwkwardTextsRoundTrip) {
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
    expected.arguments.erase(0, expected.arguments.find_first_not_of(' ') == std::string::npos
                                    ? expected.arguments.size()
                                    : expected.arguments.find_first_not_of(' '));
    EXPECT_EQ(*back, expected) << text(file);
  }
}

TEST_F(ShellLinkTest, ReadsHandWrittenLaunchers) {
  struct Case {
    const char* contents;
    ShellLink expected;
  };
  const std::vector<Case> cases = {
      {"# made by hand\n[Other]\nExec=/wrong\n[Desktop Entry]\nName=x\nExec = /usr/bin/tolv   --flag\r\nPath=/home\n",
       {"/usr/bin/tolv", "--flag", "/home"}},
      {"[Desktop Entry]\nExec=\"/usr/bin/tolv\"\n", {"/usr/bin/tolv", "", ""}},
      {"[Desktop Entry]\nExec=/usr/bin/tolv\n", {"/usr/bin/tolv", "", ""}},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / "hand.desktop";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
    auto read = read_shell_link(file);
    ASSERT_TRUE(read) << c.contents;
    EXPECT_EQ(*read, c.expected) << c.contents;
  }
}

TEST_F(ShellLinkTest, FailsOnMissingFileAndOnFilesThatAreNoLauncher) {
  auto missing = read_shell_link(dir_ / "none.desktop");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));

  for (const char* contents : {"", "[Desktop Entry]\nName=x\n", "[Other]\nExec=/x\n",
                               "[Desktop Entry]\nExec=\"/unterminated\n", "[Desktop Entry]\nExec=\n",
                               // Cut short: the command reads whole, its line does not.
                               "[Desktop Entry]\nExec=\"/usr/bin/tolv\" --startup-service"}) {
    const fs::path file = dir_ / "bad.desktop";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    auto read = read_shell_link(file);
    ASSERT_FALSE(read) << contents;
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
