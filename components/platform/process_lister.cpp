#include "platform/process_lister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/unique_fd.hpp"
#include "util/ascii.hpp"

namespace tolv::platform {

namespace {

// No cmdline word or comm of a live process comes near this; a longer file is treated
// as unreadable rather than read without end.
constexpr std::size_t kMaxFileBytes = 256 * 1024;

std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One scan's working space: texts land in `small`, and only the rare longer one in
// `large`, so the scan allocates nothing per process beyond the names it returns.
struct Scratch {
  std::array<char, 4096> small;
  std::string large;
};

// "<pid>/<file>" relative to the process list's root: one lookup per file, cheaper than
// opening the pid's directory first. A pid is a directory entry name, within NAME_MAX.
class ProcessPath {
 public:
  explicit ProcessPath(std::string_view pid) : pid_size_(pid.size()) {
    std::memcpy(text_.data(), pid.data(), pid.size());
    text_[pid_size_] = '/';
  }
  const char* file(std::string_view name) {
    std::memcpy(text_.data() + pid_size_ + 1, name.data(), name.size());
    text_[pid_size_ + 1 + name.size()] = '\0';
    return text_.data();
  }

 private:
  std::array<char, NAME_MAX + 16> text_;
  std::size_t pid_size_;
};

// Reads `path` under `dir` from the start until `enough(text, short_read)` or the end
// of the file. Plain reads: a process that exits mid-read makes read() fail with ESRCH,
// which is then an unreadable file, not a failed listing. A link or FIFO in place of the
// file is neither followed nor waited on.
template <typename Enough>
std::optional<std::string_view> read_text(int dir, const char* path, Scratch& scratch, Enough enough) {
  const Fd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  char* buffer = scratch.small.data();
  std::size_t capacity = scratch.small.size();
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (capacity >= kMaxFileBytes) return std::nullopt;
      if (buffer == scratch.small.data()) scratch.large.assign(buffer, used);
      capacity = std::min(capacity * 2, kMaxFileBytes);
      scratch.large.resize(capacity);
      buffer = scratch.large.data();
    }
    const std::size_t wanted = capacity - used;
    const ssize_t got = ::read(fd.get(), buffer + used, wanted);
    if (got > 0) {
      used += static_cast<std::size_t>(got);
      if (enough(std::string_view(buffer, used), static_cast<std::size_t>(got) < wanted)) break;
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return std::string_view(buffer, used);
}

// The exe link's target, or the errno of reading it.
std::expected<std::string_view, int> read_link(int dir, const char* path, Scratch& scratch) {
  ssize_t got = ::readlinkat(dir, path, scratch.small.data(), scratch.small.size());
  if (got < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(got) < scratch.small.size()) {
    return std::string_view(scratch.small.data(), static_cast<std::size_t>(got));
  }
  // A full buffer may have cut the target short.
  for (std::size_t size = scratch.small.size() * 2; size <= kMaxFileBytes; size *= 2) {
    scratch.large.resize(size);
    got = ::readlinkat(dir, path, scratch.large.data(), size);
    if (got < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(got) < size) return std::string_view(scratch.large.data(), static_cast<std::size_t>(got));
  }
  return std::unexpected(ENAMETOOLONG);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class ProcLister final : public ProcessLister {
 public:
  explicit ProcLister(std::filesystem::path root) : root_(std::move(root)) {}

  std::expected<std::vector<std::string>, PlatformError> executable_names() const override {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
    if (!dir) return std::unexpected(PlatformError::from_errno("create process snapshot"));
    const int root = ::dirfd(dir.get());
    struct statfs fs {};
    const bool procfs = ::fstatfs(root, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    Scratch scratch;
    std::vector<std::string> names;
    names.reserve(256);
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view pid(entry->d_name);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      if (auto name = executable_name(root, pid, procfs, scratch)) names.emplace_back(*name);
    }
    return names;
  }

 private:
  // A process that ended meanwhile, or hides all three, is left out.
  static std::optional<std::string_view> executable_name(int root, std::string_view pid, bool procfs,
                                                         Scratch& scratch) {
    ProcessPath path(pid);
    const auto exe = read_link(root, path.file("exe"), scratch);
    if (exe && !exe->empty()) {
      std::string_view target = *exe;
      constexpr std::string_view kDeleted = " (deleted)";
      if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
      return last_part(target);
    }
    // procfs answers ENOENT for the exe of a task without memory (a kernel thread, an
    // exited process), and such a task's cmdline is always empty.
    if (!(procfs && !exe && exe.error() == ENOENT)) {
      const auto cmdline = read_text(root, path.file("cmdline"), scratch, [](std::string_view text, bool) {
        return text.find('\0') != std::string_view::npos;
      });
      if (cmdline && !cmdline->empty()) return last_part(cmdline->substr(0, cmdline->find('\0')));
    }
    // comm comes whole in one read and ends in a newline, so that read is the last.
    auto comm = read_text(root, path.file("comm"), scratch, [](std::string_view text, bool short_read) {
      return short_read && text.ends_with('\n');
    });
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->remove_suffix(1);
    return comm;
  }

  std::filesystem::path root_;
};

}  // namespace

std::unique_ptr<ProcessLister> new_process_lister(std::filesystem::path proc_root) {
  return std::make_unique<ProcLister>(std::move(proc_root));
}

std::expected<bool, std::string> is_process_running(const ProcessLister& lister, std::string_view exe_name) {
  auto names = lister.executable_names();
  if (!names) return std::unexpected(names.error().display());
  for (const std::string& name : *names) {
    if (name.size() == exe_name.size() && util::equals_ascii_ignore_case(name, exe_name)) return true;
  }
  return false;
}

std::expected<bool, std::string> is_process_running(std::string_view exe_name) {
  return is_process_running(*new_process_lister(), exe_name);
}

}  // namespace tolv::platform
