#include "platform/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  auto temp = target;
  temp.replace_extension(fmt::format("json.tmp-{}", ::getpid()));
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

}  // namespace tolv::platform
