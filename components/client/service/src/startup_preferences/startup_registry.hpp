#pragma once
// The pieces the start-at-sign-in registration is built from: the desktop app's start
// command, Startup-folder shortcuts, and registry values with one failure message.
// Every failure is a message text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace tolv::startup_preferences {

template <class T>
using Outcome = std::expected<T, std::string>;

using Bytes = std::vector<std::uint8_t>;

// The argument the desktop app is started with at sign-in.
inline constexpr std::string_view kStartupServiceArgument = "--startup-service";
// Longest start command, in UTF-16 code units (the Windows Run limit).
inline constexpr std::size_t kMaxStartupCommandUnits = 260;
// Largest registry value the startup code reads.
inline constexpr std::size_t kMaxStartupRegistryValue = 65536;

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kStartupFolderApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

// "\"" + path + "\" --startup-service". The path must be valid UTF-8, absolute, free of
// NUL and '"', and the command at most 260 UTF-16 units long.
[[nodiscard]] Outcome<std::string> startup_run_command(const std::filesystem::path& desktop_executable);

// The shortcut file of `name` in the Startup folder: name + the link extension. The
// name must not be blank, hold \ / : * ? " < > | or NUL, or end in a blank or ".".
[[nodiscard]] Outcome<std::filesystem::path> startup_shortcut_path(
    std::string_view name, const platform::EnvLookup& env = platform::process_environment());

// The shortcut's command, rebuilt as "\"" + target + "\" " + arguments; none when the
// file does not exist. One that does not read as a shortcut (damaged, not
// UTF-8, or a link, FIFO or folder in its place) is logged, kept aside and read as none.
[[nodiscard]] Outcome<std::optional<std::string>> read_startup_shortcut(const std::filesystem::path& path);

// Writes the shortcut for `command` (which must be "\"" + absolute target + "\"" and
// "--startup-service", blanks around it allowed), or removes it when there is no
// command (a missing file is success).
[[nodiscard]] Outcome<void> write_startup_shortcut(const std::filesystem::path& path,
                                                   const std::optional<std::string>& command);

// The value's bytes when it has an accepted type; none when the value or key is missing.
[[nodiscard]] Outcome<std::optional<Bytes>> query_registry_value(const platform::Registry& registry,
                                                                 std::string_view key, std::string_view name,
                                                                 platform::RegistryTypes accepted);

// Creates the key as needed and sets the value.
[[nodiscard]] Outcome<void> set_registry_value(const platform::Registry& registry, std::string_view key,
                                               std::string_view name, platform::RegistryType type,
                                               std::span<const std::uint8_t> data);

// Removes the value; a missing value or key is success.
[[nodiscard]] Outcome<void> delete_registry_value(const platform::Registry& registry, std::string_view key,
                                                  std::string_view name);

// Success for no status, else "startup registry operation failed: " + the system's
// message + " (os error N)".
[[nodiscard]] Outcome<void> startup_registry_result(const std::error_code& status);

// Sets the approval value `name` (REG_BINARY) under the StartupFolder approval key, or
// deletes it when there are no bytes.
[[nodiscard]] Outcome<void> write_approval_value(const platform::Registry& registry, std::string_view name,
                                                 const std::optional<Bytes>& bytes);

// Removes the app id's value under the Run key and then, only when that worked, under
// the Run approval key.
[[nodiscard]] Outcome<void> startup_run_value(const platform::Registry& registry, std::string_view app_id);

}  // namespace tolv::startup_preferences
