/*
 * Tests the owner-only file helpers, each test in a fresh temporary folder. read_own_file reads up
 * to a cap and refuses anything but a regular file, links included. ensure_own_file makes an empty
 * 0600 file or leaves an existing one alone. create_private_directories makes 0700 folders.
 * ensure_own_directory mends a folder in place or sets aside whatever sits where it belongs. Each
 * test plants links, FIFOs, folders or files, calls one helper, and checks both its result and the
 * modes, sizes and entries left on disk, including that nothing a link leads to was changed.
 */
#include "platform/own_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir, so names such as "fifo" or "file" can be planted again in every
// test without clashing.
class OwnFileTest : public ::testing::Test {
 protected:
  // Creates or truncates dir_/name in binary mode, so the bytes on disk are exactly `text`. The
  // temporary stream is flushed and closed at the end of its statement, before the path is
  // returned.
  fs::path write(const std::string& name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // Uses lstat, so a link's own entry is examined rather than its target. The mask keeps the
  // permission and special bits and drops the type bits: a folder made 0700 reads as 0700, not
  // 040700.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  util::TempDir dir_{"tolv-own-file"};
};

// The cap passed below is 8 bytes: "fits" holds exactly 8 and is read, while "too-long" holds 9
// and is refused with EFBIG.
TEST_F(OwnFileTest, ReadsOnlyRegularFilesUpToTheCap) {
  write("victim", "victim");
  fs::create_symlink(dir_ / "victim", dir_ / "link-to-file");
  fs::create_symlink("/dev/zero", dir_ / "link-to-zero");
  // Opening a FIFO for reading would normally block until a writer appears; the fifo case below
  // shows the helper refuses it without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  write("fits", "12345678");
  write("too-long", "123456789");
  write("empty", "");

  // A set `text` means the read must succeed with those bytes. Otherwise the read must fail with
  // `problem`, that message and that errno.
  struct Case {
    fs::path path;
    std::optional<std::string> text;  // none: refused
    OwnFileProblem problem;
    std::string display;
    int code;
  };
  // Messages name the full path, so each expected display starts with the temporary folder
  // followed by a slash.
  const std::string at = dir_.path().string() + "/";
  const Case cases[] = {
      {dir_ / "fits", "12345678", {}, "", 0},
      {dir_ / "empty", "", {}, "", 0},
      {dir_ / "too-long", std::nullopt, OwnFileProblem::kTooLarge, at + "too-long is larger than 8 bytes", EFBIG},
      {dir_ / "link-to-file", std::nullopt, OwnFileProblem::kNotRegular,
       at + "link-to-file is a symbolic link, not a regular file", ELOOP},
      {dir_ / "link-to-zero", std::nullopt, OwnFileProblem::kNotRegular,
       at + "link-to-zero is a symbolic link, not a regular file", ELOOP},
      // Opened without blocking though nothing writes to it.
      {dir_ / "fifo", std::nullopt, OwnFileProblem::kNotRegular, at + "fifo is a FIFO, not a regular file", EINVAL},
      {dir_ / "folder", std::nullopt, OwnFileProblem::kNotRegular, at + "folder is a folder, not a regular file",
       EINVAL},
      {"/dev/null", std::nullopt, OwnFileProblem::kNotRegular, "/dev/null is a character device, not a regular file",
       EINVAL},
      {dir_ / "missing", std::nullopt, OwnFileProblem::kMissing,
       "open " + at + "missing: No such file or directory (os error 2)", ENOENT},
  };
  // Every case uses the same 8-byte cap. Only accepted paths are also tried with open_own_file,
  // which must accept them as well.
  for (const Case& c : cases) {
    const auto read = read_own_file(c.path, 8);
    if (c.text) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().display();
      EXPECT_EQ(*read, *c.text);
      EXPECT_TRUE(open_own_file(c.path)) << c.path;
      continue;
    }
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().problem, c.problem) << c.path;
    // Every problem except kMissing counts as a refusal; a missing file is an ordinary failure.
    EXPECT_EQ(read.error().refused(), c.problem != OwnFileProblem::kMissing) << c.path;
    EXPECT_EQ(read.error().display(), c.display);
    EXPECT_EQ(read.error().error.code.value(), c.code) << c.path;
  }
  // The file reached through "link-to-file" still holds its text, so the refused link read was not
  // followed into a change.
  std::ifstream victim(dir_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
}

