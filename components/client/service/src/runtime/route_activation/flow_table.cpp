/*
 * Keeps the runtime's per-destination FlowStats up to date as packets move through the data plane.
 * Every counting function goes through flow_entry, which creates a flow on first sight with the
 * next id, and counters rise with saturation. mark_flow_routed starts a flow's accounting on its
 * first intercepted packet and may attach a pending session recorder. record_flow_return and
 * session_metrics_for_flow later reach that recorder through the flow's weak handle.
 */
#include "runtime/route_activation/flow_table.hpp"

#include "packet_analysis/packet_capture.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {

namespace {

// DirectReason codes 12-17: the route request or the route provider failed.
bool is_fallback_reason(std::optional<std::uint8_t> reason) { return reason && *reason >= 12 && *reason <= 17; }

// Only packets whose first byte has both bits of 0x81 set are offered. A packet whose first four
// bytes are all 0xFF is not, while a packet shorter than four bytes passes on the first test
// alone.
bool worth_offering_to_gns(std::span<const std::uint8_t> packet) {
  if (packet.empty() || (packet[0] & 0x81) != 0x81) return false;
  return packet.size() < 4 || !(packet[0] == 0xFF && packet[1] == 0xFF && packet[2] == 0xFF && packet[3] == 0xFF);
}

// Wall-clock milliseconds for the *_at_ms stamps; idle ages use the monotonic ctx.clock->now()
// stamps set beside them.
std::uint64_t now_ms(const RuntimeContext& ctx) { return state::unix_millis(*ctx.clock); }

}  // namespace

// Active means neither the closed nor the abandoned flag is nonzero.
bool session_handle_active(const SessionHandle& handle) {
  return handle.closed.load(std::memory_order_acquire) == 0 &&
         handle.abandoned.load(std::memory_order_acquire) == 0;
}

// A flow whose recorder has expired, closed or been abandoned does not count; an empty table gives
// false.
bool any_flow_session_handle_active(const RuntimeContext& ctx) {
  for (const auto& [destination, flow] : ctx.flows) {
    if (auto handle = flow.session_metrics.lock(); handle && session_handle_active(*handle)) return true;
  }
  return false;
}

FlowStats& flow_entry(RuntimeContext& ctx, const util::SocketAddress& destination) {
  // The id counter is raised before it is assigned, so a new flow gets the counter's previous
  // value plus one. Once the counter reaches UINT64_MAX it stops, and every later flow shares that
  // id.
  auto [it, inserted] = ctx.flows.try_emplace(destination);
  if (inserted) {
    if (ctx.next_flow_id != UINT64_MAX) ++ctx.next_flow_id;
    it->second.flow_id = ctx.next_flow_id;
  }
  return it->second;
}

FlowStats* find_flow(RuntimeContext& ctx, const util::SocketAddress& destination) {
  auto it = ctx.flows.find(destination);
  return it == ctx.flows.end() ? nullptr : &it->second;
}

const FlowStats* find_flow(const RuntimeContext& ctx, const util::SocketAddress& destination) {
  auto it = ctx.flows.find(destination);
  return it == ctx.flows.end() ? nullptr : &it->second;
}

std::shared_ptr<SessionHandle> mark_flow_routed(RuntimeContext& ctx, const util::SocketAddress& destination,
                                                std::span<const std::uint8_t> packet, Instant captured_at) {
  FlowStats& flow = flow_entry(ctx, destination);
  // The baseline is taken before intercepted is raised below, so it and accounting_packet_mark
  // hold the counters as they were before this first routed packet.
  if (!flow.accounting_started) {
    flow.first_packet_baseline = flow.accounting_counters();
    flow.first_seen_at = captured_at;
    flow.accounting_started = true;
    flow.accounting_packet_mark = saturating_add(flow.returns, flow.intercepted);
    if (ctx.pending_session_handles) {
      // A claimed recorder is held only weakly; session_handles_outstanding tells
      // session_metrics_for_flow that flows may hold recorders worth searching.
      if (auto claimed = packet_analysis::claim_capture(*ctx.pending_session_handles, captured_at)) {
        flow.session_metrics = claimed;
        ctx.session_handles_outstanding = true;
      }
    }
  }
  saturating_increment(flow.intercepted);
  flow.last_payload_len = packet.size();
  // The GNS capture sees each intercepted packet that passes worth_offering_to_gns, stamped with
  // the monotonic clock rather than captured_at.
  if (flow.gns_capture && worth_offering_to_gns(packet)) {
    flow.gns_capture->offer(packet, kGnsDirectionOutbound, ctx.clock->now());
  }
  return flow.session_metrics.lock();
}

