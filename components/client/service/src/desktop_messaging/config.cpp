/*
 * Turns three environment texts into one of three outcomes: messaging disabled, a checked
 * DesktopMessagingConfig, or MessagingInvalid carrying one fixed error text.
 * desktop_messaging_config_from_env reads the variables through env_text and passes them to
 * build_desktop_messaging_config, which runs its checks in a fixed order and stops at the first
 * that fails. A built config derives the messaging scope and the deactivation store path from its
 * own fields. user_default_locale is separate from the config: it turns the POSIX locale variables
 * into a hyphenated tag, or "".
 */
#include "desktop_messaging/config.hpp"

#include "desktop_messaging/notification_preferences.hpp"
#include "util/utf8.hpp"

#ifndef TOLV_AIRSHIP_PROD_APP_KEY
#define TOLV_AIRSHIP_PROD_APP_KEY "tolvProdProjectKey0000"
#endif
#ifndef TOLV_AIRSHIP_DEV_APP_KEY
#define TOLV_AIRSHIP_DEV_APP_KEY "tolvDevProjectKey00000"
#endif

namespace tolv::desktop_messaging {
namespace {

constexpr std::string_view kProdProjectKey = TOLV_AIRSHIP_PROD_APP_KEY;
constexpr std::string_view kDevProjectKey = TOLV_AIRSHIP_DEV_APP_KEY;
// A build that passes keys of another length fails here rather than yielding a foreign_project_key
// that no valid 22-character app key could ever match.
static_assert(kProdProjectKey.size() == 22 && kDevProjectKey.size() == 22);

constexpr std::size_t kAppKeyLength = 22;
constexpr std::size_t kMaxLocaleLength = 35;
// The longest name the system call hands back, without its terminator.
constexpr std::size_t kLocaleNameMax = 84;

// Tests only ASCII letters and digits, whatever the C locale. Bytes of UTF-8 multibyte sequences
// fall outside all three ranges.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "AbCdEfGhIjKlMnOpQrSt_-" passes. The same key ending in '.' or '=' fails on that character, and
// 21 or 23 characters fail on length first.
bool valid_app_key(std::string_view key) {
  if (key.size() != kAppKeyLength) return false;
  for (char c : key) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string env_text(const platform::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // An unset variable and one that is not UTF-8 both become "", which the builder reads as
  // disabled when it is the enabled variable.
  if (!value || !util::is_valid_utf8(*value)) return {};
  return std::move(*value);
}

MessagingInvalid invalid(std::string_view text) { return MessagingInvalid{std::string(text)}; }

}  // namespace

// For example "prod:" followed by the 22-character key. The deactivation store keys every record
// by this text, so two projects sharing one file stay apart.
std::string DesktopMessagingConfig::messaging_scope() const { return environment + ":" + project_app_key; }

std::filesystem::path DesktopMessagingConfig::deactivation_store_path() const {
  return journal_path.parent_path() / "deactivations.sqlite";
}

std::string_view foreign_project_key(std::string_view environment) {
  // Any text other than "prod", including "dev", gets the prod key. The builder calls this only
  // after it has accepted "prod" or "dev".
  return environment == "prod" ? kDevProjectKey : kProdProjectKey;
}

MessagingConfigOutcome desktop_messaging_config_from_env(const std::optional<std::string>& notification_app_id,
                                                         const std::optional<std::filesystem::path>& ui_executable,
                                                         const platform::EnvLookup& env) {
  return build_desktop_messaging_config(env_text(env, "CORVAN_AIRSHIP_ENABLED"), env_text(env, "CORVAN_AIRSHIP_ENV"),
                                        env_text(env, "CORVAN_AIRSHIP_APP_KEY"), notification_app_id, ui_executable,
                                        env);
}

MessagingConfigOutcome build_desktop_messaging_config(std::string_view enabled, std::string_view environment,
                                                      std::string_view app_key,
                                                      const std::optional<std::string>& notification_app_id,
                                                      const std::optional<std::filesystem::path>& ui_executable,
                                                      const platform::EnvLookup& env) {
  // The enabled value is checked first, so a disabled setting ignores even a malformed environment
  // or key.
  if (enabled.empty() || enabled == "false") return MessagingDisabled{};
  if (enabled != "true") return invalid(kInvalidConfiguration);
  if (environment != "prod" && environment != "dev") return invalid(kInvalidConfiguration);
  if (!valid_app_key(app_key)) return invalid(kInvalidConfiguration);
  // Runs only after the key is well formed, so the mismatch error is given only for a
  // valid-looking key.
  if (app_key == foreign_project_key(environment)) return invalid(kProjectEnvironmentMismatch);
  // The app id becomes a folder name in journal_path, so it must pass validation first. The tests
  // show ".", ".." and 129 characters rejected, and 128 accepted.
  if (!notification_app_id || !validate_notification_app_id(*notification_app_id)) {
    return invalid(kIdentityUnavailable);
  }
  // The data directory is resolved last, only when every other check has passed.
  auto data_dir = platform::resolve_service_data_dir(env);
  if (!data_dir) return invalid(kDataDirectoryUnavailable);
  // With data dir "/data" and app id "lumisk.desktop" the journal is
  // /data/desktop-messaging/lumisk.desktop/journal.sqlite.
  return DesktopMessagingConfig{
      .environment = std::string(environment),
      .project_app_key = std::string(app_key),
      .notification_app_id = *notification_app_id,
      .journal_path = *data_dir / "desktop-messaging" / *notification_app_id / "journal.sqlite",
      .ui_executable = ui_executable,
  };
}

std::string user_default_locale(const platform::EnvLookup& env) {
  std::string name;
  // The first variable that is set and not empty wins. An empty LC_ALL falls through to
  // LC_MESSAGES.
  for (std::string_view variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(variable); value && !value->empty()) {
      name = std::move(*value);
      break;
    }
  }
  // Cuts at whichever of '.' or '@' comes first. "ca_ES.UTF-8@valencia" becomes "ca_ES", and
  // "C.UTF-8" becomes "C", which the next line rejects.
  if (const auto cut = name.find_first_of(".@"); cut != std::string::npos) name.resize(cut);
  if (name == "C" || name == "POSIX") return {};
  if (name.empty() || name.size() > kLocaleNameMax || name.size() > kMaxLocaleLength) return {};
  // Rewrites and checks in one pass: "de_DE" becomes "de-DE", while a space or '+' anywhere
  // rejects the whole name.
  for (char& c : name) {
    if (c == '_') c = '-';
    if (!alnum(c) && c != '-') return {};
  }
  return name;
}

}  // namespace tolv::desktop_messaging
