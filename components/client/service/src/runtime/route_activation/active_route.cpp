/*
 * Decides, once per evaluation tick, which destination flow holds the active route, and publishes
 * that choice. evaluate_active_route syncs the policy generation and expires first-packet records.
 * It then runs the overlay pass and, only while no overlay route is active, the direct pass; each
 * pass measures per-flow growth since its own baselines and applies shared hysteresis before
 * promoting. A promotion ends another destination's session, checks the candidate's decision id
 * still stands, opens a traffic session, marks it promoted and publishes. A route whose counters
 * stay unchanged five ticks, or whose flow vanishes, is deactivated.
 */
#include "runtime/route_activation/active_route.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/log_target.hpp"
#include "runtime/route_activation/traffic_sessions.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/route_lookups.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::runtime {

namespace {

// A candidate needs at least 32 packets of the pass's counter, and an SDR overlay flow also needs
// 16 injected. A moving active flow yields only to a delta at least 16 above its own. Two quiet
// ticks let a newer flow take over a quiet route, and five unchanged metric ticks end a route.
// First-packet records expire 15 s after their route was ready.
constexpr std::uint64_t kMinCandidatePackets = 32;
constexpr std::uint64_t kMinSdrInjected = 16;
constexpr std::uint64_t kMinSwitchMargin = 16;
constexpr std::uint8_t kSwitchQuietTicks = 2;
constexpr std::uint8_t kIdleTicks = 5;
constexpr std::int32_t kDestinationKindSdr = 1;
constexpr auto kFirstPacketExpiry = std::chrono::seconds(15);


// Two summaries are equal when both are null, when they are the same record, or when the messages
// compare equal. A null against a non-null counts as a change.
bool same_summary(const state::DecisionRecordRef& a, const state::DecisionRecordRef& b) {
  if (!a || !b) return !a && !b;
  return a == b || google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// Growth of the two counters since the flow's previous evaluation; the
// baseline moves to the current values.
std::uint64_t activity_delta(SocketAddressMap<ActivityBaseline>& baselines, const util::SocketAddress& destination,
                             std::uint64_t first, std::uint64_t second) {
  // The first sight of a destination only records its baseline and returns 0, so no flow is a
  // candidate on its first pass. For example, a baseline of {100, 10} against current values {150,
  // 12} gives 50 + 2 = 52. A counter that went backwards contributes 0.
  auto [it, inserted] = baselines.try_emplace(destination, ActivityBaseline{first, second});
  if (inserted) return 0;
  const std::uint64_t delta =
      saturating_add(saturating_sub(first, it->second.first), saturating_sub(second, it->second.second));
  it->second = ActivityBaseline{first, second};
  return delta;
}

// Saturates instead of doubling past the maximum, so the 2x test in takes_over cannot wrap.
std::uint64_t doubled(std::uint64_t v) { return v > UINT64_MAX / 2 ? UINT64_MAX : v * 2; }

std::string_view destination_kind_name(std::int32_t kind) {
  switch (kind) {
    case 1: return "DESTINATION_KIND_SDR";
    case 2: return "DESTINATION_KIND_PENDRA";
    case 3: return "DESTINATION_KIND_GENERIC";
    default: return "DESTINATION_KIND_UNSPECIFIED";
  }
}

std::string ipv4_text(state::Ipv4Bits key) {
  // Prints the host-order key most significant byte first.
  return fmt::format("{}.{}.{}.{}", key >> 24, (key >> 16) & 0xFF, (key >> 8) & 0xFF, key & 0xFF);
}

std::string node_label(const state::NodeRecord& node) {
  return state::route_label({node.node_id, node.city, node.datacenter, node.target_key, node.addr_text});
}

void expire_first_packets(RuntimeContext& ctx) {
  const Instant now = ctx.clock->now();
  // Expired keys are collected first and erased afterwards, so the map is not modified while it is
  // iterated. A record without route_ready_at never expires here. One expires 15 s or more after
  // its route became ready. Its log line splits the time since first sight into waiting for the
  // route and time after the route was ready.
  std::vector<state::Ipv4Bits> expired;
  for (const auto& [key, record] : ctx.first_packets) {
    if (record.route_ready_at && now - *record.route_ready_at >= kFirstPacketExpiry) expired.push_back(key);
  }
  for (state::Ipv4Bits key : expired) {
    auto it = ctx.first_packets.find(key);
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

// What a pass reads of a flow whose route-map entry is of the pass's kind.
struct FlowActivity {
  std::uint64_t volume = 0;  // the counter the candidate threshold applies to
  std::uint64_t injected = 0;
  bool eligible = true;  // the pass's own condition beyond volume and delta
};

// One pass over the flows, each looked up in the route map: every flow whose
// entry `read` accepts moves its activity baseline, and the flow with the
// largest delta among the qualifying ones becomes the candidate (`make`).
// A promotion checks the candidate's decision against the map again.
template <class Candidate, class Read, class Make>
std::optional<Candidate> busiest_flow(RuntimeContext& ctx, state::ClientCoreState& state,
                                      SocketAddressMap<ActivityBaseline>& baselines,
                                      const util::SocketAddress* active, std::uint64_t& active_delta, Read&& read,
                                      Make&& make) {
  std::optional<Candidate> best;
  const auto& routes = state.packet_path().destination_routes();
  for (const auto& [destination, flow] : ctx.flows) {
    const auto key = destination.v4_bits();
    // A flow without an IPv4 destination or without a route-map entry is skipped and keeps no
    // baseline.
    if (!key) continue;
    const auto entry = routes.find(*key);
    if (!entry) continue;
    const std::optional<FlowActivity> activity = read(flow, *entry);
    if (!activity) continue;
    // The baseline moves for every accepted flow, whether it qualifies or not, so the next pass
    // measures from this point.
    const std::uint64_t delta = activity_delta(baselines, destination, activity->volume, activity->injected);
    // The active flow's delta is reported even when the flow does not qualify. If its entry is
    // rejected, active_delta stays 0 and the flow counts as quiet.
    if (active && *active == destination) active_delta = delta;
    if (activity->volume < kMinCandidatePackets || delta == 0 || !activity->eligible) continue;
    // Only a strictly larger delta replaces the best, so on a tie the flow met first in ctx.flows
    // wins.
    if (!best || delta > best->delta) best = make(destination, flow, *entry, delta);
  }
  return best;
}

void count_quiet_tick(std::uint8_t& switch_idle) {
  // Counts up to 2 and stays there, so a quiet route that reached the limit stays ready for the
  // next newer candidate.
  switch_idle = std::min<std::uint8_t>(switch_idle + 1, kSwitchQuietTicks);
}

// The hysteresis both passes share: whether the busiest flow takes the
// active route now. A moving active flow gives way only to twice its activity
// and 16 more; a quiet one after two quiet ticks. `newer` is whether the
// candidate's flow is newer than the active one, where the pass asks that.
bool takes_over(bool active_set, bool same_destination, std::uint64_t delta, std::uint64_t active_delta, bool newer,
                std::uint8_t& switch_idle) {
  // With nothing active, or with the candidate already on the active destination, the candidate
  // proceeds and the quiet count restarts.
  if (!active_set || same_destination) {
    switch_idle = 0;
    return true;
  }
  if (active_delta > 0) {
    switch_idle = 0;
    // Active delta 20 against candidate 40 takes over: 40 >= 40 and the margin is 20. Active 5
    // against candidate 12 does not, since 12 >= 10 but the margin is only 7. The doubling test is
    // evaluated first, so delta - active_delta cannot underflow.
    return delta >= doubled(active_delta) && newer && delta - active_delta >= kMinSwitchMargin;
  }
  // When the active flow is quiet, the candidate wins on the second consecutive quiet tick, and
  // only if it is newer. Otherwise the count holds at the limit.
  count_quiet_tick(switch_idle);
  if (switch_idle == kSwitchQuietTicks && newer) {
    switch_idle = 0;
    return true;
  }
  return false;
}

// Whether a promotion took place.
bool overlay_pass(RuntimeContext& ctx, state::ClientCoreState& state) {
  const OverlayActiveRoute* current = ctx.overlay_active_route ? &*ctx.overlay_active_route : nullptr;
  std::uint64_t active_delta = 0;
  std::optional<OverlayPromotionCandidate> best = busiest_flow<OverlayPromotionCandidate>(
      ctx, state, ctx.overlay_activity_baselines, current ? &current->destination : nullptr, active_delta,
      [](const FlowStats& flow, const state::RouteEntry& entry) -> std::optional<FlowActivity> {
        // Only shared overlay routes count here. An SDR route also needs a pop code, and its flow
        // is eligible only after 16 injected packets. The volume is overlay_selected.
        const auto* shared = std::get_if<state::SharedRoute>(&entry.route);
        if (!shared || !shared->route) return std::nullopt;
        const bool sdr = shared->route->destination_kind == kDestinationKindSdr;
        if (sdr && !shared->route->valve_pop_code) return std::nullopt;
        return FlowActivity{flow.overlay_selected, flow.injected, !sdr || flow.injected >= kMinSdrInjected};
      },
      [](const util::SocketAddress& destination, const FlowStats& flow, const state::RouteEntry& entry,
         std::uint64_t delta) {
        return OverlayPromotionCandidate{destination, std::get<state::SharedRoute>(entry.route).route,
                                         entry.decision_id, entry.record, delta, flow.flow_id};
      });
  if (!best) {
    // Even with no candidate, a quiet active route counts a quiet tick, so such ticks still
    // prepare a switch.
    if (current && active_delta == 0) count_quiet_tick(ctx.overlay_switch_idle);
    return false;
  }
  const bool same_destination = current && best->destination == current->destination;
  // A larger flow_id marks the newer flow, and with nothing active every candidate counts as
  // newer.
  const bool newer = !current || best->flow_id > current->flow_id;
  if (!takes_over(current != nullptr, same_destination, best->delta, active_delta, newer, ctx.overlay_switch_idle)) {
    return false;
  }
  // The route in use already.
  if (same_destination && current->route == best->route &&
      same_summary(current->selection_summary, best->selection_summary)) {
    return false;
  }
  return promote_overlay_active_route(ctx, state, std::move(*best));
}

bool direct_pass(RuntimeContext& ctx, state::ClientCoreState& state) {
  const DirectActiveRoute* current = ctx.direct_active_route ? &*ctx.direct_active_route : nullptr;
  std::uint64_t active_delta = 0;
  std::optional<DirectPromotionCandidate> best = busiest_flow<DirectPromotionCandidate>(
      ctx, state, ctx.direct_activity_baselines, current ? &current->destination : nullptr, active_delta,
      [](const FlowStats& flow, const state::RouteEntry& entry) -> std::optional<FlowActivity> {
        // Only inline routes count. The volume is direct_total, and every such flow is eligible.
        if (!entry.inline_route()) return std::nullopt;
        return FlowActivity{flow.direct_total(), flow.injected};
      },
      [](const util::SocketAddress& destination, const FlowStats&, const state::RouteEntry& entry,
         std::uint64_t delta) {
        // A missing detail becomes one shared empty string, and a negative game_mode becomes kind
        // 0.
        static const auto kEmpty = std::make_shared<const std::string>();
        const state::InlineRoute& direct = *entry.inline_route();
        return DirectPromotionCandidate{
            destination,
            direct.detail ? direct.detail : kEmpty,
            direct.game_mode < 0 ? 0u : static_cast<std::uint32_t>(direct.game_mode),
            state::direct_route_reason_code(static_cast<std::uint8_t>(direct.reason)),
            direct.marker,
            entry.decision_id,
            entry.record,
            delta};
      });
  if (!best) {
    if (current && active_delta == 0) count_quiet_tick(ctx.direct_switch_idle);
    return false;
  }
  // The promotion itself finds an unchanged route of the same destination.
  const bool same_destination = current && best->destination == current->destination;
  // Direct candidates have no newness test, so `newer` is always true.
  if (!takes_over(current != nullptr, same_destination, best->delta, active_delta, true, ctx.direct_switch_idle)) {
    return false;
  }
  return promote_direct_active_route(ctx, state, std::move(*best));
}

// Written over `out`, whose storage a publication every second reuses.
void write_active_session_id(const RuntimeContext& ctx, const util::SocketAddress& destination, std::string& out) {
  // An overlay route carries its own session id. Otherwise the id is rebuilt from the runtime
  // session id and the destination's session sequence, and it stays empty when the destination has
  // no session.
  if (ctx.overlay_active_route) {
    out.assign(ctx.overlay_active_route->traffic_session_id);
    return;
  }
  out.clear();
  auto it = ctx.traffic_sessions.find(destination);
  if (it != ctx.traffic_sessions.end()) append_traffic_session_id(out, ctx.runtime_session_id, it->second.sequence);
}

}  // namespace

void sync_routing_policy(RuntimeContext& ctx, state::ClientCoreState& state) {
  // Generation 0 means no generation has been seen yet, so the first one is only recorded. Each
  // later change first ends the traffic session with RoutingPolicyChanged and clears the active
  // route.
  const std::uint64_t generation = state.routes().current_forwarding_policy_generation();
  if (generation == ctx.routing_policy_generation) return;
  if (ctx.routing_policy_generation != 0) {
    finalize_active_traffic_session(ctx, state, TrafficSessionEndReason::RoutingPolicyChanged);
    clear_active_route(ctx, state);
  }
  ctx.routing_policy_generation = generation;
}

void evaluate_active_route(RuntimeContext& ctx, state::ClientCoreState& state) {
  sync_routing_policy(ctx, state);
  expire_first_packets(ctx);
  // With capture disabled, the tick stops after policy sync and expiry: no pass runs, no idle
  // count is kept, and no metrics are published.
  if (state.capture().current_target_capture() == state::TargetProcessCapture::Disabled) return;

  // A promotion publishes its own metrics, so the tick ends there.
  if (overlay_pass(ctx, state)) return;

  // Overlay takes precedence: while an overlay route is active, the direct pass is skipped and its
  // route, baselines and quiet count are reset.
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
    // An active destination without flow stats cannot be measured, so it is deactivated.
    if (!flow) {
      TOLV_INFO(kTarget, "active route missing flow stats");
      deactivate_active_route(ctx, state);
      return;
    }
    const auto counters = flow->metric_counters(!ctx.overlay_active_route);
    const auto& sample = ctx.active_route_metrics_sample;
    // publish_active_route_metrics stores the counters each tick. An equal sample for the same
    // destination therefore means nothing moved since the previous tick. Five such ticks in a row
    // deactivate the route, and any movement resets the count.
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
  publish_active_route_metrics(ctx, state);
}

void deactivate_active_route(RuntimeContext& ctx, state::ClientCoreState& state) {
  const auto destination = ctx.active_destination();
  // The active destination's session is closed with IdleTimeout first, if it is still current.
  if (destination) {
    auto it = ctx.traffic_sessions.find(*destination);
    if (it != ctx.traffic_sessions.end() && !it->second.idle) {
      close_active_traffic_session(ctx, state, it->second, TrafficSessionEndReason::IdleTimeout);
    }
  }
  // Each promoted session that is still current has its forwarding decision cleared, using the
  // decision id stored at promotion.
  for (const auto& [key, entry] : ctx.traffic_sessions) {
    if (!entry.idle && entry.promoted) state.routes().clear_forwarding_decision(entry.destination, entry.decision_id);
  }
  // Next the active destination's session is marked idle and loses current_since_ms. It logs the
  // current-to-idle change only if it was current before this step.
  if (destination) {
    auto it = ctx.traffic_sessions.find(*destination);
    if (it != ctx.traffic_sessions.end()) {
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
  // Resets all active-route runtime state, including the baselines and quiet counts, so the next
  // passes start from fresh baselines. It then publishes the waiting state and empty metrics.
  ctx.overlay_active_route.reset();
  ctx.direct_active_route.reset();
  ctx.active_idle_windows = 0;
  ctx.overlay_activity_baselines.clear();
  ctx.direct_activity_baselines.clear();
  ctx.overlay_switch_idle = 0;
  ctx.direct_switch_idle = 0;
  ctx.active_route_metrics_sample.reset();
  state.sessions().publish_waiting_active_route();
  state.sessions().publish_packet_metrics(state::PacketMetrics());
}

bool prepare_active_route_promotion(RuntimeContext& ctx, state::ClientCoreState& state,
                                    const util::SocketAddress& destination, std::uint64_t decision_id) {
  // Syncing first lets a changed generation clear state before the promotion. A different active
  // destination is finalized with ReplacedByNewDestination and cleared, even if the check below
  // then fails. The check passes only while the route map's current decision for this destination
  // is still the candidate's, which rejects a candidate whose decision changed after its pass.
  sync_routing_policy(ctx, state);
  if (const auto active = ctx.active_destination(); active && !(*active == destination)) {
    finalize_active_traffic_session(ctx, state, TrafficSessionEndReason::ReplacedByNewDestination);
    clear_active_route(ctx, state);
  }
  const auto current = state::destination_decision_id(state, destination);
  return current && *current == decision_id;
}

bool promote_overlay_active_route(RuntimeContext& ctx, state::ClientCoreState& state,
                                  OverlayPromotionCandidate candidate) {
  if (!candidate.route) return false;
  if (!prepare_active_route_promotion(ctx, state, candidate.destination, candidate.decision_id)) return false;
  // The same destination with the same route and an equal summary is not a new promotion.
  if (ctx.overlay_active_route && ctx.overlay_active_route->destination == candidate.destination &&
      ctx.overlay_active_route->route == candidate.route &&
      same_summary(ctx.overlay_active_route->selection_summary, candidate.selection_summary)) {
    return false;
  }
  const FlowStats* flow = find_flow(ctx, candidate.destination);
  // The flow id is 0 when the flow is gone.
  const std::uint64_t flow_id = flow ? flow->flow_id : 0;
  const state::OverlayRouteRecord& route = *candidate.route;
  // A session that cannot be opened stops the promotion before anything is published or changed.
  auto opened = open_traffic_session_entry(ctx, state, candidate.destination, kTransportOverlay, route.route_byte);
  if (!opened) return false;
  const std::string& id = opened->id;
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
  // The egress node comes from the relay node map first and from the route's own egress_node
  // otherwise. The route's egress_node_id is preferred over the node's id, and the label falls
  // back to that id.
  std::optional<state::NodeRecord> egress;
  {
    const auto nodes = state.probing().valve_sdr_relay_nodes().load();
    if (auto it = nodes->find(route.egress_addr); it != nodes->end()) egress = it->second;
  }
  if (!egress && route.egress_node) egress = *route.egress_node;
  message.set_egress_pop_id(egress ? egress->pop_id : "");
  message.set_egress_node_id(route.egress_node_id ? *route.egress_node_id : egress ? egress->node_id : "");
  message.set_egress_addr(route.egress_addr.to_string());
  message.set_egress_label(egress ? node_label(*egress) : message.egress_node_id());
  if (route.estimated_rtt_ms) message.set_estimated_rtt_ms(*route.estimated_rtt_ms);
  if (route.route_cost) message.set_route_cost(*route.route_cost);
  message.set_selected_at_ms(now_ms);
  message.set_traffic_session_id(id);
  message.set_destination_pop_id(route.destination_pop_id);
  if (auto explanation = state::explain_selection(candidate.selection_summary.get(), message)) {
    *message.mutable_selection_explanation() = std::move(*explanation);
  }

  // Storing the decision id on the promoted session is what lets deactivate_active_route clear
  // this forwarding decision later.
  opened->entry->promoted = true;
  opened->entry->decision_id = candidate.decision_id;

  // Lists the entries in order for the log line, each by its entry label or else its pop id,
  // giving text such as "[a, b]" and "[7, 9]".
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
  // RTT is printed with one decimal and cost with two; absent values print as "unknown" and
  // "none".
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

  // Only one route is active at a time, so the direct route and its pass state are reset. The
  // metrics sample is dropped, so the first publication uses the nominal 1000 ms window with zero
  // rates.
  ctx.overlay_active_route = OverlayActiveRoute{id,      candidate.destination, std::move(candidate.route),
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
  // A missing pop id becomes an empty string, because the comparison and publication below
  // dereference it.
  if (!candidate.destination_pop_id) candidate.destination_pop_id = std::make_shared<const std::string>();
  if (!prepare_active_route_promotion(ctx, state, candidate.destination, candidate.decision_id)) return false;
  const bool same_destination =
      ctx.direct_active_route && ctx.direct_active_route->destination == candidate.destination;
  if (same_destination) {
    const DirectActiveRoute& current = *ctx.direct_active_route;
    // The same destination with equal pop id, kind, reasons and summary means there is nothing to
    // promote.
    if (*current.destination_pop_id == *candidate.destination_pop_id &&
        current.destination_kind == candidate.destination_kind && current.direct_reason == candidate.direct_reason &&
        current.route_fallback_reason == candidate.route_fallback_reason &&
        same_summary(current.selection_summary, candidate.selection_summary)) {
      return false;
    }
  }
  // Direct sessions carry no route byte.
  auto opened = open_traffic_session_entry(ctx, state, candidate.destination, kTransportDirect, kRouteByteAbsent);
  if (!opened) return false;
  TOLV_INFO(kTarget, "direct active route promoted",
            {{"dst", candidate.destination.to_string()}, {"destination_pop_id", *candidate.destination_pop_id}});
  opened->entry->promoted = true;
  opened->entry->decision_id = candidate.decision_id;

  ctx.direct_active_route =
      DirectActiveRoute{candidate.destination,  candidate.destination_pop_id, candidate.destination_kind,
                        candidate.direct_reason, candidate.route_fallback_reason, candidate.selection_summary};
  ctx.active_idle_windows = 0;
  // On the same destination the sample is kept, so rates continue across a re-promotion. A new
  // destination starts without a sample.
  if (!same_destination) ctx.active_route_metrics_sample.reset();
  state.sessions().publish_direct_active_route(
      candidate.destination, opened->id,
      state::DirectRouteDestination{*candidate.destination_pop_id, candidate.destination_kind, candidate.direct_reason,
                                    candidate.route_fallback_reason},
      candidate.selection_summary.get());
  publish_active_route_metrics(ctx, state);
  return true;
}

void publish_active_route_metrics(RuntimeContext& ctx, state::ClientCoreState& state) {
  const auto destination = ctx.active_destination();
  const FlowStats* flow = destination ? find_flow(ctx, *destination) : nullptr;
  // Without an active destination and its flow stats, empty metrics are published.
  if (flow == nullptr) {
    state.sessions().publish_packet_metrics(state::PacketMetrics());
    return;
  }
  const bool direct = !ctx.overlay_active_route;
  const std::array<std::uint64_t, 4> counters = flow->metric_counters(direct);
  const std::uint64_t now_ms = state::unix_millis(*ctx.clock);
  const Instant now = ctx.clock->now();
  // Without a sample for this destination, rates stay 0 over a nominal 1000 ms window. Otherwise
  // the window is the elapsed whole milliseconds, at least 1 so the division never divides by
  // zero. For example, a counter that rose by 500 over 2000 ms gives 250 pps, and a counter that
  // fell gives 0.
  std::uint64_t window_ms = 1000;
  std::array<double, 4> rates{};
  const auto& sample = ctx.active_route_metrics_sample;
  if (sample && sample->destination == *destination) {
    window_ms = std::max<std::uint64_t>(1, whole_millis(now - sample->sampled_at));
    const double seconds = static_cast<double>(window_ms) / 1000.0;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      rates[i] = static_cast<double>(saturating_sub(counters[i], sample->counters[i])) / seconds;
    }
  }
  // Published every second: written in place, so that a steady tick allocates nothing.
  state.sessions().publish_packet_metrics_in_place([&](state::PacketMetrics& metrics,
                                                       state::PacketMetricsParts& parts) {
    set_flow_packet_counters(metrics, *flow, direct);
    metrics.set_fwd_tx_pps(rates[0]);
    metrics.set_path_copies_tx_pps(rates[1]);
    metrics.set_return_rx_pps(rates[2]);
    metrics.set_game_rx_pps(rates[3]);
    metrics.set_sample_window_ms(window_ms);
    metrics.set_sampled_at_ms(now_ms);
    write_active_session_id(ctx, *destination, *metrics.mutable_traffic_session_id());
    // Packet accounting is attached only for an overlay-transport session whose accounting is
    // available.
    if (const auto entry = ctx.traffic_sessions.find(*destination);
        entry != ctx.traffic_sessions.end() && entry->second.transport == kTransportOverlay) {
      if (const auto accounting = session_packet_accounting(ctx, *destination, entry->second.baseline,
                                                            entry->second.accounting_started_at_ms,
                                                            entry->second.return_dedup_reportable)) {
        parts.set_packet_accounting(*accounting);
      }
    }
  });
  // This sample feeds the next tick's rates and the idle check in evaluate_active_route.
  ctx.active_route_metrics_sample = ActiveRouteMetricsSample{*destination, counters, now_ms, now};
}

}  // namespace tolv::runtime
