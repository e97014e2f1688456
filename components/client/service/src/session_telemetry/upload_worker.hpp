#pragma once
// The analytics upload worker: the one task that empties both outboxes of the telemetry
// database for the signed-in desktop user. Each pass reads a bounded slice of them,
// plans batches, posts them, acknowledges what was delivered, splits refused batches
// until the refused event stands alone and rejects it, and on any retry outcome waits a
// jittered back-off (1 s doubling to 300 s) before the next pass. Sixteen single
// events refused in a row with nothing delivered count as a retry: a server refusing
// everything is failing, and the rest stays queued. Between passes it sleeps until a
// kick, a watched change or 30 s; a back-off ends early only for another user or a
// change of the wire-stats feature.
//
//   co_await run_analytics_upload_worker(UploadWorkerInputs{...});  // until cancelled

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "session_telemetry/desktop_status.hpp"
#include "session_telemetry/policy_refresh.hpp"
#include "session_telemetry/telemetry_channels.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"
#include "tls/http_client.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::session_telemetry {

inline constexpr std::size_t kUploadReadLimit = 512;
inline constexpr std::uint64_t kUploadNonPacketLimit = 4;
inline constexpr std::chrono::seconds kUploadIdleWait{30};
inline constexpr std::chrono::seconds kUploadFirstBackoff{1};
inline constexpr std::chrono::seconds kUploadLongestBackoff{300};
inline constexpr std::chrono::seconds kBatchingFailurePause{1};
// Single-event refusals in a row, nothing delivered between, that make the endpoint failing.
inline constexpr std::uint32_t kRefusalRunLimit = 16;
// The lines about rejections: one per run of them, at most one per interval.
inline constexpr std::chrono::seconds kRejectionLogInterval{60};
inline constexpr std::size_t kReportedRejectionIds = 5;

struct UploadWorkerInputs {
  std::shared_ptr<state::ClientCoreState> state;
  DesktopAuthStatusReceiver auth_status;
  FreshAccessToken fresh_access_token;  // empty: never a token
  rt::CancellationToken token;
  session_telemetry_db::SessionTelemetryDb db;
  UploadKickReceiver upload_kick;
  std::shared_ptr<const tls::HttpClient> http;
  std::shared_ptr<const rt::Clock> clock;  // null: the system clocks
  std::function<double()> unit_random;     // uniform in [0, 1); empty: a random engine
};

// The back-off after a failed pass: the wait drawn from [base / 2, base) and the base
// for the next failure (doubled, at most 300 s).
struct BackoffStep {
  std::chrono::milliseconds delay;
  std::chrono::milliseconds next_base;
};
[[nodiscard]] BackoffStep backoff_step(std::chrono::milliseconds base, double unit_random);

// Ends on cancellation, a closed kick channel or a watch whose publisher is gone.
boost::asio::awaitable<void> run_analytics_upload_worker(UploadWorkerInputs inputs);

}  // namespace tolv::session_telemetry
