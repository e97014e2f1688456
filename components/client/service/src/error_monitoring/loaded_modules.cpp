/*
 * Keeps a table of the process's loaded ELF modules (the program and its shared libraries) with
 * their address ranges, build ids and paths, for a fatal-signal handler to read without locking.
 * refresh_loaded_modules walks the loader's program headers through dl_iterate_phdr into the table
 * that is not published, then publishes its index atomically. It skips the walk while the loader's
 * add and remove counters are unchanged. hold_loaded_modules sets a flag that stops later
 * refreshes and returns the published table, while the lookups take the mutex and return a copy of
 * one module.
 */
#include "error_monitoring/loaded_modules.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace tolv::error_monitoring {
namespace {

// Two tables: a reading fills the one not published, then publishes it, so the handler
// never reads a table being written. Once the handler holds one, no reading starts, and
// one already under way writes the other.
std::mutex reading_mutex;
std::array<ModuleTable, 2> tables;  // written under reading_mutex
// -1 until the first reading finishes, then the index of the table readers use.
std::atomic<int> published{-1};
std::atomic<bool> held{false};
// Loader counters at the last reading; guarded by reading_mutex.
std::pair<unsigned long long, unsigned long long> read_at{0, 0};

// Start value for `low`, so that any PT_LOAD segment lowers it.
constexpr std::uint64_t kNoAddress = std::numeric_limits<std::uint64_t>::max();

struct Reading {
  ModuleTable* table;
  std::string program_path;
  // The first module reported is taken as the program, whose empty name is replaced by
  // program_path.
  bool first = true;
};

// For example, align_up(13, 4) is 16 and align_up(16, 4) stays 16.
std::uint64_t align_up(std::uint64_t value, std::uint64_t align) { return (value + align - 1) / align * align; }

// The NT_GNU_BUILD_ID note among the notes at `notes`, if any.
void read_build_id(const unsigned char* notes, std::uint64_t size, std::uint64_t align, LoadedModule& module) {
  while (size >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes, sizeof header);
    // A note is its header, then its name padded to `align`, then its descriptor padded: a 4-byte
    // "GNU" name with align 4 puts desc_at at 12 + 4 = 16.
    const std::uint64_t desc_at = sizeof header + align_up(header.n_namesz, align);
    const std::uint64_t next = desc_at + align_up(header.n_descsz, align);
    if (desc_at + header.n_descsz > size) return;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + sizeof header, "GNU", 4) == 0) {
      // A longer build id leaves build_id_size at 0, and the search still ends here.
      if (header.n_descsz <= kMaxBuildIdBytes) {
        std::memcpy(module.build_id.data(), notes + desc_at, header.n_descsz);
        module.build_id_size = header.n_descsz;
      }
      return;
    }
    if (next >= size) return;
    notes += next;
    size -= next;
  }
}

int add_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& reading = *static_cast<Reading*>(data);
  const bool program = std::exchange(reading.first, false);
  ModuleTable& table = *reading.table;
  // Returning 1 stops the walk, so the modules past kMaxLoadedModules are left out.
  if (table.count == table.modules.size()) return 1;
  std::uint64_t low = kNoAddress;
  std::uint64_t high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    low = std::min<std::uint64_t>(low, segment.p_vaddr);
    high = std::max<std::uint64_t>(high, segment.p_vaddr + segment.p_memsz);
  }
  // A module with no loadable bytes gets no slot.
  if (low >= high) return 0;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, low 0x1234 becomes 0x1000, and high 0x5678 gives image_size 0x6000 -
  // 0x1000 = 0x5000.
  low -= low % page;
  LoadedModule& module = table.modules[table.count++];
  // Slots are reused across readings, so the old build id and path are cleared.
  module = LoadedModule{};
  module.image_addr = info->dlpi_addr + low;
  module.image_size = align_up(high, page) - low;
  module.image_vmaddr = low;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && module.build_id_size == 0; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // Notes are read in place at the load bias plus p_vaddr, and scanning stops at the first build
    // id found.
    read_build_id(reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz,
                  segment.p_align == 8 ? 8 : 4, module);
  }
  // The loader names the program "".
  std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (path.empty() && program) path = reading.program_path;
  path = kept_module_path(path);
  module.path_size = path.size();
  std::memcpy(module.path.data(), path.data(), module.path_size);
  return 0;
}

int loader_counters(dl_phdr_info* info, std::size_t, void* data) {
  *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {info->dlpi_adds, info->dlpi_subs};
  // Every entry carries the same counters, so returning 1 after the first one is enough.
  return 1;
}

const ModuleTable* current_table() {
  const int index = published.load();
  return index < 0 ? nullptr : &tables[static_cast<std::size_t>(index)];
}

}  // namespace

std::string_view kept_module_path(std::string_view path) noexcept {
  if (path.size() <= kMaxModulePathBytes) return path;
  // A 600-byte path keeps its last 512 bytes, then drops everything before the first "/" in them.
  path.remove_prefix(path.size() - kMaxModulePathBytes);
  // A file name is at most 255 bytes, so the end holds a "/" unless the name is odd.
  if (const std::size_t separator = path.find('/'); separator != std::string_view::npos) path.remove_prefix(separator);
  return path;
}

int ModuleTable::index_of(std::uint64_t address) const noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    // A linear scan in which the first module whose range holds the address wins.
    if (modules[i].contains(address)) return static_cast<int>(i);
  }
  return -1;
}

void refresh_loaded_modules() {
  std::lock_guard lock(reading_mutex);
  if (held.load()) return;
  std::pair<unsigned long long, unsigned long long> counters{0, 0};
  ::dl_iterate_phdr(&loader_counters, &counters);
  const int current = published.load();
  // Unchanged counters mean no library came or went, so the published table stands.
  if (current >= 0 && counters == read_at) return;
  std::error_code ignored;
  // Writes the unpublished table; before any reading, -1 picks table 0.
  const int target = current == 0 ? 1 : 0;
  // If the link cannot be read, the error is ignored and the path is empty.
  Reading reading{&tables[static_cast<std::size_t>(target)], std::filesystem::read_symlink("/proc/self/exe", ignored).string()};
  reading.table->count = 0;
  ::dl_iterate_phdr(&add_module, &reading);
  read_at = counters;
  // The table is published only after it is filled and read_at is updated.
  published.store(target);
}

const ModuleTable* hold_loaded_modules() noexcept {
  // The flag is set before the index is read, so a refresh that starts afterwards returns without
  // writing.
  held.store(true);
  return current_table();
}

std::optional<LoadedModule> loaded_module_at(std::uint64_t address) {
  std::lock_guard lock(reading_mutex);
  const ModuleTable* table = current_table();
  if (table == nullptr) return std::nullopt;
  const int index = table->index_of(address);
  if (index < 0) return std::nullopt;
  return table->modules[static_cast<std::size_t>(index)];
}

std::optional<LoadedModule> loaded_module_with_build_id(std::span<const std::uint8_t> build_id) {
  if (build_id.empty()) return std::nullopt;
  std::lock_guard lock(reading_mutex);
  const ModuleTable* table = current_table();
  if (table == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < table->count; ++i) {
    if (std::ranges::equal(table->modules[i].build_id_bytes(), build_id)) return table->modules[i];
  }
  return std::nullopt;
}

}  // namespace tolv::error_monitoring
