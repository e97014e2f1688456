#include "platform/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace tolv::platform {
namespace {

ReplaceFileError write_error(std::string context, int err) {
  return ReplaceFileError{ReplaceStep::kWrite, PlatformError::from_errno(std::move(context), err)};
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes and syncs the temporary file; removes it again when anything after its
// creation fails.
std::expected<void, ReplaceFileError> write_temp(const std::string& temp,
                                                 std::string_view contents,
                                                 std::filesystem::perms perms) {
  const auto mode = static_cast<mode_t>(perms) & 07777;
  // A leftover of a failed write, or a link someone planted: gone before the name is made anew.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(write_error(fmt::format("remove {}", temp), errno));
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(write_error(fmt::format("create {}", temp), errno));

  int err = 0;
  std::string_view what;
  // The umask narrows a new file: set the mode the caller asked for.
  if (::fchmod(fd.get(), mode) != 0) {
    err = errno, what = "chmod";
  } else if ((err = write_all(fd.get(), contents)) != 0) {
    what = "write";
  } else if (::fsync(fd.get()) != 0) {
    err = errno, what = "sync";
  } else if ((err = fd.close()) != 0) {
    what = "close";
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error(fmt::format("{} {}", what, temp), err));
  }
  return {};
}

// atomic_temp_path without the process id.
std::filesystem::path temp_prefix(const std::filesystem::path& target) {
  auto temp = target;
  temp.replace_extension("json.tmp-");
  return temp;
}

// A temporary name's process is gone, or is this one, which has written nothing yet
// when it looks: a writer still running keeps its file.
bool stale_writer(std::string_view digits) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// A link counts as what it is, whether or not it leads anywhere.
std::expected<bool, std::error_code> present(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return std::filesystem::exists(status);
}

// One kept-aside copy: the time in its name and the number after it (0 when none).
struct CopyId {
  std::string stamp;
  std::uint64_t number = 0;
  auto operator<=>(const CopyId&) const = default;
  [[nodiscard]] std::string text() const { return number == 0 ? stamp : fmt::format("{}-{}", stamp, number); }
};

// Each copy with the names of its entries (the file and its companions), oldest first.
using KeptCopies = std::map<CopyId, std::vector<std::string>>;

// The copy `rest` (what follows "<name>.unreadable-") belongs to: a time as utc_stamp
// writes it, "-<n>" or not, then nothing or a companion's suffix. Anything else is not
// a copy of ours.
std::optional<CopyId> copy_of(std::string_view rest, std::initializer_list<std::string_view> companions) {
  constexpr std::string_view kShape = "########T######.###Z";
  if (rest.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (kShape[i] == '#' ? !digit : rest[i] != kShape[i]) return std::nullopt;
  }
  CopyId id{std::string(rest.substr(0, kShape.size())), 0};
  rest.remove_prefix(kShape.size());
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] >= '0' && rest[1] <= '9') {
    const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), id.number);
    if (ec != std::errc{}) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  if (rest.empty() || std::find(companions.begin(), companions.end(), rest) != companions.end()) return id;
  return std::nullopt;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

KeptCopies list_kept_copies(const std::filesystem::path& dir, std::string_view prefix,
                            std::initializer_list<std::string_view> companions) {
  KeptCopies copies;
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return copies;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    if (auto id = copy_of(name.substr(prefix.size()), companions)) copies[std::move(*id)].emplace_back(name);
  }
  return copies;
}

std::atomic<StoredFileObserver> stored_file_observer{nullptr};

// The copies told as left and not removed since: a copy that stays (one holding a mount
// point stays for good) is told once, not at every keep_aside of its name. Bounded: past
// it, a copy may be told again.
class CopiesTold {
 public:
  bool first_time(const std::filesystem::path& copy) {
    std::lock_guard lock(mutex_);
    if (told_.size() >= kMaxTold && !told_.contains(copy)) told_.clear();
    return told_.insert(copy).second;
  }
  void forget(const std::filesystem::path& copy) {
    std::lock_guard lock(mutex_);
    told_.erase(copy);
  }

 private:
  static constexpr std::size_t kMaxTold = 64;
  std::mutex mutex_;
  std::set<std::filesystem::path> told_;
};

CopiesTold copies_told;

void notify_copy_left(std::filesystem::path copy, std::error_code error) {
  if (!copies_told.first_time(copy)) return;
  StoredFileNotice notice;
  notice.kind = StoredFileNotice::Kind::kCopyLeft;
  notice.path = std::move(copy);
  notice.error = error;
  notify_stored_file(notice);
}

// The mount a folder's entries are on: a removal takes apart nothing on another.
struct MountOf {
  dev_t device = 0;
  std::optional<std::uint64_t> mount_id;  // none when the kernel does not tell it
};

struct Looked {
  mode_t mode = 0;
  MountOf mount;
  bool mount_root = false;
};

