/*
 * Google Test checks of the log file helpers: name formatting, recognising expired-scheme names,
 * rotation and linking through prepare_log_file, pruning by age, and the error text. The LogDir
 * fixture gives each test a fresh temporary directory, a sorted listing of it and an inode lookup
 * for comparing paths. Times are built as UTC calendar values, so expected file names can be
 * written out literally.
 */
#include "logging/log_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds a UTC time point from calendar fields. The milliseconds default to 0, which gives the
// "-000" suffix in per-run names.
Clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
}

class LogDir : public ::testing::Test {
 protected:
  // Writes one byte so the entry exists as a regular file, which rotation requires.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Two paths with the same inode are the same file, which shows that the stable name is a hard
  // link to a given run file.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }

  // temp_ is declared before dir_, so it is built first and dir_ can be initialised from its path.
  util::TempDir temp_{"tolv-logfiles"};
  fs::path dir_ = temp_.path();
};

TEST(LogFileNames, FollowTheNamingScheme) {
  EXPECT_EQ(log_file_prefix("tolv"), "tolv-service");
  EXPECT_EQ(per_run_file_name("tolv-service", at(2026, 12, 13, 7, 27, 38, 123)),
            "tolv-service_2026-12-13_07-27-38-123.log");
  EXPECT_EQ(stable_file_name("tolv-beta-service"), "tolv-beta-service.log");
}

TEST(LogFileNames, RecognisesOnlyExpiredSchemeNamesOfThePrefix) {
  // A one-word tag with a valid time parses to that exact instant.
  EXPECT_EQ(expired_scheme_time("tolv-service-core-2026-01-02T03-04-05Z.log", "tolv-service"),
            at(2026, 1, 2, 3, 4, 5));
  // A tag that contains a dash is still accepted, because only the dash just before the time is
  // checked.
  EXPECT_EQ(expired_scheme_time("tolv-service-a-b-2026-01-02T03-04-05Z.log", "tolv-service"),
            at(2026, 1, 2, 3, 4, 5));
  for (std::string_view name : {
           "tolv-service--2026-01-02T03-04-05Z.log",        // empty tag
           "tolv-service-core-2026-01-02T03-04-05.log",     // no Z
           "tolv-service-core-2026-13-02T03-04-05Z.log",    // month 13
           "tolv-service-core-2026-02-30T03-04-05Z.log",    // no such day
           "tolv-service-core-2026-01-02T03:04:05Z.log",    // colons
           "other-service-core-2026-01-02T03-04-05Z.log",   // other prefix
           "tolv-service_2026-01-02_03-04-05-000.log",      // per-run file
           "tolv-service.log",                              // stable name
       }) {
    EXPECT_FALSE(expired_scheme_time(name, "tolv-service").has_value()) << name;
  }
}

// Eleven starts one second apart with a keep of ten. On the eleventh call the current file is
// listed and ten others remain, so keep_others is 9 and others[9], the second-0 file, is deleted.
// That leaves ten run files plus the stable name.
TEST_F(LogDir, ElevenStartsKeepTenAndLinkTheNewest) {
  std::string newest;
  for (int i = 0; i < 11; ++i) {
    const auto now = at(2026, 3, 1, 10, 0, i, 5);
    auto prepared = prepare_log_file(dir_, "tolv-service", now, kKeptRunFiles);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->current, dir_ / "tolv-service.log");
    EXPECT_FALSE(prepared->note.has_value());
    newest = per_run_file_name("tolv-service", now);
  }
  auto all = names();
  ASSERT_EQ(all.size(), 11u);  // ten per-run files and the stable name
  EXPECT_EQ(std::count(all.begin(), all.end(), per_run_file_name("tolv-service", at(2026, 3, 1, 10, 0, 0, 5))), 0);
  EXPECT_EQ(inode(dir_ / "tolv-service.log"), inode(dir_ / newest));
}

// The ten 2030 names sort above the 2026 current file. The current file is excluded from others,
// keep_others is 9, and so the tenth other, the smallest 2030 name, is deleted.
TEST_F(LogDir, KeepsTheCurrentRunWhenTheClockWentBack) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(prepare_log_file(dir_, "tolv-service", at(2030, 1, 1, 0, 0, i), kKeptRunFiles));
  }
  const auto earlier = at(2026, 1, 1, 0, 0, 0);
  auto prepared = prepare_log_file(dir_, "tolv-service", earlier, kKeptRunFiles);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const std::string current = per_run_file_name("tolv-service", earlier);
  ASSERT_TRUE(fs::exists(dir_ / current));
  EXPECT_EQ(inode(dir_ / "tolv-service.log"), inode(dir_ / current));
  EXPECT_EQ(names().size(), 11u);
  // The smallest of the later names made room instead.
  EXPECT_FALSE(fs::exists(dir_ / per_run_file_name("tolv-service", at(2030, 1, 1, 0, 0, 0))));
}

// With keep 1 and the current file listed, keep_others is 0, so each call deletes every earlier
// run file of this prefix. Names with another prefix or without ".log" are never candidates.
TEST_F(LogDir, LeavesOtherFilesAlone) {
  touch("other-service_2020-01-01_00-00-00-000.log");
  touch("tolv-service_notes.txt");
  touch("tolv-beta-service_2020-01-01_00-00-00-000.log");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(prepare_log_file(dir_, "tolv-service", at(2026, 1, 1, 0, 0, i), 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"other-service_2020-01-01_00-00-00-000.log",
                                               "tolv-beta-service_2020-01-01_00-00-00-000.log",
                                               "tolv-service.log",
                                               "tolv-service_2026-01-01_00-00-02-000.log",
                                               "tolv-service_notes.txt"}));
}