void count_flow_event(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length,
                      std::optional<std::uint8_t> reason) {
  FlowStats& flow = flow_entry(ctx, destination);
  // Reason codes 12 to 17 count as fallback, and any other reason or none as an ordinary direct
  // send; for example, reason 13 raises direct_fallback.
  saturating_increment(is_fallback_reason(reason) ? flow.direct_fallback : flow.direct_sent);
  flow.last_payload_len = length;
  flow.last_outbound_at_ms = now_ms(ctx);
  flow.last_outbound_at = ctx.clock->now();
}

void count_flow_drop(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length) {
  FlowStats& flow = flow_entry(ctx, destination);
  saturating_increment(flow.drops);
  flow.last_payload_len = length;
}

std::shared_ptr<SessionHandle> count_flow_return(RuntimeContext& ctx, const util::SocketAddress& destination,
                                                 std::uint64_t sequence, std::uint64_t length) {
  FlowStats& flow = flow_entry(ctx, destination);
  saturating_increment(flow.returns);
  flow.last_sequence = sequence;
  flow.last_payload_len = length;
  flow.last_return_at_ms = now_ms(ctx);
  flow.last_return_at = ctx.clock->now();
  return flow.session_metrics.lock();
}

void record_flow_return(RuntimeContext& ctx, const util::SocketAddress& destination, const util::SocketAddress& peer,
                        std::uint64_t sequence, std::uint64_t length, Instant received_at, std::uint8_t copy_index) {
  // The return is counted whether or not a recorder exists; the observation goes only to a live,
  // active one.
  auto handle = count_flow_return(ctx, destination, sequence, length);
  if (!handle || !session_handle_active(*handle)) return;
  packet_analysis::PacketObservation observation;
  observation.game_server = destination;
  observation.peer = peer;
  observation.direction = packet_analysis::kDirectionReturn;
  observation.stage = packet_analysis::kStageOverlayReceive;
  observation.outcome = packet_analysis::kOutcomeOtherDrop;
  observation.copy_index = copy_index;
  observation.has_copy_index = 1;
  packet_analysis::record_packet(*handle, true, sequence, received_at, observation);
}

void count_flow_injected(RuntimeContext& ctx, const util::SocketAddress& destination,
                         std::optional<std::uint64_t> sequence, std::uint64_t length) {
  FlowStats& flow = flow_entry(ctx, destination);
  saturating_increment(flow.injected);
  if (sequence) flow.last_sequence = *sequence;
  flow.last_payload_len = length;
  flow.last_return_at_ms = now_ms(ctx);
  flow.last_return_at = ctx.clock->now();
}

void count_overlay_game_packet(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t sequence,
                               std::uint64_t length) {
  FlowStats& flow = flow_entry(ctx, destination);
  saturating_increment(flow.overlay_selected);
  flow.last_sequence = sequence;
  flow.last_payload_len = length;
  flow.last_outbound_at_ms = now_ms(ctx);
  flow.last_outbound_at = ctx.clock->now();
}

void add_overlay_send_counts(RuntimeContext& ctx, const util::SocketAddress& destination,
                             const OverlaySendOutcome& outcome) {
  FlowStats& flow = flow_entry(ctx, destination);
  const std::uint64_t accepted = std::uint64_t{outcome.sent_now} + outcome.scheduled;
  // The accepted copies, sent now plus scheduled, are summed in 64 bits and capped at UINT32_MAX
  // per call before being added; for example, 2 sent and 1 scheduled add 3.
  flow.overlay_sent = saturating_add(flow.overlay_sent, accepted > UINT32_MAX ? UINT32_MAX : accepted);
  flow.overlay_copy_failures = saturating_add(flow.overlay_copy_failures, outcome.failed);
  flow.overlay_copies_chaos_dropped = saturating_add(flow.overlay_copies_chaos_dropped, outcome.chaos_dropped);
}

void record_flow_return_injected(RuntimeContext& ctx, const util::SocketAddress& destination,
                                 std::optional<std::uint64_t> sequence, std::uint64_t length) {
  count_flow_injected(ctx, destination, sequence, length);
  // flow_entry finds the flow that count_flow_injected just created or updated, so no second id is
  // issued.
  saturating_increment(flow_entry(ctx, destination).game_injection_accepted);
}

std::shared_ptr<SessionHandle> session_metrics_for_flow(RuntimeContext& ctx, const util::SocketAddress& destination) {
  // The current session's destination is answered from its own handle first, without the activity
  // check applied to flow recorders below.
  if (ctx.current_session_handle && ctx.current_session_handle->destination == destination) {
    return ctx.current_session_handle->handle.lock();
  }
  // With no claimed recorder or no flows, there is nothing to search.
  if (!ctx.session_handles_outstanding || ctx.flows.empty()) return nullptr;
  const FlowStats* flow = find_flow(ctx, destination);
  if (!flow) return nullptr;
  auto handle = flow->session_metrics.lock();
  if (handle && session_handle_active(*handle)) return handle;
  return nullptr;
}

}  // namespace tolv::runtime
