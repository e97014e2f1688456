/*
 * Tests the session-directory helpers against temporary directories. They cover how the telemetry
 * root is resolved from a map-backed environment, stamp and label formatting including clamping
 * and leap days, and suffixing of directories created in the same second. They also check the
 * content and atomic placement of latest.json, pruning that spares plain files and symbolic links,
 * and the percentile report's text layout. Each test builds its own TempDir, so tests share no
 * files.
 */
#include "runtime/controller/session_dirs.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/measurement/hdr_histogram.hpp"
#include "util/temp_dir.hpp"

namespace tolv::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Binary mode keeps line feeds byte for byte, so expected text is compared without newline
// translation.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A name absent from the map looks unset, while one mapped to an empty string is still present;
// the cases below rely on that difference.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TelemetryDir, DataDirectoryVariableWinsUnlessEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> expected;
  };
  // The cases are: the data-directory variable set; the same variable set but empty, which falls
  // back to HOME's default; XDG_DATA_HOME taking precedence over HOME; and nothing usable at all.
  const Case cases[] = {
      {{{"CORVAN_SERVICE_DATA_DIR", "/srv/tolv"}, {"HOME", "/home/u"}}, fs::path("/srv/tolv/telemetry")},
      {{{"CORVAN_SERVICE_DATA_DIR", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/TOLV/telemetry")},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg"}}, fs::path("/xdg/TOLV/telemetry")},
      {{{"CORVAN_SERVICE_DATA_DIR", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(telemetry_dir(env_of(c.env)), c.expected);
  }
}

TEST(SessionDirPath, StampIsUtcSecondsAndLabelFollowsTheProfile) {
  const fs::path t("/t");
  struct Case {
    system_clock::time_point at;
    std::uint32_t profile;
    std::string name;
  };
  const auto epoch = system_clock::time_point{};
  // The second case lies 90,000 s before the epoch and clamps to it. The third adds 999 ms to show
  // sub-second parts are dropped. The last two are the first and last second of a leap day.
  const Case cases[] = {
      {epoch, 0, "19700101T000000Z_cs2"},
      {epoch - std::chrono::seconds(90'000), 1, "19700101T000000Z_fake"},
      {epoch + std::chrono::seconds(1'797'149'730) + std::chrono::milliseconds(999), 2, "20261213T081530Z_p"},
      {epoch + std::chrono::seconds(951'782'400), 7, "20000229T000000Z_p"},  // leap day of a 400-year era
      {epoch + std::chrono::seconds(951'782'400 + 86'399), 1, "20000229T235959Z_fake"},  // its last second
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_dir_path(t, c.at, c.profile), t / "sessions" / c.name);
  }
}

TEST(UnixMillisOfWallTime, TruncatesAndClampsBeforeTheEpoch) {
  const auto epoch = system_clock::time_point{};
  // 1,500,999 µs truncates to 1,500 ms rather than rounding to 1,501.
  EXPECT_EQ(unix_millis(epoch + std::chrono::microseconds(1'500'999)), 1500u);
  EXPECT_EQ(unix_millis(epoch - std::chrono::milliseconds(1)), 0u);
}

TEST(SessionDirs, ADirectoryIsNeverReusedWithinOneSecond) {
  util::TempDir tmp("session-dirs");
  // All three calls use the same wanted path, as two runs ending in the same second would.
  const fs::path wanted = session_dir_path(tmp.path(), system_clock::time_point{}, 0);
  auto first = create_fresh_session_dir(wanted);
  auto second = create_fresh_session_dir(wanted);
  auto third = create_fresh_session_dir(wanted);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, wanted);
  EXPECT_EQ(second->filename(), "19700101T000000Z_cs2-2");
  EXPECT_EQ(third->filename(), "19700101T000000Z_cs2-3");

  // A plain file in the way is an error, not a directory to write into.
  std::ofstream(tmp.path() / "blocker") << "x";
  // The parent chain runs through a plain file, so the call fails instead of creating anything.
  EXPECT_FALSE(create_fresh_session_dir(tmp.path() / "blocker" / "s"));
}

TEST(LatestPointer, NamesTheSessionRelativeToTheTelemetryDirectoryOrWhole) {
  util::TempDir tmp("latest-pointer");
  const fs::path telemetry = tmp.path() / "data" / "telemetry";  // created by the write
  // The session lies inside telemetry, so the pointer stores it relative, with '/' separators.
  ASSERT_TRUE(write_latest_pointer(telemetry, telemetry / "sessions" / "20261213T081530Z_cs2"));
  EXPECT_EQ(read_all(telemetry / "latest.json"), "{\"session_dir\":\"sessions/20261213T081530Z_cs2\"}\n");

  // A path outside telemetry is stored whole, and its quote comes back JSON-escaped.
  ASSERT_TRUE(write_latest_pointer(telemetry, "/elsewhere/s\"1"));
  EXPECT_EQ(read_all(telemetry / "latest.json"), "{\"session_dir\":\"/elsewhere/s\\\"1\"}\n");
  // Only the file itself remains: no temporary beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(telemetry)) ++entries;
  EXPECT_EQ(entries, 1u);

  // A telemetry path that cannot be a directory.
  std::ofstream(tmp.path() / "file") << "x";
  // The telemetry path is a plain file, so it cannot be created as a directory and nothing is
  // written.
  EXPECT_FALSE(write_latest_pointer(tmp.path() / "file", tmp.path() / "file" / "s"));
}

// Each test gets its own temporary root; sessions() is the folder prune_session_dirs reads under
// it.
class PruneTest : public ::testing::Test {
 protected:
  util::TempDir tmp{"prune-sessions"};
  fs::path sessions() const { return tmp.path() / "sessions"; }
  // The i-th oldest session directory.
  fs::path dir(int i) const { return sessions() / fmt::format("2026010{}T0000{:02}Z_cs2", i / 60, i % 60); }
  void make_dirs(int count) {
    // Each directory gets an inner directory, so pruning must remove contents and not just empty
    // folders.
    for (int i = 0; i < count; ++i) fs::create_directories(dir(i) / "inner");
  }
  std::size_t dirs_left() const {
    std::size_t n = 0;
    // The link to a directory is excluded even though is_directory follows it, so only real
    // directories count.
    for (const auto& e : fs::directory_iterator(sessions())) n += e.is_directory() && !e.is_symlink();
    return n;
  }
};

// With no sessions folder under the root, the result is zero removed, not an error.
TEST_F(PruneTest, MissingSessionsFolderRemovesNothing) { EXPECT_EQ(prune_session_dirs(tmp.path(), 50), 0u); }

TEST_F(PruneTest, KeepsTheNewestAndLeavesFilesAndLinksAlone) {
  struct Case {
    int dirs;
    std::uint32_t keep;
    std::uint32_t removed;
  };
  // The cases are below, at and above keep, several over keep, and a small keep; removed is dirs
  // minus keep when that is positive.
  for (const Case c : {Case{49, 50, 0}, Case{50, 50, 0}, Case{51, 50, 1}, Case{53, 50, 3}, Case{5, 3, 2}}) {
    // Each case starts from an empty sessions folder.
    fs::remove_all(sessions());
    make_dirs(c.dirs);
    // Entries that sort before every directory: never counted, followed or removed.
    std::ofstream(sessions() / "0-plain-file") << "x";
    fs::create_directories(tmp.path() / "outside" / "keep");
    // The link points at a directory outside sessions holding "keep", which survives only if
    // pruning never follows the link.
    fs::create_directory_symlink(tmp.path() / "outside", sessions() / "0-link-to-dir");
    auto removed = prune_session_dirs(tmp.path(), c.keep);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, c.removed) << c.dirs;
    EXPECT_EQ(dirs_left(), static_cast<std::size_t>(std::min(c.dirs, static_cast<int>(c.keep))));
    EXPECT_TRUE(fs::exists(sessions() / "0-plain-file"));
    EXPECT_TRUE(fs::is_symlink(sessions() / "0-link-to-dir"));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep"));
    // Exactly the oldest go.
    for (int i = 0; i < c.dirs; ++i) {
      // Directories with an index below removed are gone and the rest stay, so exactly the oldest
      // by name were removed.
      EXPECT_EQ(fs::exists(dir(i)), i >= static_cast<int>(c.removed)) << c.dirs << " dirs, index " << i;
    }
  }
}

TEST(PercentileReport, HeaderStepsAndFooterInHdrLayout) {
  util::TempDir tmp("percentiles");
  measurement::HdrHistogram h(1, 3'600'000'000ull, 3);
  // With one value recorded, the walk holds few steps and its first and last rows both show that
  // value.
  h.record(1000);
  ASSERT_TRUE(write_hdr_percentile_report(tmp.path() / "one.txt", h));
  const std::string text = read_all(tmp.path() / "one.txt");
  // With a single sample, the first row is at percentile 0 and the last at 1, where
  // 1/(1-Percentile) prints as inf.
  EXPECT_TRUE(text.starts_with("       Value     Percentile TotalCount 1/(1-Percentile)\n\n"
                               "    1000.000    0.000000000          1           1.00\n"))
      << text;
  EXPECT_TRUE(text.ends_with("    1000.000    1.000000000          1            inf\n"
                             "\n"
                             "#[Mean    =     1000.000, StdDeviation   =        0.000]\n"
                             "#[Max     =     1000.000, Total count    =            1]\n"))
      << text;

  // One line per step of the walk.
  for (int v = 1; v <= 200; ++v) h.record(static_cast<std::uint64_t>(v) * 7);
  ASSERT_TRUE(write_hdr_percentile_report(tmp.path() / "many.txt", h));
  const std::string many = read_all(tmp.path() / "many.txt");
  // Five fixed lines come on top of the walk's steps: the header line and its blank line, the
  // blank line before the footer, and the two footer lines.
  const auto lines = static_cast<std::size_t>(std::count(many.begin(), many.end(), '\n'));
  EXPECT_EQ(lines, h.quantile_steps(5).size() + 5);
  // Five ticks per half distance make the first step 0.5/5 = 0.1.
  EXPECT_NE(many.find("    0.100000000 "), std::string::npos);  // the first increment

  // The parent folder does not exist, so the write fails and surfaces as an error.
  EXPECT_FALSE(write_hdr_percentile_report(tmp.path() / "missing" / "x.txt", h));
}

}  // namespace
}  // namespace tolv::runtime
