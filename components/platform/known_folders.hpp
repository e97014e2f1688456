#pragma once
// Per-user known folders and the service's data directory.
//
// Windows keeps these behind SHGetKnownFolderPath; here they follow the XDG base
// directories. Every lookup takes the environment as a parameter so that callers and
// tests can resolve against a fixed table instead of the process environment.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tolv::platform {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over this process's environment (getenv).
[[nodiscard]] EnvLookup process_environment();

enum class KnownFolder {
  kLocalAppData,  // $XDG_DATA_HOME, else $HOME/.local/share
  kStartup,       // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart
  kRoamingAppData,  // $XDG_CONFIG_HOME, else $HOME/.config
};

// "LocalAppData" / "Startup" / "RoamingAppData", for messages.
[[nodiscard]] std::string_view known_folder_name(KnownFolder folder);

// The folder's path. Nothing is created. An XDG variable that is unset, empty or not
// absolute is ignored (as the XDG rules say); the error comes when HOME is unusable too.
[[nodiscard]] std::expected<std::filesystem::path, PlatformError> known_folder_path(
    KnownFolder folder, const EnvLookup& env = process_environment());

// Name of the variable that overrides the data directory.
inline constexpr std::string_view kServiceDataDirVariable = "CORVAN_SERVICE_DATA_DIR";

// The service's data directory: CORVAN_SERVICE_DATA_DIR when set and non-empty, taken
// unchanged (neither trimmed nor checked, nothing appended); otherwise LocalAppData
// joined with "TOLV". Fails only when the variable is unset or empty and LocalAppData
// can't be determined. Nothing is created.
[[nodiscard]] std::expected<std::filesystem::path, PlatformError> resolve_service_data_dir(
    const EnvLookup& env = process_environment());

}  // namespace tolv::platform
