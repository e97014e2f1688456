#include "platform/atomic_file.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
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

// A process id that no process holds: a child's, once it has been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(AtomicReplaceTest, StaleTemporariesOfThisTargetAreRemovedAndNothingElse) {
  const auto target = dir_ / "desktop-auth.json";
  write(target, "kept");
  write(dir_ / "victim", "victim");
  const std::string prefix = "desktop-auth.json.tmp-";
  const std::string killed = prefix + std::to_string(ended_process());
  const std::string folder = prefix + std::to_string(ended_process());
  const std::string link = prefix + std::to_string(ended_process());
  const std::string other = "other.json.tmp-" + std::to_string(ended_process());
  write(atomic_temp_path(target), "this process, before its first write");
  write(dir_ / killed, "a killed run's");
  write(dir_ / (prefix + "1"), "a writer still running");
  write(dir_ / (prefix + "12x"), "not a process id");
  write(dir_ / other, "another target's");
  fs::create_directory(dir_ / folder);
  fs::create_symlink(dir_ / "victim", dir_ / link);

  remove_stale_temporaries(target);
  std::vector<std::string> left = {"desktop-auth.json", prefix + "1", prefix + "12x", folder, link, other, "victim"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(), left);
  EXPECT_EQ(read(dir_ / "victim"), "victim");
  EXPECT_EQ(read(target), "kept");
}

TEST_F(AtomicReplaceTest, OnlyWhatIsNotARegularFileIsKeptAside) {
  write(dir_ / "victim", "victim");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    fs::file_type kept;  // none: stays where it is
  } cases[] = {
      {"nothing", [](const fs::path&) {}, fs::file_type::none},
      {"a regular file", [](const fs::path& p) { write(p, "mine"); }, fs::file_type::none},
      {"a link", [this](const fs::path& p) { fs::create_symlink(dir_ / "victim", p); }, fs::file_type::symlink},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, fs::file_type::symlink},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a folder with files", [](const fs::path& p) { fs::create_directories(p / "inner"); },
       fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "state.json";
    c.plant(path);
    const auto before = fs::symlink_status(path).type();
    const auto kept = keep_aside_unless_regular(path);
    ASSERT_TRUE(kept) << kept.error().message();
    if (c.kept == fs::file_type::none) {
      EXPECT_FALSE(*kept);
      EXPECT_EQ(fs::symlink_status(path).type(), before);
    } else {
      ASSERT_TRUE(*kept);
      const fs::path& moved = **kept;
      EXPECT_EQ(moved.parent_path(), dir_.path());
      EXPECT_TRUE(moved.filename().string().starts_with("state.json.unreadable-")) << moved;
      EXPECT_EQ(fs::symlink_status(moved).type(), c.kept);
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      ASSERT_TRUE(replace_file_atomically(path, "fresh")) << "the name is free for a file";
      EXPECT_EQ(read(path), "fresh");
      fs::remove_all(moved);
    }
    fs::remove(path);
  }
  EXPECT_EQ(read(dir_ / "victim"), "victim");
  write(dir_ / "plain", "x");
  EXPECT_EQ(keep_aside_unless_regular(dir_ / "plain" / "state.json").error(), std::errc::not_a_directory);
  EXPECT_EQ(keep_aside_clause(dir_ / "plain" / "state.json"), "not kept aside: Not a directory (os error 20)");
}