// Only names that pass the UTF-8 check are rotation candidates. The first name passes and is
// deleted because keep is 1, while the other three fail the check and stay.
TEST_F(LogDir, RotatesOnlyNamesThatAreUtf8) {
  touch("tolv-service_\xC3\xA9.log");
  touch("tolv-service_\xFF.log");
  touch("tolv-service_\xED\xA0\x80.log");  // an encoded surrogate
  touch("tolv-service_\xC0\xAE.log");      // an overlong "."
  ASSERT_TRUE(prepare_log_file(dir_, "tolv-service", at(2026, 1, 1, 0, 0, 0), 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"tolv-service.log",
                                               "tolv-service_2026-01-01_00-00-00-000.log",
                                               "tolv-service_\xC0\xAE.log",
                                               "tolv-service_\xED\xA0\x80.log",
                                               "tolv-service_\xFF.log"}));
}

// A non-empty directory at the stable name makes the unlink fail and then the link fail.
// prepare_log_file then falls back to the per-run path and sets the note.
TEST_F(LogDir, WritesToThePerRunFileWhenNoLinkCanBeMade) {
  // A stable name that can be neither removed nor replaced stands in for a file
  // system without hard links.
  fs::create_directories(dir_ / "tolv-service.log" / "busy");
  const auto now = at(2026, 5, 5, 5, 5, 5);
  auto prepared = prepare_log_file(dir_, "tolv-service", now, kKeptRunFiles);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->current, dir_ / per_run_file_name("tolv-service", now));
  ASSERT_TRUE(prepared->note.has_value());
  EXPECT_TRUE(prepared->note->starts_with("[tolv-service] cannot link log file ")) << *prepared->note;
}

// A second call with the same time builds the same per-run name, so the exclusive open fails. The
// error is exactly what os_error_text makes from errno.
TEST_F(LogDir, RefusesToReuseAnExistingPerRunFile) {
  const auto now = at(2026, 5, 5, 5, 5, 5);
  ASSERT_TRUE(prepare_log_file(dir_, "tolv-service", now, kKeptRunFiles));
  auto again = prepare_log_file(dir_, "tolv-service", now, kKeptRunFiles);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "File exists (os error 17)");
}

// now carries 500 ms and the stamps are floored to whole seconds. So "exactly_fourteen" is 14 days
// and 0.5 s old and is deleted, like the file one second older. The 13-day file, the future file
// with a negative age and the other-prefix file remain, and no complaints are expected.
TEST_F(LogDir, PrunesExpiredSchemeFilesByAge) {
  const auto now = at(2026, 6, 20, 12, 0, 0, 500);
  // Formats a time in the expired scheme's 20-character layout that parse_scheme_time reads back.
  auto stamp = [](Clock::time_point t) {
    const auto s = floor<seconds>(t);
    const auto d = floor<days>(s);
    const year_month_day ymd{d};
    const hh_mm_ss hms{s - d};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld-%02ld-%02ldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return std::string(buf);
  };
  const auto whole = floor<seconds>(now);
  const std::string old_by_a_second = "tolv-service-core-" + stamp(whole - days{14} - seconds{1}) + ".log";
  const std::string exactly_fourteen = "tolv-service-core-" + stamp(whole - days{14}) + ".log";
  const std::string thirteen = "tolv-service-core-" + stamp(whole - days{13}) + ".log";
  const std::string future = "tolv-service-core-" + stamp(whole + days{30}) + ".log";
  const std::string other_prefix = "tolv-beta-service-core-" + stamp(whole - days{100}) + ".log";
  for (const auto& n : {old_by_a_second, exactly_fourteen, thirteen, future, other_prefix}) touch(n);

  EXPECT_TRUE(prune_expired_logs(dir_, "tolv-service", now, kLogRetention).empty());
  std::vector<std::string> expected{other_prefix, future, thirteen};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(LogDir, PruneReportsFilesItCannotDelete) {
  // A non-empty directory with an expired-scheme name can't be unlinked.
  fs::create_directories(dir_ / "tolv-service-core-2000-01-01T00-00-00Z.log" / "x");
  auto complaints = prune_expired_logs(dir_, "tolv-service", at(2026, 1, 1, 0, 0, 0), kLogRetention);
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_TRUE(complaints[0].starts_with("[tolv-service] failed to prune expired log file " + dir_.string() +
                                        "/tolv-service-core-2000-01-01T00-00-00Z.log: "))
      << complaints[0];
  EXPECT_TRUE(complaints[0].ends_with(")")) << complaints[0];
  // A directory that can't be listed is skipped silently.
  EXPECT_TRUE(prune_expired_logs(dir_ / "missing", "tolv-service", at(2026, 1, 1, 0, 0, 0), kLogRetention).empty());
}

// Checks the "<message> (os error N)" form on a fixed error code.
TEST(OsErrorText, MessageThenNumber) {
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_exists)), "File exists (os error 17)");
}

}  // namespace
}  // namespace tolv::logging
