#pragma once
// Whether a process with a given executable file name runs on this machine. The
// lookup walks one snapshot of the process list and compares whole file names, ASCII
// letters in either case; it blocks, so callers run it off the run-time's workers.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tolv::platform {

// A snapshot of the running processes' executable file names.
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // Fails only when no snapshot can be taken at all.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, PlatformError> executable_names() const = 0;
};

// Linux: under `proc_root` (normally /proc), each process's file name is the last part of
// its exe link, else of the first word of its cmdline, else its comm. A cmdline whose first
// word runs past 256 KiB counts as unreadable.
[[nodiscard]] std::unique_ptr<ProcessLister> new_process_lister(std::filesystem::path proc_root = "/proc");

// True when some process has `exe_name` as its file name; the text is
// "create process snapshot: {msg} (os error N)" when the snapshot fails.
[[nodiscard]] std::expected<bool, std::string> is_process_running(std::string_view exe_name);
[[nodiscard]] std::expected<bool, std::string> is_process_running(const ProcessLister& lister,
                                                                  std::string_view exe_name);

}  // namespace tolv::platform
