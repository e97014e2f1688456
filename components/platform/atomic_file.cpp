#include "platform/atomic_file.hpp"

#include <algorithm>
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

// Removes the copies in `earlier` but its newest kKeptAsideCopies - 1, which stay beside
// the one just made. unlink never follows a link; a folder goes only when empty, so
// nothing inside one is ever touched; a device or socket stays. Best effort.
void prune_kept_copies(const std::filesystem::path& dir, const KeptCopies& earlier) {
  if (earlier.size() < kKeptAsideCopies) return;
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  std::size_t excess = earlier.size() - (kKeptAsideCopies - 1);
  for (auto it = earlier.begin(); excess > 0; ++it, --excess) {
    for (const std::string& name : it->second) {
      struct stat st {};
      if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        ::unlinkat(dir_fd.get(), name.c_str(), 0);
      } else if (S_ISDIR(st.st_mode)) {
        ::unlinkat(dir_fd.get(), name.c_str(), AT_REMOVEDIR);
      }
    }
  }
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
  prune_kept_copies(dir, earlier);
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

std::string keep_aside_clause(const std::filesystem::path& path) {
  auto kept = keep_aside(path);
  if (!kept) return fmt::format("not kept aside: {}", PlatformError{{}, kept.error()}.os_text());
  return fmt::format("kept aside as {}", kept->string());
}

}  // namespace tolv::platform
