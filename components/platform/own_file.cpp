/*
 * Opens and reads the service's own files and prepares its folders, refusing names that resolve to
 * anything else. open_regular is the shared gate behind open_own_file, read_own_file and
 * ensure_own_file. It opens without following a final link and without blocking, then classifies
 * the opened descriptor with fstat, so the check covers the very object opened. Every failure
 * carries an OwnFileProblem and a PlatformError built from errno. The folder helpers create with
 * mode 0700, and ensure_own_directory either narrows an existing folder of the user's or replaces
 * the name.
 */
#include "platform/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"

namespace tolv::platform {
namespace {

std::unexpected<OwnFileError> failure(OwnFileProblem problem, std::string context, int err) {
  return std::unexpected(OwnFileError{problem, PlatformError::from_errno(std::move(context), err)});
}

std::unexpected<OwnFileError> failure(OwnFileProblem problem, std::string_view what,
                                      const std::filesystem::path& path, int err) {
  return failure(problem, fmt::format("{} {}", what, path.string()), err);
}

std::unexpected<OwnFileError> not_regular(const std::filesystem::path& path, std::string_view kind, int err) {
  return failure(OwnFileProblem::kNotRegular, fmt::format("{} is {}, not a regular file", path.string(), kind), err);
}

// Names the kind for a refusal message; a folder is the usual case.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

struct Opened {
  Fd fd;
  off_t size = 0;
};

std::expected<Opened, OwnFileError> open_regular(const std::filesystem::path& path) {
  // O_NONBLOCK keeps an open of a FIFO with no writer from hanging, and fstat then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return failure(OwnFileProblem::kMissing, "open", path, err);
    // O_NOFOLLOW's answer when the name itself is a link.
    if (err == ELOOP) return not_regular(path, "a symbolic link", ELOOP);
    return failure(OwnFileProblem::kFailed, "open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(OwnFileProblem::kFailed, "stat", path, errno);
  if (!S_ISREG(st.st_mode)) return not_regular(path, kind_of(st.st_mode), EINVAL);
  return Opened{std::move(fd), st.st_size};
}

}  // namespace

std::expected<Fd, OwnFileError> open_own_file(const std::filesystem::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->fd);
}

std::expected<std::string, OwnFileError> read_own_file(const std::filesystem::path& path, std::size_t cap) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::string out;
  // Reserves at most `cap`, however large the file claims to be; a negative size counts as 0.
  out.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(opened->size, 0)), cap));
  char buffer[16384];
  for (;;) {
    // One byte past the cap tells a file that is too long from one that just fits.
    const std::size_t want = std::min(sizeof buffer, cap + 1 - out.size());
    const ssize_t n = ::read(opened->fd.get(), buffer, want);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return failure(OwnFileProblem::kFailed, "read", path, errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > cap) {
      return failure(OwnFileProblem::kTooLarge, fmt::format("{} is larger than {} bytes", path.string(), cap), EFBIG);
    }
  }
}

std::expected<void, OwnFileError> ensure_own_file(const std::filesystem::path& path) {
  auto opened = open_regular(path);
  if (opened) return {};
  if (opened.error().problem != OwnFileProblem::kMissing) return std::unexpected(std::move(opened.error()));
  // O_CREAT | O_EXCL fails rather than opening something that appeared since the check. The umask
  // can only narrow 0600.
  Fd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created.get() >= 0) return {};
  if (errno != EEXIST) return failure(OwnFileProblem::kFailed, "create", path, errno);
  // Made by someone else in between: it must pass the same check.
  opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

std::error_code create_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  return {errno, std::system_category()};
}

// Tries `dir` itself first and walks up only on ENOENT. Example: for /a/b/c with only /a present,
// mkdir c fails with ENOENT, the recursion makes /a/b, and the retry makes c. Any other error
// counts as success when a folder is there.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  const auto is_dir = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (dir.empty()) return {};
  std::error_code ec = create_private_directory(dir);
  if (!ec) return {};
  if (ec != std::errc::no_such_file_or_directory) return is_dir(dir) ? std::error_code{} : ec;
  const std::filesystem::path parent = dir.parent_path();
  // Stops at the top: "/" is its own parent, and a relative name's last parent is empty.
  if (parent.empty() || parent == dir) return ec;
  if (auto failed = create_private_directories(parent)) return failed;
  ec = create_private_directory(dir);
  // is_dir also accepts a folder another process made between the two attempts.
  if (!ec || is_dir(dir)) return {};
  return ec;
}

std::error_code ensure_own_directory(const std::filesystem::path& dir) {
  const auto last_error = [] { return std::error_code(errno, std::system_category()); };
  struct stat st {};
  // lstat, so a link by this name is looked at itself and not followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    return create_private_directories(dir);
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    if ((st.st_mode & 077) == 0) return {};
    // Narrowed through a descriptor, so that what is narrowed is what was looked at.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The reopen fails if the name is no longer a folder, or has become a link, since the lstat.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return last_error();
    if (st.st_uid == ::geteuid()) {
      // Keeps only the owner's bits: 0755 becomes 0700 and 0555 becomes 0500.
      if (::fchmod(fd.get(), st.st_mode & 0700) != 0) return last_error();
      return {};
    }
  }
  // Reached by any non-folder, another user's folder, or an owned folder whose reopened descriptor
  // shows another owner. The name goes to keep_aside, and a fresh 0700 folder is made in its
  // place; EEXIST comes back if the name is taken again.
  if (auto kept = keep_aside(dir); !kept) return kept.error();
  return create_private_directory(dir);
}

}  // namespace tolv::platform
