#pragma once
// Log file names in the log directory and their upkeep.
//
//   per-run file   <prefix>_<UTC %Y-%m-%d_%H-%M-%S-%3f>.log   one per start
//   stable name    <prefix>.log                              hard link to the current run's file
//   expired scheme <prefix>-<tag>-<UTC %Y-%m-%dT%H-%M-%SZ>.log   older files, deleted when old

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolv::logging {

using Clock = std::chrono::system_clock;

inline constexpr std::chrono::days kLogRetention{14};
inline constexpr std::size_t kKeptRunFiles = 10;

// The product slug followed by "-service".
[[nodiscard]] std::string log_file_prefix(std::string_view product_slug);
[[nodiscard]] std::string per_run_file_name(std::string_view prefix, Clock::time_point now);
[[nodiscard]] std::string stable_file_name(std::string_view prefix);
// The time in an expired-scheme file name of this prefix; nullopt for any other name.
[[nodiscard]] std::optional<Clock::time_point> expired_scheme_time(std::string_view file_name,
                                                                   std::string_view prefix);

// "<system message> (os error N)".
[[nodiscard]] std::string os_error_text(std::error_code ec);

// Deletes expired-scheme files at least `retention` old (never one from the future).
// Returns the complaint for each file that could not be deleted; an unreadable
// directory is skipped silently.
[[nodiscard]] std::vector<std::string> prune_expired_logs(const std::filesystem::path& dir,
                                                          std::string_view prefix,
                                                          Clock::time_point now,
                                                          std::chrono::seconds retention);

struct PreparedLogFile {
  std::filesystem::path current;  // the stable name, or the per-run file when no link could be made
  std::optional<std::string> note;  // set when the link could not be made
};

// Creates this run's file, points the stable name at it and keeps the `keep` newest
// per-run files. The current run's file is always kept, even when the clock went back
// and older runs carry larger names. The error is the text after "cannot prepare log
// file in <dir>: ".
[[nodiscard]] std::expected<PreparedLogFile, std::string> prepare_log_file(
    const std::filesystem::path& dir, std::string_view prefix, Clock::time_point now,
    std::size_t keep);

// <LocalAppData>/TOLV/logs.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_log_dir();

}  // namespace tolv::logging
