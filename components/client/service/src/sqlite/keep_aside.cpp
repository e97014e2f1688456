/*
 * Passes a damaged database to platform::keep_aside_damaged with SQLite's three side-file
 * suffixes.
 */
#include "sqlite/keep_aside.hpp"

#include "platform/atomic_file.hpp"

namespace tolv::sqlite {

std::optional<std::filesystem::path> keep_damaged_aside(const std::filesystem::path& path, std::string_view problem) {
  return platform::keep_aside_damaged(path, problem, {"-journal", "-wal", "-shm"});
}

}  // namespace tolv::sqlite
