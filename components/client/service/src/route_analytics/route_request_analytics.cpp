/*
 * Turns a finished route request into an analytics record, and turns a record into the protobuf
 * payload that analytics sends. record_route_request_completed moves the optional answer behind a
 * shared const pointer and copies the caller's context. It then hands one RouteEvent to the
 * recorder, stamped with the clock's Unix milliseconds. route_request_completed_payload reads such
 * a record back: first the request facts, then, only when an answer exists, its routing snapshot
 * counters, its fallback reason, destination groups built through add_group and add_route, and the
 * non-routable destinations.
 */
#include "route_analytics/route_request_analytics.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "route_analytics/route_event_conversion.hpp"
#include "route_analytics/route_topology.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/clock.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::route_analytics {
namespace {

namespace pb = tolv::api::v1;

// NaN and the infinities become 0, which the writer leaves out.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Appends one route to a bundle. The reported ingress is the route's entry endpoint when set, else
// its ingress endpoint. That node id and the bundle's egress node id are the two ends the topology
// check demands. In the test, route 1 has entry A and ingress I, so it reports ingress A, and hops
// A B C with count 3 against egress C give true.
void add_route(const pb::RouteCandidate& route, const pb::BundleCandidate& bundle,
               pb::RouteResponseBundle& out) {
  pb::RouteResponseRoute& r = *out.add_routes();
  r.set_route_id(route.route_id());
  r.set_cost(finite_or_zero(route.cost()));
  r.set_rtt_ms(finite_or_zero(route.rtt_ms()));
  const pb::CorvanNodeEndpoint* first =
      route.has_entry() ? &route.entry() : route.has_ingress() ? &route.ingress() : nullptr;
  if (first != nullptr) *r.mutable_ingress() = node_snapshot_from_endpoint(*first);
  *r.mutable_hops() = route.hops();
  r.set_hop_count(route.hop_count());
  // A missing first endpoint or egress passes an empty id. An empty id can only match a hop whose
  // id is empty, and the blank-hop rule rejects that hop, so such a route always reports
  // incomplete.
  r.set_topology_complete(route_topology_complete(
      route.hops(), route.hop_count(), first != nullptr ? first->node_id() : std::string_view{},
      bundle.has_egress() ? bundle.egress().node_id() : std::string_view{}));
}

void add_group(const std::string& pop_id, const pb::BundleCandidates& group,
               pb::RouteRequestCompleted& out) {
  pb::RouteResponseDestinationGroup& g = *out.add_destination_groups();
  g.set_destination_pop_id(pop_id);
  g.set_destination_kind(group.destination_kind());
  *g.mutable_destination_ips() = group.destination_ips();
  // Each bundle keeps its position in the candidate list as bundle_index. In the test's expected
  // JSON, index 0 does not appear because zero fields are not written.
  for (int i = 0; i < group.bundle_candidates_size(); ++i) {
    const pb::BundleCandidate& bundle = group.bundle_candidates(i);
    pb::RouteResponseBundle& b = *g.add_bundles();
    b.set_bundle_index(static_cast<std::uint32_t>(i));
    b.set_cost(finite_or_zero(bundle.cost()));
    if (bundle.has_egress()) *b.mutable_egress() = node_snapshot_from_endpoint(bundle.egress());
    for (const pb::RouteCandidate& route : bundle.routes()) add_route(route, bundle, b);
  }
}

}  // namespace

pb::RouteNodeSnapshot node_snapshot_from_endpoint(const pb::CorvanNodeEndpoint& endpoint) {
  pb::RouteNodeSnapshot snapshot;
  snapshot.set_node_id(endpoint.node_id());
  snapshot.set_addr(endpoint.addr());
  snapshot.set_city(endpoint.city());
  snapshot.set_datacenter(endpoint.datacenter());
  return snapshot;
}

