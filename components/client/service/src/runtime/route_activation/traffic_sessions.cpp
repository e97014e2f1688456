/*
 * Keeps one traffic session per destination in the runtime context and turns ended sessions into
 * snapshots for the state store. open_traffic_session_entry runs on each promotion. It ends every
 * other destination's session, then keeps or starts this destination's entry, starts packet
 * accounting on the first overlay promotion, and attaches the capture handles to a new session.
 * close_active_traffic_session builds a TrafficSessionSnapshot from the route, flow counters,
 * rates and accounting deltas, then resets the flow's per-session marks; it leaves the table
 * alone, so callers erase the entry themselves. The functions share RuntimeContext state:
 * traffic_sessions, the flow table, current_session_handle, held_gns_capture and
 * next_traffic_session_sequence.
 */
#include "runtime/route_activation/traffic_sessions.hpp"

#include <array>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/log_target.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/sessions/packet_analysis_registry.hpp"
#include "state/route_lookups.hpp"
#include "util/ascii.hpp"

namespace tolv::runtime {

namespace {

// Indexed by the TrafficSessionEndReason value, so the enum and both arrays must stay in the same
// order; for example ServiceStopping (0) yields 4 and IdleTimeout (1) yields 1.
constexpr std::array<std::int32_t, 5> kSnapshotValues = {4, 1, 2, 3, 5};
// The name a wire-statistics capture receives in finish when its session closes, in the same order
// as kSnapshotValues.
constexpr std::array<std::string_view, 5> kSnapshotNames = {
    "TRAFFIC_SESSION_END_REASON_SERVICE_STOPPING",
    "TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT",
    "TRAFFIC_SESSION_END_REASON_REPLACED_BY_NEW_DESTINATION",
    "TRAFFIC_SESSION_END_REASON_CAPTURE_DISABLED",
    "TRAFFIC_SESSION_END_REASON_ROUTING_POLICY_CHANGED",
};

// Snapshot transport: overlay 1, direct 2, unknown 0.
std::int32_t snapshot_transport(std::uint8_t transport) {
  // Any other transport byte, kTransportUnknown included, reports 0.
  return transport == kTransportOverlay ? 1 : transport == kTransportDirect ? 2 : 0;
}


// Games whose wire statistics are captured.
bool captures_wire_stats(std::string_view target_exe) {
  // Case-insensitive match on the target executable; every other game gets no wire-statistics
  // capture when a session opens.
  return util::equals_ascii_ignore_case(target_exe, "cs2.exe") || util::equals_ascii_ignore_case(target_exe, "fake-game");
}

// Compared with the route summary's game_mode; a destination of this kind gets no wire-statistics
// capture.
constexpr std::uint32_t kDestinationKindSdr = 1;

// Used for a snapshot when the published route belongs to another session. The state follows the
// entry's transport, falling back to waiting for an unknown one, and only direct sessions get the
// destination details from the route summary.
state::ActiveRoute minimal_route(state::ClientCoreState& state, const TrafficSessionEntry& entry,
                                 const std::string& id) {
  state::ActiveRoute route;
  route.set_state(entry.transport == kTransportOverlay   ? state::kActiveRouteOverlay
                  : entry.transport == kTransportDirect ? state::kActiveRouteDirect
                                                        : state::kActiveRouteWaiting);
  route.set_target_process(state.control().target_exe());
  route.set_target_pid(state.control().target_process_id());
  route.set_game_server_addr(entry.destination.to_string());
  if (entry.transport == kTransportDirect) {
    const state::DestinationRouteSummary summary = state::destination_route_summary(state, entry.destination);
    route.set_destination_kind(static_cast<std::int32_t>(summary.game_mode));
    route.set_destination_pop_id(*summary.route_data);
    route.set_direct_reason(static_cast<std::int32_t>(summary.reason_code));
    route.set_route_fallback_reason(static_cast<std::int32_t>(summary.marker));
  }
  // An entry without current_since_ms reports 0.
  route.set_selected_at_ms(entry.current_since_ms.value_or(0));
  route.set_traffic_session_id(id);
  return route;
}

}  // namespace

std::int32_t end_reason_snapshot_value(TrafficSessionEndReason reason) {
  // The enum's underlying value is the array index, so only the five declared reasons are valid
  // input.
  return kSnapshotValues[static_cast<std::size_t>(reason)];
}

std::string_view end_reason_snapshot_name(TrafficSessionEndReason reason) {
  return kSnapshotNames[static_cast<std::size_t>(reason)];
}

std::string_view transport_name(std::uint8_t transport) {
  return transport == kTransportOverlay ? "overlay" : transport == kTransportDirect ? "direct" : "unknown";
}

// Both forms share one format; runtime id "abc" with sequence 7 gives "traffic-abc-7".
std::string format_traffic_session_id(std::string_view runtime_session_id, std::uint64_t sequence) {
  std::string out;
  append_traffic_session_id(out, runtime_session_id, sequence);
  return out;
}

void append_traffic_session_id(std::string& out, std::string_view runtime_session_id, std::uint64_t sequence) {
  fmt::format_to(std::back_inserter(out), "traffic-{}-{}", runtime_session_id, sequence);
}

void log_traffic_session_state(std::string_view runtime_session_id, std::uint64_t sequence,
                               const util::SocketAddress& destination, std::string_view from, std::string_view to,
                               std::uint8_t transport) {
  TOLV_INFO(kTarget, "traffic session state changed",
            {{"traffic_session_id", format_traffic_session_id(runtime_session_id, sequence)},
             {"dst", destination.to_string()},
             {"from", from},
             {"to", to},
             {"transport", transport_name(transport)}});
}

void refresh_session_handles_outstanding(RuntimeContext& ctx) {
  // Recomputed from the flow table after a session's handle is stored or dropped.
  ctx.session_handles_outstanding = any_flow_session_handle_active(ctx);
}

std::optional<std::string> open_traffic_session(RuntimeContext& ctx, state::ClientCoreState& state,
                                                const util::SocketAddress& destination, std::uint8_t transport,
                                                std::uint8_t route_byte) {
  auto opened = open_traffic_session_entry(ctx, state, destination, transport, route_byte);
  if (!opened) return std::nullopt;
  return std::move(opened->id);
}

std::optional<OpenedTrafficSession> open_traffic_session_entry(RuntimeContext& ctx, state::ClientCoreState& state,
                                                               const util::SocketAddress& destination,
                                                               std::uint8_t transport, std::uint8_t route_byte) {
  // 1. A current session keeps its transport.
  if (auto it = ctx.traffic_sessions.find(destination); it != ctx.traffic_sessions.end()) {
    const TrafficSessionEntry& existing = it->second;
    // An idle entry, or one whose transport is still unknown, may change transport. The rejection
    // returns before step 2, so no other destination's session is ended by a rejected open.
    if (!existing.idle && existing.transport != kTransportUnknown && existing.transport != transport) {
      TOLV_WARN(kTarget, "traffic session transport change rejected",
                {{"dst", destination.to_string()}, {"transport", transport == kTransportOverlay ? "Overlay" : "Direct"}});
      return std::nullopt;
    }
  }

  // 2. Every other destination's session ends here.
  std::vector<TrafficSessionEntry> others;
  // Entries are copied out first because the second loop erases from the map it would otherwise be
  // iterating.
  for (const auto& [key, entry] : ctx.traffic_sessions) {
    if (!(key == destination)) others.push_back(entry);
  }
  for (const TrafficSessionEntry& other : others) {
    // Only a current session is closed into a snapshot; an idle one is only logged and erased.
    if (!other.idle) close_active_traffic_session(ctx, state, other, TrafficSessionEndReason::ReplacedByNewDestination);
    // A promoted session also withdraws its forwarding decision from the route store.
    if (other.promoted) state.routes().clear_forwarding_decision(other.destination, other.decision_id);
    log_traffic_session_state(ctx.runtime_session_id, other.sequence, other.destination,
                              other.idle ? "idle" : "current", "finalized", other.transport);
    ctx.traffic_sessions.erase(other.destination);
  }

  // 3. The flow as it stands before this call.
  PacketAccountingBaseline counters;
  std::optional<std::pair<PacketAccountingBaseline, Instant>> first_packet;
  // Read before any entry is created, so a new session's baseline is the flow's counts so far;
  // without a flow both stay at their defaults.
  if (const FlowStats* flow = find_flow(ctx, destination)) {
    counters = flow->accounting_counters();
    if (flow->first_seen_at) first_packet.emplace(flow->first_packet_baseline, *flow->first_seen_at);
  }

  // 4. Keep a current session, or start a new one in place of an idle one.
  bool created = false;
  auto it = ctx.traffic_sessions.find(destination);
  // An idle entry is replaced by a new one with a new sequence, so a destination that resumes
  // after idling gets a new id.
  if (it == ctx.traffic_sessions.end() || it->second.idle) {
    TrafficSessionEntry fresh;
    fresh.destination = destination;
    fresh.sequence = ctx.next_traffic_session_sequence;
    // The counter stops at UINT64_MAX instead of wrapping to 0.
    if (ctx.next_traffic_session_sequence != UINT64_MAX) ++ctx.next_traffic_session_sequence;
    fresh.baseline = counters;
    it = ctx.traffic_sessions.insert_or_assign(destination, fresh).first;
    created = true;
  }

  // 5.
  TrafficSessionEntry& entry = it->second;
  const std::uint64_t now_ms = state::unix_millis(*ctx.clock);
  entry.idle = false;
  entry.transport = transport;
  // Set only on creation, so repeated promotions of a kept session keep its start time.
  if (created) entry.current_since_ms = now_ms;

  // 6. Packet accounting starts with the first overlay promotion.
  if (transport == kTransportOverlay) {
    const bool reportable = route_byte == 0;
    if (!entry.accounting_started_at_ms) {
      if (created && first_packet) {
        // The window is backdated to the flow's first packet; with now_ms 10000 and a first packet
        // 250 ms ago, it starts at 9750 with the counters from that packet. The subtraction
        // saturates at 0.
        const std::uint64_t age = whole_millis(ctx.clock->now() - first_packet->second);
        entry.accounting_started_at_ms = saturating_sub(now_ms, age);
        entry.baseline = first_packet->first;
      } else {
        // A kept session that turns overlay later, or a flow with no first packet, counts from now
        // using the counters read in step 3.
        entry.accounting_started_at_ms = now_ms;
        entry.baseline = counters;
      }
      entry.return_dedup_reportable = reportable;
    } else {
      entry.return_dedup_reportable = entry.return_dedup_reportable && reportable;
    }
  }

  std::string id = format_traffic_session_id(ctx.runtime_session_id, entry.sequence);
  // 7.
  if (!created) return OpenedTrafficSession{std::move(id), &entry};

  // 8.
  const std::uint64_t sequence = entry.sequence;
  log_traffic_session_state(ctx.runtime_session_id, sequence, destination, "new", "current", transport);

  // 9. The session's capture, told the flow's packets since its last session
  // and how many of them came before the flow's capture was claimed.
  FlowStats& flow = flow_entry(ctx, destination);
  // With intercepted 120, returns 80, session_end_packet_mark 150 and accounting_packet_mark 170,
  // since_close is 50 and before_first is 20.
  const std::uint64_t packets = saturating_add(flow.intercepted, flow.returns);
  const std::uint64_t since_close = saturating_sub(packets, flow.session_end_packet_mark);
  const std::uint64_t before_first = saturating_sub(flow.accounting_packet_mark, flow.session_end_packet_mark);
  // The flow's previous handle is passed locked, so it is empty once expired; the result replaces
  // it.
  auto handle = state::start_session_capture(state, id, flow.session_metrics.lock(), since_close, before_first);
  flow.session_metrics = handle;
  flow.accounting_started = true;
  if (handle) {
    ctx.current_session_handle = CurrentSessionHandle{destination, handle};
  } else {
    // With no capture, a handle left over from another destination is dropped as well.
    ctx.current_session_handle.reset();
  }
  refresh_session_handles_outstanding(ctx);

  // 10. Wire statistics of the game's own protocol, for games that speak it.
  if (ctx.gns_wire_stats_worker && ctx.gns_wire_stats_worker->feature_enabled() &&
      captures_wire_stats(state.control().target_exe()) &&
      state::destination_route_summary(state, destination).game_mode != kDestinationKindSdr) {
    // The capture is tied both to the flow and to this sequence, so only this session's close
    // finishes it.
    if (auto capture = ctx.gns_wire_stats_worker->start_capture(id, destination)) {
      flow_entry(ctx, destination).gns_capture = capture;
      // The feature revision is kept with the capture.
      ctx.held_gns_capture =
          HeldGnsCapture{sequence, std::move(capture), state.control().gns_wire_stats_feature().revision};
    }
  }
  return OpenedTrafficSession{std::move(id), &entry};
}

std::optional<state::PacketAccounting> session_packet_accounting(const RuntimeContext& ctx,
                                                                 const util::SocketAddress& destination,
                                                                 const PacketAccountingBaseline& baseline,
                                                                 std::optional<std::uint64_t> accounting_started_at_ms,
                                                                 bool return_dedup_reportable) {
  // With no flow, every current count stays at its default, so each difference saturates to 0.
  if (!accounting_started_at_ms) return std::nullopt;
  PacketAccountingBaseline now;
  if (const FlowStats* flow = find_flow(ctx, destination)) now = flow->accounting_counters();
  state::PacketAccounting m;
  m.set_game_packets_observed(saturating_sub(now.game_packets, baseline.game_packets));
  m.set_overlay_packets_submitted(saturating_sub(now.submitted_packets, baseline.submitted_packets));
  m.set_overlay_copies_accepted(saturating_sub(now.overlay_sent, baseline.overlay_sent));
  m.set_overlay_copy_failures(saturating_sub(now.overlay_copy_failures, baseline.overlay_copy_failures));
  m.set_overlay_copies_chaos_dropped(
      saturating_sub(now.overlay_copies_chaos_dropped, baseline.overlay_copies_chaos_dropped));
  m.set_return_copies_observed(saturating_sub(now.returns, baseline.returns));
  m.set_return_duplicate_copies_removed(
      saturating_sub(now.return_duplicate_copies_removed, baseline.return_duplicate_copies_removed));
  m.set_return_obsolete_copies_dropped(
      saturating_sub(now.return_obsolete_copies_dropped, baseline.return_obsolete_copies_dropped));
  m.set_game_injection_accepted(saturating_sub(now.game_injection_accepted, baseline.game_injection_accepted));
  m.set_game_injection_not_accepted(
      saturating_sub(now.game_injection_not_accepted, baseline.game_injection_not_accepted));
  // With 100 returns observed, 30 duplicates removed and 5 obsolete copies dropped, 65 packets are
  // reported after dedup.
  if (return_dedup_reportable) {
    m.set_return_packets_after_dedup(saturating_sub(
        saturating_sub(m.return_copies_observed(), m.return_duplicate_copies_removed()),
        m.return_obsolete_copies_dropped()));
  }
  m.set_window_started_at_ms(*accounting_started_at_ms);
  return m;
}

void set_flow_packet_counters(state::PacketMetrics& metrics, const FlowStats& flow, bool direct) {
  // The flow picks the four counters for the direct or overlay column. They are read in this
  // order: forward, path copies, return, game.
  const std::array<std::uint64_t, 4> counters = flow.metric_counters(direct);
  metrics.set_fwd_tx(counters[0]);
  metrics.set_path_copies_tx(counters[1]);
  metrics.set_return_rx(counters[2]);
  metrics.set_game_rx(counters[3]);
  // Both removal counts are combined into one dedup figure.
  metrics.set_dedup_dropped(saturating_add(flow.return_duplicate_copies_removed, flow.return_obsolete_copies_dropped));
  metrics.set_drops(flow.drops);
  metrics.set_direct_fallbacks(flow.direct_fallback);
  metrics.set_last_tx_ms(flow.last_outbound_at_ms);
  metrics.set_last_rx_ms(flow.last_return_at_ms);
}

void close_active_traffic_session(RuntimeContext& ctx, state::ClientCoreState& state, const TrafficSessionEntry& entry,
                                  TrafficSessionEndReason reason) {
  // 1.
  const std::string id = format_traffic_session_id(ctx.runtime_session_id, entry.sequence);

  // 2. The session's wire-statistics capture learns how it ended.
  if (ctx.held_gns_capture && ctx.held_gns_capture->sequence == entry.sequence) {
    if (FlowStats* flow = find_flow(ctx, entry.destination)) flow->gns_capture.reset();
    auto capture = std::move(ctx.held_gns_capture->capture);
    ctx.held_gns_capture.reset();
    if (capture) capture->finish(end_reason_snapshot_name(reason));
  }

  state::TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id(id);
  snapshot.set_transport(
      static_cast<::corvan::client::session_telemetry::v1::TrafficSessionTransport>(snapshot_transport(entry.transport)));
  snapshot.set_end_reason(
      static_cast<::corvan::client::session_telemetry::v1::TrafficSessionEndReason>(end_reason_snapshot_value(reason)));

  // 3. The published route when it is this session's, else a minimal one.
  const auto published = state.sessions().active_route().load();
  // The published route is taken whole only when its session id matches this one.
  if (published->traffic_session_id() == id) {
    *snapshot.mutable_route() = *published;
  } else {
    *snapshot.mutable_route() = minimal_route(state, entry, id);
  }

  // 4. Lifetime counters of the flow.
  state::PacketMetrics& metrics = *snapshot.mutable_metrics();
  if (const FlowStats* flow = find_flow(ctx, entry.destination)) {
    set_flow_packet_counters(metrics, *flow, entry.transport == kTransportDirect);
  }
  const auto rates = state.sessions().packet_metrics();
  // Rates are copied only when the latest sample belongs to this session; otherwise the rate
  // fields stay unset.
  if (rates->traffic_session_id() == id) {
    metrics.set_fwd_tx_pps(rates->fwd_tx_pps());
    metrics.set_path_copies_tx_pps(rates->path_copies_tx_pps());
    metrics.set_return_rx_pps(rates->return_rx_pps());
    metrics.set_game_rx_pps(rates->game_rx_pps());
    metrics.set_sample_window_ms(rates->sample_window_ms());
    metrics.set_sampled_at_ms(rates->sampled_at_ms());
  }
  metrics.set_traffic_session_id(id);

  // 5.
  snapshot.set_ended_at_ms(state::unix_millis(*ctx.clock));
  snapshot.set_started_at_ms(entry.current_since_ms.value_or(0));

  // 6.
  if (auto accounting = session_packet_accounting(ctx, entry.destination, entry.baseline,
                                                  entry.accounting_started_at_ms, entry.return_dedup_reportable)) {
    *snapshot.mutable_packet_accounting() = std::move(*accounting);
  }

  // 7.
  state.sessions().finalize_traffic_session(std::move(snapshot));

  // 8. The flow's next packet opens a new accounting period.
  if (FlowStats* flow = find_flow(ctx, entry.destination)) {
    // The packet total becomes the new mark, so the next session's since_close counts from here.
    // Clearing first_seen_at makes the next open backdate from the next first packet instead.
    flow->session_end_packet_mark = saturating_add(flow->intercepted, flow->returns);
    flow->first_seen_at.reset();
    flow->session_metrics.reset();
    flow->accounting_started = false;
  }

  // 9.
  if (ctx.current_session_handle && ctx.current_session_handle->destination == entry.destination) {
    ctx.current_session_handle.reset();
  }
}

void finalize_active_traffic_session(RuntimeContext& ctx, state::ClientCoreState& state,
                                     TrafficSessionEndReason reason) {
  // Without an active destination, or without its entry, this returns with no effect.
  const auto destination = ctx.active_destination();
  if (!destination) return;
  auto it = ctx.traffic_sessions.find(*destination);
  if (it == ctx.traffic_sessions.end()) return;
  // The entry is copied and erased before the close, so the snapshot is built from the copy while
  // the table no longer holds it.
  const TrafficSessionEntry entry = it->second;
  ctx.traffic_sessions.erase(it);
  close_active_traffic_session(ctx, state, entry, reason);
  // The forwarding decision is withdrawn only after the snapshot has been handed over.
  if (entry.promoted) state.routes().clear_forwarding_decision(entry.destination, entry.decision_id);
  log_traffic_session_state(ctx.runtime_session_id, entry.sequence, entry.destination,
                            entry.idle ? "idle" : "current", "finalized", entry.transport);
}

}  // namespace tolv::runtime
