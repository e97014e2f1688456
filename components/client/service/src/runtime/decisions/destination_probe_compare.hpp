#pragma once

// The destination probe a forwarding decision runs before it sends a new
// destination through the overlay: both legs measured under the measurement
// gate (probe_runners/destination_probe), then compared, logged as
// "direct-vs-overlay comparison measured" and handed back. It has no time
// limit of its own: the decision budget drops it from outside.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "probe_runners/destination_probe/destination_legs.hpp"
#include "rt/spawn.hpp"
#include "runtime/startup/runtime_seams.hpp"
#include "routing/forwarding_policy/forwarding_policy.hpp"
#include "util/socket_address.hpp"

namespace tolv::runtime {

struct DestinationProbeInputs {
  std::shared_ptr<const probe_runners::DirectMeasurementContext> context;
  util::SocketAddress destination;
  std::uint64_t decision_id = 0;
  // The selected bundle of the resolved overlay candidate.
  std::vector<probe_runners::BundleRoute> routes;
  runtime_transport::OverlayCopyMode copy_mode{};
  std::optional<double> estimated_rtt_ms;
  std::uint32_t destination_kind = 0;
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  runtime_transport::SharedUdpSocket overlay_socket;
  std::shared_ptr<state::ClientCoreState> state;
  probe_runners::DestinationProbeTuning tuning;
  // The decision budget's end: the longest the background-probe pause waits.
  std::chrono::steady_clock::time_point budget_deadline{};
};

struct DestinationProbeOutcome {
  probe_runners::ProbeLegResult direct;
  probe_runners::ProbeLegResult overlay;  // after the terminal-leg adjustment
  util::SocketAddress destination;
  std::uint64_t decided_at_ms = 0;
  bool selection_is_overlay = false;
  std::uint8_t direct_reason = 255;
  forwarding_policy::DirectOverlayComparison comparison;
  std::uint8_t selection_reason = 0;
  std::optional<std::uint64_t> run_start_ms;
  std::optional<std::uint64_t> direct_snapshot_valid_for_ms;
  // The route provider's estimate beside the measured overlay; none without a route.
  std::optional<tolv::api::v1::OverlayEstimateComparison> overlay_estimate;
};

// What the forwarding decision keeps of a measured comparison.
struct DestinationProbeSummary {
  DestinationProbeOutcome outcome;
};

using probe_runners::estimate_route_from_measurement;

// Starts the producer of the overlay estimate text: the access network the
// entry nodes are reached over, classified on a blocking thread.
rt::JoinHandle<std::string> start_overlay_estimate(const boost::asio::any_io_executor& ex,
                                                   std::vector<util::SocketAddress> entries);

// What the comparison step needs besides the two legs.
struct ProbeComparisonInputs {
  std::uint64_t decision_id = 0;
  util::SocketAddress destination;
  std::uint32_t destination_kind = 0;
  std::int32_t answered_strategy = 0;  // as the route answer numbers it
  std::string target_exe;
  std::optional<double> overlay_transport_p95_ms;  // before the terminal-leg adjustment
  probe_runners::TerminalLegEvaluation terminal;
  std::optional<std::uint64_t> run_start_ms;
  double profile_tick_ms = 15.625;
};

// Compares the legs (after the terminal-leg adjustment), logs the comparison
// and forms the outcome.
DestinationProbeOutcome compare_and_log_destination_probe(const ProbeComparisonInputs& inputs,
                                                          probe_runners::ProbeLegResult direct,
                                                          probe_runners::ProbeLegResult overlay);

boost::asio::awaitable<DestinationProbeOutcome> run_destination_probe(DestinationProbeInputs request);

// ---- behind the decision task's seam (probe_seams.hpp) -----------------------

struct OverlayProbeHandles {
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  runtime_transport::SharedUdpSocket socket;
};

// What the probe measures for a decision: the candidate's context (or, without
// one, its strategy alone), the routes of its bundle with their estimate, the
// copies its packets would take, the destination's kind, the run's overlay
// handles and the run's four tuning values.
DestinationProbeInputs destination_probe_inputs(const DestinationProbeRequest& request);

// The decision's share of an outcome.
DestinationProbeResult destination_probe_result(DestinationProbeOutcome outcome);

// The seam as one decision of a run calls it: its requests carry the decision
// id, the end of its budget (counted from now) and the run's overlay handles.
// Empty when `probe` is.
DestinationProbe destination_probe_for_decision(const DestinationProbe& probe, OverlayProbeHandles overlay,
                                                std::uint64_t decision_id, std::uint64_t budget_ms);

}  // namespace tolv::runtime
