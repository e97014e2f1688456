#pragma once
// The live-session reporter: keeps the control plane's record of the player's live
// session. A traffic session that becomes live, or whose route changes in a way that
// matters, is upserted at once (PUT) and again every 30 s while it lasts; its end, a
// successor or shutdown finalizes it (POST ":finalize"), and a live session the control
// plane no longer knows is deleted. One task, one request at a time, its own HTTP
// client; the heartbeat and the shutdown limit run on the state store's clock. A stop
// ends the request in flight at once and gives the finalization the shutdown limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"
#include "state/api_session/api_session.hpp"
#include "tls/http_client.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::api::v1 {
class PacketAnalysisSession;
}  // namespace tolv::api::v1

namespace tolv::live_session_reporter {

inline constexpr std::string_view kLiveSessionPath = "/v1/client/live-sessions/current";
inline constexpr std::string_view kSessionUnavailable = "api session unavailable";
inline constexpr std::string_view kAuthChangedDuringFinalization = "api authentication changed during finalization";

struct ReporterTimings {
  std::chrono::seconds heartbeat{30};
  std::chrono::milliseconds request_timeout{5000};  // whole request, by the HTTP client
  std::chrono::seconds session_wait{5};
  // The finalization at a stop: the stop ends every request to the outside within 2 s.
  std::chrono::milliseconds shutdown_limit{1000};
};

// Runs run_live_session_reporter on `ex` as the task "live session reporter".
[[nodiscard]] rt::JoinHandle<void> spawn_live_session_reporter(const boost::asio::any_io_executor& ex,
                                                               std::shared_ptr<state::ClientCoreState> state,
                                                               rt::CancellationToken shutdown,
                                                               ReporterTimings timings = {});

boost::asio::awaitable<void> run_live_session_reporter(std::shared_ptr<state::ClientCoreState> state,
                                                       rt::CancellationToken shutdown, ReporterTimings timings = {});

// The base without trailing "/", then "/v1/client/live-sessions/current".
[[nodiscard]] std::string live_session_url(std::string_view base_url);

// "api returned 503 Service Unavailable"; "<unknown status code>" for a number without
// a reason phrase.
[[nodiscard]] std::string api_returned(std::uint16_t status);

// Settles the current capture of the traffic session from an upsert answer: confirmed
// when the answer enables packet analysis at the stored, enabled policy's revision,
// else refused; only for the slot's owner, and only once.
void confirm_packet_analysis_capture(state::ClientCoreState& state, const state::ApiSession& session,
                                     std::string_view traffic_session_id,
                                     const tolv::api::v1::PacketAnalysisSession* answer);

}  // namespace tolv::live_session_reporter
