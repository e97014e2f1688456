#include "platform/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

class AtomicReplaceTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  util::TempDir dir_{"tolv-atomic"};
};

TEST_F(AtomicReplaceTest, TempNameCarriesJsonTmpAndPid) {
  const auto pid = std::to_string(::getpid());
  EXPECT_EQ(atomic_temp_path(dir_ / "desktop-auth.json"), dir_ / ("desktop-auth.json.tmp-" + pid));
  EXPECT_EQ(atomic_temp_path(dir_ / "store"), dir_ / ("store.json.tmp-" + pid));
}

TEST_F(AtomicReplaceTest, CreatesAndReplacesWithoutLeftovers) {
  const auto target = dir_ / "desktop-auth.json";
  ASSERT_TRUE(replace_file_atomically(target, R"({"a":1,"long":"xxxxxxxxxxxxxxxx"})").has_value());
  EXPECT_EQ(read(target), R"({"a":1,"long":"xxxxxxxxxxxxxxxx"})");

  // Shorter contents must not keep a tail of the old file.
  ASSERT_TRUE(replace_file_atomically(target, R"({"a":2})").has_value());
  EXPECT_EQ(read(target), R"({"a":2})");
  EXPECT_EQ(entries(), std::vector<std::string>{"desktop-auth.json"});
}

TEST_F(AtomicReplaceTest, AppliesTheRequestedModeEvenOverALeftoverTemp) {
  const auto target = dir_ / "secret.json";
  write(atomic_temp_path(target), "stale");
  fs::permissions(atomic_temp_path(target), fs::perms::all);

  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(replace_file_atomically(target, "s3cret", owner_only).has_value());
  EXPECT_EQ(fs::status(target).permissions(), owner_only);
  EXPECT_EQ(read(target), "s3cret");
  EXPECT_EQ(entries(), std::vector<std::string>{"secret.json"});
}

TEST_F(AtomicReplaceTest, ATemporaryNameTakenByALinkOrFifoIsMadeAnew) {
  write(dir_ / "victim", "victim");
  const auto target = dir_ / "payload.json";
  const auto temp = dir_ / "payload.json.tmp";
  for (const bool fifo : {false, true}) {
    if (fifo) {
      ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    } else {
      fs::create_symlink(dir_ / "victim", temp);
    }
    ASSERT_TRUE(replace_file_through(target, temp, "{}").has_value()) << fifo;
    EXPECT_EQ(read(target), "{}");
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular) << fifo;
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "the default mode is the owner's alone";
    EXPECT_EQ(read(dir_ / "victim"), "victim") << "never written through";
    EXPECT_EQ(entries(), (std::vector<std::string>{"payload.json", "victim"}));
  }
}

TEST_F(AtomicReplaceTest, MissingDirectoryIsAWriteError) {
  const auto target = dir_ / "missing" / "state.json";
  auto result = replace_file_atomically(target, "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, ReplaceStep::kWrite);
  EXPECT_EQ(result.error().error.code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(result.error().display(),
            "create " + atomic_temp_path(target).string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(AtomicReplaceTest, FailedWriteKeepsTheOldFile) {
  const auto target = dir_ / "state.json";
  write(target, "old");
  // Something that can't be opened as a file sits where the temporary file goes.
  fs::create_directory(atomic_temp_path(target));

  auto result = replace_file_atomically(target, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, ReplaceStep::kWrite);
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(fs::is_directory(atomic_temp_path(target)));
}

TEST_F(AtomicReplaceTest, FailedRenameRemovesTheTempAndKeepsTheTarget) {
  // A non-empty directory can't be replaced by a file.
  const auto target = dir_ / "taken.json";
  fs::create_directories(target / "inner");

  auto result = replace_file_atomically(target, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, ReplaceStep::kCommit);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
}

}  // namespace
}  // namespace tolv::platform
