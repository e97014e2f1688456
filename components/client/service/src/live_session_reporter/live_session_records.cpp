/*
 * Turns the state store's active route, packet counters and packet-analysis recorder into the
 * reporter's protobuf records. build_live_session_snapshot reads the published route once, rejects
 * any that is not live, and fills the upsert through live_route and live_session_packet_analysis.
 * live_session_changed compares a chosen subset of fields between two snapshots, and
 * finalize_live_session_request copies a snapshot into a finalization. Counters flow through
 * packet_accounting_observations into packet_accounting_report, and final_packet_accounting picks
 * the finished or still-running counters and advances the caller's sequence.
 */
#include "live_session_reporter/live_session_records.hpp"

#include <limits>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "state/client_core_state.hpp"
#include "util/saturating.hpp"

namespace tolv::live_session_reporter {

namespace api = ::tolv::api::v1;

namespace {

using util::saturating_add;

// Every observation gets the session-endpoint aggregate scope and its direction and stage; the
// callers fill in the counts.
PacketAccountingObservation observation(api::PacketAccountingDirection direction, api::PacketAccountingStage stage) {
  PacketAccountingObservation o;
  o.set_direction(direction);
  o.set_stage(stage);
  o.set_scope(api::PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE);
  return o;
}

// Transport is overlay only for kActiveRouteOverlay and direct for anything else.
// build_live_session_snapshot has already limited the state to these two.
api::LiveSessionRoute live_route(const state::ActiveRoute& active) {
  api::LiveSessionRoute route;
  route.set_transport(active.state() == state::kActiveRouteOverlay ? api::LIVE_SESSION_TRANSPORT_OVERLAY
                                                                   : api::LIVE_SESSION_TRANSPORT_DIRECT);
  route.set_overlay_session_id(active.session_id());
  route.set_target_process(active.target_process());
  route.set_game_server_addr(active.game_server_addr());
  // Only values 1 through 3 are cast to the enum. Any other value, such as 4, leaves the field
  // unset, so it reads as unspecified.
  if (active.destination_kind() >= 1 && active.destination_kind() <= 3) {
    route.set_destination_kind(static_cast<api::DestinationKind>(active.destination_kind()));
  }
  route.set_valve_pop_code(active.valve_pop_code());
  const std::string& egress_node = active.egress_node_id();
  for (const auto& entry : active.route_entries()) {
    api::LiveSessionRoutePath* path = route.add_routes();
    path->set_route_id(entry.route_id());
    path->set_label(entry.route_label());
    // Ingress members are filled only when the entry node and the egress node are both known and
    // differ. With egress "egress-1", an entry of "entry-1" gets them, an entry of "egress-1" does
    // not, and an empty egress gives no route any ingress.
    if (!entry.entry_node_id().empty() && !egress_node.empty() && entry.entry_node_id() != egress_node) {
      path->set_ingress_node_id(entry.entry_node_id());
      path->set_ingress_pop_id(entry.entry_pop_id());
      path->set_ingress_addr(entry.entry_addr());
      path->set_ingress_label(entry.entry_label());
    }
    // The entry members are copied for every route entry, whether or not ingress was set.
    path->set_entry_node_id(entry.entry_node_id());
    path->set_entry_pop_id(entry.entry_pop_id());
    path->set_entry_addr(entry.entry_addr());
    path->set_entry_label(entry.entry_label());
  }
  route.set_egress_pop_id(active.egress_pop_id());
  route.set_egress_node_id(egress_node);
  route.set_egress_addr(active.egress_addr());
  route.set_egress_label(active.egress_label());
  return route;
}

}  // namespace

std::optional<UpsertLiveSessionRequest> build_live_session_snapshot(state::ClientCoreState& state) {
  // The route is read once, so every check below and the copy into the snapshot see the same
  // published record.
  const auto active = state.sessions().active_route().load();
  const state::ActiveRoute& r = *active;
  // A traffic session that has been finalized gives no snapshot, even while its route is still the
  // published one.
  if (state.sessions().is_traffic_session_finished(r.traffic_session_id())) return std::nullopt;
  if (r.selected_at_ms() == 0 || r.game_server_addr().empty() || r.traffic_session_id().empty()) return std::nullopt;
  // Waiting and any other state besides overlay and direct have no live session.
  if (r.state() != state::kActiveRouteOverlay && r.state() != state::kActiveRouteDirect) return std::nullopt;
  UpsertLiveSessionRequest snapshot;
  snapshot.set_traffic_session_id(r.traffic_session_id());
  snapshot.set_started_at_ms(r.selected_at_ms());
  *snapshot.mutable_route() = live_route(r);
  // The policy is attached only when the recorder's current capture gives one for this traffic
  // session.
  if (auto policy = live_session_packet_analysis(state, r.traffic_session_id())) {
    *snapshot.mutable_packet_analysis() = std::move(*policy);
  }
  return snapshot;
}

// Only identity, start, route presence, transport, overlay session, target process, game server,
// egress node and the ordered route ids count. Labels, pop codes, destination kind, entry and
// ingress members and the packet analysis do not.
bool live_session_changed(const UpsertLiveSessionRequest* previous, const UpsertLiveSessionRequest& next) {
  if (previous == nullptr) return true;
  if (previous->traffic_session_id() != next.traffic_session_id()) return true;
  if (previous->started_at_ms() != next.started_at_ms()) return true;
  if (previous->has_route() != next.has_route()) return true;
  // Both lack a route here, so only the earlier top-level fields could have differed.
  if (!next.has_route()) return false;
  const api::LiveSessionRoute& a = previous->route();
  const api::LiveSessionRoute& b = next.route();
  if (a.transport() != b.transport() || a.overlay_session_id() != b.overlay_session_id() ||
      a.target_process() != b.target_process() || a.game_server_addr() != b.game_server_addr() ||
      a.egress_node_id() != b.egress_node_id() || a.routes_size() != b.routes_size()) {
    return true;
  }
  // Ids are compared by position, so [1,2] against [2,1] is a change even though the set is the
  // same.
  for (int i = 0; i < a.routes_size(); ++i) {
    if (a.routes(i).route_id() != b.routes(i).route_id()) return true;
  }
  return false;
}

// The snapshot's route and policy are copied as they stand, and the accounting is moved in only
// when present.
FinalizeLiveSessionRequest finalize_live_session_request(const UpsertLiveSessionRequest& snapshot,
                                                         std::optional<PacketAccountingReport> accounting) {
  FinalizeLiveSessionRequest body;
  body.set_traffic_session_id(snapshot.traffic_session_id());
  if (snapshot.has_route()) *body.mutable_route() = snapshot.route();
  body.set_started_at_ms(snapshot.started_at_ms());
  if (snapshot.has_packet_analysis()) *body.mutable_packet_analysis() = snapshot.packet_analysis();
  if (accounting) *body.mutable_packet_accounting() = std::move(*accounting);
  return body;
}

// reserve(4) fits all four emplaces. Each reference is used before the next emplace_back.
std::vector<PacketAccountingObservation> packet_accounting_observations(const state::PacketAccounting& c) {
  std::vector<PacketAccountingObservation> out;
  out.reserve(4);

  auto& source = out.emplace_back(
      observation(api::PACKET_ACCOUNTING_DIRECTION_FORWARD, api::PACKET_ACCOUNTING_STAGE_ENDPOINT_SOURCE));
  source.set_input_packets(c.game_packets_observed());

  auto& send = out.emplace_back(
      observation(api::PACKET_ACCOUNTING_DIRECTION_FORWARD, api::PACKET_ACCOUNTING_STAGE_OVERLAY_SEND));
  send.set_input_packets(c.overlay_packets_submitted());
  // Attempted is accepted plus failures, saturating: accepted at the uint64 maximum plus 3
  // failures stays at the maximum.
  send.set_output_packets_attempted(saturating_add(c.overlay_copies_accepted(), c.overlay_copy_failures()));
  send.set_output_packets_accepted(c.overlay_copies_accepted());
  send.set_output_packets_failed(c.overlay_copy_failures());
  send.set_other_packets_dropped(c.overlay_copies_chaos_dropped());

  auto& receive = out.emplace_back(
      observation(api::PACKET_ACCOUNTING_DIRECTION_RETURN, api::PACKET_ACCOUNTING_STAGE_OVERLAY_RECEIVE));
  receive.set_input_packets(c.return_copies_observed());
  // Without a dedup count, receive has no attempted or accepted outputs and delivery has no input.
  // The other members are still set.
  if (c.has_return_packets_after_dedup()) {
    receive.set_output_packets_attempted(c.return_packets_after_dedup());
    receive.set_output_packets_accepted(c.return_packets_after_dedup());
  }
  receive.set_duplicate_packets_dropped(c.return_duplicate_copies_removed());
  receive.set_obsolete_packets_dropped(c.return_obsolete_copies_dropped());

  auto& delivery = out.emplace_back(
      observation(api::PACKET_ACCOUNTING_DIRECTION_RETURN, api::PACKET_ACCOUNTING_STAGE_ENDPOINT_DELIVERY));
  if (c.has_return_packets_after_dedup()) delivery.set_input_packets(c.return_packets_after_dedup());
  // E.g. 14 accepted plus 1 not accepted gives 15 attempted.
  delivery.set_output_packets_attempted(saturating_add(c.game_injection_accepted(), c.game_injection_not_accepted()));
  delivery.set_output_packets_accepted(c.game_injection_accepted());
  delivery.set_output_packets_failed(c.game_injection_not_accepted());
  return out;
}

PacketAccountingReport packet_accounting_report(const state::PacketAccounting& counters,
                                                std::uint64_t report_sequence) {
  PacketAccountingReport report;
  report.set_report_sequence(report_sequence);
  report.set_window_started_at_ms(counters.window_started_at_ms());
  for (auto& o : packet_accounting_observations(counters)) *report.add_observations() = std::move(o);
  return report;
}

// A finished session reads its finalized summary. A running one reads the current metrics, but
// only if they belong to the same session and carry accounting.
std::optional<PacketAccountingReport> final_packet_accounting(state::ClientCoreState& state,
                                                              std::string_view traffic_session_id,
                                                              std::uint64_t& report_sequence) {
  std::optional<state::PacketAccounting> counters;
  if (state.sessions().is_traffic_session_finished(traffic_session_id)) {
    counters = state.sessions().live_session_summary(traffic_session_id);
  } else {
    const auto metrics = state.sessions().packet_metrics();
    if (metrics->traffic_session_id() == traffic_session_id && metrics->has_packet_accounting()) {
      counters = metrics->packet_accounting();
    }
  }
  // Without counters the sequence is left as it was. Otherwise it advances by one, and a sequence
  // at the maximum stays there.
  if (!counters) return std::nullopt;
  report_sequence = saturating_add(report_sequence, 1);
  return packet_accounting_report(*counters, report_sequence);
}

std::optional<PacketAnalysisPolicy> live_session_packet_analysis(state::ClientCoreState& state,
                                                                 std::string_view traffic_session_id) {
  std::optional<packet_analysis::PacketAnalysisPolicySnapshot> snapshot;
  {
    // The recorder is locked only inside this block and released before the policy is built.
    auto recorder = state.sessions().packet_analysis().lock();
    // A poisoned lock is logged and the recorder is still read.
    if (recorder.poisoned()) TOLV_WARN("tolv_service::live_session_reporter", "packet analysis lock poisoned on read");
    snapshot = packet_analysis::session_packet_analysis(*recorder, traffic_session_id);
  }
  // A session started before any policy was accepted has none to report.
  if (!snapshot || snapshot->mode == packet_analysis::kModeNoPolicy) return std::nullopt;
  PacketAnalysisPolicy policy;
  // Any mode other than no-policy gives a policy, so a session captured under a disabled policy
  // reports one with enabled false.
  policy.set_enabled(snapshot->mode == packet_analysis::kModeEnabled);
  policy.set_revision(snapshot->revision);
  policy.set_global_revision(snapshot->global_revision);
  return policy;
}

}  // namespace tolv::live_session_reporter
