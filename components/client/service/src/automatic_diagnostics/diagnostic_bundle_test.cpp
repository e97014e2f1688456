/*
 * Tests the diagnostic bundle against real files in a temporary log folder. They cover which log
 * files are collected, what each archive entry contains, how user paths are scrubbed, how failures
 * are reported, and the size limit. The archive is checked by reading it with Python's zipfile
 * through a test helper. The fixture's destructor also checks, after every test, that no bundle
 * folder is left behind under the temporary root.
 */
#include "automatic_diagnostics/diagnostic_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "automatic_diagnostics/diagnostics_test_support.hpp"
#include "platform/env_test_support.hpp"

namespace tolv::automatic_diagnostics {
namespace {

using test::bundle_temp_root;
using test::entries_of;
using test::LogFolder;
using test::service_stamp;
using test::app_stamp;
namespace fs = std::filesystem;

constexpr std::int64_t kStart = 1'700'000'000'000;
// A 60-second window starting at kStart. A line stamped exactly at its end is kept, while kStart +
// 60 001 is not.
const DiagnosticLogWindow kWindow{WallTime(std::chrono::milliseconds(kStart)),
                                  WallTime(std::chrono::milliseconds(kStart + 60'000))};

std::string line(std::int64_t ms, std::string_view text) { return service_stamp(ms) + " " + std::string(text) + "\n"; }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Masks off the file type, leaving only the permission and special bits.
  return st.st_mode & 07777;
}

class DiagnosticBundleTest : public ::testing::Test {
 protected:
  // Runs after every test, so each one must leave the temporary root empty, including its failure
  // paths.
  ~DiagnosticBundleTest() override { EXPECT_EQ(entries_of(bundle_temp_root()), std::vector<std::string>{}); }

  std::expected<DiagnosticBundle, std::string> build() {
    return build_diagnostic_bundle(logs.path(), kWindow, "post-game-s1.zip", UserPaths{});
  }

  LogFolder logs;
};

TEST_F(DiagnosticBundleTest, CollectsTheBrandsLogFilesOnlyInByteOrder) {
  // Rejected names, in turn: "tolv-service.log" lacks the "_", ".txt" and ".LOG" fail the
  // case-sensitive suffix, "TOLV-" and "tolv-appx_" fail the prefixes, one name has a byte that is
  // not valid UTF-8, and "other.log" belongs to no brand.
  for (const char* name : {"tolv-service_2023-11-14_22-13-20-000.log", "tolv-js_b.log", "tolv-app_a.log",
                           "tolv-app_B.log", "tolv-service.log", "tolv-js_a.txt", "TOLV-app_a.log", "tolv-app_a.LOG",
                           "tolv-appx_a.log", "tolv-app_\xFF.log", "other.log"}) {
    logs.write(name, "x\n");
  }
  // A directory, a link and a nested file are each excluded, even though their names match.
  fs::create_directory(logs.path() / "tolv-app_folder.log");
  fs::create_symlink(logs.path() / "tolv-app_a.log", logs.path() / "tolv-service_link.log");
  fs::create_directory(logs.path() / "sub");
  logs.write("sub/tolv-app_nested.log", "x\n");

  auto files = collect_diagnostic_log_files(logs.path(), "tolv");
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> names;
  for (const DiagnosticLogFile& f : *files) {
    names.push_back(f.file_name);
    EXPECT_EQ(f.path, logs.path() / f.file_name);
  }
  // 'B' sorts before 'a' in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"tolv-app_B.log", "tolv-app_a.log", "tolv-js_b.log",
                                             "tolv-service_2023-11-14_22-13-20-000.log"}));

