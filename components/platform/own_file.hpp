#pragma once
// The service's own files and folders. What it reads back is opened without following a
// link, without waiting on a FIFO or device, and read only up to a cap: a file someone
// swapped for one of those must neither hang nor flood a start. What it creates is for
// its user alone.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace tolv::platform {

enum class OwnFileProblem {
  kMissing,     // nothing by that name (ENOENT)
  kNotRegular,  // a symbolic link, FIFO, device, socket or folder
  kTooLarge,    // more bytes than the reader's cap
  kFailed,      // any other failure of the system
};

struct OwnFileError {
  OwnFileProblem problem;
  // What was done to which file ("open <path>"), or for a refusal what the file is
  // ("<path> is a FIFO, not a regular file"). The code is the system's status, for a
  // refusal the nearest one: ELOOP for a link, EINVAL for other kinds, EFBIG for size.
  PlatformError error;

  // A file that is there but not one to read: kNotRegular or kTooLarge.
  [[nodiscard]] bool refused() const {
    return problem == OwnFileProblem::kNotRegular || problem == OwnFileProblem::kTooLarge;
  }
  // A refusal's description, else "<context>: <system's message>".
  [[nodiscard]] std::string display() const { return refused() ? error.context : error.display(); }
};

// Opens `path` read-only with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks that it is a
// regular file.
[[nodiscard]] std::expected<Fd, OwnFileError> open_own_file(const std::filesystem::path& path);

// The whole file when it is a regular file of at most `cap` bytes.
[[nodiscard]] std::expected<std::string, OwnFileError> read_own_file(const std::filesystem::path& path,
                                                                     std::size_t cap);

// Creates `path` empty with mode 0600 when nothing has that name; an existing regular file
// is left as it is, anything else is refused as open_own_file refuses it.
[[nodiscard]] std::expected<void, OwnFileError> ensure_own_file(const std::filesystem::path& path);

// Makes `dir` and the folders above it that are missing, each with mode 0700 (folders
// that exist keep theirs). A file in the way gives EEXIST, one above it ENOTDIR.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& dir);

// One folder with mode 0700; EEXIST when the name is taken.
[[nodiscard]] std::error_code create_private_directory(const std::filesystem::path& dir);

// `dir` as a folder of this process's user that no one else may use, whatever was made of
// it: a folder of the user's loses its group and other permission bits (the owner's stay,
// so one made read-only stays so); anything else by that name (a link, file, FIFO or
// another user's folder) is kept aside and a folder 0700 made in its place; a missing
// one is made as create_private_directories makes it. Folders above `dir` are left as
// they are: a file among them gives ENOTDIR.
[[nodiscard]] std::error_code ensure_own_directory(const std::filesystem::path& dir);

}  // namespace tolv::platform