TEST_F(OwnFileTest, EnsureMakesAPrivateEmptyFileAndRefusesWhatIsNoFile) {
  const auto made = dir_ / "made.sqlite3";
  // Creates a file that did not exist; it must come out empty and readable and writable by its
  // owner alone, whatever the process umask.
  ASSERT_TRUE(ensure_own_file(made));
  EXPECT_EQ(mode_of(made), 0600u);
  EXPECT_EQ(fs::file_size(made), 0u);

  const auto kept = write("kept", "contents");
  // 0640: owner read and write plus group read. A second call must not narrow these bits or
  // truncate the 8 bytes.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(ensure_own_file(kept));
  EXPECT_EQ(mode_of(kept), 0640u) << "an existing file is left as it is";
  EXPECT_EQ(fs::file_size(kept), 8u);

  // The link points at a path that does not exist, so following it on create would make "nowhere";
  // the check after the loop shows this never happens.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"dangling", "fifo"}) {
    const auto refused = ensure_own_file(dir_ / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().problem, OwnFileProblem::kNotRegular) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "a dangling link is not followed to make its target";

  // The parent folder does not exist, so the create fails. That gives kFailed rather than a
  // refusal, and the message begins with "create", not "open".
  const auto failed = ensure_own_file(dir_ / "missing-folder" / "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().problem, OwnFileProblem::kFailed);
  EXPECT_EQ(failed.error().display(),
            "create " + (dir_ / "missing-folder" / "x").string() + ": No such file or directory (os error 2)");
}

TEST_F(OwnFileTest, PrivateDirectoriesAreMadeForTheOwnerAlone) {
  // With umask 0, the modes checked below are exactly the ones the helper asks for. The old mask
  // is restored right after the call.
  const auto old_mask = ::umask(0);  // the modes below are the ones asked for, not the umask's
  EXPECT_FALSE(create_private_directories(dir_ / "a" / "b" / "c"));
  ::umask(old_mask);
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // The temporary folder itself is 0700, so parents the helper finds already there are not widened
  // either.
  EXPECT_EQ(mode_of(dir_.path()), 0700u);

  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(create_private_directories(dir_ / "shared" / "mine"));
  EXPECT_EQ(mode_of(dir_ / "shared"), 0750u) << "a folder that exists keeps its mode";
  EXPECT_EQ(mode_of(dir_ / "shared" / "mine"), 0700u);

  // Creating a chain that already exists returns an empty error_code, which compares false.
  EXPECT_FALSE(create_private_directories(dir_ / "a" / "b"));  // already there
  write("file", "x");
  // A file at the final name gives file_exists, and a file as a parent gives not_a_directory. The
  // single-level create_private_directory refuses a folder that already exists.
  EXPECT_EQ(create_private_directories(dir_ / "file"), std::errc::file_exists);
  EXPECT_EQ(create_private_directories(dir_ / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_EQ(create_private_directory(dir_ / "a"), std::errc::file_exists);
}

// Whatever was made of one of the service's folders, the next call leaves a folder of
// its user's that no one else can use, without touching what a link leads to.
TEST_F(OwnFileTest, OwnDirectoryIsMendedOrMadeAnew) {
  // The target for the link cases. The check after the loop shows its 0755 mode was never changed
  // through a link.
  fs::create_directory(dir_ / "victim");
  fs::permissions(dir_ / "victim", fs::perms(0755));
  // Returns a planter that makes a folder and then sets its mode; the comma sequences the two
  // calls.
  const auto own_folder = [](unsigned mode) {
    return [mode](const fs::path& p) { fs::create_directory(p), fs::permissions(p, fs::perms(mode)); };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    // The mode expected after the call. It is 0700, except that a read-only 0555 folder becomes
    // 0500: the other users' bits are cleared but owner write is not added.
    unsigned mode;            // the folder's afterwards
    fs::file_type kept;       // what was kept aside; none: nothing
    bool root_only = false;   // another user's entry needs root to make
  } cases[] = {
      {"nothing", [](const fs::path&) {}, 0700, fs::file_type::none},
      {"own folder 0755", own_folder(0755), 0700, fs::file_type::none},
      {"own folder 01777", own_folder(01777), 0700, fs::file_type::none},
      {"own read-only folder 0555", own_folder(0555), 0500, fs::file_type::none},
      {"link to a folder", [this](const fs::path& p) { fs::create_directory_symlink(dir_ / "victim", p); }, 0700,
       fs::file_type::symlink},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, 0700, fs::file_type::symlink},
      {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, 0700, fs::file_type::regular},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0700, fs::file_type::fifo},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         // Giving the folder to uid 65534 needs root, which is why this case is marked root_only.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       0700, fs::file_type::directory, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need root are skipped for other users rather than failed.
    if (c.root_only && ::geteuid() != 0) continue;
    // Each case gets its own parent, so the only entries there afterwards are the folder and
    // anything set aside.
    const fs::path parent = dir_ / "cases" / c.name;
    fs::create_directories(parent);
    const fs::path folder = parent / "credentials";
    c.plant(folder);
    // Only a real folder expected to be mended in place gets a file inside, to check that mending
    // keeps its contents.
    const bool kept_inside = fs::is_directory(fs::symlink_status(folder)) && c.kept == fs::file_type::none;
    if (kept_inside) std::ofstream(folder / "inside") << "inside";

    // ensure_own_directory returns an error_code, and an empty one compares false, so this asserts
    // success.
    ASSERT_FALSE(ensure_own_directory(folder));
    EXPECT_EQ(fs::symlink_status(folder).type(), fs::file_type::directory);
    EXPECT_EQ(mode_of(folder), c.mode);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The folder must belong to the effective user even when the planted one belonged to nobody;
    // in that case it was set aside and made anew.
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (kept_inside) {
      EXPECT_TRUE(fs::exists(folder / "inside")) << "a mended folder keeps what it holds";
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.path() != folder) aside.push_back(e.path());
    }
    if (c.kept == fs::file_type::none) {
      EXPECT_TRUE(aside.empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      // Anything set aside is renamed with the "credentials.unreadable-" prefix and keeps its
      // type, so a link stays a link and is not followed.
      EXPECT_TRUE(aside[0].filename().string().starts_with("credentials.unreadable-")) << aside[0];
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.kept);
    }
    // Gives the owner full rights back, so the 0500 case's folder and its "inside" file can be
    // removed when the temporary folder is cleaned up.
    fs::permissions(folder, fs::perms::owner_all);
  }
  EXPECT_EQ(mode_of(dir_ / "victim"), 0755u) << "never changed through a link";

  write("file", "x");
  // A regular file as the parent makes the call fail with not_a_directory. The next check shows
  // the file is neither removed nor set aside.
  EXPECT_EQ(ensure_own_directory(dir_ / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_EQ(fs::symlink_status(dir_ / "file").type(), fs::file_type::regular) << "a folder above is not its own";
}

}  // namespace
}  // namespace tolv::platform
