/*
 * Turns environment settings into a checked endpoint, evaluates the two optional features for the
 * signed-in user against parsed rules, and publishes the results into the client core state.
 * spawn_feature_flag_task reads the settings and cache folder once and hands them to
 * run_feature_flag_task. take_feature_status, evaluate_optional_feature_values and
 * publish_optional_features are the steps a caller combines. Reading a different user clears both
 * features before anything else, so a new account never shows the old one's values. The caller
 * owns the over-budget list that evaluations share, so a feature that ran out of steps is skipped
 * afterwards.
 */
#include "gns_feature_flag/feature_flag.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"
#include "util/url_check.hpp"
#include "util/utf8.hpp"

namespace tolv::gns_feature_flag {

namespace json = boost::json;

std::expected<std::optional<FeatureFlagService>, SettingsFailure> read_feature_flag_settings(
    const platform::EnvLookup& env) {
  // A set value that is not valid UTF-8 counts as unset. For the URL that means silently off; for
  // the environment it becomes "" and is refused.
  const auto read = [&](std::string_view name) -> std::optional<std::string> {
    auto value = env(name);
    if (value && !util::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  const auto url = read(kUrlVariable);
  // An unset or blank URL is success with no service: both features stay off and nothing is
  // logged.
  if (!url) return std::nullopt;
  const std::string_view trimmed = util::trim_white_space(*url);
  if (trimmed.empty()) return std::nullopt;
  // The match is exact, so "Prod" or " prod" is refused like a missing variable.
  std::string environment = read(kEnvironmentVariable).value_or("");
  if (environment != "prod" && environment != "dev") {
    return std::unexpected(SettingsFailure{kEnvironmentVariable, "invalid deployment environment"});
  }
  const SettingsFailure refused{kUrlVariable, "invalid sdk endpoint"};
  const auto facts = util::check_url(trimmed);
  if (!facts) return std::unexpected(refused);
  // Plain http only to this machine, whatever the port.
  const bool loopback = facts->host == "[::1]" || facts->host == "localhost" || facts->host == "127.0.0.1";
  if (facts->scheme != "https" && !(facts->scheme == "http" && loopback)) return std::unexpected(refused);
  if (!facts->has_host || !facts->username.empty() || !facts->password.empty() || facts->has_query ||
      facts->has_fragment) {
    return std::unexpected(refused);
  }
  const auto& segments = facts->path_segments;
  // "/api/features/k" passes; "/api/features" has two segments and is refused.
  if (segments.size() != 3 || segments[0] != "api" || segments[1] != "features" || segments[2].empty()) {
    return std::unexpected(refused);
  }
  // The endpoint is rebuilt from the checked parts, with the port only when one was given, so
  // surrounding whitespace, credentials, query and fragment cannot reach it.
  std::string endpoint = facts->scheme + "://" + facts->host;
  if (facts->port) endpoint += ":" + std::to_string(*facts->port);
  endpoint += facts->path;
  return FeatureFlagService{std::move(endpoint), std::move(environment)};
}

std::optional<std::filesystem::path> feature_cache_base(const platform::EnvLookup& env) {
  // As the Windows lookup does: it fails when the roaming folder cannot be found either.
  auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData, env);
  if (!local || !platform::known_folder_path(platform::KnownFolder::kRoamingAppData, env)) return std::nullopt;
  return *local / "TOLV" / "growthbook-service";
}

bool evaluate_feature_flag(const FeatureRules* rules, const desktop_auth::DesktopIdentity& status,
                           std::string_view environment, std::string_view key, OverBudgetFeatures* over_budget) {
  // These cheap refusals come before any JSON is built: no rules, a signed-out user or a blank
  // trimmed id is off.
  if (rules == nullptr || !status.signed_in) return false;
  const std::string_view id = util::trim_white_space(status.user_id);
  if (id.empty()) return false;
  // A feature already in the list is off without evaluation or a further WARN; with a null list
  // every call evaluates and warns anew.
  if (over_budget != nullptr && std::find(over_budget->begin(), over_budget->end(), key) != over_budget->end()) {
    return false;
  }
  // The id is the trimmed one, so " user-7 " is evaluated as "user-7".
  const json::value attributes = json::object{{"app", "tolv-service"}, {"deployment_env", environment}, {"id", id}};
  const FeatureEvaluation evaluation = evaluate_feature_within(*rules, key, attributes);
  if (evaluation.over_budget) {
    TOLV_WARN(kTarget, "feature evaluation over budget", {{"feature", key}, {"steps", kEvaluationStepBudget}});
    // Recorded so the next call with the same list stops at the search above.
    if (over_budget != nullptr) over_budget->emplace_back(key);
    return false;
  }
  // The value is read only when the budget held; only JSON true counts, so "true" or 1 stays off.
  return evaluation.value->is_bool() && evaluation.value->get_bool();
}

bool publish_gns_wire_stats_feature(state::ClientCoreState& state, bool enabled) {
  // The setter reports whether the value changed, so publishing the same value again logs nothing.
  const bool changed = state.control().set_gns_wire_stats_enabled(enabled);
  if (changed) TOLV_INFO(kTarget, "gns wire stats feature changed", {{"feature", kWireStatsFeature}, {"enabled", enabled}});
  return changed;
}

OptionalFeatureValues evaluate_optional_feature_values(const FeatureRules* rules,
                                                       const desktop_auth::DesktopIdentity& status,
                                                       std::string_view environment, OverBudgetFeatures* over_budget) {
  // Both evaluations share one over-budget list, wire stats first.
  return {.wire_stats = evaluate_feature_flag(rules, status, environment, kWireStatsFeature, over_budget),
          .packet_buffering = evaluate_feature_flag(rules, status, environment, kPacketBufferingFeature, over_budget)};
}

desktop_auth::DesktopIdentity take_feature_status(state::ClientCoreState& state,
                                                  rt::WatchReceiver<desktop_auth::DesktopIdentity>& status,
                                                  std::string& remembered_user) {
  desktop_auth::DesktopIdentity current = status.borrow_and_update();
  // The raw user_id is compared, not the trimmed one; the first call with an empty remembered user
  // and a signed-in id counts as a change.
  if (current.user_id != remembered_user) {
    // Another account never inherits the previous one's features, even for a moment.
    publish_gns_wire_stats_feature(state, false);
    state.packet_path().clear_forward_jitter_buffer_gate();
    remembered_user = current.user_id;
  }
  return current;
}

// Unlike wire stats, the jitter buffer gate is set without a change check or log.
void publish_optional_features(state::ClientCoreState& state, OptionalFeatureValues values) {
  publish_gns_wire_stats_feature(state, values.wire_stats);
  state.packet_path().set_forward_jitter_buffer_gate(values.packet_buffering);
}

rt::JoinHandle<void> spawn_feature_flag_task(const boost::asio::any_io_executor& ex,
                                             std::shared_ptr<state::ClientCoreState> state,
                                             rt::WatchReceiver<desktop_auth::DesktopIdentity> status,
                                             rt::CancellationToken shutdown, const platform::EnvLookup& env) {
  FeatureFlagTaskParts parts{.state = std::move(state), .status = std::move(status), .shutdown = std::move(shutdown)};
  // Three outcomes: refused settings log a WARN, absent ones stay silent, and in both cases
  // settings and cache_base stay empty.
  if (auto settings = read_feature_flag_settings(env); !settings) {
    TOLV_WARN(kTarget, "optional feature disabled",
              {{"feature", kWireStatsFeature}, {"setting", settings.error().setting}, {"reason", settings.error().reason}});
  } else if (*settings) {
    parts.settings = std::move(**settings);
    // The cache base may be absent even when settings are present.
    parts.cache_base = feature_cache_base(env);
  }
  // The task is spawned in every case, with or without settings.
  return rt::spawn(ex, "gns feature flag", run_feature_flag_task(std::move(parts)));
}

}  // namespace tolv::gns_feature_flag
