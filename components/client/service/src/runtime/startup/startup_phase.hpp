#pragma once
// The start-up routing phase of a run: the API session, the bypass ranges, the SDR
// relay catalogue (SDR mode), the first-mile discovery and its background tasks,
// and (SDR mode) the initial Valve SDR bulk route request. Each step is awaited
// before the next begins; the data-plane loop handles no packet before it succeeds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/cancellation.hpp"
#include "runtime/startup/config_watches.hpp"
#include "runtime/data_plane/data_plane.hpp"
#include "runtime/startup/runtime_seams.hpp"
#include "state/control/lifecycle.hpp"

namespace tolv::control_plane {
class ControlPlane;
}  // namespace tolv::control_plane

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

inline constexpr auto kCatalogPrimingInitialDelay = std::chrono::milliseconds(500);
inline constexpr auto kCatalogPrimingDelayCap = std::chrono::milliseconds(30'000);
inline constexpr double kFirstMileTimeoutMs = 200.0;

struct StartupPhaseInputs {
  std::shared_ptr<control_plane::ControlPlane> control_plane;
  rt::CancellationToken token;
  std::shared_ptr<ConfigEventSource> events;
  std::shared_ptr<state::ClientCoreState> state;
  bool api_websocket_enabled = true;
  bool sdr = false;
  FirstMileServices first_mile;
  std::shared_ptr<ValveSdrRouteBackend> valve_sdr;  // null: no route provider for the bulk request
  RuntimeSleep sleep;                               // back-off sleeps
  // Where its side tasks run; empty: where the phase itself runs.
  std::optional<boost::asio::any_io_executor> tasks;
};

boost::asio::awaitable<std::expected<void, state::TerminalLifecycleError>> run_startup_phase(
    StartupPhaseInputs inputs);

// The priming back-off: 500 ms doubling to 30 s.
Backoff catalog_priming_backoff();

// ---- the initial Valve SDR bulk route request ------------------------------------

struct ValveSdrRoutesApplied {};
struct ValveSdrRoutesSuperseded {};
struct ValveSdrRoutesFailed {
  std::string text;
};
using ValveSdrBulkResult = std::variant<ValveSdrRoutesApplied, ValveSdrRoutesSuperseded, ValveSdrRoutesFailed>;

boost::asio::awaitable<ValveSdrBulkResult> request_initial_valve_sdr_routes(std::shared_ptr<state::ClientCoreState> state,
                                                                           std::shared_ptr<ValveSdrRouteBackend> routes);

// "valve sdr bulk route request failed: " + cause, preparing / valve_sdr_initial_routes_unavailable.
state::TerminalLifecycleError valve_sdr_bulk_error(std::string_view cause);

// The first-mile snapshot's labels.
struct FirstMileLabels {
  std::vector<std::string> pop_rtts;        // "fra:12.5ms" or "fra:unknown", candidate order
  std::vector<std::string> metrics;         // sorted
  std::vector<std::string> over_timeout;    // sorted POP ids above 200 ms
};
FirstMileLabels first_mile_labels(const std::vector<std::string>& candidate_pops,
                                  const std::map<std::string, state::FirstMileTargetMetrics>& metrics,
                                  const FirstMilePopScores& scores);

// Route response outcome of a Valve SDR failure ("timed out" in a transport text).
std::uint32_t valve_sdr_failure_outcome(const ValveSdrRouteFailure& failure);

}  // namespace tolv::runtime
