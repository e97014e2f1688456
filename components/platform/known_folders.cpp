/*
 * Resolves per-user folders from XDG-style environment variables, with HOME as fallback, and
 * builds the service data directory on top of them. An EnvLookup parameter lets callers, such as
 * env_of in the test support, supply a fixed environment instead of the process one. rule_for
 * gives each folder its variable and suffixes, and known_folder_path tries that variable first,
 * then HOME.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace tolv::platform {
namespace {

// An XDG-style directory variable: usable only when set, non-empty and absolute.
std::optional<std::filesystem::path> absolute_dir(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

struct FolderRule {
  std::string_view xdg_variable;
  std::filesystem::path xdg_suffix;   // appended to the XDG variable's value
  std::filesystem::path home_suffix;  // appended to HOME when the XDG variable is unusable
};

// E.g. kStartup with XDG_CONFIG_HOME=/c gives /c/autostart; with that variable unset and HOME=/h
// it gives /h/.config/autostart.
FolderRule rule_for(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kLocalAppData:
      return {"XDG_DATA_HOME", {}, std::filesystem::path(".local") / "share"};
    case KnownFolder::kStartup:
      return {"XDG_CONFIG_HOME", "autostart", std::filesystem::path(".config") / "autostart"};
    case KnownFolder::kRoamingAppData:
      return {"XDG_CONFIG_HOME", {}, ".config"};
  }
  return {};
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, so the view is copied into a string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string_view known_folder_name(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kLocalAppData:
      return "LocalAppData";
    case KnownFolder::kStartup:
      return "Startup";
    case KnownFolder::kRoamingAppData:
      return "RoamingAppData";
  }
  return "unknown";
}

std::expected<std::filesystem::path, PlatformError> known_folder_path(KnownFolder folder,
                                                                      const EnvLookup& env) {
  const FolderRule rule = rule_for(folder);
  if (auto base = absolute_dir(env, rule.xdg_variable)) {
    // An empty suffix is skipped so the result has no trailing separator.
    return rule.xdg_suffix.empty() ? *base : *base / rule.xdg_suffix;
  }
  if (auto home = absolute_dir(env, "HOME")) return *home / rule.home_suffix;
  return std::unexpected(PlatformError{
      fmt::format("known folder {} unavailable: neither {} nor HOME is an absolute path",
                  known_folder_name(folder), rule.xdg_variable),
      {}});
}

std::expected<std::filesystem::path, PlatformError> resolve_service_data_dir(
    const EnvLookup& env) {
  // This value is taken as given: unlike the XDG variables, a relative path is accepted.
  if (auto dir = env(kServiceDataDirVariable); dir && !dir->empty()) {
    return std::filesystem::path(*dir);
  }
  auto local = known_folder_path(KnownFolder::kLocalAppData, env);
  if (!local) return std::unexpected(std::move(local.error()));
  return *local / "TOLV";
}

}  // namespace tolv::platform