// Copies planted under names keep_aside would give: which of them a new copy prunes.
TEST_F(AtomicReplaceTest, OnlyTheNewestThreeCopiesOfANameStay) {
  write(dir_ / "victim", "victim");
  fs::create_directories(dir_ / "victim-folder" / "inner");
  const std::string copy = "store.unreadable-";
  const auto plant_file = [&](const std::string& name) { write(dir_ / name, name); };
  // Oldest first.
  plant_file(copy + "20200101T000000.000Z");
  plant_file(copy + "20200101T000000.000Z-wal");
  fs::create_symlink(dir_ / "victim", dir_ / (copy + "20200101T000000.000Z-1"));
  fs::create_directory_symlink(dir_ / "victim-folder", dir_ / (copy + "20200101T000000.000Z-2"));
  ASSERT_EQ(::mkfifo((dir_ / (copy + "20200102T000000.000Z")).c_str(), 0600), 0);
  fs::create_directory(dir_ / (copy + "20200103T000000.000Z"));  // empty
  fs::create_directories(dir_ / (copy + "20200104T000000.000Z") / "inner");
  plant_file(copy + "20200104T000000.000Z/inner/file");
  plant_file(copy + "20200105T000000.000Z-shm");  // a copy whose companion alone is left
  // Numbers order as numbers, not as text: 2, 9, 10.
  plant_file(copy + "20220101T000000.000Z-2");
  plant_file(copy + "20220101T000000.000Z-9");
  plant_file(copy + "20220101T000000.000Z-10");
  plant_file(copy + "20220101T000000.000Z-10-wal");
  // Not copies of "store" made by keep_aside: never touched.
  const std::vector<std::string> strangers = {
      copy + "20200101T000000.000Z.bak", copy + "20200101T000000.000Z-x", copy + "2020",
      copy + "20200101X000000.000Z",     "other.unreadable-20200101T000000.000Z", "store",
  };
  for (const auto& name : strangers) plant_file(name);

  const auto kept = keep_aside(dir_ / "store", {"-wal", "-shm"});
  ASSERT_TRUE(kept) << kept.error().message();

  std::vector<std::string> left = strangers;
  left.erase(std::find(left.begin(), left.end(), "store"));
  for (const std::string name : {"victim", "victim-folder"}) left.push_back(name);
  left.push_back(kept->filename().string());
  // The two newest earlier copies; a folder goes with what is in it.
  for (const std::string name : {"20220101T000000.000Z-9", "20220101T000000.000Z-10", "20220101T000000.000Z-10-wal"}) {
    left.push_back(copy + name);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(), left);
  EXPECT_EQ(read(*kept), "store");
  EXPECT_EQ(read(dir_ / "victim"), "victim");
  EXPECT_TRUE(fs::exists(dir_ / "victim-folder" / "inner")) << "a link to a folder goes as the link";
}

// A clock set back makes the new copy sort before the others: it stays all the same, so
// that the path given to the caller still holds what was moved.
TEST_F(AtomicReplaceTest, TheCopyJustMadeStaysWhenOthersCarryALaterTime) {
  for (const char* stamp : {"20990101T000000.000Z", "20990102T000000.000Z", "20990103T000000.000Z"}) {
    write(dir_ / (std::string("state.json.unreadable-") + stamp), stamp);
  }
  write(dir_ / "state.json", "now");
  const auto kept = keep_aside(dir_ / "state.json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(read(*kept), "now");
  EXPECT_EQ(entries(), (std::vector<std::string>{kept->filename().string(),
                                                 "state.json.unreadable-20990102T000000.000Z",
                                                 "state.json.unreadable-20990103T000000.000Z"}));
}

// Copies made faster than the clock ticks share a millisecond: each new one must still be
// the newest, even after pruning freed a lower number.
TEST_F(AtomicReplaceTest, TwentyCopiesLeaveTheLastThree) {
  std::vector<std::string> made;
  for (int round = 0; round < 20; ++round) {
    write(dir_ / "store", std::to_string(round));
    if (round % 2 == 1) write(dir_ / "store-wal", "log " + std::to_string(round));
    const auto kept = keep_aside(dir_ / "store", {"-wal"});
    ASSERT_TRUE(kept) << kept.error().message();
    made.push_back(kept->filename().string());
    if (round % 2 == 1) made.push_back(made.back() + "-wal");
  }
  std::vector<std::string> last(made.end() - 5, made.end());  // rounds 17 and 19 with their logs, 18
  std::sort(last.begin(), last.end());
  EXPECT_EQ(entries(), last);
  EXPECT_EQ(read(dir_ / made.back()), "log 19");
}

// What the stored-file observer heard.
std::vector<StoredFileNotice> notices;
void record_notice(const StoredFileNotice& notice) { notices.push_back(notice); }

class KeptAsideFolderTest : public AtomicReplaceTest {
 protected:
  void SetUp() override {
    notices.clear();
    set_stored_file_observer(&record_notice);
  }
  void TearDown() override { set_stored_file_observer(nullptr); }

  // The copies of "store" left in the folder, by the time in their names.
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const std::string& name : entries()) {
      if (name.starts_with("store.unreadable-")) out.push_back(name.substr(std::string("store.unreadable-").size()));
    }
    return out;
  }

  // A victim folder and file outside, which no removal may touch.
  void make_victims() {
    fs::create_directories(dir_ / "victims" / "folder");
    write(dir_ / "victims" / "folder" / "kept", "kept");
    write(dir_ / "victims" / "file", "victim");
  }
  void expect_victims() const {
    EXPECT_EQ(read(dir_ / "victims" / "file"), "victim");
    EXPECT_EQ(read(dir_ / "victims" / "folder" / "kept"), "kept");
  }
};

// Runs `body` in a child with a private mount namespace of its own, so that the mounts it
// makes go with it and are never seen outside: false when mounts are not permitted here.
// The child's failures are printed by it and fail the test here.
bool in_own_mount_namespace(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed in the mount namespace (above)";
  return true;
}

