#pragma once

// The direct-against-overlay choice of a measurement job and its explanation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "probe_runners/manual_measurement/job_record.hpp"
#include "state/routes/route_store.hpp"

namespace tolv::probe_runners {

// The plan's bundle as the prediction reads an overlay candidate; none without one.
std::optional<TransportCandidate> transport_candidate_of(const MeasurementRoutePlan& plan);

// "measured_comparison" (0) ... "forwarding_decision_budget" (4).
std::string_view selection_source_name(std::uint8_t code);
// "client_preferences_disabled" (0) ... "forwarding_decision_budget_elapsed" (10).
std::string_view selection_reason_name(std::uint8_t code);

struct ComparisonOutcome {
  std::uint8_t decision_source = 0;
  std::uint8_t decision_reason = 0;
  std::uint32_t selected_transport = 0;  // 1 direct, 2 overlay
  std::string decision_id;
  std::uint64_t decided_at_ms = 0;
  ::corvan::client::session_telemetry::v1::TransportDecisionEvidence evidence;
};

// The prediction's choice, with the policy's selection mode in its evidence.
ComparisonOutcome comparison_outcome_of(const TransportPrediction& predicted, state::ForwardingSelectionMode selection_mode);

// Scores both legs under the game's profile and picks the transport; the
// overlay-preferred mode keeps the overlay while it was measured.
ComparisonOutcome build_measurement_decision(std::string_view game_id, const state::ForwardingPolicySnapshot& policy,
                                             const MeasurementRoutePlan& plan, const OverlayLegOutcome& overlay,
                                             const DirectLegOutcome& direct, std::uint64_t measured_at_ms,
                                             std::uint64_t now_ms, double tick_ms,
                                             const state::LossMitigationView& loss_mitigation,
                                             RouteDescriber describe_route);

SelectionExplanation build_selection_explanation(ComparisonOutcome outcome, std::int32_t provenance,
                                                 std::string route_fingerprint, std::string job_id);

}  // namespace tolv::probe_runners
