/*
 * Tracks per-destination runtime state around forwarding decisions in RuntimeContext.
 * first_packets records when a destination's first packet was seen, how many packets were dropped
 * while the decision was pending, and when its route became ready; flow_route_timing consumes that
 * record into a FirstForwardTiming at first forward. touch_flow and flow_destination_entry keep
 * outbound and return marks per destination. The session-handle helpers detach flows from their
 * packet-analysis handles, refreshing the outstanding-handle count once per batch. first_packets
 * is keyed by IPv4 bits, so other addresses are never tracked there.
 */
#include "runtime/decisions/destination_tracking.hpp"

#include <vector>

#include "packet_analysis/packet_analysis_recorder.hpp"
#include "runtime/route_activation/active_route.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/route_activation/traffic_sessions.hpp"
#include "rt/notify.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/route_lookups.hpp"

namespace tolv::runtime {

namespace {

// The minimum interval between moves of a mark.
constexpr auto kMarkStep = std::chrono::milliseconds(500);
// Silence longer than this since a destination's last activity resets its return flow.
constexpr auto kReturnPathPause = std::chrono::milliseconds(4999);


// Moves a mark when at least one step has passed since it was last moved.
// Answers the milliseconds since the previous mark; a mark never set counts
// from the Unix epoch, as its stamp of 0 says.
std::uint64_t advance_mark(std::optional<Instant>& mark_at, std::uint64_t& mark_ms, Instant now,
                           std::uint64_t now_unix_ms) {
  // Taken before the mark moves, so it measures from the previous mark. With no mark yet, it is
  // now_unix_ms itself.
  const std::uint64_t elapsed = mark_at ? whole_millis(now - *mark_at) : now_unix_ms;
  // Example: with a mark at t=0, a call at 300 ms returns 300 and leaves the mark in place; a call
  // at 600 ms returns 600 and moves the mark to 600.
  if (!mark_at || now - *mark_at >= kMarkStep) {
    mark_at = now;
    mark_ms = now_unix_ms;
  }
  return elapsed;
}

}  // namespace

// Returns false when the destination's stored decision id is absent or differs from decision_id.
// Otherwise it drops the candidate's return flow and stamps route readiness.
bool apply_forwarding_decision(RuntimeContext& ctx, state::ClientCoreState& state,
                               const util::SocketAddress& destination, std::uint64_t decision_id,
                               const std::optional<util::SocketAddress>& candidate) {
  // Policy is synced before the id check, so even a stale decision triggers the sync.
  sync_routing_policy(ctx, state);
  const auto current = state::destination_decision_id(state, destination);
  if (!current || *current != decision_id) return false;
  if (candidate) ctx.return_flows.erase(*candidate);
  if (const auto key = destination.v4_bits()) {
    auto it = ctx.first_packets.find(*key);
    // Only the first stamp is kept, so readiness dates from the earliest accepted decision.
    if (it != ctx.first_packets.end() && !it->second.route_ready_at) it->second.route_ready_at = ctx.clock->now();
  }
  return true;
}

void note_direct_destination(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length,
                             Instant captured_at) {
  const auto key = destination.v4_bits();
  if (!key) return;
  // try_emplace leaves an existing record untouched, so first_seen stays at the first capture
  // time. Non-IPv4 destinations are ignored.
  ctx.first_packets.try_emplace(*key, FirstPacketRecord{destination, std::nullopt, length, 0, captured_at});
}

void record_pending_packet(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length) {
  // A packet held back for a pending decision is counted as a drop on its flow.
  FlowStats& flow = flow_entry(ctx, destination);
  saturating_increment(flow.drops);
  flow.last_payload_len = length;
  flow.last_outbound_at = ctx.clock->now();  // the game is sending: the idle sweep must not clear the pending decision
  if (const auto key = destination.v4_bits()) {
    if (auto it = ctx.first_packets.find(*key); it != ctx.first_packets.end()) {
      saturating_increment(it->second.dropped_packets_before_forward);
    }
  }
}

std::optional<FirstForwardTiming> flow_route_timing(RuntimeContext& ctx, const util::SocketAddress& destination,
                                                    std::uint64_t length, std::uint8_t path,
                                                    std::uint8_t direct_reason, Instant now) {
  const auto key = destination.v4_bits();
  if (!key) return std::nullopt;
  auto it = ctx.first_packets.find(*key);
  if (it == ctx.first_packets.end()) return std::nullopt;
  // The record is copied before the erase, which invalidates it. Because it is consumed, timing is
  // reported at most once per record.
  const FirstPacketRecord record = it->second;
  ctx.first_packets.erase(it);
  FirstForwardTiming timing;
  timing.dest_ip = *key;
  timing.first_packet_dest_addr = record.first_packet_dest_addr;
  timing.forwarded_dest_addr = destination;
  timing.path = path;
  timing.direct_reason = direct_reason;
  timing.first_seen_to_first_forward_ms = whole_millis(now - record.first_seen);
  // Without a readiness stamp, both route-ready intervals are left unset.
  if (record.route_ready_at) {
    timing.first_seen_to_route_ready_ms = whole_millis(*record.route_ready_at - record.first_seen);
    timing.route_ready_to_first_forward_ms = whole_millis(now - *record.route_ready_at);
  }
  timing.dropped_packets_before_forward = record.dropped_packets_before_forward;
  timing.first_packet_len = record.first_packet_len;
  timing.forwarded_packet_len = length;
  return timing;
}

std::uint64_t touch_flow(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t now_unix_ms,
                         Instant now) {
  // A new destination gets a default entry; only existing entries are checked for a pause.
  auto [it, inserted] = ctx.destinations.try_emplace(destination);
  RuntimeDestinationEntry& entry = it->second;
  if (!inserted) {
    // After a pause the return path starts afresh.
    if (const auto last = entry.last_activity(); last && now - *last > kReturnPathPause) {
      ctx.return_flows.erase(destination);
    }
  }
  return advance_mark(entry.outbound_mark_at, entry.outbound_mark_ms, now, now_unix_ms);
}

std::uint64_t flow_destination_entry(RuntimeContext& ctx, const util::SocketAddress& destination,
                                     std::uint64_t now_unix_ms, Instant now) {
  // operator[] creates the entry when the destination is new.
  RuntimeDestinationEntry& entry = ctx.destinations[destination];
  return advance_mark(entry.return_mark_at, entry.return_mark_ms, now, now_unix_ms);
}

namespace {

// Whether the flow gave up a handle reference; the caller refreshes
// session_handles_outstanding, once for any number of flows.
bool release_without_refresh(RuntimeContext& ctx, state::ClientCoreState& state,
                             const util::SocketAddress& destination) {
  // A flow whose traffic session is not idle keeps its handle.
  if (auto it = ctx.traffic_sessions.find(destination); it != ctx.traffic_sessions.end() && !it->second.idle) {
    return false;
  }
  FlowStats* flow = find_flow(ctx, destination);
  if (!flow) return false;
  const std::weak_ptr<SessionHandle> none;
  // A weak_ptr that neither orders before nor after an empty one shares no owner, so it was never
  // assigned. An expired handle still has an owner and counts as set.
  const bool never_set = !flow->session_metrics.owner_before(none) && !none.owner_before(flow->session_metrics);
  if (!never_set) {
    if (auto handle = flow->session_metrics.lock()) {
      // An active handle is kept, and the flow's accounting is left running.
      if (!session_handle_active(*handle)) return false;
      // A bound capture is its session's, closed when the session ends.
      if (!handle->bound()) {
        // The release store, together with the notify, lets the packet-analysis side see the
        // close.
        handle->closed.store(1, std::memory_order_release);
        state.sessions().packet_analysis_changed().notify_one();
      }
    }
    flow->session_metrics.reset();
  }
  // Accounting starts over with the flow's next traffic.
  flow->accounting_started = false;
  flow->first_seen_at.reset();
  // True whenever a handle reference was held, even if it had already expired.
  return !never_set;
}

}  // namespace

void close_traffic_sessions_on_capture_off(RuntimeContext& ctx, state::ClientCoreState& state) {
  // The active session is finalized before the flows are released and the active route is cleared.
  finalize_active_traffic_session(ctx, state, TrafficSessionEndReason::CaptureDisabled);
  bool released = false;
  for (const auto& [destination, flow] : ctx.flows) {
    // The call comes before || so every flow is released; the other order would short-circuit past
    // the remaining flows once one returned true.
    released = release_without_refresh(ctx, state, destination) || released;
  }
  // A single refresh covers every flow released in the loop.
  if (released) refresh_session_handles_outstanding(ctx);
  clear_active_route(ctx, state);
}

void release_flow_session_handle(RuntimeContext& ctx, state::ClientCoreState& state,
                                 const util::SocketAddress& destination) {
  if (release_without_refresh(ctx, state, destination)) refresh_session_handles_outstanding(ctx);
}

}  // namespace tolv::runtime
