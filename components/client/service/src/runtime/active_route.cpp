/*
 * Chooses which destination flow is shown as the active route, overlay or direct, and publishes it
 * and its packet metrics to client state. evaluate_active_route is the periodic entry point: it
 * follows routing-policy changes, expires first-packet records, runs the overlay pass and, only
 * while no overlay route is active, the direct pass, then counts idle ticks and publishes metrics.
 * Passes score flows by counter growth since their previous evaluation, kept as per-destination
 * baselines. A promotion opens a traffic session, marks it promoted and drops the other kind's
 * state; clear_active_route resets all this shared state together.
 */
#include "runtime/active_route.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "runtime/flow_table.hpp"
#include "runtime/traffic_sessions.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/route_lookups.hpp"
#include "state/valve_sdr.hpp"

namespace tolv::runtime {

namespace {

constexpr std::string_view kTarget = "tolv_service::runtime";
// A flow qualifies only after 32 packets: overlay_selected for overlay routes, direct_total for
// direct ones.
constexpr std::uint64_t kMinCandidatePackets = 32;
// SDR overlay flows also need 16 injected packets before they can be promoted.
constexpr std::uint64_t kMinSdrInjected = 16;
// Leaving an active flow that still grows needs a lead of at least 16 on top of doubling its
// growth.
constexpr std::uint64_t kMinSwitchMargin = 16;
// Consecutive evaluations without growth on the active flow before another flow may take over.
constexpr std::uint8_t kSwitchQuietTicks = 2;
// Evaluations with unchanged counters after which the active route is deactivated.
constexpr std::uint8_t kIdleTicks = 5;
// The destination_kind value for SDR routes, as destination_kind_name spells it.
constexpr std::int32_t kDestinationKindSdr = 1;
// A first-packet record is dropped 15 seconds after its route became ready.
constexpr auto kFirstPacketExpiry = std::chrono::seconds(15);


// Both null are equal and one null is not; otherwise the same pointer or field-by-field equal
// messages match.
bool same_summary(const state::DecisionRecordRef& a, const state::DecisionRecordRef& b) {
  if (!a || !b) return !a && !b;
  return a == b || google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// Growth of the two counters since the flow's previous evaluation; the
// baseline moves to the current values.
std::uint64_t activity_delta(SocketAddressMap<ActivityBaseline>& baselines, const util::SocketAddress& destination,
                             std::uint64_t first, std::uint64_t second) {
  // The first sight of a destination only records its baseline and scores 0, so a flow cannot be
  // chosen on the evaluation that first sees it. Example: baseline {100, 10}, now {140, 12}: delta
  // 40 + 2 = 42, and the baseline becomes {140, 12}.
  auto [it, inserted] = baselines.try_emplace(destination, ActivityBaseline{first, second});
  if (inserted) return 0;
  const std::uint64_t delta =
      saturating_add(saturating_sub(first, it->second.first), saturating_sub(second, it->second.second));
  it->second = ActivityBaseline{first, second};
  return delta;
}

// Doubles without wrapping: 10 gives 20, anything above half of UINT64_MAX gives UINT64_MAX.
std::uint64_t doubled(std::uint64_t v) { return v > UINT64_MAX / 2 ? UINT64_MAX : v * 2; }

std::string_view destination_kind_name(std::int32_t kind) {
  switch (kind) {
    case 1: return "DESTINATION_KIND_SDR";
    case 2: return "DESTINATION_KIND_PENDRA";
    case 3: return "DESTINATION_KIND_GENERIC";
    default: return "DESTINATION_KIND_UNSPECIFIED";
  }
}

// The top byte comes first: 0x0A000001 prints as 10.0.0.1.
std::string ipv4_text(state::Ipv4Bits key) {
  return fmt::format("{}.{}.{}.{}", key >> 24, (key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF);
}

std::string node_label(const state::NodeRecord& node) {
  return state::route_label({node.node_id, node.city, node.datacenter, node.target_key, node.addr_text});
}

void expire_first_packets(RuntimeContext& ctx) {
  const Instant now = ctx.clock->now();
  std::vector<state::Ipv4Bits> expired;
  // Keys are gathered first and erased afterwards, since erasing inside the range-for would
  // invalidate its iterator; records without route_ready_at never expire.
  for (const auto& [key, record] : ctx.first_packets) {
    if (record.route_ready_at && now - *record.route_ready_at >= kFirstPacketExpiry) expired.push_back(key);
  }
  for (state::Ipv4Bits key : expired) {
    auto it = ctx.first_packets.find(key);
    // Copied before the erase so the log below can still read it.
    const FirstPacketRecord record = it->second;
    ctx.first_packets.erase(it);
    TOLV_INFO(kTarget, "first destination packet forward expired",
              {{"dest_ip", ipv4_text(key)},
               {"first_packet_dest_addr", record.first_packet_dest_addr.to_string()},
               {"first_seen_to_expired_ms", whole_millis(now - record.first_seen)},
               {"first_seen_to_route_ready_ms", whole_millis(*record.route_ready_at - record.first_seen)},
               {"route_ready_to_expired_ms", whole_millis(now - *record.route_ready_at)},
               {"dropped_packets_before_forward", record.dropped_packets_before_forward},
               {"first_packet_len", record.first_packet_len}});
  }
}

// The four counters the idle check and the metrics watch.
std::array<std::uint64_t, 4> metric_counters(const FlowStats& flow, bool direct) {
  // A direct flow has no separate overlay counters, so its total fills both send slots and
  // injected fills both receive slots.
  if (direct) {
    const std::uint64_t total = flow.direct_total();
    return {total, total, flow.injected, flow.injected};
  }
  return {flow.overlay_selected, flow.overlay_sent, flow.returns, flow.injected};
}

// Whether a promotion took place.
bool overlay_pass(RuntimeContext& ctx, state::ClientCoreState& state) {
  std::optional<OverlayPromotionCandidate> best;
  std::uint64_t active_delta = 0;
  const std::optional<util::SocketAddress> active =
      ctx.overlay_active_route ? std::optional(ctx.overlay_active_route->destination) : std::nullopt;
  {
    const auto routes = state.packet_path().destination_routes().load();
    for (const auto& [destination, flow] : ctx.flows) {
      const auto key = destination.v4_bits();
      // Only IPv4 destinations can be looked up in the route map.
      if (!key) continue;
      const auto entry = routes->find(*key);
      if (entry == routes->end()) continue;
      const auto* shared = std::get_if<state::SharedRoute>(&entry->second.route);
      // Only shared overlay routes that carry a route record compete in this pass.
      if (!shared || !shared->route) continue;
      const bool sdr = shared->route->destination_kind == kDestinationKindSdr;
      if (sdr && !shared->route->valve_pop_code) continue;
      // Computed before the threshold checks, so every routed flow's baseline advances each
      // evaluation and the active flow's growth is known even when it no longer qualifies.
      const std::uint64_t delta =
          activity_delta(ctx.overlay_activity_baselines, destination, flow.overlay_selected, flow.injected);
      if (active && *active == destination) active_delta = delta;
      if (flow.overlay_selected < kMinCandidatePackets || delta == 0) continue;
      if (sdr && flow.injected < kMinSdrInjected) continue;
      // Strictly greater: on a tie the flow met first keeps its place.
      if (!best || delta > best->delta) {
        best = OverlayPromotionCandidate{destination, shared->route, entry->second.decision_id, entry->second.record,
                                         delta, flow.flow_id};
      }
    }
  }  // the promotion loads the route map again

  if (!best) {
    // With no candidate, the quiet count rises, capped at 2, only while the active flow also stood
    // still.
    if (ctx.overlay_active_route && active_delta == 0) {
      ctx.overlay_switch_idle = std::min<std::uint8_t>(ctx.overlay_switch_idle + 1, kSwitchQuietTicks);
    }
    return false;
  }
  if (!ctx.overlay_active_route) {
    ctx.overlay_switch_idle = 0;
    return promote_overlay_active_route(ctx, state, std::move(*best));
  }
  const OverlayActiveRoute& current = *ctx.overlay_active_route;
  // The same destination is promoted again only when its route record or selection summary
  // changed, to republish the new details.
  if (best->destination == current.destination) {
    ctx.overlay_switch_idle = 0;
    if (current.route == best->route && same_summary(current.selection_summary, best->selection_summary)) return false;
    return promote_overlay_active_route(ctx, state, std::move(*best));
  }
  if (active_delta > 0) {
    ctx.overlay_switch_idle = 0;
    // Example: active growth 20, candidate 40 from a newer flow: 40 >= 40 and 40 - 20 = 20 >= 16,
    // so it switches; with active 10 and candidate 25, 25 >= 20 but the lead of 15 is too small.
    // The subtraction cannot wrap, since the candidate is at least twice the active growth.
    if (best->delta >= doubled(active_delta) && best->flow_id > current.flow_id &&
        best->delta - active_delta >= kMinSwitchMargin) {
      return promote_overlay_active_route(ctx, state, std::move(*best));
    }
    return false;
  }
  // The active flow is quiet: a newer flow takes over on the second consecutive quiet evaluation,
  // and the counter restarts.
  ctx.overlay_switch_idle = std::min<std::uint8_t>(ctx.overlay_switch_idle + 1, kSwitchQuietTicks);
  if (ctx.overlay_switch_idle == kSwitchQuietTicks && best->flow_id > current.flow_id) {
    ctx.overlay_switch_idle = 0;
    return promote_overlay_active_route(ctx, state, std::move(*best));
  }
  return false;
}

// Same scan and rules as overlay_pass, over inline routes, except that flow ids are not compared
// and the current destination is always handed to promotion, which returns false when nothing
// changed.
bool direct_pass(RuntimeContext& ctx, state::ClientCoreState& state) {
  std::optional<DirectPromotionCandidate> best;
  std::uint64_t active_delta = 0;
  const std::optional<util::SocketAddress> active =
      ctx.direct_active_route ? std::optional(ctx.direct_active_route->destination) : std::nullopt;
  {
    const auto routes = state.packet_path().destination_routes().load();
    for (const auto& [destination, flow] : ctx.flows) {
      const auto key = destination.v4_bits();
      if (!key) continue;
      const auto entry = routes->find(*key);
      if (entry == routes->end()) continue;
      const state::InlineRoute* direct = entry->second.inline_route();
      if (!direct) continue;
      const std::uint64_t total = flow.direct_total();
      const std::uint64_t delta = activity_delta(ctx.direct_activity_baselines, destination, total, flow.injected);
      if (active && *active == destination) active_delta = delta;
      if (total < kMinCandidatePackets || delta == 0) continue;
      if (!best || delta > best->delta) {
        // One shared empty string stands in for a route without detail, so the candidate's pointer
        // is not null here.
        static const auto kEmpty = std::make_shared<const std::string>();
        best = DirectPromotionCandidate{
            destination,
            direct->detail ? direct->detail : kEmpty,
            direct->game_mode < 0 ? 0u : static_cast<std::uint32_t>(direct->game_mode),
            state::direct_route_reason_code(static_cast<std::uint8_t>(direct->reason)),
            direct->marker,
            entry->second.decision_id,
            entry->second.record,
            delta};
      }
    }
  }

  if (!best) {
    if (ctx.direct_active_route && active_delta == 0) {
      ctx.direct_switch_idle = std::min<std::uint8_t>(ctx.direct_switch_idle + 1, kSwitchQuietTicks);
    }
    return false;
  }
  if (!ctx.direct_active_route || best->destination == ctx.direct_active_route->destination) {
    ctx.direct_switch_idle = 0;
    return promote_direct_active_route(ctx, state, std::move(*best));
  }
  if (active_delta > 0) {
    ctx.direct_switch_idle = 0;
    if (best->delta >= doubled(active_delta) && best->delta - active_delta >= kMinSwitchMargin) {
      return promote_direct_active_route(ctx, state, std::move(*best));
    }
    return false;
  }
  ctx.direct_switch_idle = std::min<std::uint8_t>(ctx.direct_switch_idle + 1, kSwitchQuietTicks);
  if (ctx.direct_switch_idle == kSwitchQuietTicks) {
    ctx.direct_switch_idle = 0;
    return promote_direct_active_route(ctx, state, std::move(*best));
  }
  return false;
}

// An overlay route keeps its session id; a direct one is rebuilt from the traffic session's
// sequence, or is empty when there is none.
std::string active_session_id(const RuntimeContext& ctx, const util::SocketAddress& destination) {
  if (ctx.overlay_active_route) return ctx.overlay_active_route->traffic_session_id;
  auto it = ctx.traffic_sessions.find(destination);
  return it == ctx.traffic_sessions.end() ? std::string()
                                          : format_traffic_session_id(ctx.runtime_session_id, it->second.sequence);
}

}  // namespace

void sync_routing_policy(RuntimeContext& ctx, state::ClientCoreState& state) {
  const std::uint64_t generation = state.routes().current_forwarding_policy_generation();
  if (generation == ctx.routing_policy_generation) return;
  // Generation 0 means nothing was synced yet, so the first sync only records the generation; a
  // later change ends the current session and clears the active route.
  if (ctx.routing_policy_generation != 0) {
    finalize_active_traffic_session(ctx, state, TrafficSessionEndReason::RoutingPolicyChanged);
    clear_active_route(ctx, state);
  }
  ctx.routing_policy_generation = generation;
}

void evaluate_active_route(RuntimeContext& ctx, state::ClientCoreState& state) {
  sync_routing_policy(ctx, state);
  expire_first_packets(ctx);
  // With capture disabled, only the policy sync and expiry run; no pass, idle check or metrics
  // follow.
  if (state.capture().current_target_capture() == state::TargetProcessCapture::Disabled) return;

  // A promotion already published its metrics, so nothing else runs this evaluation.
  if (overlay_pass(ctx, state)) return;

  // An overlay route outranks direct ones: the direct pass is skipped and its state dropped.
  if (ctx.overlay_active_route) {
    ctx.direct_active_route.reset();
    ctx.direct_activity_baselines.clear();
    ctx.direct_switch_idle = 0;
  } else if (direct_pass(ctx, state)) {
    return;
  }

  const auto destination = ctx.active_destination();
  if (!destination) {
    ctx.active_idle_windows = 0;
  } else {
    const FlowStats* flow = find_flow(ctx, *destination);
    // A vanished flow ends the route at once rather than being counted idle.
    if (!flow) {
      TOLV_INFO(kTarget, "active route missing flow stats");
      deactivate_active_route(ctx, state);
      return;
    }
    const auto counters = metric_counters(*flow, !ctx.overlay_active_route);
    const auto& sample = ctx.active_route_metrics_sample;
    // Idle means the same destination with all four counters equal to the last published sample;
    // five such evaluations in a row deactivate it, and any difference restarts the count.
    if (sample && sample->destination == *destination && sample->counters == counters) {
      ctx.active_idle_windows = std::min<std::uint8_t>(ctx.active_idle_windows + 1, kIdleTicks);
      if (ctx.active_idle_windows == kIdleTicks) {
        TOLV_INFO(kTarget, "active route idle",
                  {{"flow", destination->to_string()}, {"idle_windows", std::uint64_t{kIdleTicks}}});
        deactivate_active_route(ctx, state);
        return;
      }
    } else {
      ctx.active_idle_windows = 0;
    }
  }
  // Also stores the sample the next evaluation compares against.
  publish_active_route_metrics(ctx, state);
}

void deactivate_active_route(RuntimeContext& ctx, state::ClientCoreState& state) {
  const auto destination = ctx.active_destination();
  if (destination) {
    auto it = ctx.traffic_sessions.find(*destination);
    // Only a session that is still current is closed, with IdleTimeout as its reason.
    if (it != ctx.traffic_sessions.end() && !it->second.idle) {
      close_active_traffic_session(ctx, state, it->second, TrafficSessionEndReason::IdleTimeout);
    }
  }
  // Every current promoted session gives up its forwarding decision, not only the active
  // destination's.
  for (const auto& [key, entry] : ctx.traffic_sessions) {
    if (!entry.idle && entry.promoted) state.routes().clear_forwarding_decision(entry.destination, entry.decision_id);
  }
  if (destination) {
    auto it = ctx.traffic_sessions.find(*destination);
    if (it != ctx.traffic_sessions.end()) {
      // The state change is logged only when the session was current before.
      const bool was_current = !it->second.idle;
      it->second.idle = true;
      it->second.current_since_ms.reset();
      if (was_current) {
        log_traffic_session_state(ctx.runtime_session_id, it->second.sequence, it->second.destination, "current",
                                  "idle", it->second.transport);
      }
    }
  }
  clear_active_route(ctx, state);
}

void clear_active_route(RuntimeContext& ctx, state::ClientCoreState& state) {
  ctx.overlay_active_route.reset();
  ctx.direct_active_route.reset();
  ctx.active_idle_windows = 0;
  ctx.overlay_activity_baselines.clear();
  ctx.direct_activity_baselines.clear();
  ctx.overlay_switch_idle = 0;
  ctx.direct_switch_idle = 0;
  ctx.active_route_metrics_sample.reset();
  // Client state returns to waiting, with zeroed packet metrics.
  state.sessions().publish_waiting_active_route();
  state.sessions().publish_packet_metrics(state::PacketMetrics());
}

bool prepare_active_route_promotion(RuntimeContext& ctx, state::ClientCoreState& state,
                                    const util::SocketAddress& destination, std::uint64_t decision_id) {
  sync_routing_policy(ctx, state);
  // A different active destination is ended as replaced before the new one is set up.
  if (const auto active = ctx.active_destination(); active && !(*active == destination)) {
    finalize_active_traffic_session(ctx, state, TrafficSessionEndReason::ReplacedByNewDestination);
    clear_active_route(ctx, state);
  }
  // The candidate is stale when the destination's decision id has moved on since the scan, and
  // promotion is then refused.
  const auto current = state::destination_decision_id(state, destination);
  return current && *current == decision_id;
}

bool promote_overlay_active_route(RuntimeContext& ctx, state::ClientCoreState& state,
                                  OverlayPromotionCandidate candidate) {
  if (!candidate.route) return false;
  if (!prepare_active_route_promotion(ctx, state, candidate.destination, candidate.decision_id)) return false;
  // Nothing to do when the same route and summary are already active.
  if (ctx.overlay_active_route && ctx.overlay_active_route->destination == candidate.destination &&
      ctx.overlay_active_route->route == candidate.route &&
      same_summary(ctx.overlay_active_route->selection_summary, candidate.selection_summary)) {
    return false;
  }
  const FlowStats* flow = find_flow(ctx, candidate.destination);
  // 0 when the flow is missing.
  const std::uint64_t flow_id = flow ? flow->flow_id : 0;
  const state::OverlayRouteRecord& route = *candidate.route;
  auto id = open_traffic_session(ctx, state, candidate.destination, kTransportOverlay, route.route_byte);
  // A session that cannot be opened ends the promotion before the new route is recorded or
  // published.
  if (!id) return false;
  const std::uint64_t now_ms = state::unix_millis(*ctx.clock);

  state::ActiveRoute message;
  message.set_state(state::kActiveRouteOverlay);
  message.set_session_id(route.session_id);
  message.set_target_process(state.control().target_exe());
  message.set_target_pid(state.control().target_process_id());
  message.set_game_server_addr(route.destination.to_string());
  message.set_destination_kind(route.destination_kind);
  message.set_valve_pop_code(route.valve_pop_code.value_or(""));
  for (const state::OverlayIngressRoute& ingress : route.ingress_routes) {
    auto* e = message.add_route_entries();
    e->set_route_label(ingress.route_label);
    e->set_route_id(ingress.route_id);
    e->set_entry_node_id(ingress.entry_node_id);
    e->set_entry_pop_id(ingress.entry_pop_id);
    e->set_entry_addr(ingress.entry_addr.to_string());
    e->set_entry_label(ingress.entry_label);
    e->set_hop_count(ingress.hop_count);
  }
  std::optional<state::NodeRecord> egress;
  {
    const auto nodes = state.probing().valve_sdr_relay_nodes().load();
    // The egress node is looked up among the relay nodes by egress address first, then taken from
    // the route itself.
    if (auto it = nodes->find(route.egress_addr); it != nodes->end()) egress = it->second;
  }
  if (!egress && route.egress_node) egress = *route.egress_node;
  message.set_egress_pop_id(egress ? egress->pop_id : "");
  // The route's own egress node id wins over the looked-up node's; the label below falls back to
  // that id.
  message.set_egress_node_id(route.egress_node_id ? *route.egress_node_id : egress ? egress->node_id : "");
  message.set_egress_addr(route.egress_addr.to_string());
  message.set_egress_label(egress ? node_label(*egress) : message.egress_node_id());
  if (route.estimated_rtt_ms) message.set_estimated_rtt_ms(*route.estimated_rtt_ms);
  if (route.route_cost) message.set_route_cost(*route.route_cost);
  message.set_selected_at_ms(now_ms);
  message.set_traffic_session_id(*id);
  message.set_destination_pop_id(route.destination_pop_id);
  // The selection explanation is set only when explain_selection returns one for the summary and
  // the filled message.
  if (auto explanation = state::explain_selection(candidate.selection_summary.get(), message)) {
    *message.mutable_selection_explanation() = std::move(*explanation);
  }

  auto entry = ctx.traffic_sessions.find(candidate.destination);
  // open_traffic_session must have left an entry for the destination; its absence is a logic
  // error.
  if (entry == ctx.traffic_sessions.end()) throw std::logic_error("promoted traffic session");
  entry->second.promoted = true;
  entry->second.decision_id = candidate.decision_id;

  // Builds bracketed, comma-separated lists for the log, such as "[a, b]", using each entry's
  // label or else its pop id.
  std::string ingress_text = "[";
  std::string route_ids_text = "[";
  for (int i = 0; i < message.route_entries_size(); ++i) {
    const auto& e = message.route_entries(i);
    if (i > 0) {
      ingress_text += ", ";
      route_ids_text += ", ";
    }
    ingress_text += e.entry_label().empty() ? e.entry_pop_id() : e.entry_label();
    route_ids_text += std::to_string(e.route_id());
  }
  ingress_text += "]";
  route_ids_text += "]";
  const std::string rtt = route.estimated_rtt_ms ? fmt::format("{:.1f}", *route.estimated_rtt_ms) : "unknown";
  const std::string cost = route.route_cost ? fmt::format("{:.2f}", *route.route_cost) : "none";
  TOLV_INFO(kTarget, "tolv active route promoted",
            {{"destination_kind", destination_kind_name(message.destination_kind())},
             {"session_id", message.session_id()},
             {"target_process", message.target_process()},
             {"target_pid", message.target_pid()},
             {"dst", message.game_server_addr()},
             {"valve_pop", message.valve_pop_code()},
             {"ingress", ingress_text},
             {"ingress_route_ids", route_ids_text},
             {"egress", message.egress_label().empty() ? message.egress_pop_id() : message.egress_label()},
             {"egress_addr", message.egress_addr()},
             {"rtt_ms", rtt},
             {"cost", cost}});

  // The new route replaces any direct one, and the metrics sample restarts so idle counting begins
  // afresh.
  ctx.overlay_active_route = OverlayActiveRoute{*id,     candidate.destination, std::move(candidate.route),
                                                std::move(candidate.selection_summary), now_ms, flow_id};
  ctx.active_idle_windows = 0;
  ctx.direct_active_route.reset();
  ctx.direct_activity_baselines.clear();
  ctx.direct_switch_idle = 0;
  ctx.active_route_metrics_sample.reset();
  state.sessions().publish_active_route_state(std::move(message), candidate.destination);
  publish_active_route_metrics(ctx, state);
  return true;
}

bool promote_direct_active_route(RuntimeContext& ctx, state::ClientCoreState& state,
                                 DirectPromotionCandidate candidate) {
  // A missing pop id becomes an empty string, so the comparison, log and publish below can
  // dereference it.
  if (!candidate.destination_pop_id) candidate.destination_pop_id = std::make_shared<const std::string>();
  if (!prepare_active_route_promotion(ctx, state, candidate.destination, candidate.decision_id)) return false;
  const bool same_destination =
      ctx.direct_active_route && ctx.direct_active_route->destination == candidate.destination;
  if (same_destination) {
    const DirectActiveRoute& current = *ctx.direct_active_route;
    // Every published field and the summary are unchanged: no new session.
    if (*current.destination_pop_id == *candidate.destination_pop_id &&
        current.destination_kind == candidate.destination_kind && current.direct_reason == candidate.direct_reason &&
        current.route_fallback_reason == candidate.route_fallback_reason &&
        same_summary(current.selection_summary, candidate.selection_summary)) {
      return false;
    }
  }
  auto id = open_traffic_session(ctx, state, candidate.destination, kTransportDirect, kRouteByteAbsent);
  if (!id) return false;
  TOLV_INFO(kTarget, "direct active route promoted",
            {{"dst", candidate.destination.to_string()}, {"destination_pop_id", *candidate.destination_pop_id}});
  auto entry = ctx.traffic_sessions.find(candidate.destination);
  if (entry == ctx.traffic_sessions.end()) throw std::logic_error("promoted traffic session");
  entry->second.promoted = true;
  entry->second.decision_id = candidate.decision_id;

  ctx.direct_active_route =
      DirectActiveRoute{candidate.destination,  candidate.destination_pop_id, candidate.destination_kind,
                        candidate.direct_reason, candidate.route_fallback_reason, candidate.selection_summary};
  ctx.active_idle_windows = 0;
  // The same destination keeps its sample, so idle counting continues across a refresh.
  if (!same_destination) ctx.active_route_metrics_sample.reset();
  state.sessions().publish_direct_active_route(
      candidate.destination, *id,
      state::DirectRouteDestination{*candidate.destination_pop_id, candidate.destination_kind, candidate.direct_reason,
                                    candidate.route_fallback_reason},
      candidate.selection_summary.get());
  publish_active_route_metrics(ctx, state);
  return true;
}

void publish_active_route_metrics(RuntimeContext& ctx, state::ClientCoreState& state) {
  const auto destination = ctx.active_destination();
  if (!destination) return;
  const FlowStats* flow = find_flow(ctx, *destination);
  const bool direct = !ctx.overlay_active_route;
  // A missing flow publishes zero counters.
  const std::array<std::uint64_t, 4> counters = flow ? metric_counters(*flow, direct) : std::array<std::uint64_t, 4>{};
  const std::uint64_t now_ms = state::unix_millis(*ctx.clock);
  state::PacketMetrics metrics;
  metrics.set_fwd_tx(counters[0]);
  metrics.set_path_copies_tx(counters[1]);
  metrics.set_return_rx(counters[2]);
  metrics.set_game_rx(counters[3]);
  if (flow) {
    metrics.set_dedup_dropped(
        saturating_add(flow->return_duplicate_copies_removed, flow->return_obsolete_copies_dropped));
    metrics.set_drops(flow->drops);
    metrics.set_direct_fallbacks(flow->direct_fallback);
    metrics.set_last_tx_ms(flow->last_outbound_at_ms);
    metrics.set_last_rx_ms(flow->last_return_at_ms);
  }
  metrics.set_sampled_at_ms(now_ms);
  metrics.set_traffic_session_id(active_session_id(ctx, *destination));
  // Recorded for the idle check in the next evaluation.
  ctx.active_route_metrics_sample = ActiveRouteMetricsSample{*destination, counters, now_ms};
  state.sessions().publish_packet_metrics(std::move(metrics));
}

}  // namespace tolv::runtime