void record_route_request_completed(state::RouteAnalyticsRecorder& recorder,
                                    const state::RouteRequestAnalyticsContext& context,
                                    std::uint32_t outcome,
                                    std::optional<routing::RouteAnswer> answer,
                                    std::uint64_t elapsed_ms, const state::StateClock& clock) {
  state::RouteRequestRecord record;
  // No answer leaves the pointer null, and the payload builder then stops after the request facts.
  // Sharing the answer lets the record be copied without copying the answer.
  if (answer) record.answer = std::make_shared<const routing::RouteAnswer>(std::move(*answer));
  record.context = context;
  record.elapsed_ms = elapsed_ms;
  record.outcome = outcome;
  recorder.record_route_event(state::RouteEvent{std::move(record), 0, std::nullopt},
                              state::unix_millis(clock));
}

void record_route_request_completed(state::RouteAnalyticsRecorder& recorder,
                                    const state::RouteRequestAnalyticsContext& context,
                                    std::uint32_t outcome,
                                    std::optional<routing::RouteAnswer> answer,
                                    std::uint64_t elapsed_ms) {
  // Uses the process-wide system clock, so callers without a test clock get wall-clock time.
  record_route_request_completed(recorder, context, outcome, std::move(answer), elapsed_ms,
                                 *state::system_state_clock());
}

pb::RouteRequestCompleted route_request_completed_payload(const state::RouteRequestRecord& record) {
  pb::RouteRequestCompleted payload;
  payload.set_route_request_id(record.context.route_request_id);
  payload.set_request_kind(static_cast<pb::RouteResponseRequestKind>(record.context.request_kind));
  payload.set_outcome(static_cast<pb::RouteResponseOutcome>(record.outcome));
  // Elapsed time is clamped to the 32-bit field. For example, 5,000,000,000 ms becomes
  // 4,294,967,295, while 4,294,967,295 and anything below it pass unchanged.
  constexpr std::uint64_t kMaxElapsed = std::numeric_limits<std::uint32_t>::max();
  payload.set_response_elapsed_ms(
      static_cast<std::uint32_t>(std::min(record.elapsed_ms, kMaxElapsed)));
  if (record.context.destination) {
    payload.set_destination_addr(record.context.destination->to_string());
  }
  const routing::RouteAnswer* answer = record.answer.get();
  // Without an answer the payload ends here. A timed-out or failed request therefore carries only
  // its id, kind, outcome, elapsed time and destination.
  if (answer == nullptr) return payload;
  // The snapshot message is created only when the answer holds a summary. An answer without one
  // leaves has_routing_snapshot false.
  if (const auto& s = answer->routing_snapshot) {
    pb::RoutingSnapshot& out = *payload.mutable_routing_snapshot();
    out.set_corvan_pop_matrix_seq(s->corvan_pop_matrix_seq);
    out.set_terminal_pop_matrix_seq(s->terminal_pop_matrix_seq);
    out.set_corvan_node_registry_seq(s->corvan_node_registry_seq);
    out.set_destination_pops_seq(s->destination_pops_seq);
    out.set_node_cordon_seq(s->node_cordon_seq);
    out.set_pop_cordon_seq(s->pop_cordon_seq);
    out.set_destination_nodes_seq(s->destination_nodes_seq);
    // The destination endpoints counter is not reported.
  }
  payload.set_fallback_reason(static_cast<pb::RouteFallbackReason>(analytics_fallback_reason(answer->fallback_reason)));
  for (const auto& [pop_id, group] : answer->destination_groups) add_group(pop_id, group, payload);
  // Each per-destination reason is cast to the enum as it stands, unlike the answer-level reason,
  // which goes through analytics_fallback_reason first.
  for (const auto& [ip, reason] : answer->non_routable_destination_ips) {
    pb::RouteResponseNonRoutableDestination& d = *payload.add_non_routable_destinations();
    d.set_destination_ip(ip);
    d.set_fallback_reason(static_cast<pb::RouteFallbackReason>(reason));
  }
  return payload;
}

}  // namespace tolv::route_analytics
