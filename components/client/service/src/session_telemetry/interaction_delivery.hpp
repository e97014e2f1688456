#pragma once
// One delivery attempt of one product-analytics interaction to the control plane, as
// the signed-in desktop user: wait until the traffic session it was recorded in has
// ended, then upload its one-event batch and say whether to retry or give up.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop_auth/desktop_auth.hpp"
#include "rt/cancellation.hpp"
#include "session_telemetry/policy_refresh.hpp"
#include "tls/http_client.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::session_telemetry {

using DesktopIdentityRead = std::function<boost::asio::awaitable<desktop_auth::DesktopIdentity>()>;

struct InteractionDeliveryContext {
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const tls::HttpClient> http;
  DesktopIdentityRead identity;
  FreshAccessToken fresh_access_token;
  // The traffic session that was live when the interaction was recorded.
  std::optional<std::string> traffic_session_id;
  // Who was signed in when it was recorded: only that user may upload it.
  std::optional<std::string> recorded_user_id;
};

// The identity and token reads of `auth`.
[[nodiscard]] DesktopIdentityRead desktop_identity_read(std::shared_ptr<desktop_auth::DesktopAuth> auth);
[[nodiscard]] FreshAccessToken desktop_fresh_access_token(std::shared_ptr<desktop_auth::DesktopAuth> auth);

struct AnalyticsDeliveryOutcome {
  enum class Kind : std::uint8_t { kCancelled, kDelivered, kRetry, kRejected };
  Kind kind = Kind::kDelivered;
  std::string reason;  // for kRetry and kRejected
};

// Completes once `recorded` is none or no longer the live traffic session.
[[nodiscard]] boost::asio::awaitable<void> wait_out_traffic_session(std::shared_ptr<state::ClientCoreState> state,
                                                                    std::optional<std::string> recorded);

// `batch` is the interaction's one-event request, built by the caller for each
// attempt. The whole attempt races `token`.
[[nodiscard]] boost::asio::awaitable<AnalyticsDeliveryOutcome> deliver_analytics_events(
    ::tolv::api::v1::AnalyticsBatchRequest batch, const InteractionDeliveryContext& context, rt::CancellationToken token);

}  // namespace tolv::session_telemetry
