/*
 * Tests resolution of the UI executable and icon against real files in a per-test temporary
 * folder. It then spawns a small shell script that records its arguments, to check that
 * open_tray_ui passes exactly one entry argument. Spawning is asynchronous, so the test polls for
 * the script's output file.
 */
#include "tray/ui_launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/capture.hpp"

namespace tolv::tray {
namespace {

namespace fs = std::filesystem;

class UiLaunchTest : public ::testing::Test {
 protected:
  UiLaunchTest() {
    // The pid and test name keep concurrent test processes and separate tests out of each other's
    // folders. Removing the folder first clears leftovers from an earlier run.
    dir_ = fs::temp_directory_path() / ("tolv-ui-launch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~UiLaunchTest() override { fs::remove_all(dir_); }

  // Creates any parent folders, then writes one byte, so the result is a regular file at
  // dir_/relative; the full path is returned.
  fs::path touch(const fs::path& relative) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << "x";
    return dir_ / relative;
  }

  fs::path dir_;
};

TEST_F(UiLaunchTest, ResolvesTheUiExecutableAndItsIcon) {
  const fs::path self = dir_ / "tolv-service";
  EXPECT_EQ(resolve_ui_executable(std::nullopt, self), std::nullopt) << "no candidate beside the service";
  // The first candidate, tolv.exe, exists only as a directory and is skipped. TOLV.exe is a file
  // but comes after desktop-app.exe in the list, so desktop-app.exe is expected.
  fs::create_directories(dir_ / "tolv.exe");  // a folder of that name does not count
  touch("TOLV.exe");
  touch("desktop-app.exe");
  EXPECT_EQ(resolve_ui_executable(std::nullopt, self), dir_ / "desktop-app.exe");
  EXPECT_EQ(resolve_ui_executable(fs::path("/nowhere/ui"), self), fs::path("/nowhere/ui")) << "used unchecked";
  EXPECT_EQ(resolve_ui_executable(fs::path(), self), dir_ / "desktop-app.exe") << "an empty path is not configured";
  EXPECT_EQ(resolve_ui_executable(std::nullopt, std::nullopt), std::nullopt);
  // A bare file name has no parent path, so there is no folder to search.
  EXPECT_EQ(resolve_ui_executable(std::nullopt, fs::path("tolv-service")), std::nullopt) << "no parent folder";

  const fs::path ui = dir_ / "desktop-app.exe";
  // The configured path is a directory, not a regular file, and tolv-tray/icon.ico does not exist
  // yet.
  EXPECT_EQ(resolve_tray_icon_path(dir_ / "tolv.exe", ui), std::nullopt) << "a folder, and no icon beside the UI";
  const fs::path icon = touch("tolv-tray/icon.ico");
  EXPECT_EQ(resolve_tray_icon_path(dir_ / "tolv.exe", ui), icon);
  EXPECT_EQ(resolve_tray_icon_path(dir_ / "missing.ico", ui), icon);
  const fs::path own = touch("own.ico");
  EXPECT_EQ(resolve_tray_icon_path(own, ui), own);
  EXPECT_EQ(resolve_tray_icon_path(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(UiLaunchTest, OpensTheUiWithItsEntryArgumentOnly) {
  EXPECT_EQ(open_tray_ui(std::nullopt).error(), "UI executable unavailable");
  auto missing = open_tray_ui(dir_ / "absent.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("spawn UI executable " + (dir_ / "absent.exe").string() + ": ", 0), 0u)
      << missing.error();

  const fs::path out = dir_ / "argv.txt";
  const fs::path ui = dir_ / "ui.sh";
  // The script writes its argument count and then each argument on its own line to a temporary
  // file. It then renames that file to out, so the polling loop never reads a half-written file.
  std::ofstream(ui) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << (dir_ / "argv.tmp").string() << "\nmv "
                    << (dir_ / "argv.tmp").string() << " " << out.string() << "\n";
  // owner_all includes execute permission, which the spawn needs to run the script through its
  // shebang line.
  fs::permissions(ui, fs::perms::owner_all);
  logging::CaptureSink capture;
  ASSERT_TRUE(open_tray_ui(ui));
  ASSERT_EQ(capture.find("tray ui open requested").size(), 1u);
  // open_tray_ui returns before the child runs, so the test waits up to 30 seconds for the output
  // to appear.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // A count of "1" followed by the entry flag proves that no other argument was passed.
  EXPECT_EQ(text.str(), "1\n--window-entry=tray-reopen\n");
}

}  // namespace
}  // namespace tolv::tray
