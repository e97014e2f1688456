/*
 * Turns the outcome of a decision step into the destination's installed route and the
 * ForwardingDecision returned to the caller. accept_forwarding_decision first checks that the
 * packet path still holds a pending entry for the key's decision id. It then builds a
 * DecisionRecord under a fresh selection id and asks the route store to accept either the shared
 * overlay route or an inline direct route. If either check fails, it logs the outcome and drops
 * it. Only after the store accepts does it queue a route-analytics event.
 * unavailable_route_outcome builds a direct fallback from a table indexed by fallback class, and
 * the remaining helpers map internal bytes and route bundles to analytics values.
 */
#include "runtime/decisions/decision_acceptance.hpp"

#include <algorithm>
#include <array>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "runtime/log_target.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/route_analytics.hpp"
#include "util/uuid.hpp"

namespace tolv::runtime {

namespace {

using Reason = state::ForwardingDecisionReason;

// One row per fallback class. When keeps_reason is set, the caller's fallback_reason passes
// through; otherwise fixed_reason replaces it. For example, class 4 always reports 6, and classes
// 2 and 3 keep the caller's value.
struct UnavailableRow {
  Reason direct_reason;
  std::int32_t evidence_status;
  Reason selection;
  bool keeps_reason;
  std::uint32_t fixed_reason;
};

// By fallback class.
constexpr std::array<UnavailableRow, 8> kUnavailableRows{{
    {Reason::RouteRequestTimedOut, kEvidenceTimedOut, Reason::DirectVsOverlayOverlayProviderTimedOut, false, 0},
    {Reason::RouteRequestFailed, kEvidenceUnavailable, Reason::OverlayUnavailable, false, 0},
    {Reason::VexorRetryableFallback, kEvidenceUnavailable, Reason::OverlayUnavailable, true, 0},
    {Reason::VexorNoRoutes, kEvidenceUnavailable, Reason::OverlayUnavailable, true, 0},
    {Reason::VexorProtocolUnsupported, kEvidenceUnavailable, Reason::OverlayUnavailable, false, 6},
    {Reason::VexorInvalidResponse, kEvidenceUnavailable, Reason::OverlayUnavailable, false, 0},
    {Reason::OverlayUnavailable, kEvidenceUnavailable, Reason::OverlayUnavailable, false, 0},
    {Reason::RoutingTestOverrideFiltered, kEvidenceUnavailable, Reason::OverlayUnavailable, false, 0},
}};

// Both tables are indexed by the internal byte, and bytes past the end map to 0. Some analytics
// values repeat: 7 appears twice in the first table and 12 three times in the second, so those
// analytics values cannot tell the matching internal reasons apart.
constexpr std::array<std::uint32_t, 11> kDecisionReasonValues{7, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint32_t, 19> kDirectReasonValues{16, 17, 7, 8, 9, 10, 11, 12, 13, 14,
                                                            12, 1, 2, 15, 3, 4, 5, 6, 12};

constexpr std::uint8_t byte(Reason r) { return static_cast<std::uint8_t>(r); }

// Outcomes that are not measured comparisons report "policy_only". A measured comparison reports
// "packet_cqs" only when its CQS evidence holds a direct score, and "rtt_allowance" otherwise.
std::string_view comparison_policy(const ForwardingDecisionOutcome& outcome) {
  if (outcome.decision_source != static_cast<std::uint8_t>(DecisionSource::MeasuredComparison)) return "policy_only";
  const bool scored = outcome.cqs_evidence && outcome.cqs_evidence->evidence.direct_cqs;
  return scored ? "packet_cqs" : "rtt_allowance";
}

// The record calls the transport overlay whenever selection equals kSelectionOverlay. The overlay
// candidate is set only when the candidate info carries a route.
state::DecisionRecordRef explanation(const ForwardingDecisionOutcome& outcome, const std::string& selection_id) {
  auto record = std::make_shared<state::DecisionRecord>();
  record->set_selected_transport(outcome.selection == kSelectionOverlay ? state::kTransportOverlay
                                                                        : state::kTransportDirect);
  record->set_provenance(1);
  record->set_decision_source(std::string(decision_source_name(outcome.decision_source)));
  record->set_decision_reason(std::string(decision_reason_name(outcome.decision_reason)));
  record->set_decided_at_ms(outcome.decided_at_ms);
  record->set_decision_id(selection_id);
  record->mutable_evidence()->set_selection_mode(std::string(selection_mode_name(outcome.selection_mode)));
  if (outcome.overlay_estimate) {
    *record->mutable_evidence()->mutable_overlay_estimate_comparison() = *outcome.overlay_estimate;
  }
  if (outcome.candidate_info && outcome.candidate_info->route) {
    record->mutable_evidence()->set_overlay_candidate(outcome.candidate_info->destination_pop_id);
  }
  return record;
}

// Queued only while route analytics are on (a recorder is installed); never blocks.
void record_route_selection(state::ClientCoreState& state, const DecisionKey& key,
                            const ForwardingDecisionOutcome& outcome, bool overlay, const std::string& selection_id,
                            const state::DecisionRecordRef& record, std::uint64_t budget_ms) {
  // With no recorder installed, no event is built at all.
  auto recorder = state.sessions().route_analytics_recorder();
  if (!recorder) return;
  const std::uint64_t now_ms = state::unix_millis(state.clock());
  state::RouteSelectionDecided event;
  if (outcome.route_response_context) event.route_request_id = outcome.route_response_context->client_request_id;
  event.candidate_source = outcome.candidate_source;
  event.selected_transport = static_cast<std::uint32_t>(overlay ? state::kTransportOverlay : state::kTransportDirect);
  event.selection_mode = outcome.selection_mode;
  event.destination = key.destination;
  event.destination_pop_id = outcome.destination_pop_id;
  event.destination_kind = outcome.destination_kind;
  event.decision_source = route_decision_source_value(outcome.decision_source);
  event.decision_reason = route_decision_reason_value(outcome.decision_reason);
  event.direct_reason = direct_route_reason_value(outcome.direct_reason);
  event.route_fallback_reason = outcome.route_fallback_reason;
  // This elapsed time runs to the moment the event is recorded, while the returned decision's
  // elapsed_ms runs only to decided_at_ms.
  event.elapsed_ms = decision_elapsed_ms(key.requested_at_ms, now_ms);
  event.budget_ms = budget_ms;
  // overlay is true only when overlay_choice and its route are both present, so this dereference
  // has something to read.
  if (overlay) event.selected_bundle = outcome.overlay_choice->route;
  event.decision_id = selection_id;
  event.evidence = record;
  recorder->record_route_event(state::RouteEvent{std::move(event), 0, std::nullopt}, now_ms);
}

void log_ignored(const DecisionKey& key) {
  TOLV_DEBUG(kTarget, "forwarding decision outcome ignored after decision changed",
             {{"dest", key.destination.to_string()}, {"decision_id", key.decision_id}});
}

}  // namespace

std::shared_ptr<const ForwardingCqsEvidence> cqs_evidence(std::uint8_t selection_mode, std::int32_t status,
                                                          std::int32_t source) {
  return std::make_shared<const ForwardingCqsEvidence>(
      ForwardingCqsEvidence{forwarding_policy::forwarding_cqs_evidence(selection_mode, status, source)});
}

std::optional<ForwardingDecision> accept_forwarding_decision(const DecisionKey& key, state::ClientCoreState& state,
                                                             ForwardingDecisionOutcome outcome,
                                                             std::uint64_t budget_ms) {
  // The outcome is stale if the destination has no entry, its entry is no longer pending, or the
  // entry waits for a different decision id.
  const auto entry = state.packet_path().destination_route(key.destination);
  if (!entry || !entry->is_pending() || entry->decision_id != key.decision_id) {
    log_ignored(key);
    return std::nullopt;
  }
  // A new UUID per acceptance, separate from the numeric decision_id. It ties together the record,
  // the log line, the analytics event and the returned decision.
  std::string selection_id = util::new_uuid_v4();
  TOLV_INFO(kTarget, "transport decision accepting",
            {{"selection_decision_id", selection_id},
             {"decision_id", key.decision_id},
             {"decision_reason", decision_reason_name(outcome.decision_reason)}});
  state::DecisionRecordRef record = explanation(outcome, selection_id);

  // An overlay selection with no route falls through to a direct inline route for the same
  // destination.
  const bool overlay = outcome.selection == kSelectionOverlay && outcome.overlay_choice && outcome.overlay_choice->route;
  state::DecidedRoute route;
  if (overlay) {
    route = state::SharedRoute{outcome.overlay_choice->route};
  } else {
    state::InlineRoute direct;
    direct.destination = key.destination;
    // The destination kind travels in the inline route's game_mode field.
    direct.game_mode = static_cast<std::int32_t>(outcome.destination_kind);
    direct.reason = state::forwarding_decision_reason_from_byte(outcome.direct_reason);
    route = direct;
  }
  // The route store gets the final say. If it refuses, the outcome is dropped exactly like a stale
  // one, and no analytics event is recorded.
  if (!state.routes().accept_forwarding_decision_under_policy(key.destination, key.decision_id, std::move(route),
                                                              record, key.destination)) {
    log_ignored(key);
    return std::nullopt;
  }
  // Recorded only after the store accepts, so refused outcomes leave no analytics trace.
  record_route_selection(state, key, outcome, overlay, selection_id, record, budget_ms);

  ForwardingDecision decision;
  // The outcome was taken by value, so its fields can be moved into the decision.
  decision.explanation = std::move(record);
  decision.comparison_policy = comparison_policy(outcome);
  decision.route_response_context = std::move(outcome.route_response_context);
  decision.selection_id = std::move(selection_id);
  decision.destination_pop_id = std::move(outcome.destination_pop_id);
  decision.destination = key.destination;
  decision.candidate_address = outcome.candidate_addr;
  decision.decision_id = key.decision_id;
  decision.candidate_info = std::move(outcome.candidate_info);
  decision.route_selection_summary = std::move(outcome.route_selection_summary);
  decision.elapsed_ms = decision_elapsed_ms(key.requested_at_ms, outcome.decided_at_ms);
  decision.budget_ms = budget_ms;
  decision.destination_kind = outcome.destination_kind;
  decision.candidate_source = outcome.candidate_source;
  decision.route_fallback_reason = outcome.route_fallback_reason;
  decision.selection_mode = outcome.selection_mode;
  decision.decision_source = outcome.decision_source;
  decision.decision_reason = outcome.decision_reason;
  decision.selection = outcome.selection;
  decision.direct_reason = outcome.direct_reason;
  return decision;
}

ForwardingDecisionOutcome unavailable_route_outcome(const DecisionKey& key, state::ClientCoreState& state,
                                                    std::uint32_t fallback_class, std::uint32_t fallback_reason,
                                                    std::optional<RouteResponseContext> context,
                                                    std::optional<DestinationIdentity> identity) {
  // A fallback_class beyond the eight rows falls back to row 0, the route-request time-out row.
  const UnavailableRow& row = kUnavailableRows[fallback_class < kUnavailableRows.size() ? fallback_class : 0];
  const std::uint32_t reason = row.keeps_reason ? fallback_reason : row.fixed_reason;
  // The current selection mode is written both into the CQS evidence and into the outcome.
  const std::uint8_t mode = static_cast<std::uint8_t>(state.routes().forwarding_selection_mode());

  ForwardingDecisionOutcome o;
  o.route_response_context = std::move(context);
  // The evidence status comes from the row; the source is always kEvidenceSourceNone.
  o.cqs_evidence = cqs_evidence(mode, row.evidence_status, kEvidenceSourceNone);
  // With an identity, both the pop id and the kind come from it. Without one, the pop id keeps its
  // default and the kind is looked up from the store.
  if (identity) {
    o.destination_pop_id = identity->destination_pop_id;
    o.destination_kind = identity->destination_kind;
  } else {
    o.destination_kind = lookup_destination_kind(state, key.destination);
  }
  // Built after the identity branch so the shared pop-id text holds the final value.
  o.direct_choice = DirectRouteChoice{key.destination, std::make_shared<const std::string>(o.destination_pop_id),
                                      reason, o.destination_kind, byte(row.direct_reason)};
  o.decided_at_ms = state::unix_millis(state.clock());
  o.candidate_source = kCandidateSourceNone;
  o.route_fallback_reason = reason;
  o.selection_mode = mode;
  o.decision_source = static_cast<std::uint8_t>(DecisionSource::OverlayCandidateUnavailable);
  o.decision_reason = static_cast<std::uint8_t>(DecisionReason::OverlayCandidateUnavailable);
  // selection and direct_reason are stored as raw Reason bytes taken from the row.
  o.selection = byte(row.selection);
  o.direct_reason = byte(row.direct_reason);
  return o;
}

std::optional<ForwardingDecision> direct_decision_for_unavailable_route(
    const DecisionKey& key, state::ClientCoreState& state, std::uint32_t fallback_class, std::uint32_t fallback_reason,
    std::optional<RouteResponseContext> context, std::optional<DestinationIdentity> identity,
    std::uint64_t budget_ms) {
  // The outcome is built fresh, but acceptance can still drop it if the destination's decision has
  // changed in the meantime.
  return accept_forwarding_decision(
      key, state,
      unavailable_route_outcome(key, state, fallback_class, fallback_reason, std::move(context), std::move(identity)),
      budget_ms);
}

std::uint32_t lookup_destination_kind(const state::ClientCoreState& state, const util::SocketAddress& destination) {
  // IPv6 destinations have no IPv4 key, so they return 0.
  const auto key = destination.v4_bits();
  if (!key) return 0;
  const auto routes = state.routes().valve_sdr_route_store().load();
  // An entry in the route store decides the kind even when the relay catalogue also lists the
  // address. A game_mode of 0 or below there gives 0.
  if (const auto it = routes->find(*key); it != routes->end()) {
    return it->second.game_mode > 0 ? static_cast<std::uint32_t>(it->second.game_mode) : 0;
  }
  return state.probing().sdr_relay_catalog().load()->relay_addresses.contains(*key)
             ? static_cast<std::uint32_t>(DestinationKind::Sdr)
             : 0;
}

std::uint32_t route_decision_source_value(std::uint8_t decision_source) {
  // Bytes 0 to 4 map to 1 to 5 (for example, 2 gives 3); anything above 4 gives 0.
  return decision_source <= 4 ? decision_source + 1u : 0u;
}

std::uint32_t route_decision_reason_value(std::uint8_t decision_reason) {
  return decision_reason < kDecisionReasonValues.size() ? kDecisionReasonValues[decision_reason] : 0;
}

std::uint32_t direct_route_reason_value(std::uint8_t direct_reason) {
  return direct_reason < kDirectReasonValues.size() ? kDirectReasonValues[direct_reason] : 0;
}

// ---- route selection summary ------------------------------------------------------

RouteAnalyticsDescription describe_route_for_analytics(const state::OverlayIngressRoute& route,
                                                       std::string_view egress) {
  // second_node is set only when the route has at least two hops; consistent stays at its default
  // unless one of the branches below sets it.
  RouteAnalyticsDescription d;
  d.route_id = std::to_string(route.route_id);
  d.entry_node = route.entry_node_id;
  if (route.hops.size() >= 2) d.second_node = route.hops[1];
  d.display = route.route_label;
  d.hops = route.hops;
  d.hop_count = route.hop_count;
  d.egress = std::string(egress);
  // A hop list is consistent when no hop is empty or repeated, it starts at the entry node and
  // ends at the egress, and hop_count is either 0 or equal to its length. For example, hops A, B,
  // C with entry A, egress C and hop_count 3 pass, but hop_count 2 fails.
  if (!d.hops.empty()) {
    const bool valid = std::none_of(d.hops.begin(), d.hops.end(), [](const std::string& h) { return h.empty(); });
    // Sorting views rather than strings makes duplicates adjacent without copying. The views point
    // into d.hops, which is not changed while they are in use.
    std::vector<std::string_view> sorted(d.hops.begin(), d.hops.end());
    std::sort(sorted.begin(), sorted.end());
    const bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    d.consistent = valid && distinct && d.hops.front() == d.entry_node && d.hops.back() == d.egress &&
                   (d.hop_count == 0 || d.hops.size() == d.hop_count);
  } else if (!d.entry_node.empty() && !d.egress.empty()) {
    // With no hop list, distinct entry and egress nodes need hop_count 2, and a single shared node
    // needs a hop_count below 2.
    d.consistent = d.entry_node != d.egress ? d.hop_count == 2 : d.hop_count < 2;
  }
  return d;
}

std::shared_ptr<const RouteSelectionSummary> summarize_route_selection(const state::OverlayRouteRecord& bundle,
                                                                       std::uint64_t loss_mitigation_word) {
  auto summary = std::make_shared<RouteSelectionSummary>();
  summary->destination = bundle.destination.to_string();
  summary->egress_node = bundle.egress_node_id.value_or(std::string());
  // The first ingress route counts as the best route.
  if (!bundle.ingress_routes.empty()) {
    summary->best_route_id = bundle.ingress_routes.front().route_id;
    summary->best_route_label = bundle.ingress_routes.front().route_label;
  }
  summary->estimated_rtt_ms = bundle.estimated_rtt_ms;
  summary->destination_kind = bundle.destination_kind;
  summary->route_ids.reserve(bundle.ingress_routes.size());
  for (const auto& route : bundle.ingress_routes) summary->route_ids.push_back(route.route_id);

  loss_mitigation::MitigationRouteOrder order;
  // Only the first two ingress routes' full RTTs feed the ordering.
  if (!bundle.ingress_routes.empty()) order.first_full_rtt = bundle.ingress_routes[0].full_route_rtt_ms;
  if (bundle.ingress_routes.size() > 1) order.second_full_rtt = bundle.ingress_routes[1].full_route_rtt_ms;
  // A preferred_path of 1 selects the second route; any other value selects the first.
  order.selected = bundle.preferred_path == 1 ? 1 : 0;
  order.single_route = bundle.single_route;
  const state::LossMitigationView setting = state::loss_mitigation_view(loss_mitigation_word);
  // Delayed copies are allowed unless the loss-mitigation setting disables them.
  summary->ordering = loss_mitigation::order_mitigation_routes(order, summary->route_ids, setting.manual_delay_ms,
                                                               !setting.delayed_copy_disabled);

  summary->routes.reserve(4);
  // Routes are listed only when an ordering exists. They keep the bundle's order and include just
  // the routes that have a copy in the plan.
  if (summary->ordering) {
    const auto copies = summary->ordering->plan.view();
    for (const auto& route : bundle.ingress_routes) {
      const bool chosen = std::any_of(copies.begin(), copies.end(), [&](const loss_mitigation::MitigationCopy& c) {
        return c.route_id == route.route_id;
      });
      if (chosen) summary->routes.push_back(describe_route_for_analytics(route, summary->egress_node));
    }
  }
  return summary;
}

}  // namespace tolv::runtime
