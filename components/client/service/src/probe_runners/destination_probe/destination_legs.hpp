#pragma once

// The two legs of a destination probe. The direct leg measures the direct path
// with node-echo probes to the destination POP's representative node (or takes
// the Steamworks relay ping); the overlay leg sends overlay probes over the
// routes of the candidate bundle. Both end in a ProbeLegResult and never fail:
// every shortcoming is a status with a reason, logged at debug.
// The measuring half of a destination probe (gate, both legs) is here too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "networking/probe-runtime/finite_run.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/destination_probe/leg_result.hpp"
#include "tolv_api_v1.pb.h"
#include "transport/probe/overlay/overlay_probe_registry.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::probe_runners {

inline constexpr std::string_view kDestinationProbeLogTarget = "tolv_service::probe_runners::destination_probe";

using DirectMeasurementContext = tolv::api::v1::DestinationDirectMeasurementContext;

// The direct measurement strategy as the probe runs it.
enum class DirectStrategy : std::uint8_t { Unavailable = 0, SteamworksSdr = 1, PendraRepresentativeNodeEcho = 2 };
// From the route answer's numbering (2 the Steamworks snapshot, 3 the
// representative node echo); every other number is unavailable.
DirectStrategy direct_strategy_of(std::int32_t answered);
// "unavailable", "steamworks_sdr", "pendra_representative_node_echo", or
// "unknown" for a number the route answer does not define.
std::string_view direct_strategy_log_text(std::int32_t answered);

// The four direct-vs-overlay tuning values of the command line.
struct DestinationProbeTuning {
  std::uint64_t measurement_duration_ms = 2000;
  std::uint64_t response_timeout_ms = 200;
  std::uint32_t target_sample_count = 256;
  std::uint32_t max_probe_rate_pps = 128;
};

struct LegScheduleParams {
  std::uint64_t duration_ms = 2000;
  std::uint64_t response_timeout_ms = 200;
  std::uint32_t attempt_limit = 256;
  std::uint32_t packet_rate_pps = 128;
};
LegScheduleParams leg_schedule_params(const DestinationProbeTuning& tuning);
PlannedLegSchedule plan_leg(const LegScheduleParams& params);

// Where a leg counts its outcomes; nothing is counted without a surface.
struct LegCounting {
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters;
  std::optional<probe_observability::ProbeSurface> surface;
};

// The caller's Steamworks relay ping of the destination.
struct SteamworksSnapshotView {
  std::string pop_code;
  std::uint32_t rtt_ms = 0;
};

struct DirectLegRequest {
  bool quality_features_requested = false;
  double profile_tick_ms = 15.625;
  LegCounting counting;
  std::optional<SteamworksSnapshotView> steamworks_snapshot;
  std::shared_ptr<const DirectMeasurementContext> context;
  LegScheduleParams schedule;
  std::shared_ptr<const rt::Clock> clock;  // the run-time's monotonic clock
};

struct OverlayLegRequest {
  runtime_transport::OverlayCopyMode copy_plan{};  // plain: no copy plan
  std::vector<runtime_transport::OverlayTarget> targets;
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  runtime_transport::SharedUdpSocket overlay_socket;
  std::shared_ptr<state::ClientCoreState> state;
  LegCounting counting;
  bool quality_features_requested = false;
  double profile_tick_ms = 15.625;
  std::shared_ptr<const rt::Clock> clock;
};

// Ends the calling coroutine (operation_aborted) once its task was cancelled
// from outside: a dropped leg or run reports, counts and logs nothing more.
boost::asio::awaitable<void> stop_if_dropped();

using FiniteRunResult = std::expected<probe_runtime::FiniteRunOutcome, probe_runtime::ProbeCorrelationError>;
// Classifies a run's end; logs a cancelled or failed run at debug.
RunEnd log_probe_run_end(const FiniteRunResult& outcome, std::string_view probe_path);

// Counts a leg that got as far as a result: one unavailable when it is not
// complete and nothing was sent, received or timed out; then its replies and
// timeouts.
void count_leg(const ProbeLegResult& result, const LegCounting& counting);

boost::asio::awaitable<ProbeLegResult> run_direct_destination_probe(DirectLegRequest request);
boost::asio::awaitable<ProbeLegResult> run_overlay_destination_probe(OverlayLegRequest request,
                                                                     probe_runtime::ProbeSchedule schedule);
boost::asio::awaitable<ProbeLegResult> overlay_destination_probe_with_schedule(OverlayLegRequest request,
                                                                               LegScheduleParams params);

// The direct side taken from the state's Steamworks relay pings instead of
// probes: complete with the relay's RTT and the time it stays valid, else
// unavailable (missing_sdr_pop for an empty POP code, also with an entry).
// A miss counts one unavailable on the counting surface.
ProbeLegResult steamworks_direct_evidence(const state::ClientCoreState& state, std::string_view pop_code,
                                          const PlannedLegSchedule& planned, const LegCounting& counting);

// The overlay probe targets of a bundle's routes, in route order; each carries
// the destination's IPv4 address (zeros for IPv6).
struct BundleRoute {
  util::SocketAddress entry;
  std::uint64_t route_id = 0;
};
std::vector<runtime_transport::OverlayTarget> overlay_probe_targets(const std::vector<BundleRoute>& routes,
                                                                    const util::SocketAddress& destination);

// What the measuring half of a destination probe hands the comparing half.
struct DestinationLegResults {
  ProbeLegResult direct;
  ProbeLegResult overlay;
};

// Enters the measurement gate (pausing background probes until `pause_deadline`
// at most), runs the overlay leg alone for the Steamworks strategy and both legs
// together otherwise, and leaves the gate. Dropping it at any wait undoes the
// gate entry.
boost::asio::awaitable<DestinationLegResults> measure_destination_legs(
    std::shared_ptr<state::ClientCoreState> state, DirectStrategy strategy, DirectLegRequest direct,
    OverlayLegRequest overlay, LegScheduleParams params, std::chrono::steady_clock::time_point pause_deadline);

}  // namespace tolv::probe_runners
