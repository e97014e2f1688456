/*
 * Builds and checks the pieces of the start-at-sign-in registration: the quoted start command with
 * its length limit in UTF-16 units, the shortcut file in the Startup folder, and registry values
 * under the Run and approval keys. Every function returns an Outcome whose error is a message
 * string, and registry failures that carry an OS status all go through startup_registry_result so
 * they share one prefix. Reading a shortcut that does not parse moves it aside instead of failing,
 * so later writes to the same path can succeed. Shortcut writes check the whole command before any
 * folder is created, so a refused command leaves the disk untouched.
 */
#include "startup_preferences/startup_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/error.hpp"
#include "platform/shell_link.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::startup_preferences {
namespace {

// Log target for the keep-aside warning; the tests find that warning by its message text.
constexpr std::string_view kShortcutLogTarget = "tolv_service::startup_preferences";

// Counts code points at or above U+10000 as two units, because UTF-16 needs a surrogate pair for
// them. For example, U"a\U0001F600" gives 3.
std::size_t utf16_units(const std::u32string& text) {
  std::size_t units = 0;
  for (char32_t cp : text) units += cp >= 0x10000 ? 2 : 1;
  return units;
}

// Works on the native byte string, so a path holding invalid UTF-8 bytes is refused before it
// reaches the shell-link or filesystem calls.
bool is_valid_path_text(const std::filesystem::path& path) { return util::is_valid_utf8(path.native()); }

// Absolute, without NUL or '"'.
bool is_usable_executable(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
         path.find('"') == std::string_view::npos;
}

// Wraps only the code in a PlatformError to reuse its OS message text, which the tests show as the
// system message followed by " (os error N)".
std::string io_text(const std::error_code& code) { return platform::PlatformError{{}, code}.os_text(); }

// Errors with an OS code share the startup_registry_result wording; errors with no code fall back
// to the error's own display text under the same prefix.
std::string registry_message(const platform::PlatformError& error) {
  if (!error.code) return fmt::format("startup registry operation failed: {}", error.display());
  return startup_registry_result(error.code).error();
}

}  // namespace

// The Unicode check comes first, so a path that is both non-UTF-8 and relative reports "not
// Unicode".
Outcome<std::string> startup_run_command(const std::filesystem::path& desktop_executable) {
  auto decoded = util::decode_utf8(desktop_executable.native());
  if (!decoded) return std::unexpected(std::string("desktop executable path is not Unicode"));
  if (!is_usable_executable(desktop_executable.native())) {
    return std::unexpected(std::string("invalid desktop executable path"));
  }
  // The command is built before the length check, but it is only returned once the check passes.
  std::string command = fmt::format("\"{}\" {}", desktop_executable.native(), kStartupServiceArgument);
  // The quotes, the blank and the argument are ASCII: one unit each.
  if (utf16_units(*decoded) + 3 + kStartupServiceArgument.size() > kMaxStartupCommandUnits) {
    return std::unexpected(std::string("startup command exceeds Windows Run limit"));
  }
  return command;
}

// All name checks run before the Startup folder is looked up, so a bad name gives the same error
// even when no folder can be found.
Outcome<std::filesystem::path> startup_shortcut_path(std::string_view name, const platform::EnvLookup& env) {
  const std::string invalid = "invalid startup shortcut name";
  auto decoded = util::decode_utf8(name);
  // Invalid UTF-8 and names that trim to nothing share one message. A leading blank is still
  // allowed, because only the last character is checked below.
  if (!decoded || util::trim_white_space(name).empty()) return std::unexpected(invalid);
  constexpr std::u32string_view kForbidden = U"\\/:*?\"<>|";
  for (char32_t cp : *decoded) {
    if (cp == 0 || kForbidden.find(cp) != std::u32string_view::npos) return std::unexpected(invalid);
  }
  // The earlier empty check guarantees that decoded is non-empty here, so back() is valid.
  if (decoded->back() == U' ' || decoded->back() == U'.') return std::unexpected(invalid);

  auto folder = platform::known_folder_path(platform::KnownFolder::kStartup, env);
  if (!folder) return std::unexpected(folder.error().display());
  // The name is appended as given, not trimmed, so " Tolv Service" keeps its leading blank in the
  // file name.
  return *folder / (std::string(name) + std::string(platform::kShellLinkExtension));
}

Outcome<std::optional<std::string>> read_startup_shortcut(const std::filesystem::path& path) {
  std::error_code ec;
  // A link counts as what it is, whether or not it leads anywhere.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  // A missing path is not an error; it reads as no shortcut.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_text(ec));
  if (!exists) return std::optional<std::string>();
  if (!is_valid_path_text(path)) return std::unexpected(std::string("startup path is not Unicode"));

  std::optional<std::string> damage;
  auto link = platform::read_shell_link(path);
  // A link error with an OS code is returned as a failure; an error without a code, or text that
  // is not UTF-8, counts as damage.
  if (!link) {
    // A system failure (no access, I/O) is no damage: the file may read at the next try.
    if (link.error().code) return std::unexpected(link.error().display());
    damage = link.error().display();
  } else if (!util::is_valid_utf8(link->target) || !util::is_valid_utf8(link->arguments)) {
    damage = "invalid utf-8: startup shortcut text is not UTF-8";
  }
  if (damage) {
    // Left there, it would fail every read and so every change of the preferences.
    auto kept = platform::keep_aside(path);
    if (!kept) return std::unexpected(fmt::format("{}; not kept aside: {}", *damage, io_text(kept.error())));
    TOLV_WARN(kShortcutLogTarget, "startup shortcut unreadable; kept aside",
              {{"path", path.string()}, {"error", *damage}, {"kept_as", kept->string()}});
    return std::optional<std::string>();
  }
  // The command is rebuilt from the parsed target and arguments, so extra blanks in the original
  // Exec line do not survive a read.
  return std::optional<std::string>(fmt::format("\"{}\" {}", link->target, link->arguments));
}