// Everything below `top`, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& top) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) out.push_back(fs::relative(e.path(), top).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Folders planted at a name over and over are kept aside whole; each older copy goes with
// everything in it, its links removed as links, never followed, and no mount point entered
// at any level: a copy holding one stays, told once, with the mount and the folders above it.
TEST_F(KeptAsideFolderTest, AnOlderCopyFolderGoesWithAllInItAndNoLinkIsFollowed) {
  make_victims();
  const bool root = ::geteuid() == 0;
  const auto chown_all = [](const fs::path& top) {
    ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
  };
  // The victims' folder, of this file system, bound at `at`.
  const auto bind_victims = [this](const fs::path& at, const char* what = "folder") {
    ASSERT_EQ(::mount((dir_ / "victims" / what).c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;  // fills a folder that exists
    bool root_only = false;
    // A mount among what is planted: the case runs in a mount namespace of its own, and
    // what stays of the oldest copy is this.
    std::optional<std::vector<std::string>> left = std::nullopt;
  } cases[] = {
      {"files", [](const fs::path& p) { write(p / "a", "a"), write(p / "b", "b"); }},
      {"nested folders", [](const fs::path& p) {
         fs::create_directories(p / "a" / "b" / "c");
         write(p / "a" / "b" / "c" / "file", "deep");
         write(p / "a" / "file", "shallow");
       }},
      {"links to a folder and a file outside", [this](const fs::path& p) {
         fs::create_directory_symlink(dir_ / "victims" / "folder", p / "to-folder");
         fs::create_symlink(dir_ / "victims" / "file", p / "to-file");
         fs::create_directories(p / "inner");
         fs::create_directory_symlink(dir_ / "victims", p / "inner" / "to-victims");
       }},
      {"a FIFO and a read-only folder", [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
         fs::create_directories(p / "locked");
         write(p / "locked" / "file", "x");
         fs::permissions(p / "locked", fs::perms::owner_read | fs::perms::owner_exec);
       },
       true},
      {"another user's entries", [&](const fs::path& p) {
         fs::create_directories(p / "inner");
         write(p / "inner" / "file", "theirs");
         chown_all(p);
       },
       true},
      {"a bind mount of a folder of the same file system", [&](const fs::path& p) {
         write(p / "beside", "x");
         fs::create_directories(p / "bind");
         bind_victims(p / "bind");
       },
       true, std::vector<std::string>{"bind", "bind/kept"}},
      {"a bind mount deeper down", [&](const fs::path& p) {
         fs::create_directories(p / "a" / "b" / "bind");
         write(p / "a" / "beside", "x");
         bind_victims(p / "a" / "b" / "bind");
       },
       true, std::vector<std::string>{"a", "a/b", "a/b/bind", "a/b/bind/kept"}},
      {"a file bound over a file", [&](const fs::path& p) {
         write(p / "file", "");
         bind_victims(p / "file", "file");
       },
       true, std::vector<std::string>{"file"}},
      {"a tmpfs mount", [](const fs::path& p) {
         fs::create_directories(p / "tmpfs");
         ASSERT_EQ(::mount("tmpfs", (p / "tmpfs").c_str(), "tmpfs", 0, "size=64k"), 0);
         write(p / "tmpfs" / "file", "on tmpfs");
       },
       true, std::vector<std::string>{"tmpfs", "tmpfs/file"}},
  };
  bool mounts_permitted = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !root) continue;
    const auto run = [&] {
      for (const char* stamp : {"20200101T000000.000Z", "20200102T000000.000Z", "20200103T000000.000Z"}) {
        const fs::path copy = dir_ / (std::string("store.unreadable-") + stamp);
        fs::create_directory(copy);
        c.plant(copy);
      }
      fs::create_directory(dir_ / "store");
      c.plant(dir_ / "store");

      const auto kept = keep_aside(dir_ / "store");
      ASSERT_TRUE(kept) << kept.error().message();
      const std::string made = kept->filename().string().substr(17);
      expect_victims();
      if (!c.left) {
        EXPECT_EQ(copies(), (std::vector<std::string>{"20200102T000000.000Z", "20200103T000000.000Z", made}));
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(remove_kept_aside(dir_ / "store"), 0u);
        EXPECT_EQ(entries(), std::vector<std::string>{"victims"});
        EXPECT_TRUE(notices.empty());
        expect_victims();
        return;
      }
      const fs::path oldest = dir_ / "store.unreadable-20200101T000000.000Z";
      EXPECT_EQ(copies(), (std::vector<std::string>{"20200101T000000.000Z", "20200102T000000.000Z",
                                                    "20200103T000000.000Z", made}));
      EXPECT_EQ(tree(oldest), *c.left);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, StoredFileNotice::Kind::kCopyLeft);
      EXPECT_EQ(notices[0].path, oldest);
      EXPECT_EQ(notices[0].error, std::errc::device_or_resource_busy);
      // Each is told once, however often it is tried again.
      EXPECT_EQ(remove_kept_aside(dir_ / "store"), 4u);
      EXPECT_EQ(notices.size(), 4u);
      write(dir_ / "store", "next");
      ASSERT_TRUE(keep_aside(dir_ / "store"));
      EXPECT_EQ(remove_kept_aside(dir_ / "store"), 4u);
      EXPECT_EQ(notices.size(), 4u);
      EXPECT_EQ(tree(oldest), *c.left);
      if (fs::exists(oldest / "tmpfs")) {
        EXPECT_EQ(read(oldest / "tmpfs" / "file"), "on tmpfs");
      }
      expect_victims();
    };
    if (!c.left) {
      run();
    } else if (in_own_mount_namespace(run)) {
      // Its mounts went with the namespace: what stays is folders and files.
      for (const std::string& name : entries()) {
        if (name != "victims") fs::remove_all(dir_ / name);
      }
    } else {
      mounts_permitted = false;
    }
  }
  if (!mounts_permitted) GTEST_SKIP() << "mounts are not permitted here: the rows with one did not run";
}

