#pragma once
// The process-wide logger: a filter, an optional console layer and an optional file
// layer. Installed once at start-up; installing again replaces it (tests do).

#include <cstdio>
#include <memory>
#include <optional>

#include "logging/filter.hpp"
#include "logging/writer.hpp"

namespace tolv::logging {

struct ConsoleLayer {
  std::FILE* stream = stdout;
  bool color = false;
};

struct LoggerConfig {
  Filter filter;
  std::optional<ConsoleLayer> console;
  std::shared_ptr<NonBlockingWriter> file;  // null: no file layer; never colored
};

void install_logger(LoggerConfig config);
// Removes the installed logger: events then reach only capture sinks.
void uninstall_logger();

}  // namespace tolv::logging
