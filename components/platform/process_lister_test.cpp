/*
 * Tests the process lister in two ways. Some tests spawn copies of system programs under unusual
 * file names and look for them in the real process list. Others build fake process trees in
 * temporary directories, where each numeric directory holds some of the exe link, cmdline and comm
 * files. The fake trees are not procfs, so every source is tried in order there, while the spawned
 * copies check what the live system reports. Names are chosen so that no other process on the
 * machine is likely to match them.
 */
#include "platform/process_lister.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "util/temp_dir.hpp"

// Passed to posix_spawn so each child gets this process's environment.
extern char** environ;

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode writes embedded NUL bytes as they are. Callers build cmdline text with an explicit
// length, because a string literal would stop at its first NUL.
void write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(ProcessLister, RunningCopyFoundByItsWholeNameInAnyAsciiCase) {
  const util::TempDir dir("tolv-process");
  const fs::path copy = dir.path() / "cs2.exe";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  std::string program = copy.string();
  std::string seconds = "60";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

  EXPECT_EQ(is_process_running("CS2.EXE"), true);
  EXPECT_EQ(is_process_running("cs2.exe"), true);
  EXPECT_EQ(is_process_running("cs2"), false) << "no extension is added";
  EXPECT_EQ(is_process_running(copy.string()), false) << "file names, not paths";

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(is_process_running("cs2.exe"), false);
}

TEST(ProcessLister, NameFromExeLinkElseCmdlineElseComm) {
  const util::TempDir proc("tolv-proc");
  const fs::path& root = proc.path();
  fs::create_directories(root / "10");
  // readlinkat returns the link text without needing the target to exist, so this fake exe link is
  // enough.
  fs::create_symlink("/opt/games/Game.EXE", root / "10" / "exe");
  write_file(root / "10" / "comm", "ignored\n");
  fs::create_directories(root / "11");
  // 31 bytes is the 23-byte path, a NUL, "--flag" and a final NUL. Only the first word names the
  // process, which is why "--flag" must not match.
  write_file(root / "11" / "cmdline", std::string("/usr/lib/wine/other.exe\0--flag\0", 31));
  fs::create_directories(root / "12");
  write_file(root / "12" / "comm", "kworker-only\n");
  fs::create_directories(root / "13");
  // Case folding covers ASCII letters only, so ".EXE" matches while the differently cased two-byte
  // letter does not.
  write_file(root / "13" / "comm", "\xC3\xA9.exe\n");
  // A read that fails, as it does for a process exiting mid-listing, falls through to comm.
  fs::create_directories(root / "14" / "cmdline");
  write_file(root / "14" / "comm", "exiting.exe\n");
  // A directory whose name is not all digits is skipped, so its comm is never read.
  fs::create_directories(root / "self");
  write_file(root / "self" / "comm", "not-a-process\n");

  const auto lister = new_process_lister(root);
  struct Case {
    std::string_view wanted;
    bool running;
  };
  const Case cases[] = {
      {"game.exe", true},      {"GAME.EXE", true},     {"Game", false},          {"OTHER.EXE", true},
      {"--flag", false},       {"kworker-only", true}, {"ignored", false},       {"not-a-process", false},
      {"\xC3\x89.exe", false}, {"\xC3\xA9.EXE", true}, {"", false},            {"exiting.exe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_process_running(*lister, c.wanted), c.running) << c.wanted;
}

// Runs a copy of `program` named `name` from `dir`.
pid_t spawn_copy(const fs::path& dir, const char* program, const std::string& name, std::vector<std::string> args) {
  const fs::path copy = dir / name;
  // The copy is made once and reused, because the churn loop spawns the same name over and over
  // and copy_file would otherwise fail on an existing file.
  if (!fs::exists(copy)) {
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all);
  }
  std::string path = copy.string();
  std::vector<char*> argv{path.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

TEST(ProcessLister, ExitedButUnreapedProcessIsNamedByItsComm) {
  const util::TempDir dir("tolv-process");
  const pid_t pid = spawn_copy(dir.path(), "/bin/true", "zombie.exe", {});
  ASSERT_GT(pid, 0);
  // Waits for the exit but leaves the process unreaped: no exe link, no cmdline, only comm.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  // On procfs the unreaped process's exe link gives ENOENT, so cmdline is skipped and comm
  // supplies "zombie.exe".
  EXPECT_EQ(is_process_running("zombie.exe"), true);

  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(is_process_running("zombie.exe"), false);
}

TEST(ProcessLister, ProcessesEndingMidScanAreLeftOutWithoutFailingTheScan) {
  const util::TempDir dir("tolv-process");
  const pid_t steady = spawn_copy(dir.path(), "/bin/sleep", "steady.exe", {"60"});
  ASSERT_GT(steady, 0);
  std::atomic<bool> stop = false;
  // Short-lived processes are created and reaped continuously, so process directories vanish
  // between the directory read and the file reads. Every one of the 200 scans must still succeed
  // and still find the steady process.
  std::thread churn([&] {
    while (!stop) {
      const pid_t pid = spawn_copy(dir.path(), "/bin/true", "brief.exe", {});
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
    }
  });
  const auto lister = new_process_lister();
  for (int scan = 0; scan < 200; ++scan) {
    const auto running = is_process_running(*lister, "steady.exe");
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(*running) << "scan " << scan;
  }
  stop = true;
  churn.join();
  ::kill(steady, SIGKILL);
  int status = 0;
  ::waitpid(steady, &status, 0);
}

TEST(ProcessLister, LongCmdlineWordIsReadWholeUpToACapBeyondWhichCommNamesTheProcess) {
  const util::TempDir proc("tolv-proc");
  const fs::path& root = proc.path();
  const std::string long_name = std::string(9000, 'b') + ".exe";
  fs::create_directories(root / "20");
  // The first word is 9000 bytes, a '/' and the 9004-byte name, far more than the 4096-byte
  // scratch buffer, so the read must grow into the larger buffer before it reaches the NUL.
  write_file(root / "20" / "cmdline", std::string(9000, 'a') + "/" + long_name + std::string("\0--flag\0", 8));
  write_file(root / "20" / "comm", "not-this\n");
  fs::create_directories(root / "21");
  // One MiB with no NUL runs past the 256 KiB cap, so the cmdline counts as unreadable and comm
  // names the process.
  write_file(root / "21" / "cmdline", std::string(1 << 20, 'c'));
  write_file(root / "21" / "comm", "endless.exe\n");

  const auto lister = new_process_lister(root);
  EXPECT_EQ(is_process_running(*lister, long_name), true);
  EXPECT_EQ(is_process_running(*lister, "not-this"), false);
  EXPECT_EQ(is_process_running(*lister, "endless.exe"), true);
}

TEST(ProcessLister, NoProcessListIsAnError) {
  const auto lister = new_process_lister("/nonexistent-proc-root");
  const auto result = is_process_running(*lister, "cs2.exe");
  ASSERT_FALSE(result);
  // opendir fails with ENOENT, which is errno 2, and that failure turns into this display text.
  EXPECT_EQ(result.error(), "create process snapshot: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolv::platform
