/*
 * Tests the config builder through a table of inputs, each row naming the outcome it expects, plus
 * the paths and scope of one built config, the environment entry point, and the locale derivation.
 * Every test supplies its environment through env_of, a map-backed lookup, so no real process
 * variable is read. outcome_text collapses each outcome to one string so rows and results compare
 * directly.
 */
#include "desktop_messaging/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tolv::desktop_messaging {
namespace {

// Uses both non-alphanumeric characters the key check allows, '_' and '-'.
constexpr std::string_view kKey = "AbCdEfGhIjKlMnOpQrSt_-";  // 22 characters

// The map is moved into the lambda, so the returned lookup does not depend on the caller's map. A
// name missing from the map reads as unset.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// Gives "disabled", the invalid outcome's own error text, or "configured" for a built config.
std::string outcome_text(const MessagingConfigOutcome& outcome) {
  if (std::holds_alternative<MessagingDisabled>(outcome)) return "disabled";
  if (const auto* bad = std::get_if<MessagingInvalid>(&outcome)) return bad->error;
  return "configured";
}

TEST(DesktopMessagingConfig, BuildTable) {
  const auto data = env_of({{"CORVAN_SERVICE_DATA_DIR", "/data"}});
  // An empty lookup is what lets the has_data_dir=false row reach kDataDirectoryUnavailable.
  const auto no_home = env_of({});
  struct Case {
    std::string enabled, environment, key;
    std::optional<std::string> app_id;
    bool has_data_dir;
    std::string expected;
  };
  const std::string key(kKey);
  // Each row fails at most one check. The "True", "TRUE" and "1" rows show that only lowercase
  // "true" enables. The second row shows a malformed environment and key ignored when disabled.
  // The foreign-key rows show that the prod key is rejected for dev, and the dev key for prod, but
  // the prod key is accepted for prod.
  const Case cases[] = {
      {"", "", "", std::nullopt, true, "disabled"},
      {"", "production", "bad", "lumisk.desktop", true, "disabled"},
      {"false", "prod", key, "lumisk.desktop", true, "disabled"},
      {"True", "prod", key, "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"TRUE", "prod", key, "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"1", "prod", key, "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "production", key, "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "", key, "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "prod", key.substr(1), "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "prod", key + "x", "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "prod", "AbCdEfGhIjKlMnOpQrSt_.", "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "prod", "AbCdEfGhIjKlMnOpQrSt_=", "lumisk.desktop", true, std::string(kInvalidConfiguration)},
      {"true", "prod", std::string(foreign_project_key("prod")), "lumisk.desktop", true,
       std::string(kProjectEnvironmentMismatch)},
      {"true", "dev", std::string(foreign_project_key("dev")), "lumisk.desktop", true,
       std::string(kProjectEnvironmentMismatch)},
      // The other environment's key is this environment's own project.
      {"true", "dev", std::string(foreign_project_key("prod")), "lumisk.desktop", true, "configured"},
      {"true", "prod", key, std::nullopt, true, std::string(kIdentityUnavailable)},
      {"true", "prod", key, std::string(129, 'a'), true, std::string(kIdentityUnavailable)},
      {"true", "prod", key, "..", true, std::string(kIdentityUnavailable)},
      {"true", "prod", key, ".", true, std::string(kIdentityUnavailable)},
      {"true", "prod", key, std::string(128, 'a'), true, "configured"},
      {"true", "prod", key, "lumisk.desktop", false, std::string(kDataDirectoryUnavailable)},
      {"true", "dev", key, "lumisk.desktop", true, "configured"},
  };
  // ui_executable is always absent here, since the builder only copies it into the config and no
  // check reads it.
  for (const auto& c : cases) {
    const auto outcome =
        build_desktop_messaging_config(c.enabled, c.environment, c.key, c.app_id, std::nullopt, c.has_data_dir ? data : no_home);
    // The table has no row index, so the failure message names the row's inputs instead.
    EXPECT_EQ(outcome_text(outcome), c.expected) << c.enabled << " " << c.environment << " " << c.key << " "
                                                 << c.app_id.value_or("<none>");
  }
}

TEST(DesktopMessagingConfig, PathsAndScopeFollowTheAppId) {
  // One fully valid build, used to check every derived field against concrete paths.
  const auto outcome = build_desktop_messaging_config("true", "prod", kKey, "lumisk.desktop",
                                                      std::filesystem::path("/opt/tolv/tolv.exe"),
                                                      env_of({{"CORVAN_SERVICE_DATA_DIR", "/data"}}));
  const auto& config = std::get<DesktopMessagingConfig>(outcome);
  EXPECT_EQ(config.journal_path, std::filesystem::path("/data/desktop-messaging/lumisk.desktop/journal.sqlite"));
  EXPECT_EQ(config.deactivation_store_path(),
            std::filesystem::path("/data/desktop-messaging/lumisk.desktop/deactivations.sqlite"));
  EXPECT_EQ(config.messaging_scope(), "prod:" + std::string(kKey));
  EXPECT_EQ(config.ui_executable, std::filesystem::path("/opt/tolv/tolv.exe"));
}

TEST(DesktopMessagingConfig, FromEnvironmentReadsTheThreeVariables) {
  // The lookup also carries CORVAN_SERVICE_DATA_DIR, because the builder resolves the data
  // directory from the same lookup.
  const auto outcome = desktop_messaging_config_from_env(
      "app", std::nullopt,
      env_of({{"CORVAN_AIRSHIP_ENABLED", "true"},
              {"CORVAN_AIRSHIP_ENV", "dev"},
              {"CORVAN_AIRSHIP_APP_KEY", std::string(kKey)},
              {"CORVAN_SERVICE_DATA_DIR", "/d"}}));
  EXPECT_EQ(std::get<DesktopMessagingConfig>(outcome).environment, "dev");
  // Not UTF-8 counts as unset, so messaging stays off rather than invalid.
  EXPECT_TRUE(std::holds_alternative<MessagingDisabled>(
      desktop_messaging_config_from_env("app", std::nullopt, env_of({{"CORVAN_AIRSHIP_ENABLED", "tr\xffue"}}))));
}

TEST(DesktopMessagingConfig, LocaleFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // 35 and 36 'a' mark the length limit. "C.UTF-8" is "" because the codeset is cut before the "C"
  // check. LC_ALL "POSIX" wins over LANG and gives "" rather than falling through to LANG.
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANG", "ca_ES.UTF-8@valencia"}}, "ca-ES"},
      {{{"LC_ALL", "fr_FR"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, "fr-FR"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, "it-IT"},
      {{{"LANG", "C"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, ""},
      {{}, ""},
      {{{"LANG", std::string(35, 'a')}}, std::string(35, 'a')},
      {{{"LANG", std::string(36, 'a')}}, ""},
      {{{"LANG", "en US"}}, ""},
      {{{"LANG", "en_US+x"}}, ""},
  };
  for (const auto& c : cases) {
    // std::map orders by key and "LANG" sorts before "LC_ALL", so the message shows LANG's value
    // whenever LANG is set.
    EXPECT_EQ(user_default_locale(env_of(c.vars)), c.expected) << (c.vars.empty() ? "" : c.vars.begin()->second);
  }
}

}  // namespace
}  // namespace tolv::desktop_messaging
