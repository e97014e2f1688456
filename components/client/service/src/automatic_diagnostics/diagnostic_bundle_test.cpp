#include "automatic_diagnostics/diagnostic_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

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
const DiagnosticLogWindow kWindow{WallTime(std::chrono::milliseconds(kStart)),
                                  WallTime(std::chrono::milliseconds(kStart + 60'000))};

std::string line(std::int64_t ms, std::string_view text) { return service_stamp(ms) + " " + std::string(text) + "\n"; }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class DiagnosticBundleTest : public ::testing::Test {
 protected:
  ~DiagnosticBundleTest() override { EXPECT_EQ(entries_of(bundle_temp_root()), std::vector<std::string>{}); }

  std::expected<DiagnosticBundle, std::string> build() {
    return build_diagnostic_bundle(logs.path(), kWindow, "post-game-s1.zip", UserPaths{});
  }

  LogFolder logs;
};

TEST_F(DiagnosticBundleTest, CollectsTheBrandsLogFilesOnlyInByteOrder) {
  for (const char* name : {"tolv-service_2023-11-14_22-13-20-000.log", "tolv-js_b.log", "tolv-app_a.log",
                           "tolv-app_B.log", "tolv-service.log", "tolv-js_a.txt", "TOLV-app_a.log", "tolv-app_a.LOG",
                           "tolv-appx_a.log", "tolv-app_\xFF.log", "other.log"}) {
    logs.write(name, "x\n");
  }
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
    EXPECT_EQ(entry.flag_bits & 0x6, 0) << entry.name << ": the normal level";
  }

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

// The folders and names of the user that runs the service, as its lines spell them: each
// folder becomes its placeholder with the rest of its path kept, each name "[user]"; the
// ids and addresses stay.
TEST_F(DiagnosticBundleTest, NoLineCarriesTheUsersFoldersOrNames) {
  const UserPaths user_paths = UserPaths::from_environment(
      platform::test::env_of({{"HOME", "/home/maria.schmidt/"},
                              {"USER", "maria.schmidt"},
                              {"LOGNAME", "maria.schmidt"},
                              {"USERNAME", "J\u00fcrgen.M\u00fcller"}}),
      logs.path());
  const std::string log_dir = logs.path().string();
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      // The data, config and log folders inside the home, and the home itself.
      {"client preferences unreadable; kept aside, using defaults "
       "path=/home/maria.schmidt/.local/share/TOLV/preferences.sqlite3 error=\"file is not a database\" "
       "kept_as=/home/maria.schmidt/.local/share/TOLV/preferences.sqlite3.unreadable-20261217T142340.882Z",
       "client preferences unreadable; kept aside, using defaults path=[data-dir]/preferences.sqlite3 "
       "error=\"file is not a database\" kept_as=[data-dir]/preferences.sqlite3.unreadable-20261217T142340.882Z"},
      {"desktop refresh token load failed error=\"damaged; kept aside as "
       "/home/maria.schmidt/.config/TOLV/credentials/app%2Ftoken.unreadable-1\"",
       "desktop refresh token load failed error=\"damaged; kept aside as "
       "[config-dir]/TOLV/credentials/app%2Ftoken.unreadable-1\""},
      {"log file " + log_dir + "/tolv-service.log", "log file [log-dir]/tolv-service.log"},
      {"home at the end /home/maria.schmidt", "home at the end [home]"},
      {"error=\"read /home/maria.schmidt/notes.txt: denied\"", "error=\"read [home]/notes.txt: denied\""},
      {"'/home/maria.schmidt' and (/home/maria.schmidt/a b)", "'[home]' and ([home]/a b)"},
      {"open file:///home/maria.schmidt/x.json", "open file://[home]/x.json"},
      // JSON-escaped and percent-escaped, in any letter case.
      {R"({"path":"\/home\/maria.schmidt\/x.log"})", R"({"path":"[home]\/x.log"})"},
      {R"("\u002fhome\u002Fmaria.schmidt\u002fx")", R"("[home]\u002fx")"},
      {"open %2Fhome%2fmaria.schmidt%2Fx and ?dir=%2Fhome%2Fmaria.schmidt", "open [home]%2Fx and ?dir=[home]"},
      // A name outside a folder of the service, as a word of its own or glued by punctuation.
      {"open ~maria.schmidt/x", "open ~[user]/x"},
      {"/srv/home/maria.schmidt/x /home/maria.schmidt.old/y", "/srv/home/[user]/x /home/[user].old/y"},
      {"signed in as Maria.Schmidt. maria.schmidt_backup maria.schmidt-laptop",
       "signed in as [user]. [user]_backup [user]-laptop"},
      {"\"maria.schmidt\\n\" %7Emaria.schmidt%2F", "\"[user]\\n\" %7E[user]%2F"},
      // Non-ASCII letters: raw, escaped by the log (a Windows path) or by JSON, percent-escaped.
      {"C:\\\\Users\\\\J\u00fcrgen.M\u00fcller\\\\AppData", "C:\\\\Users\\\\[user]\\\\AppData"},
      {R"(J\u00fcrgen.M\u00FCller j%C3%BCrgen.m%c3%bcller)", "[user] [user]"},
      // Longer names are not the name.
      {"maria.schmidt2 xmaria.schmidt J\u00fcrgen.M\u00fcllers /home/maria.schmidtt",
       "maria.schmidt2 xmaria.schmidt J\u00fcrgen.M\u00fcllers /home/maria.schmidtt"},
      // What identifies the session, not the user.
      {"session ended user_id=user_2Xk9 client_instance_id=00000000DEADBEEF peer=10.0.0.1:443 local=[::1]:80",
       "session ended user_id=user_2Xk9 client_instance_id=00000000DEADBEEF peer=10.0.0.1:443 local=[::1]:80"},
  };
  std::string text;
  std::string expected;
  for (const auto& c : cases) {
    text += line(kStart + 1, c.text);
    expected += line(kStart + 1, c.expected);
  }
  logs.write("tolv-service_1.log", text);
  // The home cut by the 8192-byte reads, in a line longer than any needle.
  const std::string padding(8192 - service_stamp(kStart).size() - 1 - 10, 'p');
  logs.write("tolv-app_maria.schmidt.log", line(kStart + 1, padding + " /home/maria.schmidt/x " + padding));

  auto bundle = build_diagnostic_bundle(logs.path(), kWindow, "post-game-s1.zip", user_paths);
  ASSERT_TRUE(bundle) << bundle.error();
  const test::ZipFacts zip = test::read_zip_with_python(bundle->path);
  ASSERT_EQ(zip.entries.size(), 2u);
  EXPECT_EQ(zip.entries[0].name, "tolv-app_[user].log");
  EXPECT_EQ(zip.entries[0].content, line(kStart + 1, padding + " [home]/x " + padding));
  EXPECT_EQ(zip.entries[1].name, "tolv-service_1.log");
  const auto lines_of = [](const std::string& t) {
    std::vector<std::string> lines;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const std::vector<std::string> got = lines_of(zip.entries[1].content);
  const std::vector<std::string> want = lines_of(expected);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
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
  fs::permissions(logs.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(logs.path() / "tolv-app_1.log", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(logs.path() / "tolv-service_1.log", fs::perms::none);
  fs::permissions(bundle_temp_root(), fs::perms::all);
  const std::string error = test::run_unprivileged([&] {
    auto bundle = build();
    return bundle ? std::string("built") : bundle.error();
  });
  fs::permissions(bundle_temp_root(), fs::perms::owner_all);
  EXPECT_EQ(error, "create diagnostic bundle: Permission denied (os error 13)");
}

TEST_F(DiagnosticBundleTest, ArchiveOfTheLimitIsSentAndOneByteMoreIsNot) {
  for (const std::uint64_t size : {kDiagnosticBundleLimit, kDiagnosticBundleLimit + 1}) {
    auto folder = BundleFolder::create(bundle_temp_root(), "post-game-s1.zip");
    ASSERT_TRUE(folder) << folder.error();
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
      EXPECT_FALSE(fs::exists(archive));
    }
  }
}

}  // namespace
}  // namespace tolv::automatic_diagnostics
