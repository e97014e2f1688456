/*
 * Builds a transport prediction for a destination, explained the way a forwarding decision is,
 * without installing it. predict_transport_selection picks a decision reason and a selection byte
 * from the candidate and the mode; in automatic mode with the node-echo direct strategy it takes
 * them from a CQS comparison of the two legs. evaluate_transport_prediction turns those into a
 * TransportPrediction with a fresh UUID, logs it once, and adds the candidate's route ids,
 * loss-mitigation ordering and route descriptions. summarize_predicted_route separately compares
 * the route provider's estimate for the first route with the measured overlay leg.
 */
#include "probe_runners/destination_prediction/transport_prediction.hpp"

#include <algorithm>
#include <cmath>

#include "logging/log.hpp"
#include "overlay_estimate/overlay_estimate.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/uuid.hpp"

namespace tolv::probe_runners {

namespace {

// Log target of the evaluation event; the tests match this exact string.
constexpr std::string_view kTarget = "tolv_service::probe_runners::destination_prediction";

using Reason = state::ForwardingDecisionReason;
using forwarding_policy::DecisionReason;

// Availability codes handed to forwarding_cqs_evidence: kAvailable whenever a candidate exists,
// kUnavailable when none does.
constexpr std::int32_t kAvailable = 0;
constexpr std::int32_t kUnavailable = 1;

// The mode's enum value, passed on as the policy's integer mode code.
std::int32_t mode_code(state::ForwardingSelectionMode mode) { return static_cast<std::int32_t>(mode); }

// A DecisionReason as the byte kept in selection_reason.
constexpr std::uint8_t reason_byte(DecisionReason r) { return static_cast<std::uint8_t>(r); }

}  // namespace

// Reasons settled before any measurement map to a source; every other reason returns none, so
// decision_source_of can fall through to the budget and comparison sources.
std::optional<std::uint8_t> pre_measurement_decision_source(std::uint8_t decision_reason) {
  switch (static_cast<forwarding_policy::DecisionReason>(decision_reason)) {
    case forwarding_policy::DecisionReason::ClientPreferencesDisabled:
    case forwarding_policy::DecisionReason::DirectMeasurementUnavailable:
      return static_cast<std::uint8_t>(forwarding_policy::DecisionSource::OverlayCandidatePolicy);
    case forwarding_policy::DecisionReason::OverlayPreferred:
      return static_cast<std::uint8_t>(forwarding_policy::DecisionSource::OverlayPreferred);
    case forwarding_policy::DecisionReason::OverlayCandidateUnavailable:
      return static_cast<std::uint8_t>(forwarding_policy::DecisionSource::OverlayCandidateUnavailable);
    default:
      return std::nullopt;
  }
}

std::uint8_t decision_source_of(std::uint8_t decision_reason) {
  // Pre-measurement reasons are tried first; then the elapsed-budget reason maps to
  // ForwardingDecisionBudget, and any other byte, unknown values included, counts as
  // MeasuredComparison.
  if (const auto plan = pre_measurement_decision_source(decision_reason)) return *plan;
  return decision_reason == static_cast<std::uint8_t>(forwarding_policy::DecisionReason::ForwardingDecisionBudgetElapsed)
             ? static_cast<std::uint8_t>(forwarding_policy::DecisionSource::ForwardingDecisionBudget)
             : static_cast<std::uint8_t>(forwarding_policy::DecisionSource::MeasuredComparison);
}

namespace {

// A round trip worth reporting: finite and not below 0, with -0 written as 0.
std::optional<double> usable_round_trip(double ms) {
  // NaN, infinities and negatives are dropped; -0.0 compares equal to 0.0, so the literal 0.0 is
  // returned in its place and the sign is lost.
  if (!std::isfinite(ms) || ms < 0.0) return std::nullopt;
  return ms == 0.0 ? 0.0 : ms;
}

}  // namespace

std::optional<tolv::api::v1::OverlayEstimateComparison> estimate_route_from_measurement(
    std::optional<double> estimated_rtt_ms, std::uint64_t primary_route_id, const ProbeLegResult& overlay) {
  // The estimate must be present, finite and strictly positive; an estimate of exactly 0 gives no
  // comparison.
  if (!estimated_rtt_ms || !std::isfinite(*estimated_rtt_ms) || *estimated_rtt_ms <= 0.0) return std::nullopt;
  // A leg that did not complete is excluded from the comparison.
  if (overlay.status != MeasurementStatus::Complete) return std::nullopt;
  std::optional<double> p50;
  // The p50 is used only when the leg's RTT basis is per packet; the terminal RTT, the pair's
  // second value, is added when the leg was extended. Example: a p50 of 18 with a terminal
  // addition of 12.5 records 30.5.
  if (overlay.probe_statistics && overlay.rtt_basis == RttBasis::Packet && overlay.probe_statistics->rtt.p50_ms) {
    p50 = usable_round_trip(*overlay.probe_statistics->rtt.p50_ms +
                            (overlay.terminal_addition ? overlay.terminal_addition->second : 0.0));
  }
  // The moving average is taken as reported, without any terminal addition.
  const std::optional<double> ewma = overlay.rtt_ewma_ms ? usable_round_trip(*overlay.rtt_ewma_ms) : std::nullopt;
  // At least one usable measured figure is needed; either one alone is enough for a record.
  if (!p50 && !ewma) return std::nullopt;
  tolv::api::v1::OverlayEstimateComparison record;
  record.set_vexor_estimate_ms(*estimated_rtt_ms);
  if (ewma) record.set_measured_ewma_ms(*ewma);
  if (p50) record.set_measured_p50_ms(*p50);
  // The route id is written as decimal text, and the access network type is always the
  // unknown-estimate marker.
  record.set_primary_route_id(std::to_string(primary_route_id));
  record.set_access_network_type(std::string(overlay_estimate::kUnknownEstimate));
  return record;
}

void fill_route_request_context(tolv::api::v1::OverlayEstimateComparison& comparison,
                                const std::optional<RouteRequestContext>& context, std::string_view entry_key) {
  // Without a context the comparison is left as it is, fields already set included.
  if (!context) return;
  comparison.set_route_request_id(context->request_id);
  if (context->requested_at_ms) {
    comparison.set_route_requested_at_ms(*context->requested_at_ms);
  } else {
    comparison.clear_route_requested_at_ms();
  }
  // The age is looked up by entry key; a key with no recorded age clears the field instead.
  const auto age = context->first_mile_age_ms.find(std::string(entry_key));
  if (age != context->first_mile_age_ms.end()) {
    comparison.set_first_mile_age_ms(age->second);
  } else {
    comparison.clear_first_mile_age_ms();
  }
}

TransportPrediction predict_transport_selection(std::string_view game_or_process, const state::ClientCoreState& state,
                                                state::ForwardingSelectionMode mode,
                                                const TransportCandidate* candidate,
                                                const DecisionMeasurement* direct_leg,
                                                const DecisionMeasurement* overlay_leg,
                                                const ProbeLegResult* route_measurement, RouteDescriber describe) {
  // Only the node-echo strategy is reported as the measurement source; any other strategy, and a
  // missing candidate, are reported as kSourceNone.
  const bool node_echo =
      candidate != nullptr && candidate->direct_strategy == forwarding_policy::kSourcePendraRepresentativeNodeEcho;
  const std::int32_t strategy = node_echo ? forwarding_policy::kSourcePendraRepresentativeNodeEcho
                                          : forwarding_policy::kSourceNone;

  forwarding_policy::ForwardingCqsEvidence evidence;
  Reason decision = Reason::None;
  // Holds a DecisionReason byte, or in the comparison branch the comparison outcome cast to a
  // byte.
  std::uint8_t selection = 0;
  // No candidate: overlay unavailable, whatever the mode or the legs.
  if (candidate == nullptr) {
    evidence = forwarding_policy::forwarding_cqs_evidence(mode_code(mode), kUnavailable, strategy);
    decision = Reason::OverlayUnavailable;
    selection = reason_byte(DecisionReason::OverlayCandidateUnavailable);
  } else if (mode == state::ForwardingSelectionMode::Automatic && node_echo) {
    evidence = forwarding_policy::forwarding_cqs_evidence(mode_code(mode), kAvailable, strategy);
    const DecisionMeasurement none{};
    const auto compared = forwarding_policy::compare_direct_overlay_cqs(
        game_or_process, strategy, direct_leg ? *direct_leg : none, overlay_leg ? *overlay_leg : none);
    // Only the three CQS figures come from the comparison; mode, availability and source stay as
    // built just above.
    evidence.direct_cqs = compared.cqs_evidence.direct_cqs;
    evidence.overlay_cqs = compared.cqs_evidence.overlay_cqs;
    evidence.overlay_cqs_allowance = compared.cqs_evidence.overlay_cqs_allowance;
    // The comparison's decision becomes decision_reason, so a direct win leaves a reason that is
    // not None, and the evaluation then selects direct.
    decision = compared.decision;
    selection = static_cast<std::uint8_t>(compared.outcome);
  } else {
    // A candidate but no comparison: decision stays None, which selects overlay, with
    // overlay_preferred in that mode and direct_measurement_unavailable in any other.
    evidence = forwarding_policy::forwarding_cqs_evidence(mode_code(mode), kAvailable, strategy);
    selection = reason_byte(mode == state::ForwardingSelectionMode::OverlayPreferred
                                ? DecisionReason::OverlayPreferred
                                : DecisionReason::DirectMeasurementUnavailable);
  }

  std::optional<PredictedRoute> predicted;
  // The summary needs the route measurement, which evaluate_transport_prediction does not take, so
  // it is built here and attached after evaluation.
  if (route_measurement != nullptr) predicted = summarize_predicted_route(candidate, *route_measurement);
  // decided_at_ms comes from the state's clock in Unix ms, so a manual clock fixes it.
  TransportPrediction out =
      evaluate_transport_prediction(decision, selection, std::move(evidence), candidate,
                                    state.sessions().loss_mitigation_settings(), state::unix_millis(state.clock()),
                                    describe);
  out.predicted_route = std::move(predicted);
  return out;
}

TransportPrediction evaluate_transport_prediction(state::ForwardingDecisionReason decision_reason,
                                                  std::uint8_t selection_reason,
                                                  forwarding_policy::ForwardingCqsEvidence evidence,
                                                  const TransportCandidate* candidate,
                                                  const state::LossMitigationView& loss_mitigation,
                                                  std::uint64_t decided_at_ms, RouteDescriber describe) {
  TransportPrediction out;
  // A new v4 UUID on every call, even for identical inputs; the log event carries it with the
  // selection reason's name, linking the log line to the record.
  out.selection_decision_id = util::new_uuid_v4();
  TOLV_INFO(kTarget, "transport prediction evaluated",
            {{"selection_decision_id", out.selection_decision_id},
             {"decision_reason", forwarding_policy::decision_reason_name(selection_reason)}});
  out.decided_at_ms = decided_at_ms;
  // Destination fields and route_selection are filled only with a candidate; without one they stay
  // empty and route_selection stays none.
  if (candidate != nullptr) {
    out.destination = candidate->destination;
    out.destination_pop_id = candidate->destination_pop_id;
    out.egress_node_id = candidate->egress_node_id;
    PredictedRouteSelection routes;
    routes.route_ids.reserve(candidate->routes.size());
    for (const auto& route : candidate->routes) routes.route_ids.push_back(route.route_id);
    // The ordering comes from the candidate's route order, the configured manual delay, and
    // whether delayed copies are enabled, the inverse of delayed_copy_disabled.
    routes.ordering = loss_mitigation::order_mitigation_routes(
        candidate->route_order, routes.route_ids, loss_mitigation.manual_delay_ms,
        !loss_mitigation.delayed_copy_disabled);
    // Routes with no answered route are skipped, as is every route when describe is null, so this
    // list can be shorter than route_ids.
    routes.routes.reserve(4);
    for (const auto& route : candidate->routes) {
      if (route.route && describe != nullptr) routes.routes.push_back(describe(*route.route, candidate->egress_node_id));
    }
    out.route_selection = std::move(routes);
  }
  out.decision_reason = decision_reason;
  out.selection_reason = selection_reason;
  out.decision_source = decision_source_of(selection_reason);
  // Overlay (2) only when decision_reason is None; any reason, OverlayUnavailable included,
  // selects direct (1).
  out.selected_transport = decision_reason == Reason::None ? 2 : 1;
  out.cqs_evidence = std::move(evidence);
  return out;
}

std::optional<PredictedRoute> summarize_predicted_route(const TransportCandidate* candidate,
                                                        const ProbeLegResult& route_measurement) {
  // Only the first route in bundle order is summarised, since the provider's estimate belongs to
  // it.
  if (candidate == nullptr || candidate->routes.empty()) return std::nullopt;
  const std::uint64_t first = candidate->routes.front().route_id;
  auto estimate = estimate_route_from_measurement(candidate->estimated_rtt_ms, first, route_measurement);
  if (!estimate) return std::nullopt;
  PredictedRoute out;
  out.estimate = std::move(*estimate);
  out.cqs_evidence = candidate->cqs_evidence;
  // The search runs by the first route's id, so the label comes from the front route of the list.
  const auto it = std::find_if(candidate->routes.begin(), candidate->routes.end(),
                               [first](const PredictionRoute& r) { return r.route_id == first; });
  if (it != candidate->routes.end()) out.label = it->label;
  return out;
}

}  // namespace tolv::probe_runners