  auto other_brand = collect_diagnostic_log_files(logs.path(), "acme");
  ASSERT_TRUE(other_brand);
  EXPECT_TRUE(other_brand->empty());
}

TEST_F(DiagnosticBundleTest, ArchiveAsPythonsZipfileReadsIt) {
  logs.write("tolv-app_a.log", app_stamp(kStart - 1000) + " before\n" + app_stamp(kStart + 2000) +
                                   " app started\n  continued\n");
  logs.write("tolv-service_1.log",
             "unstamped top line\n" + line(kStart + 1000, "INFO first") + "\tat frame 1\n" + line(kStart - 1, "old") +
                 "\tat old frame\n" + line(kStart + 60'001, "late") + line(kStart + 60'000, "at the end") +
                 "\xFF invalid bytes copied as they are\nlast line still being written");
  // Every line is before the window, so this file gets no entry.
  logs.write("tolv-js_c.log", line(kStart - 5000, "outside") + "  its frame\n");

  auto bundle = build();
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->file_name, "post-game-s1.zip");
  EXPECT_EQ(bundle->path.filename(), "post-game-s1.zip");
  const fs::path folder = bundle->path.parent_path();
  EXPECT_EQ(folder.parent_path(), bundle_temp_root());
  EXPECT_TRUE(folder.filename().string().starts_with(kBundleFolderPrefix)) << folder;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(bundle->path), 0600u);
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"post-game-s1.zip"}) << "no scratch file stays";

  const test::ZipFacts zip = test::read_zip_with_python(bundle->path);
  EXPECT_TRUE(zip.crc_ok);
  EXPECT_EQ(zip.comment, "");
  EXPECT_EQ(zip.sha256, bundle->sha256);
  EXPECT_EQ(bundle->sha256.size(), 64u);
  EXPECT_EQ(bundle->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(zip.entries.size(), 2u) << "no entry for a file without lines in the window";
  EXPECT_EQ(zip.entries[0].name, "tolv-app_a.log");
  EXPECT_EQ(zip.entries[0].content, app_stamp(kStart + 2000) + " app started\n  continued\n");
  EXPECT_EQ(zip.entries[1].name, "tolv-service_1.log");
  EXPECT_EQ(zip.entries[1].content, line(kStart + 1000, "INFO first") + "\tat frame 1\n" +
                                        line(kStart + 60'000, "at the end") +
                                        "\xFF invalid bytes copied as they are\nlast line still being written");
  for (const test::ZipEntryFacts& entry : zip.entries) {
    EXPECT_EQ(entry.date_time, "1980-01-01 00:00:00") << entry.name;
    EXPECT_EQ(entry.mode, "0o100644") << entry.name;
    EXPECT_EQ(entry.compress_type, 8) << entry.name;
    // Bits 1 and 2 of the general-purpose flag are zero for the normal deflate level that level 6
    // gives.
    EXPECT_EQ(entry.flag_bits & 0x6, 0) << entry.name << ": the normal level";
  }

  // Reads one byte more than expected, so a file longer than `bytes` would fail the comparison.
  std::string on_disk(bundle->bytes.size() + 1, '\0');
  FILE* f = std::fopen(bundle->path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  on_disk.resize(std::fread(on_disk.data(), 1, on_disk.size(), f));
  std::fclose(f);
  EXPECT_EQ(on_disk, bundle->bytes);

  ASSERT_TRUE(bundle->folder.remove());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DiagnosticBundleTest, LinesLongerThanEveryBufferKeepTheirBytes) {
  const std::string huge(300'000, 'h');
  // 300 000 bytes is larger than both the 8192-byte read and the 64 KiB spill buffer. A dropped
  // huge line has already reached disk, so its removal must rewind the spill's flushed end, and
  // the kept line after it must overwrite those bytes.
  logs.write("tolv-service_1.log", line(kStart - 1, "dropped " + huge) + line(kStart + 1, "kept") +
                                       line(kStart - 2, "dropped") + line(kStart + 2, "kept " + huge) +
                                       "  " + huge + "\n" + line(kStart - 3, "dropped " + huge));
  auto bundle = build();
  ASSERT_TRUE(bundle) << bundle.error();
  const test::ZipFacts zip = test::read_zip_with_python(bundle->path);
  ASSERT_EQ(zip.entries.size(), 1u);
  EXPECT_TRUE(zip.entries[0].content ==
              line(kStart + 1, "kept") + line(kStart + 2, "kept " + huge) + "  " + huge + "\n");
}

// The bundle writes every line without the user's folders and names (their spellings are
// user_paths_test's), a line cut by the 8192-byte reads too, and names its entries alike.
TEST_F(DiagnosticBundleTest, NoLineCarriesTheUsersFoldersOrNames) {
  const UserPaths user_paths = UserPaths::from_environment(
      platform::test::env_of({{"HOME", "/home/maria.schmidt/"}, {"USER", "maria.schmidt"}}), logs.path());
  logs.write("tolv-service_1.log",
             line(kStart + 1, " WARN tolv_service::sqlite: stored file unreadable; kept aside "
                              "path=/home/maria.schmidt/.local/share/TOLV/preferences.sqlite3 owner=maria.schmidt") +
                 line(kStart + 2, " INFO tolv_service::logging: log file " + logs.path().string() + "/tolv-service.log"));
  // The home cut by the 8192-byte reads, in a line longer than any needle.
  const std::string padding(8192 - service_stamp(kStart).size() - 1 - 10, 'p');
  logs.write("tolv-app_a.log", line(kStart + 1, padding + " /home/maria.schmidt/x " + padding));
  logs.write("tolv-js_a.log", line(kStart + 1, "~maria.schmidt/x"));

  auto bundle = build_diagnostic_bundle(logs.path(), kWindow, "post-game-s1.zip", user_paths);
  ASSERT_TRUE(bundle) << bundle.error();
  const test::ZipFacts zip = test::read_zip_with_python(bundle->path);
  ASSERT_EQ(zip.entries.size(), 3u);
  EXPECT_EQ(zip.entries[0].name, "tolv-app_a.log");
  EXPECT_EQ(zip.entries[0].content, line(kStart + 1, padding + " [home]/x " + padding));
  EXPECT_EQ(zip.entries[1].name, "tolv-js_a.log");
  EXPECT_EQ(zip.entries[1].content, line(kStart + 1, "~[user]/x"));
  EXPECT_EQ(zip.entries[2].name, "tolv-service_1.log");
  EXPECT_EQ(zip.entries[2].content,
            line(kStart + 1, " WARN tolv_service::sqlite: stored file unreadable; kept aside "
                             "path=[data-dir]/preferences.sqlite3 owner=[user]") +
                line(kStart + 2, " INFO tolv_service::logging: log file [log-dir]/tolv-service.log"));
}

TEST_F(DiagnosticBundleTest, FailuresLeaveNothingBehind) {
  LogFolder empty;
  LogFolder unrelated;
  unrelated.write("notes.txt", line(kStart + 1, "x"));
  LogFolder outside;
  outside.write("tolv-service_1.log", line(kStart - 1, "before") + line(kStart + 60'001, "after"));
  outside.write("tolv-app_1.log", "no stamp at all\n");
  struct Case {
    fs::path dir;
    std::string_view error;
  };
  // In order: a missing folder, a plain file, an empty folder, a folder without any matching
  // names, and matching files that have no lines in the window.
  const std::vector<Case> cases = {
      {logs.path() / "missing", kNoLogFiles},
      {outside.path() / "tolv-app_1.log", kNoLogFiles},
      {empty.path(), kNoLogFiles},
      {unrelated.path(), kNoLogFiles},
      {outside.path(), kNoLogRecords},
  };
  for (const Case& c : cases) {
    auto bundle = build_diagnostic_bundle(c.dir, kWindow, "post-game-s1.zip", UserPaths{});
    ASSERT_FALSE(bundle) << c.dir;
    EXPECT_EQ(bundle.error(), c.error) << c.dir;
    EXPECT_EQ(entries_of(bundle_temp_root()), std::vector<std::string>{}) << c.dir;
  }
}

TEST_F(DiagnosticBundleTest, UnreadableLogFileEndsTheBuild) {
  logs.write("tolv-app_1.log", line(kStart + 1, "readable"));
  logs.write("tolv-service_1.log", line(kStart + 1, "not readable"));
  // Opens the log folder and the first file to others so an unprivileged run can list them and
  // read the app log; the service log grants nobody any access.
  fs::permissions(logs.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(logs.path() / "tolv-app_1.log", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(logs.path() / "tolv-service_1.log", fs::perms::none);
  // The temporary root is opened to everyone so the unprivileged run can create its folder there,
  // then closed again after the run.
  fs::permissions(bundle_temp_root(), fs::perms::all);
  const std::string error = test::run_unprivileged([&] {
    auto bundle = build();
    return bundle ? std::string("built") : bundle.error();
  });
  fs::permissions(bundle_temp_root(), fs::perms::owner_all);
  // The readable file comes first in byte order, so the unreadable file fails after work has
  // begun, and that OS error ends the build.
  EXPECT_EQ(error, "create diagnostic bundle: Permission denied (os error 13)");
}

TEST_F(DiagnosticBundleTest, ArchiveOfTheLimitIsSentAndOneByteMoreIsNot) {
  for (const std::uint64_t size : {kDiagnosticBundleLimit, kDiagnosticBundleLimit + 1}) {
    auto folder = BundleFolder::create(bundle_temp_root(), "post-game-s1.zip");
    ASSERT_TRUE(folder) << folder.error();
    // ftruncate extends the empty archive to the exact size, all zero bytes, without writing an
    // archive.
    ASSERT_EQ(::ftruncate(folder->archive_fd(), static_cast<off_t>(size)), 0);
    const fs::path archive = folder->archive_path();
    auto bundle = read_diagnostic_bundle(std::move(*folder), "post-game-s1.zip");
    if (size == kDiagnosticBundleLimit) {
      ASSERT_TRUE(bundle) << bundle.error();
      EXPECT_EQ(bundle->bytes, std::string(size, '\0'));
      // hashlib.sha256(bytes(26214400)).hexdigest()
      EXPECT_EQ(bundle->sha256, "394c345f0b0c63ee652627a62eed069244d35c4d5134e4f07d4eabb51afda47e");
    } else {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error(), kBundleTooLarge);
      // The rejected folder was moved into read_diagnostic_bundle and dropped there, which removed
      // the archive.
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

}  // namespace
}  // namespace tolv::automatic_diagnostics
