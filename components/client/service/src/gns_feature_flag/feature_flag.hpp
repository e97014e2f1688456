#pragma once

// The two remote switches of the service, "cs2-gns-wire-stats" (the wire-statistics
// feature watch) and "packet-buffering" (bit 10 of the send-stamp word, the gate of
// the user's jitter buffer), read from a GrowthBook server by one task.
//
//   auto task = spawn_feature_flag_task(ex, state, desktop_auth::subscribe_desktop_auth_status(*auth),
//                                       main_token.clone());
//
// Without CORVAN_GROWTHBOOK_FEATURES_URL both stay off and the task ends at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "gns_feature_flag/feature_rules.hpp"
#include "platform/known_folders.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"
#include "state/sessions/active_route.hpp"

namespace tolv::tls {
class HttpClient;
}
namespace tolv::state {
class ClientCoreState;
}

namespace tolv::gns_feature_flag {

inline constexpr std::string_view kTarget = "tolv_service::gns_feature_flag";
inline constexpr std::string_view kWireStatsFeature = "cs2-gns-wire-stats";
inline constexpr std::string_view kPacketBufferingFeature = "packet-buffering";
inline constexpr std::string_view kUrlVariable = "CORVAN_GROWTHBOOK_FEATURES_URL";
inline constexpr std::string_view kEnvironmentVariable = "CORVAN_GROWTHBOOK_ENV";
inline constexpr std::size_t kMaxPayloadBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kFirstFetchDeadline{2'000};
inline constexpr std::chrono::milliseconds kFetchDeadline{5'000};

struct FeatureFlagService {
  std::string endpoint;     // the URL's normalised text: requested and hashed into the cache folder
  std::string environment;  // "prod" or "dev"
};

// Why the settings were refused: the variable and the reason logged for it.
struct SettingsFailure {
  std::string_view setting;
  std::string_view reason;
};

// None when the URL variable is unset, not UTF-8 or blank.
[[nodiscard]] std::expected<std::optional<FeatureFlagService>, SettingsFailure> read_feature_flag_settings(
    const platform::EnvLookup& env);

// LocalAppData / "TOLV" / "growthbook-service", whatever CORVAN_SERVICE_DATA_DIR says.
[[nodiscard]] std::optional<std::filesystem::path> feature_cache_base(const platform::EnvLookup& env);

// The features whose evaluation ran over its step budget under the current rules:
// they stay off, without another evaluation or WARN, until other rules come.
using OverBudgetFeatures = std::vector<std::string>;

// True only for the JSON value true under rules, a signed-in user and a non-blank id.
// An evaluation over its step budget (or one that throws) is off and logs one WARN
// naming the feature.
[[nodiscard]] bool evaluate_feature_flag(const FeatureRules* rules, const desktop_auth::DesktopIdentity& status,
                                         std::string_view environment, std::string_view key,
                                         OverBudgetFeatures* over_budget = nullptr);

// Stores the wire-statistics switch and logs "gns wire stats feature changed" when it
// changed; answers whether it did.
bool publish_gns_wire_stats_feature(state::ClientCoreState& state, bool enabled);

// Both features as evaluate_feature_flag gives them.
struct OptionalFeatureValues {
  bool wire_stats = false;
  bool packet_buffering = false;
};
[[nodiscard]] OptionalFeatureValues evaluate_optional_feature_values(const FeatureRules* rules,
                                                                     const desktop_auth::DesktopIdentity& status,
                                                                     std::string_view environment,
                                                                     OverBudgetFeatures* over_budget = nullptr);

// Reads the status (marking it seen) and, when its user is not `remembered_user`, turns
// both features off and remembers the new one: another account never inherits them.
[[nodiscard]] desktop_auth::DesktopIdentity take_feature_status(state::ClientCoreState& state,
                                                                rt::WatchReceiver<desktop_auth::DesktopIdentity>& status,
                                                                std::string& remembered_user);

// Publishes both features.
void publish_optional_features(state::ClientCoreState& state, OptionalFeatureValues values);

struct FeatureFlagTaskParts {
  std::optional<FeatureFlagService> settings{};
  std::optional<std::filesystem::path> cache_base{};
  std::shared_ptr<state::ClientCoreState> state;
  rt::WatchReceiver<desktop_auth::DesktopIdentity> status;
  rt::CancellationToken shutdown;
  // Tests: the ended-session feed (else the state's broadcast) and the client
  // builder (else the service's own; a throw or null is a failed build).
  std::optional<rt::broadcast::Receiver<state::TrafficSessionSnapshotRef>> ended_sessions{};
  std::function<std::shared_ptr<const tls::HttpClient>()> make_http_client{};
};

boost::asio::awaitable<void> run_feature_flag_task(FeatureFlagTaskParts parts);

// Reads the settings (a refused one logs its WARN and leaves the features off) and
// starts the task "gns feature flag". Never fails.
[[nodiscard]] rt::JoinHandle<void> spawn_feature_flag_task(
    const boost::asio::any_io_executor& ex, std::shared_ptr<state::ClientCoreState> state,
    rt::WatchReceiver<desktop_auth::DesktopIdentity> status, rt::CancellationToken shutdown,
    const platform::EnvLookup& env = platform::process_environment());

}  // namespace tolv::gns_feature_flag
