#pragma once
// The per-user registry (HKEY_CURRENT_USER): keys named by backslash-separated paths,
// each holding typed values.
//
//   auto hkcu = Registry::current_user();
//   auto key = hkcu->create_key("Software\\Tolv\\Startup");
//   key->set_value("StartTunnel", RegistryType::kDword, bytes);
//   auto value = hkcu->get_value("Software\\Tolv\\Startup", "StartTunnel", RegistryTypes::kDword);
//
// On Linux the hive is one text file under the data directory. Every change rewrites it
// atomically under an advisory lock, so concurrent writers (threads or processes) never
// lose each other's changes and readers see either the old or the new hive. A hive file
// that does not decode (damaged, cut short, not UTF-8, or a link, FIFO or folder in its
// place) is kept aside under the lock, told to the stored-file observer, and read as an
// empty hive, so the call that finds it goes on and the next change starts a new one; so
// is anything but a file at the lock file's name ("<hive>.lock"). Key paths
// and value names compare ASCII-case-insensitively and keep the spelling they were
// created with. A caller's names must be UTF-8 (kInvalidParameter); a hive that holds
// others, escaped in its file, reads and keeps them through every change.
//
// Failures carry a status in `PlatformError::code`: the registry statuses below (numbered
// as Windows numbers them, so "os error 2" means the same on both), or the system's errno
// when the hive file itself can't be read or written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/known_folders.hpp"

namespace tolv::platform {

// Value types, with the Windows type numbers.
enum class RegistryType : std::uint32_t {
  kString = 1,  // REG_SZ: UTF-16LE text with its terminating NUL unit
  kBinary = 3,  // REG_BINARY
  kDword = 4,   // REG_DWORD: 4 bytes, little-endian
  kQword = 11,  // REG_QWORD: 8 bytes, little-endian
};

// The types a typed read accepts (RRF_RT_* flags); combine with |.
enum class RegistryTypes : std::uint32_t {
  kString = 0x02,
  kBinary = 0x08,
  kDword = 0x10,
  kQword = 0x40,
};

[[nodiscard]] constexpr RegistryTypes operator|(RegistryTypes a, RegistryTypes b) {
  return static_cast<RegistryTypes>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

enum class RegistryStatus : int {
  kFileNotFound = 2,         // no such value, or no such key
  kPathNotFound = 3,         // (not reported by this store; callers treat it like 2)
  kInvalidParameter = 87,    // key path or value name refused, or the value is too large
  kBadDatabase = 1009,       // the hive file is not a registry this store can read, or not a
                             // regular file of at most 16 MiB (a link, a FIFO, ...), and
                             // could not be kept aside
  kDatatypeMismatch = 1629,  // a DWORD or QWORD value whose size is not 4 or 8
  kUnsupportedType = 1630,   // the value's type is not among the accepted ones
};

[[nodiscard]] const std::error_category& registry_category();
[[nodiscard]] std::error_code make_error_code(RegistryStatus status);

// True for the statuses of a missing value or key (2 and 3 of the registry category).
[[nodiscard]] bool is_registry_not_found(const std::error_code& code);

// Largest value the store accepts.
inline constexpr std::size_t kMaxRegistryValueSize = std::size_t{1} << 20;

struct RegistryValue {
  RegistryType type = RegistryType::kBinary;
  std::vector<std::uint8_t> data;
};

class RegistryKey;

// The text of a REG_SZ value: little-endian UTF-16 units up to the first NUL unit (an
// odd last byte is ignored), as UTF-8. nullopt on a lone surrogate.
[[nodiscard]] std::optional<std::string> registry_string_text(std::span<const std::uint8_t> bytes);

// One hive. Cheap to copy; holds only the file's path.
class Registry {
 public:
  // The hive file "registry/HKEY_CURRENT_USER" in the service's data directory.
  [[nodiscard]] static std::expected<Registry, PlatformError> current_user(
      const EnvLookup& env = process_environment());

  explicit Registry(std::filesystem::path file) : file_(std::move(file)) {}

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  // The value if its type is one of `accepted` (RegGetValueW). kFileNotFound when the
  // value or its key is missing, kUnsupportedType for another type, kDatatypeMismatch
  // for a DWORD or QWORD of the wrong size. A string value is handed out with a
  // terminating NUL unit, added when the stored data lacks one.
  [[nodiscard]] std::expected<RegistryValue, PlatformError> get_value(std::string_view key_path,
                                                                      std::string_view value_name,
                                                                      RegistryTypes accepted) const;

  // Opens the key for setting values, creating it and its missing ancestors
  // (RegCreateKeyExW). Key paths are segments joined by "\"; a segment may not be
  // empty, "." or "..", longer than 255 bytes or hold a NUL (kInvalidParameter).
  [[nodiscard]] std::expected<RegistryKey, PlatformError> create_key(std::string_view key_path) const;

  // Removes one value (RegDeleteKeyValueW); kFileNotFound when the value or key is
  // missing.
  [[nodiscard]] std::expected<void, PlatformError> delete_value(std::string_view key_path,
                                                                std::string_view value_name) const;

 private:
  std::filesystem::path file_;
};

// An opened key; setting a value recreates the key if it was removed meanwhile.
class RegistryKey {
 public:
  [[nodiscard]] const std::string& path() const { return path_; }

  // Creates or replaces the value (RegSetValueExW). Value names may not hold a NUL and
  // data may not exceed kMaxRegistryValueSize (kInvalidParameter). The data is stored as
  // given, whatever the type.
  [[nodiscard]] std::expected<void, PlatformError> set_value(
      std::string_view value_name, RegistryType type, std::span<const std::uint8_t> data) const;

 private:
  friend class Registry;
  RegistryKey(Registry registry, std::string path) : registry_(std::move(registry)), path_(std::move(path)) {}
  Registry registry_;
  std::string path_;
};

}  // namespace tolv::platform

template <>
struct std::is_error_code_enum<tolv::platform::RegistryStatus> : std::true_type {};
