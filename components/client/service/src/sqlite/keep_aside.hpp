#pragma once
// Moving a database file that cannot be used out of the way, so that a fresh one can
// take its place and the old contents stay for whoever wants to look at them.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolv::sqlite {

// Renames `path` and its "-journal", "-wal" and "-shm" files (those that exist) to
// "<path>.unreadable-<UTC time>" plus the same suffixes, the time as
// "20261214T061530.123Z"; a name already taken gets "-1", "-2", ... after the time. The
// file was found damaged (`problem`): the stored-file observer is told either way.
// Returns the database's new path, or none when it could not be moved. The connection to
// the file must be closed: a journal left behind would be rolled back into the fresh
// file. Older copies beyond the newest three go, each with its side files
// (platform::keep_aside).
std::optional<std::filesystem::path> keep_damaged_aside(const std::filesystem::path& path, std::string_view problem);

}  // namespace tolv::sqlite
