#include "error_monitoring/crash_record.hpp"

#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <boost/stacktrace/safe_dump_to.hpp>
#include <fmt/format.h>

#include "error_monitoring/symbolize.hpp"

namespace tolv::error_monitoring {
namespace {

// Frames of the handler itself, above the interrupted one, that the walk may see.
constexpr std::size_t kHandlerFrames = 8;
using RawFrames = std::array<const void*, kMaxStackFrames + kHandlerFrames + 1>;

// Lines go out through a small buffer on the handler's stack, in a few write() calls.
class RecordWriter {
 public:
  explicit RecordWriter(int fd) noexcept : fd_(fd) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() { flush(); }

  void put(char c) noexcept {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void text(std::string_view text) noexcept {
    for (const char c : text) put(c);
  }
  void hex(std::uint64_t value) noexcept { number(value, 16); }
  void decimal(std::uint64_t value) noexcept { number(value, 10); }

 private:
  void number(std::uint64_t value, unsigned base) noexcept {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
  }
  void flush() noexcept {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

  int fd_;
  std::size_t used_ = 0;
  std::array<char, 512> buffer_;
};

std::uint64_t interrupted_pc(const void* context) noexcept {
  if (context == nullptr) return 0;
  [[maybe_unused]] const auto* registers = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(registers->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return registers->uc_mcontext.pc;
#else
  return 0;
#endif
}

// The interrupted thread's frames, innermost first, from the instruction it was stopped
// at: the handler's own frames and the signal frame are dropped.
std::span<const void* const> interrupted_frames(RawFrames& raw, std::uint64_t pc) noexcept {
  std::size_t count = boost::stacktrace::safe_dump_to(raw.data(), sizeof raw);
  if (count > 0) --count;  // its closing null
  std::size_t first = 0;
  if (pc != 0) {
    while (first < count && reinterpret_cast<std::uintptr_t>(raw[first]) != pc) ++first;
    if (first == count) {
      // The walk did not get past the signal frame: the instruction is all there is.
      raw[0] = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(pc));
      first = 0;
      count = 1;
    }
  }
  return {raw.data() + first, std::min(count - first, kMaxStackFrames)};
}

void write_module_line(RecordWriter& out, std::size_t index, const LoadedModule& module) noexcept {
  out.text("module ");
  out.decimal(index);
  out.put(' ');
  out.hex(module.image_addr);
  out.put(' ');
  out.hex(module.image_size);
  out.put(' ');
  out.hex(module.image_vmaddr);
  out.put(' ');
  if (module.build_id_size == 0) out.put('-');
  for (std::size_t i = 0; i < module.build_id_size; ++i) {
    out.put("0123456789abcdef"[module.build_id[i] >> 4]);
    out.put("0123456789abcdef"[module.build_id[i] & 0xF]);
  }
  out.put(' ');
  for (const char c : module.path_text()) out.put(c == '\n' || c == '\r' ? '?' : c);
}

// Reading a record back.

std::vector<std::string_view> fields_of(std::string_view line, std::size_t most) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < most) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) break;
    fields.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  fields.push_back(line);
  return fields;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> build_id_of(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  if (hex == "-") return bytes;
  if (hex.size() % 2 != 0 || hex.size() > 2 * kMaxBuildIdBytes) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto byte = number<std::uint8_t>(hex.substr(i, 2), 16);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return bytes;
}

// A module line as the handler writes it: a path kept as the module table keeps it, with no
// CR (written as "?"), empty when the loader named none; a module the address space holds.
std::optional<DebugImage> module_of(std::string_view line, std::size_t& index) {
  const auto f = fields_of(line, 7);
  if (f.size() != 7 || f[6].size() > kMaxModulePathBytes || f[6].find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto at = number<std::size_t>(f[1], 10);
  const auto addr = number<std::uint64_t>(f[2], 16);
  const auto size = number<std::uint64_t>(f[3], 16);
  const auto vmaddr = number<std::uint64_t>(f[4], 16);
  auto build_id = build_id_of(f[5]);
  if (!at || *at >= kMaxLoadedModules || !addr || !size || !vmaddr || !build_id) return std::nullopt;
  if (*size > UINT64_MAX - *addr) return std::nullopt;
  index = *at;
  return DebugImage{.code_file = std::string(f[6]),
                    .build_id = std::move(*build_id),
                    .image_addr = *addr,
                    .image_size = *size,
                    .image_vmaddr = *vmaddr};
}

// A record carried through a system that ends lines with CR LF reads the same.
std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// "<name> (<number>)" as the handler writes it: a name of at most 16 letters, digits or
// '_', the signal's number in decimal. The name and the number.
std::optional<std::pair<std::string_view, std::uint32_t>> signal_line(std::string_view line) {
  const std::size_t open = line.find(" (");
  if (open == std::string_view::npos || open == 0 || open > 16 || !line.ends_with(')')) return std::nullopt;
  const std::string_view name = line.substr(0, open);
  const bool named = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  const std::string_view digits = line.substr(open + 2, line.size() - open - 3);
  const auto signal_number = digits.size() <= 10 ? number<std::uint32_t>(digits, 10) : std::nullopt;
  if (!named || !signal_number) return std::nullopt;
  return std::pair{name, *signal_number};
}

// A module of the record as this process has it loaded, if it has.
struct RecordModule {
  DebugImage image;
  std::optional<LoadedModule> here;
  bool listed = false;

  [[nodiscard]] bool contains(std::uint64_t address) const {
    return address - image.image_addr < image.image_size;
  }
  [[nodiscard]] bool overlaps(const DebugImage& other) const {
    return other.image_addr < image.image_addr + image.image_size &&
           image.image_addr < other.image_addr + other.image_size;
  }
};

}  // namespace

void prepare_crash_record() {
  refresh_loaded_modules();
  RawFrames raw;
  (void)boost::stacktrace::safe_dump_to(raw.data(), sizeof raw);
}

void write_crash_record(int fd, std::string_view signal_name, int signal_number, const void* context) noexcept {
  RawFrames raw;
  const auto frames = interrupted_frames(raw, interrupted_pc(context));
  write_crash_record_of(fd, signal_name, signal_number < 0 ? 0u : static_cast<std::uint32_t>(signal_number),
                        hold_loaded_modules(), frames);
}

void write_crash_record_of(int fd, std::string_view signal_name, std::uint32_t signal_number, const ModuleTable* table,
                           std::span<const void* const> frames) noexcept {
  RecordWriter out(fd);
  out.text(signal_name.substr(0, 16));
  out.text(" (");
  out.decimal(signal_number);
  out.text(")\n");

  frames = frames.first(std::min(frames.size(), kMaxStackFrames));
  std::array<int, kMaxStackFrames> module_of_frame;
  std::array<bool, kMaxLoadedModules> named{};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    module_of_frame[i] = table != nullptr ? table->index_of(reinterpret_cast<std::uintptr_t>(frames[i])) : -1;
    if (module_of_frame[i] >= 0) named[static_cast<std::size_t>(module_of_frame[i])] = true;
  }
  for (std::size_t m = 0; table != nullptr && m < table->count; ++m) {
    if (!named[m]) continue;
    write_module_line(out, m, table->modules[m]);
    out.put('\n');
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frames[i]));
    out.text("frame ");
    if (module_of_frame[i] < 0) {
      out.text("- ");
      out.hex(address);
    } else {
      const auto m = static_cast<std::size_t>(module_of_frame[i]);
      out.decimal(m);
      out.put(' ');
      out.hex(address - table->modules[m].image_addr);
    }
    out.put('\n');
  }
}