// The entry `name` of `dir_fd` (itself when `name` is empty), not followed if a link.
std::expected<Looked, int> look_at(int dir_fd, const char* name) {
  struct statx stx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_MNT_ID, &stx) != 0) return std::unexpected(errno);
  Looked looked;
  looked.mode = stx.stx_mode;
  looked.mount.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  if ((stx.stx_mask & STATX_MNT_ID) != 0) looked.mount.mount_id = stx.stx_mnt_id;
  looked.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return looked;
}

// Whether `looked` is on another mount than its folder's, `parent`: a mount point of any
// kind, a bind mount of the same file system too. A kernel that tells neither the mount
// root nor the mount id (before 5.8) leaves the file system to tell it by, and a bind mount
// of the same one is not told apart.
bool another_mount(const Looked& looked, const MountOf& parent) {
  if (looked.mount_root || looked.mount.device != parent.device) return true;
  return looked.mount.mount_id && parent.mount_id && *looked.mount.mount_id != *parent.mount_id;
}

// A folder below a copy is taken apart within these.
struct RemovalBudget {
  std::size_t entries = kMaxRemovalEntries;
};

int remove_entry(int dir_fd, const char* name, const MountOf& mount, std::size_t depth, RemovalBudget& budget);

// Empties the folder open at `dir_fd`: 0 once it is empty, else the first error that left
// something in it. The limits leave it as ENOTEMPTY, as a folder that is not empty is.
int empty_folder(int dir_fd, const MountOf& mount, std::size_t depth, RemovalBudget& budget) {
  std::vector<std::string> names;
  bool all_read = true;
  {
    // A description of its own, so that reading it moves no offset of `dir_fd`'s.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() >= budget.entries) {
        all_read = false;
        break;
      }
      names.emplace_back(name);
    }
  }
  int first = all_read ? 0 : ENOTEMPTY;
  for (const std::string& name : names) {
    const int err = remove_entry(dir_fd, name.c_str(), mount, depth, budget);
    if (first == 0) first = err;
  }
  return first;
}

// Removes `name` of the folder `dir_fd`, a folder with everything in it: 0, or the error
// that left it. A link goes as the link; a mount point of any kind (on another mount than
// `mount`, the folder's) is never entered and stays as EBUSY, as does a folder deeper than
// the limit as ENOTEMPTY.
int remove_entry(int dir_fd, const char* name, const MountOf& mount, std::size_t depth, RemovalBudget& budget) {
  if (budget.entries == 0) return ENOTEMPTY;
  --budget.entries;
  auto looked = look_at(dir_fd, name);
  if (!looked) return looked.error() == ENOENT ? 0 : looked.error();
  if (another_mount(*looked, mount)) return EBUSY;
  if (!S_ISDIR(looked->mode)) return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  if (depth >= kMaxRemovalDepth) return ENOTEMPTY;
  // O_NOFOLLOW: a folder swapped for a link since the look is refused, not entered.
  Fd folder(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  // What was opened is looked at again: a mount made there since the look is not entered.
  auto opened = look_at(folder.get(), "");
  if (!opened) return opened.error();
  if (another_mount(*opened, mount)) return EBUSY;
  if (const int err = empty_folder(folder.get(), mount, depth + 1, budget)) return err;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Removes the entries of `copies` (each copy's file and companions) from `dir`; answers
// how many copies are left, each told to the observer with the error that left it.
std::size_t remove_copies(const std::filesystem::path& dir, const KeptCopies& copies,
                          KeptCopies::const_iterator end) {
  if (copies.begin() == end) return 0;
  std::size_t left = 0;
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::expected<Looked, int> top = dir_fd.get() < 0 ? std::unexpected(errno) : look_at(dir_fd.get(), "");
  if (!top) {
    const std::error_code error(top.error(), std::system_category());
    for (auto it = copies.begin(); it != end; ++it, ++left) {
      notify_copy_left(dir / it->second.front(), error);
    }
    return left;
  }
  RemovalBudget budget;
  for (auto it = copies.begin(); it != end; ++it) {
    int first = 0;
    std::string_view failed;
    for (const std::string& name : it->second) {
      if (const int err = remove_entry(dir_fd.get(), name.c_str(), top->mount, 0, budget); err != 0 && first == 0) {
        first = err;
        failed = name;
      }
    }
    if (first != 0) {
      ++left;
      notify_copy_left(dir / failed, std::error_code(first, std::system_category()));
    } else {
      for (const std::string& name : it->second) copies_told.forget(dir / name);
    }
  }
  return left;
}

// keep_aside unless what has `path`'s name (not followed if a link) passes `keep`.
template <typename Keep>
std::expected<std::optional<std::filesystem::path>, std::error_code> keep_aside_unless(
    const std::filesystem::path& path, Keep keep) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (keep(st)) return std::nullopt;
  auto kept = keep_aside(path);
  if (!kept) return std::unexpected(kept.error());
  return std::optional(std::move(*kept));
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  auto temp = temp_prefix(target);
  temp += std::to_string(::getpid());
  return temp;
}

std::expected<void, ReplaceFileError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::string_view contents,
                                                              std::filesystem::perms perms) {
  return replace_file_through(target, atomic_temp_path(target), contents, perms);
}

std::expected<void, ReplaceFileError> replace_file_through(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp_path,
                                                           std::string_view contents, std::filesystem::perms perms) {
  static std::mutex same_temp_name;
  std::lock_guard lock(same_temp_name);

  const std::string temp = temp_path.string();
  if (auto written = write_temp(temp, contents, perms); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto error = PlatformError::from_errno(fmt::format("rename {} to {}", temp, target.string()));
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFileError{ReplaceStep::kCommit, std::move(error)});
  }

  // The rename is durable only once the directory entry is on disk.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL: the file system can't sync directories; there is nothing more to do.
  if (dir_fd.get() < 0 || (::fsync(dir_fd.get()) != 0 && errno != EINVAL)) {
    return std::unexpected(ReplaceFileError{
        ReplaceStep::kCommit, PlatformError::from_errno(fmt::format("sync directory {}", dir.string()))});
  }
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const std::string prefix = temp_prefix(target).filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !stale_writer(std::string_view(name).substr(prefix.size()))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

std::expected<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& path,
                                                                 std::initializer_list<std::string_view> companions) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string prefix = path.filename().string() + ".unreadable-";
  KeptCopies earlier = list_kept_copies(dir, prefix, companions);

  CopyId id{utc_stamp(), 0};
  // Numbered past every copy of the same millisecond, so that a number freed by pruning is
  // not given again to a newer copy, which would then sort as the older one.
  if (auto after = earlier.upper_bound(CopyId{id.stamp, UINT64_MAX}); after != earlier.begin()) {
    const CopyId& last = std::prev(after)->first;
    if (last.stamp == id.stamp && last.number < UINT64_MAX) id.number = last.number + 1;
  }
  std::filesystem::path kept;
  for (;; ++id.number) {
    kept = path;
    kept += ".unreadable-" + id.text();
    auto taken = present(kept);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) break;
  }
  const auto move = [&](std::string_view suffix) -> std::error_code {
    std::filesystem::path from = path;
    from += suffix;
    std::filesystem::path to = kept;
    to += suffix;
    auto there = present(from);
    if (!there) return there.error();
    std::error_code ec;
    if (*there) std::filesystem::rename(from, to, ec);
    return ec;
  };
  if (auto ec = move("")) return std::unexpected(ec);
  for (std::string_view suffix : companions) {
    if (auto ec = move(suffix)) return std::unexpected(ec);
  }
  earlier.erase(id);
  // The newest earlier copies stay beside the one just made.
  if (earlier.size() >= kKeptAsideCopies) {
    (void)remove_copies(dir, earlier, std::prev(earlier.end(), kKeptAsideCopies - 1));
  }
  return kept;
}

