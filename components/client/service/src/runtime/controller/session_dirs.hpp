#pragma once
// Where a run's report goes when the run stops: the telemetry directory, one session
// directory per run under "sessions", the "latest.json" pointer and the pruning that
// keeps the newest directories. Also the percentile text of a latency histogram.
//
//   auto telemetry = telemetry_dir();                       // none: write nothing
//   auto dir = create_fresh_session_dir(session_dir_path(*telemetry, started, profile));
//   write_hdr_percentile_report(*dir / "client_packet_latency_out.txt", histogram);
//   write_latest_pointer(*telemetry, *dir);
//   prune_session_dirs(*telemetry, kSessionDirsKept);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "interceptor/io_error.hpp"
#include "platform/known_folders.hpp"
#include "util/unix_time.hpp"

namespace tolv::measurement {
class HdrHistogram;
}

namespace tolv::runtime {

using IoError = interceptor::IoError;

inline constexpr std::uint32_t kSessionDirsKept = 50;

// The service data directory joined with "telemetry"; none when no data directory
// can be determined.
std::optional<std::filesystem::path> telemetry_dir(
    const platform::EnvLookup& env = platform::process_environment());

// "<telemetry>/sessions/<UTC stamp>_<label>", stamp like 20261213T081530Z (a time
// before 1970 counts as 1970), label "cs2" (profile 0), "fake" (1) or "p". Pure.
std::filesystem::path session_dir_path(const std::filesystem::path& telemetry,
                                       std::chrono::system_clock::time_point at, std::uint32_t profile_id);

// Creates the directory `wanted` names, with its parents. A directory of that name is
// never reused (two runs may end in the same second): then "<wanted>-2", "-3", ...
// is created instead. Answers the directory created.
std::expected<std::filesystem::path, IoError> create_fresh_session_dir(const std::filesystem::path& wanted);

// Replaces "<telemetry>/latest.json" with {"session_dir":"<path>"} and a line feed,
// the path relative to the telemetry directory when it lies inside it, with forward
// slashes. Readers see the old or the new file, never a part.
std::expected<void, IoError> write_latest_pointer(const std::filesystem::path& telemetry,
                                                  const std::filesystem::path& session_dir);

// Removes the oldest session directories (by name) beyond `keep`; plain files and
// symbolic links are neither counted nor followed nor removed. Stops at the first
// removal that fails. Answers how many were removed.
std::expected<std::uint32_t, IoError> prune_session_dirs(const std::filesystem::path& telemetry, std::uint32_t keep);

// Milliseconds since 1970-01-01 UTC; 0 before it.
using util::unix_millis;

// Writes the histogram's percentile distribution in HdrHistogram's text layout
// (5 ticks per half distance, mean, deviation, max and count footer), replacing the
// file whole: measurement's writer, with its error as an IoError.
std::expected<void, IoError> write_hdr_percentile_report(const std::filesystem::path& path,
                                                         const measurement::HdrHistogram& histogram);

}  // namespace tolv::runtime
