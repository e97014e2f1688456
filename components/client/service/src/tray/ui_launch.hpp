#pragma once
// Finding the desktop UI and starting it in its tray-reopen entry mode; the tray, the
// game-launch reminder and campaign notifications open the UI this way.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolv::tray {

// Looked for, in this order, beside the service's own executable. Matched with the file
// system's own case rules (case-sensitive here).
inline constexpr const char* kUiExecutableCandidates[] = {"tolv.exe",  "desktop-app.exe", "tolv-app.exe",
                                                          "TOLV.exe",  "TOLV-dev.exe",    "TOLV-local.exe"};

// A configured, non-empty path as it is (not checked); else the first candidate beside
// `own_executable` that is a regular file; else none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_ui_executable(
    const std::optional<std::filesystem::path>& configured, const std::optional<std::filesystem::path>& own_executable);

// A configured path naming a regular file; else "tolv-tray/icon.ico" beside the UI
// executable when that is a regular file; else none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_tray_icon_path(
    const std::optional<std::filesystem::path>& configured, const std::optional<std::filesystem::path>& ui_executable);

// Starts the UI with the single argument "--window-entry=tray-reopen", its standard
// streams on the null device, and does not wait for it. Errors: "UI executable
// unavailable", "spawn UI executable <path>: <system error>".
[[nodiscard]] std::expected<void, std::string> open_tray_ui(const std::optional<std::filesystem::path>& ui_executable);

}  // namespace tolv::tray
