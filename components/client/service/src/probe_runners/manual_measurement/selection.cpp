#include "probe_runners/manual_measurement/selection.hpp"

#include <fmt/format.h>

#include "routing/forwarding_policy/forwarding_policy.hpp"
#include "runtime/destination_probe_compare.hpp"

namespace tolv::probe_runners {

namespace {

constexpr std::uint8_t kSourceMeasured = 0;
constexpr std::uint8_t kSourceOverlayPreferred = 2;
constexpr std::uint8_t kSourceOverlayUnavailable = 3;
constexpr std::uint8_t kReasonOverlayPreferred = 8;
constexpr std::uint8_t kReasonOverlayUnavailable = 9;

// A leg that gave no record compares as unavailable.
DecisionMeasurement side_of(const ProbeLegResult* leg, double tick_ms) {
  return leg == nullptr ? DecisionMeasurement{} : runtime::decision_measurement_of(*leg, tick_ms);
}

}  // namespace

std::string_view selection_source_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {"measured_comparison", "overlay_candidate_policy",
                                                 "overlay_preferred", "overlay_candidate_unavailable",
                                                 "forwarding_decision_budget"};
  return code < std::size(kNames) ? kNames[code] : std::string_view();
}

std::string_view selection_reason_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {
      "client_preferences_disabled",   "overlay_cqs_at_least_direct", "direct_cqs_higher",
      "overlay_within_allowance",      "overlay_outside_allowance",   "direct_evidence_unavailable",
      "overlay_evidence_unavailable",  "direct_measurement_unavailable", "overlay_preferred",
      "overlay_candidate_unavailable", "forwarding_decision_budget_elapsed"};
  return code < std::size(kNames) ? kNames[code] : std::string_view();
}

ComparisonOutcome build_measurement_decision(std::string_view game_id, const state::ForwardingPolicySnapshot& policy,
                                             const MeasurementRoutePlan& plan, const OverlayLegOutcome& overlay,
                                             const DirectLegOutcome& direct, std::uint64_t measured_at_ms,
                                             std::uint64_t now_ms, double tick_ms) {
  const ProbeLegResult* overlay_record = overlay.record ? &*overlay.record : nullptr;
  const ProbeLegResult* direct_record =
      direct.kind == DirectLegOutcome::Kind::TargetUnavailable ? nullptr : &direct.result;
  const std::int32_t strategy = plan.destination_context ? plan.destination_context->direct_strategy : 0;
  const forwarding_policy::DirectOverlayComparison compared =
      forwarding_policy::compare_direct_overlay_cqs(game_id, strategy, side_of(direct_record, tick_ms),
                                                    side_of(overlay_record, tick_ms));

  ComparisonOutcome out;
  out.decided_at_ms = now_ms;
  out.decision_id = fmt::format("{}:{}", plan.route_fingerprint, now_ms);
  if (overlay.kind == OverlayLegOutcome::Kind::Unavailable || overlay_record == nullptr) {
    out.decision_source = kSourceOverlayUnavailable;
    out.decision_reason = kReasonOverlayUnavailable;
    out.selected_transport = 1;
  } else if (policy.selection_mode == state::ForwardingSelectionMode::OverlayPreferred) {
    out.decision_source = kSourceOverlayPreferred;
    out.decision_reason = kReasonOverlayPreferred;
    out.selected_transport = 2;
  } else {
    out.decision_source = kSourceMeasured;
    out.decision_reason = static_cast<std::uint8_t>(compared.outcome);
    out.selected_transport = compared.decision == state::ForwardingDecisionReason::None ? 2 : 1;
  }
  out.evidence.set_numeric_comparison(compared.numeric.has_value());
  out.evidence.set_selection_mode(std::string(state::forwarding_selection_mode_name(policy.selection_mode)));
  if (direct_record != nullptr || overlay_record != nullptr) out.evidence.set_run_started_at_ms(measured_at_ms);
  if (compared.direct.comparison_rtt_ms) {
    out.evidence.mutable_direct()->set_comparison_rtt_ms(*compared.direct.comparison_rtt_ms);
  }
  if (compared.overlay.comparison_rtt_ms) {
    out.evidence.mutable_overlay()->set_comparison_rtt_ms(*compared.overlay.comparison_rtt_ms);
  }
  return out;
}

SelectionExplanation build_selection_explanation(ComparisonOutcome outcome, std::int32_t provenance,
                                                 std::string route_fingerprint, std::string job_id) {
  SelectionExplanation e;
  *e.mutable_evidence() = std::move(outcome.evidence);
  e.set_decision_source(std::string(selection_source_name(outcome.decision_source)));
  e.set_decision_reason(std::string(selection_reason_name(outcome.decision_reason)));
  e.set_route_fingerprint(std::move(route_fingerprint));
  e.set_measurement_job_id(std::move(job_id));
  e.set_decision_id(std::move(outcome.decision_id));
  e.set_decided_at_ms(outcome.decided_at_ms);
  e.set_selected_transport(static_cast<std::int32_t>(outcome.selected_transport));
  e.set_provenance(provenance);
  return e;
}

}  // namespace tolv::probe_runners
