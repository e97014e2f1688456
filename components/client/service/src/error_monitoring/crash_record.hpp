#pragma once
// The pending crash record: what the fatal-signal handler writes of the crashing thread,
// and what the next start makes of it. Lines of text; the signal first, then the modules
// the frames lie in, then the frames, innermost first, each line ended by a line feed:
//
//   SIGSEGV (11)
//   module 0 55d0c0a00000 2b4000 0 9f2c...e1 /opt/tolv/tolv-service
//   frame 0 1a2b3f              an offset in module 0
//   frame - 7ffc0c4a1230        an address in no module the table knew
//
// A module line holds its index (decimal), its image address, size and header address,
// its build id ("-" for none), all hexadecimal, and its path to the end of the line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "error_monitoring/crash_event.hpp"
#include "error_monitoring/loaded_modules.hpp"

namespace tolv::error_monitoring {

namespace crash_record_detail {

constexpr std::size_t decimal_digits(std::size_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}
constexpr std::size_t kHexDigits = 16;
constexpr std::size_t kIndexDigits = decimal_digits(kMaxLoadedModules - 1);
constexpr std::size_t kSignalLineBytes = 32;
constexpr std::size_t kModuleLineBytes = std::string_view("module ").size() + kIndexDigits + 3 * (1 + kHexDigits) + 1 +
                                         2 * kMaxBuildIdBytes + 1 + kMaxModulePathBytes + 1;
constexpr std::size_t kFrameLineBytes = std::string_view("frame ").size() + kIndexDigits + 1 + kHexDigits + 1;

}  // namespace crash_record_detail

// The largest record the handler writes: its signal line, and for each frame one frame
// line and at most one module line.
inline constexpr std::size_t kMaxPendingCrashBytes =
    crash_record_detail::kSignalLineBytes +
    kMaxStackFrames * (crash_record_detail::kModuleLineBytes + crash_record_detail::kFrameLineBytes);

// Reads the module table and does once what the handler's stack walk would otherwise do
// on its first use. Not from a signal handler.
void prepare_crash_record();

// In the fatal-signal handler: writes the record to `fd`. `context` is the handler's
// third argument (the interrupted thread's registers), or null. Only async-signal-safe
// calls: no allocation, no lock, no stdio.
void write_crash_record(int fd, std::string_view signal_name, int signal_number, const void* context) noexcept;

// What write_crash_record writes once it has the frames: the signal line, the lines of the
// modules of `table` (null: none known) that hold a frame, then the frames, innermost first,
// at most kMaxStackFrames of them. The same calls only.
void write_crash_record_of(int fd, std::string_view signal_name, std::uint32_t signal_number, const ModuleTable* table,
                           std::span<const void* const> frames) noexcept;

struct CrashRecord {
  std::string signal_name;
  std::uint32_t signal_number = 0;
  Stack stack;  // addresses as the crashed process had them

  // The first line: "SIGSEGV (11)".
  [[nodiscard]] std::string signal() const;
};

// What a record says. A frame is named when this process has its module loaded with
// the same build id. A CR before a line feed is no part of the line. A record the handler
// could not have written does not decode, and nothing of it is taken: one that is empty,
// cut short (its last line without a line feed), or holds a line that is no signal line
// first, or no module or frame line after it (a frame naming no module listed before it or
// lying outside it, a frame of no module inside a listed one, a module listed twice, after
// a frame, overlapping another or past the end of the address space, a module path longer
// than the handler keeps or holding a CR). The answer is then why. Frames past
// kMaxStackFrames are left out.
[[nodiscard]] std::expected<CrashRecord, std::string> read_crash_record(std::string_view text);

}  // namespace tolv::error_monitoring
