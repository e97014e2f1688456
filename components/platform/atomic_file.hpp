#pragma once
// Replacing a file so that readers see either the old or the new contents, never a
// partial write, even across a power cut.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tolv::platform {

// Where a failed replace stopped. On kWrite the target is untouched; on kCommit the
// rename may or may not have happened (a failed directory sync comes after it).
enum class ReplaceStep { kWrite, kCommit };

struct ReplaceFileError {
  ReplaceStep step;
  PlatformError error;
  [[nodiscard]] std::string display() const { return error.display(); }
};

// The temporary file beside `target`: its extension replaced by "json.tmp-" and this
// process's id ("desktop-auth.json" -> "desktop-auth.json.tmp-4321").
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// The service's files are its user's alone.
inline constexpr std::filesystem::perms kDefaultFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Writes `contents` to atomic_temp_path(target), syncs it, renames it over `target` and
// syncs the directory. The temporary file is made new (O_CREAT | O_EXCL | O_NOFOLLOW,
// mode `perms` exactly) after whatever had its name is removed, so a link planted there
// is never written through. The parent directory must exist: nothing is created. On
// failure the temporary file is removed and the old target stays as it was. Calls
// within this process are serialised, since they share one temporary name per target.
[[nodiscard]] std::expected<void, ReplaceFileError> replace_file_atomically(
    const std::filesystem::path& target, std::string_view contents,
    std::filesystem::perms perms = kDefaultFilePerms);

// The same through the temporary file `temp`, which must be in the target's folder.
[[nodiscard]] std::expected<void, ReplaceFileError> replace_file_through(
    const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view contents,
    std::filesystem::perms perms = kDefaultFilePerms);

}  // namespace tolv::platform
