#pragma once
// Replacing a file so that readers see either the old or the new contents, never a
// partial write, even across a power cut.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// Removes what a write cut short by a kill left: the regular files in `target`'s folder
// named as atomic_temp_path(target) names them, for this process or for one that no
// longer runs. Another kind of file of that name stays, and a link is never followed.
// Best effort: a file that can't be removed is left for the next start.
void remove_stale_temporaries(const std::filesystem::path& target);

// How many kept-aside copies of one name stay.
inline constexpr std::size_t kKeptAsideCopies = 3;

// The most one removal of kept-aside copies takes apart: folders this deep and entries
// beyond this count stay for the next one.
inline constexpr std::size_t kMaxRemovalDepth = 32;
inline constexpr std::size_t kMaxRemovalEntries = 10000;

// Moves what has `path`'s name (a link as the link) out of the way, to
// "<path>.unreadable-<UTC time>", the time as "20261214T061530.123Z"; a copy made in the
// same millisecond as an earlier one gets "-1", "-2", ... after the time, past the
// earlier one's number. Each of `companions` (suffixes such as "-wal") that exists beside
// `path` goes along, under the new name plus the same suffix. Answers the new path, so
// that a fresh file can take the name and the old one stays for whoever wants to look at it.
// Then only the newest kKeptAsideCopies copies of that name stay, newest by the time and
// number in their names, the new one always among them; each older copy (its companions
// with it) is removed whatever it is, as remove_kept_aside removes it. Its name marks it as
// this service's, in a folder of the service's, whoever owns it: a folder of another user's
// was kept aside for that very reason. An older copy the system does not let go of, or one
// holding a mount point, stays, is reported to the stored-file observer once (until it is
// gone) and is tried again at the next keep_aside of that name; no newer copy is removed in
// its place.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> keep_aside(
    const std::filesystem::path& path, std::initializer_list<std::string_view> companions = {});

// Removes every kept-aside copy of `path` (what keep_aside named "<path>.unreadable-..."),
// its companions with it: a file, link, FIFO, device or socket as its name alone, a folder
// with everything in it. A link is never followed and a mount point never entered, at any
// level: one of another file system, a bind mount of the same one (on a kernel that tells
// mounts apart, 5.8 on; before, the file system alone is compared) or a file mounted over a
// file stays, and with it the copy that holds it. At most kMaxRemovalDepth levels and
// kMaxRemovalEntries entries are taken apart. Best effort: answers how many copies are
// left, each reported to the stored-file observer as keep_aside reports it. For what must
// not outlive its use, such as a secret in a damaged file.
std::size_t remove_kept_aside(const std::filesystem::path& path,
                              std::initializer_list<std::string_view> companions = {});

// keep_aside when `path` names something that is not a regular file (a link, FIFO,
// folder, device or socket), so that a file can be written or removed there; none when
// the name is free or holds a regular file.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::error_code> keep_aside_unless_regular(
    const std::filesystem::path& path);

// The same for anything but a regular file of this process's user: another user's file
// is kept aside too.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::error_code> keep_aside_unless_own_file(
    const std::filesystem::path& path);

// What the stores of this layer did with a file that someone should hear of. The platform
// layer has no log: the service sets an observer that logs these; none, nothing is told.
struct StoredFileNotice {
  enum class Kind {
    kKeptAside,     // `path` did not decode (`problem`) and was moved to `kept_as`
    kNotKeptAside,  // `path` did not decode (`problem`) and could not be moved (`error`)
    kCopyLeft,      // the kept-aside copy `path` could not be removed (`error`)
  };
  Kind kind = Kind::kKeptAside;
  std::filesystem::path path;
  std::string problem;
  std::filesystem::path kept_as;
  std::error_code error;
};
using StoredFileObserver = void (*)(const StoredFileNotice&);

// Sets the observer for the whole process (nullptr: none); called from any thread.
void set_stored_file_observer(StoredFileObserver observer);
void notify_stored_file(const StoredFileNotice& notice);

// Tells the stored-file observer that `path`, which did not decode (`problem`), was kept
// aside as `kept_as`.
void notify_kept_aside(const std::filesystem::path& path, std::string_view problem,
                       const std::filesystem::path& kept_as);

// keep_aside(path) for a file that does not decode, told to the stored-file observer
// with `problem`: the new path, or none when it could not be moved.
std::optional<std::filesystem::path> keep_aside_damaged(const std::filesystem::path& path, std::string_view problem,
                                                        std::initializer_list<std::string_view> companions = {});

// keep_aside(path) told as the end of an error text: "kept aside as <new path>", or "not
// kept aside: <system's message>".
[[nodiscard]] std::string keep_aside_clause(const std::filesystem::path& path);

}  // namespace tolv::platform
