#pragma once
// Logging set-up, once per process: the filter, one new log file per start written
// through the non-blocking writer, and the console when standard output is a
// terminal. Set-up never fails: problems are reported on standard error as lines
// beginning "[tolv-service] " and logging goes on with the console only.

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_files.hpp"
#include "logging/writer.hpp"

namespace tolv::logging {

struct LoggingHandles {
  std::optional<WriterGuard> writer;                   // absent without a log file
  std::optional<std::filesystem::path> current_log_file;  // absent without a log file
};

struct LogConfig {
  std::string filter;                            // already through default_log_filter
  std::optional<std::filesystem::path> log_dir;  // --log-dir; default_log_dir otherwise
  std::string file_prefix;                       // log_file_prefix(product slug)
  std::chrono::seconds retention = kLogRetention;
  std::size_t kept_run_files = kKeptRunFiles;
};

// What set-up takes from the process; tests supply their own.
struct LogEnvironment {
  std::function<void(std::string_view)> complain;  // one "[tolv-service] ..." line, no line end
  std::FILE* console = stdout;
  bool console_is_terminal = false;
  bool color = false;
  Clock::time_point now;
  std::function<std::expected<std::filesystem::path, std::string>()> default_dir;
};

// The environment of this process: standard error, standard output (terminal or not),
// NO_COLOR, the current time and default_log_dir.
[[nodiscard]] LogEnvironment process_log_environment();

// Colours unless NO_COLOR is set to a non-empty value.
[[nodiscard]] bool console_colors_enabled();

[[nodiscard]] LoggingHandles init_logging(const LogConfig& config, const LogEnvironment& env);

// The usual entry: `--log-dir` and `--log-filter` of the chosen subcommand and the
// product slug.
[[nodiscard]] LoggingHandles init_logging(const std::optional<std::filesystem::path>& log_dir,
                                          std::optional<std::string_view> log_filter,
                                          std::string_view product_slug);

}  // namespace tolv::logging
