/*
 * Turns a measurement job's direct and overlay leg outcomes into a forwarding decision and its
 * explanation. build_measurement_decision scores both legs with compare_direct_overlay_cqs and
 * overrides the reason when the overlay is unavailable or the policy prefers it. It then feeds
 * that reason, the CQS evidence and the plan's overlay candidate into
 * evaluate_transport_prediction. comparison_outcome_of packs the prediction into a
 * ComparisonOutcome, and build_selection_explanation turns that into the stored explanation with
 * readable source and reason labels. Unknown label codes become empty strings.
 */
#include "probe_runners/manual_measurement/selection.hpp"

#include <fmt/format.h>

#include "routing/forwarding_policy/decision_codes.hpp"
#include "routing/forwarding_policy/forwarding_policy.hpp"

namespace tolv::probe_runners {

namespace {

constexpr std::uint8_t kReasonOverlayPreferred = 8;
constexpr std::uint8_t kReasonOverlayUnavailable = 9;

// A leg that gave no record compares as unavailable.
DecisionMeasurement side_of(const ProbeLegResult* leg, double tick_ms) {
  // A missing leg becomes a default-constructed DecisionMeasurement, so the comparison sees it as
  // unavailable rather than as zero figures.
  return leg == nullptr ? DecisionMeasurement{} : decision_measurement_of(*leg, tick_ms);
}

}  // namespace

std::optional<TransportCandidate> transport_candidate_of(const MeasurementRoutePlan& plan) {
  // A plan without a bundle has no overlay candidate, and callers then pass a null candidate to
  // the prediction.
  if (!plan.bundle) return std::nullopt;
  TransportCandidate c;
  c.egress_node_id = plan.egress[0];
  // Without a destination context the strategy is 0.
  c.direct_strategy = plan.destination_context ? plan.destination_context->direct_strategy : 0;
  // Each route keeps the ingress route as answered, which is empty when measurement_route_plan
  // could not match it by index and id.
  for (const auto& route : plan.bundle->routes) c.routes.push_back({route.route_id, route.entry_node_id, route.route});
  // single_route is true only for exactly one route; an empty route list counts as not single.
  c.route_order.single_route = c.routes.size() == 1;
  return c;
}

std::string_view selection_source_name(std::uint8_t code) {
  // A code with no label gives an empty view, and so an empty string in the explanation.
  return forwarding_policy::decision_source_label(code).value_or(std::string_view());
}

std::string_view selection_reason_name(std::uint8_t code) {
  return forwarding_policy::decision_reason_label(code).value_or(std::string_view());
}

ComparisonOutcome comparison_outcome_of(const TransportPrediction& predicted, state::ForwardingSelectionMode selection_mode) {
  ComparisonOutcome out;
  out.decided_at_ms = predicted.decided_at_ms;
  out.decision_id = predicted.selection_decision_id;
  out.decision_source = predicted.decision_source;
  out.decision_reason = predicted.selection_reason;
  out.selected_transport = predicted.selected_transport;
  // The mode is stored as its name string.
  out.evidence.set_selection_mode(std::string(state::forwarding_selection_mode_name(selection_mode)));
  return out;
}

ComparisonOutcome build_measurement_decision(std::string_view game_id, const state::ForwardingPolicySnapshot& policy,
                                             const MeasurementRoutePlan& plan, const OverlayLegOutcome& overlay,
                                             const DirectLegOutcome& direct, std::uint64_t measured_at_ms,
                                             std::uint64_t now_ms, double tick_ms,
                                             const state::LossMitigationView& loss_mitigation,
                                             RouteDescriber describe_route) {
  const ProbeLegResult* overlay_record = overlay.record ? &*overlay.record : nullptr;
  // Only TargetUnavailable drops the direct record; every other kind passes its result to the
  // comparison, even one that holds no samples.
  const ProbeLegResult* direct_record =
      direct.kind == DirectLegOutcome::Kind::TargetUnavailable ? nullptr : &direct.result;
  const std::int32_t strategy = plan.destination_context ? plan.destination_context->direct_strategy : 0;
  // The comparison is made under the destination's direct strategy, with the game id choosing the
  // profile.
  const forwarding_policy::DirectOverlayComparison compared =
      forwarding_policy::compare_direct_overlay_cqs(game_id, strategy, side_of(direct_record, tick_ms),
                                                    side_of(overlay_record, tick_ms));

  state::ForwardingDecisionReason reason = compared.decision;
  std::uint8_t selection_reason = static_cast<std::uint8_t>(compared.outcome);
  // An unavailable overlay takes precedence over the overlay-preferred mode. A measured overlay in
  // OverlayPreferred mode gets reason None and code kReasonOverlayPreferred; a missing overlay
  // record in any mode gets OverlayUnavailable and kReasonOverlayUnavailable.
  const bool overlay_unavailable = overlay.kind == OverlayLegOutcome::Kind::Unavailable || overlay_record == nullptr;
  if (overlay_unavailable) {
    reason = state::ForwardingDecisionReason::OverlayUnavailable;
    selection_reason = kReasonOverlayUnavailable;
  } else if (policy.selection_mode == state::ForwardingSelectionMode::OverlayPreferred) {
    reason = state::ForwardingDecisionReason::None;
    selection_reason = kReasonOverlayPreferred;
  }
  // The base evidence comes from mode, overlay-unavailable flag and strategy; only the three CQS
  // figures are taken from the comparison.
  forwarding_policy::ForwardingCqsEvidence cqs = forwarding_policy::forwarding_cqs_evidence(
      static_cast<std::int32_t>(policy.selection_mode), overlay_unavailable ? 1 : 0, strategy);
  cqs.direct_cqs = compared.cqs_evidence.direct_cqs;
  cqs.overlay_cqs = compared.cqs_evidence.overlay_cqs;
  cqs.overlay_cqs_allowance = compared.cqs_evidence.overlay_cqs_allowance;
  const std::optional<TransportCandidate> candidate = transport_candidate_of(plan);
  // The candidate pointer is null when the plan has no bundle; it points into the local optional,
  // which outlives the call.
  const TransportPrediction predicted =
      evaluate_transport_prediction(reason, selection_reason, std::move(cqs), candidate ? &*candidate : nullptr,
                                    loss_mitigation, now_ms, describe_route);

  ComparisonOutcome out = comparison_outcome_of(predicted, policy.selection_mode);
  // The evidence marks whether the comparison produced a numeric result.
  out.evidence.set_numeric_comparison(compared.numeric.has_value());
  // The run start time is recorded only if at least one leg produced a record.
  if (direct_record != nullptr || overlay_record != nullptr) out.evidence.set_run_started_at_ms(measured_at_ms);
  // Per-side comparison RTTs appear only when the comparison produced them, so an absent side
  // stays unset.
  if (compared.direct.comparison_rtt_ms) {
    out.evidence.mutable_direct()->set_comparison_rtt_ms(*compared.direct.comparison_rtt_ms);
  }
  if (compared.overlay.comparison_rtt_ms) {
    out.evidence.mutable_overlay()->set_comparison_rtt_ms(*compared.overlay.comparison_rtt_ms);
  }
  return out;
}

// Evidence and decision id are moved out of the outcome, the numeric source and reason codes
// become labels, and the transport is widened to int32 for the message.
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
