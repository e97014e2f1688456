#pragma once
// Whether desktop messaging runs, for which push project, and where its two stores live.
// Switched on only by the environment (CORVAN_AIRSHIP_ENABLED, _ENV, _APP_KEY); the
// notification app id comes from the command line and names the toasts' app, the
// preference's registry key and the stores' folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/known_folders.hpp"

namespace tolv::desktop_messaging {

inline constexpr std::string_view kInvalidConfiguration = "invalid desktop messaging configuration";
inline constexpr std::string_view kProjectEnvironmentMismatch = "desktop messaging project environment mismatch";
inline constexpr std::string_view kIdentityUnavailable = "desktop messaging identity unavailable";
inline constexpr std::string_view kDataDirectoryUnavailable = "desktop messaging data directory unavailable";

struct DesktopMessagingConfig {
  std::string environment;      // "prod" or "dev"
  std::string project_app_key;  // 22 of A-Z a-z 0-9 _ -
  std::string notification_app_id;
  // <data dir>/desktop-messaging/<app id>/journal.sqlite
  std::filesystem::path journal_path;
  std::optional<std::filesystem::path> ui_executable;

  // environment ":" project app key
  [[nodiscard]] std::string messaging_scope() const;
  // "deactivations.sqlite" beside the journal.
  [[nodiscard]] std::filesystem::path deactivation_store_path() const;

  friend bool operator==(const DesktopMessagingConfig&, const DesktopMessagingConfig&) = default;
};

struct MessagingDisabled {
  friend bool operator==(const MessagingDisabled&, const MessagingDisabled&) = default;
};
struct MessagingInvalid {
  std::string error;
  friend bool operator==(const MessagingInvalid&, const MessagingInvalid&) = default;
};
using MessagingConfigOutcome = std::variant<MessagingDisabled, DesktopMessagingConfig, MessagingInvalid>;

// Reads the three CORVAN_AIRSHIP_* variables (unset or not UTF-8: empty) and builds.
[[nodiscard]] MessagingConfigOutcome desktop_messaging_config_from_env(
    const std::optional<std::string>& notification_app_id,
    const std::optional<std::filesystem::path>& ui_executable,
    const platform::EnvLookup& env = platform::process_environment());

// Enabled "" or "false": disabled; "true": checked; anything else invalid. The first
// failing check decides: environment, key, the key of the other environment's project,
// app id, data directory (taken from `env`).
[[nodiscard]] MessagingConfigOutcome build_desktop_messaging_config(
    std::string_view enabled, std::string_view environment, std::string_view app_key,
    const std::optional<std::string>& notification_app_id,
    const std::optional<std::filesystem::path>& ui_executable,
    const platform::EnvLookup& env = platform::process_environment());

// The project key a configured environment must not use: the other environment's project.
// Set at build time (TOLV_AIRSHIP_PROD_APP_KEY, TOLV_AIRSHIP_DEV_APP_KEY).
[[nodiscard]] std::string_view foreign_project_key(std::string_view environment);

// The user's locale for push registrations: LC_ALL, else LC_MESSAGES, else LANG (the
// first one set and not empty), without ".codeset" and "@modifier", "_" written "-",
// "C" and "POSIX" as none; kept only when it is 1 to 35 of A-Z a-z 0-9 -, else "".
[[nodiscard]] std::string user_default_locale(const platform::EnvLookup& env = platform::process_environment());

}  // namespace tolv::desktop_messaging
