/*
 * Sets up process logging in order: parse the filter with a fallback, then choose and create the
 * log directory and prune old files. It then prepares and opens this run's file, starts the
 * non-blocking writer on it, and installs the logger. Every failure after the filter step is
 * reported through env.complain and ends in console_only, so console logging is still installed.
 * The second init_logging only turns command-line values into a LogConfig and uses the live
 * process environment.
 */
#include "logging/init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "logging/filter.hpp"
#include "logging/logger.hpp"
#include "platform/own_file.hpp"

namespace tolv::logging {
namespace fs = std::filesystem;
namespace {

// Installs the console layer even when standard output is not a terminal. Returns empty handles:
// no file and no writer.
LoggingHandles console_only(Filter filter, const LogEnvironment& env) {
  install_logger({std::move(filter), ConsoleLayer{env.console, env.color}, nullptr});
  return {};
}

}  // namespace

bool console_colors_enabled() {
  const char* no_color = std::getenv("NO_COLOR");
  // An unset or empty NO_COLOR keeps colours on.
  return no_color == nullptr || *no_color == '\0';
}

LogEnvironment process_log_environment() {
  LogEnvironment env;
  // Each complaint plus its line end goes to the standard error descriptor in one write call; the
  // result is discarded.
  env.complain = [](std::string_view line) {
    std::string out(line);
    out += '\n';
    (void)!::write(STDERR_FILENO, out.data(), out.size());
  };
  env.console = stdout;
  env.console_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  env.color = console_colors_enabled();
  env.now = Clock::now();
  env.default_dir = [] { return default_log_dir(); };
  return env;
}

LoggingHandles init_logging(const LogConfig& config, const LogEnvironment& env) {
  auto parsed = Filter::parse(config.filter);
  if (!parsed) {
    env.complain(fmt::format("[tolv-service] invalid log filter '{}': {}; falling back to 'info'",
                             config.filter, parsed.error()));
    // "info" is a valid filter, so the dereference below finds a value.
    parsed = Filter::parse("info");
  }
  Filter filter = std::move(*parsed);

  fs::path dir;
  if (config.log_dir) {
    dir = *config.log_dir;
  } else if (auto resolved = env.default_dir()) {
    dir = std::move(*resolved);
  } else {
    env.complain(fmt::format("[tolv-service] cannot resolve log dir: {}; continuing with stdout only",
                             resolved.error()));
    return console_only(std::move(filter), env);
  }

  // A truthy error code means failure. The tests check that the directories created here have
  // owner-only permissions.
  if (auto ec = platform::create_private_directories(dir)) {
    env.complain(fmt::format("[tolv-service] log dir unusable ({}): {}; continuing with stdout only",
                             dir.string(), os_error_text(ec)));
    return console_only(std::move(filter), env);
  }
  std::error_code ec;
  // The error-code overload keeps is_directory from throwing; a failed check is treated as not a
  // directory.
  if (!fs::is_directory(dir, ec)) {
    env.complain(fmt::format("[tolv-service] log dir {} is not a directory; continuing with stdout only",
                             dir.string()));
    return console_only(std::move(filter), env);
  }

  // Each pruning failure is reported, but set-up goes on.
  for (const auto& complaint : prune_expired_logs(dir, config.file_prefix, env.now, config.retention)) {
    env.complain(complaint);
  }

  auto prepared = prepare_log_file(dir, config.file_prefix, env.now, config.kept_run_files);
  if (!prepared) {
    env.complain(fmt::format("[tolv-service] cannot prepare log file in {}: {}; continuing with stdout only",
                             dir.string(), prepared.error()));
    return console_only(std::move(filter), env);
  }
  // A note from prepare_log_file is passed on as a complaint without stopping set-up.
  if (prepared->note) env.complain(*prepared->note);

  const fs::path& current = prepared->current;
  // O_APPEND keeps each write at the file end, and O_CLOEXEC keeps the descriptor out of child
  // processes. Mode 0600 applies only when the file is created here.
  const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    env.complain(fmt::format("[tolv-service] cannot open log file {}: {}; continuing with stdout only",
                             current.string(), os_error_text({errno, std::system_category()})));
    return console_only(std::move(filter), env);
  }

  std::shared_ptr<NonBlockingWriter> writer;
  try {
    writer = std::make_shared<NonBlockingWriter>(fd_sink(fd));
  } catch (const std::exception& e) {  // no thread could be started
    env.complain(fmt::format("[tolv-service] cannot open log file {}: {}; continuing with stdout only",
                             current.string(), e.what()));
    return console_only(std::move(filter), env);
  }
  std::optional<ConsoleLayer> console;
  // With a log file, the console layer is added only for a terminal, unlike in console_only.
  if (env.console_is_terminal) console = ConsoleLayer{env.console, env.color};
  install_logger({std::move(filter), console, writer});
  LoggingHandles handles;
  // The writer guard in the handles keeps the writer running; the init tests show that dropping
  // the handles flushes it.
  handles.writer.emplace(std::move(writer));
  handles.current_log_file = current;
  return handles;
}

LoggingHandles init_logging(const std::optional<fs::path>& log_dir,
                            std::optional<std::string_view> log_filter, std::string_view product_slug) {
  LogConfig config;
  config.filter = default_log_filter(log_filter);
  config.log_dir = log_dir;
  config.file_prefix = log_file_prefix(product_slug);
  return init_logging(config, process_log_environment());
}

}  // namespace tolv::logging