Outcome<void> write_startup_shortcut(const std::filesystem::path& path, const std::optional<std::string>& command) {
  // A missing command means removal.
  if (!command) {
    std::error_code ec;
    // A missing file sets no error code, so removing an absent shortcut succeeds.
    std::filesystem::remove(path, ec);  // false without error when it was missing
    if (ec) return std::unexpected(io_text(ec));
    return {};
  }

  // "\"" target "\"" then the argument; only the first closing quote counts.
  const std::string invalid = "invalid startup command";
  const std::string_view text = *command;
  if (text.empty() || text.front() != '"') return std::unexpected(invalid);
  // The search starts after the opening quote. Example: "\"/opt/\" tolv\" --startup-service" gives
  // the target "/opt/" and leaves " tolv\" --startup-service" as rest, which is then refused.
  const std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return std::unexpected(invalid);
  const std::string_view target = text.substr(1, close - 1);
  if (!util::is_valid_utf8(target) || !is_usable_executable(target)) return std::unexpected(invalid);
  const std::string_view rest = text.substr(close + 1);
  // Only the argument with surrounding blanks is accepted. Anything after it, or a quoted
  // argument, fails the comparison.
  if (!util::is_valid_utf8(rest) || util::trim_white_space(rest) != "--startup-service") {
    return std::unexpected(invalid);
  }

  // These checks and the directory creation come only after the command is accepted.
  if (!is_valid_path_text(path)) return std::unexpected(std::string("startup path is not Unicode"));
  if (!path.has_parent_path()) return std::unexpected(std::string("startup parent unavailable"));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_text(ec));

  platform::ShellLink link;
  link.target = std::string(target);
  // The argument is always the constant, so blanks the caller put around it are dropped.
  link.arguments = std::string(kStartupServiceArgument);
  auto written = platform::write_shell_link(path, link);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

Outcome<std::optional<Bytes>> query_registry_value(const platform::Registry& registry, std::string_view key,
                                                   std::string_view name, platform::RegistryTypes accepted) {
  // The accepted type set is passed through, so a value of another type comes back as a registry
  // error, not as none.
  auto value = registry.get_value(key, name, accepted);
  if (!value) {
    // A missing key and a missing value both read as none.
    if (platform::is_registry_not_found(value.error().code)) return std::optional<Bytes>();
    return std::unexpected(registry_message(value.error()));
  }
  // Values up to kMaxStartupRegistryValue bytes are returned; one byte more is an error, even
  // though setting such a value succeeds.
  if (value->data.size() > kMaxStartupRegistryValue) {
    return std::unexpected(std::string("startup registry value exceeds limit"));
  }
  return std::optional<Bytes>(std::move(value->data));
}

Outcome<void> set_registry_value(const platform::Registry& registry, std::string_view key, std::string_view name,
                                 platform::RegistryType type, std::span<const std::uint8_t> data) {
  // Opening with create means a missing key is made first, so setting a value never fails for lack
  // of its key.
  auto opened = registry.create_key(key);
  if (!opened) return std::unexpected(registry_message(opened.error()));
  auto set = opened->set_value(name, type, data);
  if (!set) return std::unexpected(registry_message(set.error()));
  return {};
}

Outcome<void> delete_registry_value(const platform::Registry& registry, std::string_view key,
                                    std::string_view name) {
  auto deleted = registry.delete_value(key, name);
  // Only a not-found status is ignored, so deleting twice succeeds.
  if (!deleted && !platform::is_registry_not_found(deleted.error().code)) {
    return std::unexpected(registry_message(deleted.error()));
  }
  return {};
}

Outcome<void> startup_registry_result(const std::error_code& status) {
  if (!status) return {};
  // Reached only with a nonzero status.
  return std::unexpected(fmt::format("startup registry operation failed: {}", io_text(status)));
}

Outcome<void> write_approval_value(const platform::Registry& registry, std::string_view name,
                                   const std::optional<Bytes>& bytes) {
  // The approval value is always written as REG_BINARY.
  if (bytes) return set_registry_value(registry, kStartupFolderApprovalKey, name, platform::RegistryType::kBinary, *bytes);
  return delete_registry_value(registry, kStartupFolderApprovalKey, name);
}

Outcome<void> startup_run_value(const platform::Registry& registry, std::string_view app_id) {
  // If the Run value cannot be removed, the approval value is left alone and the first error is
  // returned.
  if (auto deleted = delete_registry_value(registry, kRunKey, app_id); !deleted) return deleted;
  return delete_registry_value(registry, kRunApprovalKey, app_id);
}

}  // namespace tolv::startup_preferences
