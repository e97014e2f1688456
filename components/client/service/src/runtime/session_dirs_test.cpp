/*
 * Checks session directory naming, the telemetry path lookup, pruning order and the latest.json
 * pointer, using a temporary directory.
 */
#include "runtime/session_dirs.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono;

TEST(SessionDirs, PathStampAndLabel) {
  struct Case {
    system_clock::time_point at;
    std::uint32_t profile;
    std::string name;
  };
  // The cases cover truncated milliseconds, a leap day, a time before the epoch clamped to the
  // epoch, and the fallback label for a profile other than 0 or 1.
  const std::vector<Case> cases = {
      {sys_days{2026y / 12 / 13} + 8h + 15min + 30s + 999ms, 0, "20261213T081530Z_cs2"},
      {sys_days{2000y / 2 / 29} + 23h + 59min + 59s, 1, "20000229T235959Z_fake"},
      {sys_days{1969y / 12 / 31}, 7, "19700101T000000Z_p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_dir_path("/t", c.at, c.profile), std::filesystem::path("/t/sessions") / c.name);
  }
}

TEST(SessionDirs, TelemetryDirFollowsTheDataDirectoryVariable) {
  // Only the data-directory variable has a value; every other name is unset.
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVAN_SERVICE_DATA_DIR") return "/srv/tolv";
    return std::nullopt;
  };
  EXPECT_EQ(telemetry_dir(env), std::filesystem::path("/srv/tolv/telemetry"));
  // With no data directory there is no telemetry directory.
  EXPECT_EQ(telemetry_dir([](std::string_view) -> std::optional<std::string> { return std::nullopt; }), std::nullopt);
}

TEST(SessionDirs, LatestPointerAndPruningKeepTheNewest) {
  util::TempDir tmp("session-dirs");
  const auto telemetry = tmp.path() / "telemetry";
  // This runs before anything exists, so it takes the missing-folder path and returns 0.
  EXPECT_EQ(prune_session_dirs(telemetry, 50).value(), 0u);  // no sessions folder yet
  for (int i = 0; i < 5; ++i) {
    // The names 20260100 to 20260104 sort in creation order. The "x" child shows that non-empty
    // directories are removed whole.
    std::filesystem::create_directories(telemetry / "sessions" / ("2026010" + std::to_string(i) + "T000000Z_cs2") / "x");
  }
  // A plain file in the sessions folder must neither count toward keep nor be deleted.
  std::ofstream(telemetry / "sessions" / "stray-file") << "not a directory";
  auto removed = prune_session_dirs(telemetry, 3);
  ASSERT_TRUE(removed);
  // Five directories with keep three: the two lowest names are removed.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(std::filesystem::exists(telemetry / "sessions" / "20260100T000000Z_cs2"));
  EXPECT_FALSE(std::filesystem::exists(telemetry / "sessions" / "20260101T000000Z_cs2"));
  EXPECT_TRUE(std::filesystem::exists(telemetry / "sessions" / "20260102T000000Z_cs2"));
  EXPECT_TRUE(std::filesystem::exists(telemetry / "sessions" / "stray-file"));

  ASSERT_TRUE(write_latest_pointer(telemetry, telemetry / "sessions" / "20260104T000000Z_cs2"));
  std::ifstream in(telemetry / "latest.json");
  std::stringstream text;
  text << in.rdbuf();
  // The pointer is relative to telemetry and ends with one line feed.
  EXPECT_EQ(text.str(), "{\"session_dir\":\"sessions/20260104T000000Z_cs2\"}\n");
}

}  // namespace
}  // namespace tolv::runtime