std::string CrashRecord::signal() const { return fmt::format("{} ({})", signal_name, signal_number); }

std::expected<CrashRecord, std::string> read_crash_record(std::string_view text) {
  using Damage = std::unexpected<std::string>;
  // The writer ends every line: a record that does not end so was cut short, whatever its
  // last line seems to say ("frame 0 1a2b" of "frame 0 1a2b3f").
  if (text.empty()) return Damage("empty");
  if (!text.ends_with('\n')) return Damage("cut short");

  CrashRecord record;
  std::map<std::size_t, RecordModule> modules;
  std::size_t line_number = 0;
  bool frames_begun = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = without_cr(text.substr(0, end));
    text.remove_prefix(end + 1);
    ++line_number;
    const auto unreadable = [&] { return Damage(fmt::format("line {} unreadable", line_number)); };
    if (line_number == 1) {
      const auto signal = signal_line(line);
      if (!signal) return unreadable();
      record.signal_name = std::string(signal->first);
      record.signal_number = signal->second;
      continue;
    }
    // The handler lists the modules first, each once, none overlapping another (the frame of
    // an address in two would name either).
    if (line.starts_with("module ")) {
      std::size_t index = 0;
      auto image = module_of(line, index);
      if (!image || frames_begun) return unreadable();
      if (std::ranges::any_of(modules, [&](const auto& m) { return m.second.overlaps(*image); })) return unreadable();
      const bool added =
          modules.try_emplace(index, RecordModule{.image = std::move(*image), .here = std::nullopt, .listed = false})
              .second;
      if (!added) return unreadable();
      continue;
    }
    if (!line.starts_with("frame ")) return unreadable();
    frames_begun = true;
    const auto f = fields_of(line, 3);
    if (f.size() != 3) return unreadable();
    const auto value = number<std::uint64_t>(f[2], 16);
    if (!value) return unreadable();
    const auto index = f[1] == "-" ? std::optional<std::size_t>() : number<std::size_t>(f[1], 10);
    const auto module = index ? modules.find(*index) : modules.end();
    // A frame lies in the module it names; one that names none, in no module listed.
    if (f[1] != "-" && (module == modules.end() || *value >= module->second.image.image_size)) return unreadable();
    if (f[1] == "-" && std::ranges::any_of(modules, [&](const auto& m) { return m.second.contains(*value); })) {
      return unreadable();
    }
    // More frames than the handler writes are left out.
    if (record.stack.frames.size() == kMaxStackFrames) continue;
    // The instruction the crash stopped at is named as it is; a caller's return address
    // one byte back, inside the call.
    const std::uint64_t back = record.stack.frames.empty() ? 0 : 1;
    if (f[1] == "-") {
      record.stack.frames.push_back({.instruction_addr = *value, .function = {}});
      continue;
    }
    RecordModule& m = module->second;
    if (!m.listed) {
      m.listed = true;
      m.here = loaded_module_with_build_id(m.image.build_id);
      record.stack.images.push_back(m.image);
    }
    StackFrame frame{.instruction_addr = m.image.image_addr + *value, .function = {}};
    if (m.here && *value < m.here->image_size) frame.function = function_name_at(m.here->image_addr + *value - back);
    record.stack.frames.push_back(std::move(frame));
  }
  return record;
}

}  // namespace tolv::error_monitoring