// A copy deeper or larger than one removal takes apart stays for the next keep_aside of
// its name, told to the observer; newer copies stay all the same.
TEST_F(KeptAsideFolderTest, ACopyBeyondTheLimitsStaysToldAndIsTakenApartLater) {
  const fs::path big = dir_ / "store.unreadable-20200101T000000.000Z";
  fs::create_directory(big);
  for (std::size_t i = 0; i < kMaxRemovalEntries + 5; ++i) write(big / std::to_string(i), "");
  const fs::path deep = dir_ / "store.unreadable-20200102T000000.000Z";
  fs::path bottom = deep;
  for (std::size_t level = 0; level <= kMaxRemovalDepth; ++level) bottom /= "d";
  fs::create_directories(bottom);
  write(bottom / "file", "deep");
  write(dir_ / "store.unreadable-20200103T000000.000Z", "newer");

  write(dir_ / "store", "1");
  ASSERT_TRUE(keep_aside(dir_ / "store"));
  // The oldest loses what the budget allows.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, StoredFileNotice::Kind::kCopyLeft);
  EXPECT_EQ(notices[0].path, big);
  EXPECT_EQ(notices[0].error, std::errc::directory_not_empty);
  EXPECT_EQ(copies().size(), 4u);

  // The rest of it goes at the next; the deep one, older than the newest three now, never does.
  notices.clear();
  write(dir_ / "store", "2");
  ASSERT_TRUE(keep_aside(dir_ / "store"));
  EXPECT_FALSE(fs::exists(big));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].path, deep);
  EXPECT_TRUE(fs::exists(bottom / "file"));
  EXPECT_EQ(copies().size(), 4u) << "the deep one and the newest three";
  EXPECT_EQ(remove_kept_aside(dir_ / "store"), 1u);
  EXPECT_EQ(copies(), std::vector<std::string>{"20200102T000000.000Z"});
}

// Every copy of a name goes at once, companions too; nothing else is touched.
TEST_F(KeptAsideFolderTest, RemoveKeptAsideTakesEveryCopyOfTheName) {
  make_victims();
  write(dir_ / "store", "current");
  write(dir_ / "store.unreadable-20200101T000000.000Z", "a token");
  write(dir_ / "store.unreadable-20200101T000000.000Z-wal", "its log");
  fs::create_directories(dir_ / "store.unreadable-20200102T000000.000Z" / "inner");
  fs::create_symlink(dir_ / "victims" / "file", dir_ / "store.unreadable-20200102T000000.000Z" / "inner" / "link");
  fs::create_directory_symlink(dir_ / "victims" / "folder", dir_ / "store.unreadable-20200103T000000.000Z");
  ASSERT_EQ(::mkfifo((dir_ / "store.unreadable-20200104T000000.000Z-7").c_str(), 0600), 0);
  const std::vector<std::string> strangers = {"store.unreadable-20200101T000000.000Z.bak", "store.unreadable-x",
                                              "other.unreadable-20200101T000000.000Z"};
  for (const auto& name : strangers) write(dir_ / name, name);

  EXPECT_EQ(remove_kept_aside(dir_ / "store", {"-wal"}), 0u);
  std::vector<std::string> left = strangers;
  left.insert(left.end(), {"store", "victims"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(entries(), left);
  EXPECT_EQ(read(dir_ / "store"), "current");
  expect_victims();
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(remove_kept_aside(dir_ / "missing" / "store"), 0u) << "no folder, no copies";
}

}  // namespace
}  // namespace tolv::platform
