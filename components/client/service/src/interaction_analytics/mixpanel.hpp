#pragma once
// A copy of every interaction for Mixpanel: the settings from the environment, the
// body of one tracked event, what Mixpanel's answer means, and one capture attempt.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "interaction_analytics/delivery.hpp"
#include "interaction_analytics/interaction_events.hpp"
#include "platform/known_folders.hpp"
#include "tls/http_client.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::interaction_analytics::mixpanel {

inline constexpr std::string_view kMixpanelTarget = "tolv_service::interaction_analytics::mixpanel";
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Events older than five days are outside Mixpanel's ingestion window.
inline constexpr std::uint64_t kIngestionWindowSeconds = 432'000;

struct MixpanelConfig {
  std::string token;
  std::string endpoint;  // https, path ending in "/track", query "ip=0&verbose=1"
  std::string deployment_env;  // "prod" or "dev"
};

// None (Mixpanel off) unless CORVAN_MIXPANEL_ENV is "prod" or "dev", a token is set,
// the API host is an https URL without user information, and `local_mode` is off.
[[nodiscard]] std::optional<MixpanelConfig> load_mixpanel_config(
    bool local_mode, const platform::EnvLookup& env = platform::process_environment());

// `[{"event": ..., "properties": {...}}]`.
[[nodiscard]] boost::json::value build_mixpanel_event(const MixpanelConfig& config, const QueuedInteraction& item,
                                                      std::string_view distinct_id);

// Compact, every object's members in ascending byte order of their names.
[[nodiscard]] std::string serialize_sorted(const boost::json::value& value);

// `body` is JSON null when the answer was unreadable, too long or not JSON.
[[nodiscard]] AttemptResult classify_mixpanel_response(std::uint16_t status, const boost::json::value& body);

struct MixpanelDelivery {
  MixpanelConfig config;
  std::shared_ptr<const tls::HttpClient> http;
  std::shared_ptr<state::ClientCoreState> state;
};

// The client: 5-second exchanges, answers read up to kMaxAnswerBytes. `extra_trust_anchors_pem`
// serves tests.
[[nodiscard]] MixpanelDelivery mixpanel_delivery(MixpanelConfig config, std::shared_ptr<state::ClientCoreState> state,
                                                 tls::HttpClientOptions options = {});

// One attempt: the recorded user as distinct id, after the recorded traffic session.
[[nodiscard]] boost::asio::awaitable<AttemptResult> capture_mixpanel_event(const QueuedInteraction& item,
                                                                           const MixpanelDelivery& delivery);

}  // namespace tolv::interaction_analytics::mixpanel
