#pragma once
// The telemetry policy refresh: while a desktop user is signed in, the app bootstrap
// document is fetched once a minute and on every sign-in change, and the policy it
// gives is published on the telemetry policy watch. Failures are logged (one line a
// minute, with their count) and the last policy stays in force; after a failure the
// same user's next refresh waits 1 s, doubling to a minute while failures go on.
//
//   co_await run_telemetry_policy_refresh(PolicyRefreshInputs{...});  // until cancelled

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/watch.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "session_telemetry/desktop_status.hpp"
#include "session_telemetry/telemetry_channels.hpp"
#include "tls/http_client.hpp"

namespace tolv::session_telemetry {

inline constexpr std::chrono::seconds kPolicyRefreshPeriod{60};
inline constexpr std::chrono::milliseconds kPolicyFirstBackoff{1000};
inline constexpr std::chrono::seconds kPolicyFailureLogInterval{60};
inline constexpr std::string_view kAppBootstrapPath = "/v1/app-bootstrap";

// What is asked of desktop authentication for a token.
struct AccessTokenQuery {
  std::uint64_t min_valid_until_unix_seconds = 0;
  std::optional<std::string> rejected_access_token;
  bool force_refresh = false;
};
// None: nobody is signed in (or no token can be had); an error: its text.
using FreshAccessToken = std::function<boost::asio::awaitable<
    std::expected<std::optional<DesktopAccessToken>, std::string>>(AccessTokenQuery)>;

// The whole Unix seconds of the wall clock (0 before 1970) plus `margin`, saturating:
// how long a token asked for now must stay valid.
[[nodiscard]] std::uint64_t access_token_deadline(const rt::Clock& clock, std::chrono::seconds margin);

// Stands in while desktop authentication hands out no tokens: never a token.
[[nodiscard]] FreshAccessToken no_access_token();

struct PolicyRefreshInputs {
  DesktopAuthStatusReceiver auth_status;
  FreshAccessToken fresh_access_token;
  rt::CancellationToken token;
  std::shared_ptr<const tls::HttpClient> http;
  rt::watch::Sender<TelemetryPolicy> policy;
  std::uint64_t client_instance_id = 0;
  std::shared_ptr<const rt::Clock> clock;  // null: the system clocks
};

// Without a config the defaults; otherwise off only when the config says so, and a
// batch span outside 10 s .. 180 s gives 180 s.
[[nodiscard]] TelemetryPolicy telemetry_policy_from_bootstrap(const ::tolv::api::v1::GetAppBootstrapResponse& answer);

// One refresh: the new policy, none (nobody signed in, no token) or the error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TelemetryPolicy>, std::string>>
fetch_telemetry_policy(PolicyRefreshInputs& inputs);

// Until cancellation or until the status watch's publisher is gone.
boost::asio::awaitable<void> run_telemetry_policy_refresh(PolicyRefreshInputs inputs);

}  // namespace tolv::session_telemetry
