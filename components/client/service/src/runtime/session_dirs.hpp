#pragma once
// Where a run's hot-path latency report goes: a session directory under the
// service's telemetry directory, the "latest.json" pointer to it, and pruning
// of old session directories.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/known_folders.hpp"

namespace tolv::runtime {

struct SessionDirError {
  std::string message;
  const std::string& display() const { return message; }
};

// "<service data dir>/telemetry"; none when there is no data directory.
std::optional<std::filesystem::path> telemetry_dir(const platform::EnvLookup& env = platform::process_environment());

// "<telemetry>/sessions/<YYYYMMDDTHHMMSSZ>_<label>", label "cs2" (0), "fake" (1), else "p".
std::filesystem::path session_dir_path(const std::filesystem::path& telemetry, std::chrono::system_clock::time_point at,
                                       std::uint32_t profile_id);

// Writes {"session_dir":"sessions/..."} and a line feed to "<telemetry>/latest.json".
std::expected<void, SessionDirError> write_latest_pointer(const std::filesystem::path& telemetry,
                                                          const std::filesystem::path& session_dir);

// Removes the oldest session directories beyond `keep`; the number removed.
std::expected<std::uint32_t, SessionDirError> prune_session_dirs(const std::filesystem::path& telemetry,
                                                                 std::size_t keep);

}  // namespace tolv::runtime
