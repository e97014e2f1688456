/*
 * Records which relay route carries each destination's traffic and logs it, and sums up all
 * relayed flows in one debug event. note_flow_relay_route copies a route's POP, egress and ingress
 * details into the destination's FlowStats in the RuntimeContext, then logs the route the first
 * time for that flow. log_sdr_demo_status later reads the same FlowStats fields, together with the
 * flows' traffic counters, to report totals and up to five relay POPs per group.
 */
#include "runtime/relay_attribution.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "state/routes.hpp"

namespace tolv::runtime {

namespace {

constexpr std::string_view kTarget = "tolv_service::runtime";

// Prints two decimals, so 12.345 becomes "12.35"; an absent value becomes "none".
std::string two_decimals_or_none(const std::optional<double>& v) {
  return v ? fmt::format("{:.2f}", *v) : std::string("none");
}

// The first five codes in byte order.
std::vector<std::string> first_five(const std::set<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& code : codes) {
    if (out.size() == 5) break;
    out.push_back(code);
  }
  return out;
}

}  // namespace

// A null route is ignored, so the flow keeps whatever attribution it had.
void note_flow_relay_route(RuntimeContext& ctx, const util::SocketAddress& destination,
                           const std::shared_ptr<const state::OverlayRouteRecord>& route) {
  if (!route) return;
  // Creates default stats for a destination seen for the first time.
  FlowStats& flow = ctx.flows.try_emplace(destination).first->second;
  // Compared by pointer: a different record object refreshes the copy even when its contents are
  // equal, while the same object changes nothing.
  if (flow.attributed_route != route) {
    flow.relay_pop = route->valve_pop_code;
    flow.egress_node = route->egress_node_id;
    flow.egress_addr = route->egress_addr;
    // Cleared before rebuilding so ids and nodes of an earlier route do not linger; both lists
    // follow the route's ingress paths index for index.
    flow.route_ids.clear();
    flow.ingress_nodes.clear();
    for (const auto& path : route->ingress_routes) {
      flow.route_ids.push_back(path.route_id);
      flow.ingress_nodes.push_back(path.entry_node_id);
    }
    flow.estimated_rtt_ms = route->estimated_rtt_ms;
    flow.route_cost = route->route_cost;
    flow.attributed_route = route;
  }
  // The flag is set once and not cleared when the route changes, so each flow logs its relay route
  // a single time.
  if (flow.relay_route_logged) return;
  flow.relay_route_logged = true;
  const std::string pop = flow.relay_pop.value_or("unknown");
  const std::string egress = flow.egress_node.value_or("unknown");
  const std::string dest = destination.to_string();
  const std::string ingress = fmt::format("{}", flow.ingress_nodes);
  TOLV_DEBUG(kTarget, "cs2 relay route available",
             {{"relay_pop", pop},
              {"dest", dest},
              {"egress_node", egress},
              {"egress_addr", route->egress_addr.to_string()},
              {"ingress_nodes", ingress},
              {"route_ids", fmt::format("{}", flow.route_ids)},
              {"estimated_rtt_ms", two_decimals_or_none(flow.estimated_rtt_ms)},
              {"route_cost", two_decimals_or_none(flow.route_cost)}});
  TOLV_INFO(kTarget, "cs2 packet routed",
            {{"dest", dest}, {"relay_pop", pop}, {"ingress_nodes", ingress}, {"egress_node", egress}});
}

// Returns at once unless debug logging is on for this target, skipping the walk over all flows.
void log_sdr_demo_status(const RuntimeContext& ctx, std::string_view reason) {
  if (!logging::enabled(logging::Level::kDebug, kTarget)) return;
  std::uint64_t outbound = 0, sent = 0, returns = 0, injected = 0;
  std::uint64_t routed = 0, forwarded = 0, return_ready = 0;
  std::set<std::string> routed_pops, forwarded_pops, ready_pops;
  for (const auto& [dest, flow] : ctx.flows) {
    // Only flows attributed to a relay POP are counted.
    if (!flow.relay_pop) continue;
    // Saturating sums stop at the maximum instead of wrapping.
    outbound = saturating_add(outbound, flow.overlay_selected);
    sent = saturating_add(sent, flow.overlay_sent);
    returns = saturating_add(returns, flow.returns);
    injected = saturating_add(injected, flow.injected);
    if (flow.relay_route_logged) {
      ++routed;
      routed_pops.insert(*flow.relay_pop);
    }
    if (flow.overlay_selected != 0) {
      ++forwarded;
      forwarded_pops.insert(*flow.relay_pop);
    }
    // A flow is return-ready only when a return was both observed and injected.
    if (flow.return_observed && flow.return_injected) {
      ++return_ready;
      ready_pops.insert(*flow.relay_pop);
    }
  }
  TOLV_DEBUG(kTarget, "sdr demo status",
             {{"reason", reason},
              {"routed_dests", routed},
              {"routed_relays", fmt::format("{}", first_five(routed_pops))},
              {"forwarded_dests", forwarded},
              {"forwarded_relays", fmt::format("{}", first_five(forwarded_pops))},
              {"return_ready_dests", return_ready},
              {"return_ready_relays", fmt::format("{}", first_five(ready_pops))},
              {"outbound", outbound},
              {"sent", sent},
              {"returns", returns},
              {"injected", injected}});
}

}  // namespace tolv::runtime