std::expected<std::optional<std::filesystem::path>, std::error_code> keep_aside_unless_regular(
    const std::filesystem::path& path) {
  return keep_aside_unless(path, [](const struct stat& st) { return S_ISREG(st.st_mode); });
}

std::expected<std::optional<std::filesystem::path>, std::error_code> keep_aside_unless_own_file(
    const std::filesystem::path& path) {
  return keep_aside_unless(path, [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); });
}

std::size_t remove_kept_aside(const std::filesystem::path& path,
                              std::initializer_list<std::string_view> companions) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const KeptCopies copies = list_kept_copies(dir, path.filename().string() + ".unreadable-", companions);
  return remove_copies(dir, copies, copies.end());
}

void set_stored_file_observer(StoredFileObserver observer) { stored_file_observer.store(observer); }

void notify_stored_file(const StoredFileNotice& notice) {
  if (const StoredFileObserver observer = stored_file_observer.load()) observer(notice);
}

std::optional<std::filesystem::path> keep_aside_damaged(const std::filesystem::path& path, std::string_view problem,
                                                        std::initializer_list<std::string_view> companions) {
  auto kept = keep_aside(path, companions);
  if (!kept) {
    StoredFileNotice notice;
    notice.path = path;
    notice.problem = std::string(problem);
    notice.kind = StoredFileNotice::Kind::kNotKeptAside;
    notice.error = kept.error();
    notify_stored_file(notice);
    return std::nullopt;
  }
  notify_kept_aside(path, problem, *kept);
  return std::move(*kept);
}

void notify_kept_aside(const std::filesystem::path& path, std::string_view problem,
                       const std::filesystem::path& kept_as) {
  StoredFileNotice notice;
  notice.kind = StoredFileNotice::Kind::kKeptAside;
  notice.path = path;
  notice.problem = std::string(problem);
  notice.kept_as = kept_as;
  notify_stored_file(notice);
}

std::string keep_aside_clause(const std::filesystem::path& path) {
  auto kept = keep_aside(path);
  if (!kept) return fmt::format("not kept aside: {}", PlatformError{{}, kept.error()}.os_text());
  return fmt::format("kept aside as {}", kept->string());
}

}  // namespace tolv::platform
