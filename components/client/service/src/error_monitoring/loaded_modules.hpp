#pragma once
// The modules loaded into the process (the program and its shared libraries) with their
// build ids, in a table the fatal-signal handler only reads: an address becomes a module,
// an offset in it and its build id, which still mean something after a restart has laid
// the modules out elsewhere. The table is read at start-up and read again at safe points
// once a library came or went; the handler never waits for it and never changes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolv::error_monitoring {

inline constexpr std::size_t kMaxBuildIdBytes = 32;      // a longer one is left out
inline constexpr std::size_t kMaxModulePathBytes = 512;  // a longer path keeps its end
inline constexpr std::size_t kMaxLoadedModules = 256;    // more are left out

struct LoadedModule {
  std::uint64_t image_addr = 0;  // the lowest address of its loaded segments
  std::uint64_t image_size = 0;
  std::uint64_t image_vmaddr = 0;  // that address as its headers give it (0 for a PIE or a library)
  std::size_t build_id_size = 0;
  std::array<std::uint8_t, kMaxBuildIdBytes> build_id{};
  std::size_t path_size = 0;
  std::array<char, kMaxModulePathBytes> path{};

  [[nodiscard]] bool contains(std::uint64_t address) const noexcept { return address - image_addr < image_size; }
  [[nodiscard]] std::span<const std::uint8_t> build_id_bytes() const noexcept { return {build_id.data(), build_id_size}; }
  [[nodiscard]] std::string_view path_text() const noexcept { return {path.data(), path_size}; }
};

struct ModuleTable {
  std::size_t count = 0;
  std::array<LoadedModule, kMaxLoadedModules> modules{};

  // The index of the module holding `address`, or -1. Async-signal-safe.
  [[nodiscard]] int index_of(std::uint64_t address) const noexcept;
};

// What the table keeps of a module's path: all of it up to kMaxModulePathBytes, else its
// end from the first "/" there, so that its file name, which names the module in a report,
// survives and no folder is cut in the middle.
[[nodiscard]] std::string_view kept_module_path(std::string_view path) noexcept;

// Reads the modules again when a library came or went since the last reading (the first
// call always reads). Never from a signal handler; does nothing once the table is held.
void refresh_loaded_modules();

// For the fatal-signal handler: the current table, which stays as it is from then on.
// Null before the first reading. Async-signal-safe.
[[nodiscard]] const ModuleTable* hold_loaded_modules() noexcept;

// From the current table: the module holding `address`, or one with this build id (not
// empty).
[[nodiscard]] std::optional<LoadedModule> loaded_module_at(std::uint64_t address);
[[nodiscard]] std::optional<LoadedModule> loaded_module_with_build_id(std::span<const std::uint8_t> build_id);

}  // namespace tolv::error_monitoring
