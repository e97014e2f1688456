/*
 * Attaches relay routes to flows and logs them for diagnostics. note_flow_relay_route copies a
 * route's pop, egress, ingress paths and estimates into the destination's FlowStats, creating the
 * record if needed, and interns the route's session id as a shared label in `ctx.route_labels`. It
 * logs the route the first time for each flow. log_sdr_demo_status walks every flow that has a
 * relay pop and emits one DEBUG summary of counts, totals and up to five pop names per category.
 */
#include "runtime/route_activation/relay_attribution.hpp"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "runtime/log_target.hpp"
#include "state/routes/routes.hpp"

namespace tolv::runtime {

namespace {

// Looks the text up by string_view so that a hit builds no string; a miss stores one shared copy,
// and every later flow with the same id gets that same pointer.
const std::shared_ptr<const std::string>& interned_label(RuntimeContext& ctx, const std::string& text) {
  auto it = ctx.route_labels.find(std::string_view(text));
  if (it == ctx.route_labels.end()) {
    it = ctx.route_labels.emplace(text, std::make_shared<const std::string>(text)).first;
  }
  return it->second;
}

}  // namespace

// For example, 23.456 is shown as "23.46".
std::string format_optional_ms(const std::optional<double>& value) {
  return value ? fmt::format("{:.2f}", *value) : std::string("none");
}

// A std::set iterates in sorted order, so this yields the first five names, or all of them if
// there are fewer.
std::vector<std::string> sample_texts(const std::set<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (out.size() == 5) break;
    out.push_back(text);
  }
  return out;
}

void note_flow_relay_route(RuntimeContext& ctx, const util::SocketAddress& destination,
                           const std::shared_ptr<const state::OverlayRouteRecord>& route) {
  // A null route changes nothing and creates no record.
  if (!route) return;
  // try_emplace makes a default record when none exists; unlike flow_entry it assigns no flow id,
  // so such a record keeps id 0.
  FlowStats& flow = ctx.flows.try_emplace(destination).first->second;
  // This compares pointers, not contents, so passing the same route object again skips all
  // copying, while a new object with equal contents is copied again.
  if (flow.attributed_route != route) {
    flow.relay_pop = route->valve_pop_code;
    flow.egress_node = route->egress_node_id;
    flow.egress_addr = route->egress_addr;
    // Both lists are cleared before the refill, so they stay index-aligned with the route's
    // ingress_routes.
    flow.route_ids.clear();
    flow.ingress_nodes.clear();
    for (const auto& path : route->ingress_routes) {
      flow.route_ids.push_back(path.route_id);
      flow.ingress_nodes.push_back(path.entry_node_id);
    }
    flow.estimated_rtt_ms = route->estimated_rtt_ms;
    flow.route_cost = route->route_cost;
    flow.attributed_route = route;
    flow.route_label = interned_label(ctx, route->session_id);
  }
  // The flag is set once and never cleared here, so a later route change on this flow is copied
  // but not logged.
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
              {"estimated_rtt_ms", format_optional_ms(flow.estimated_rtt_ms)},
              {"route_cost", format_optional_ms(flow.route_cost)}});
  TOLV_INFO(kTarget, "cs2 packet routed",
            {{"dest", dest}, {"relay_pop", pop}, {"ingress_nodes", ingress}, {"egress_node", egress}});
}

void log_sdr_demo_status(const RuntimeContext& ctx, std::string_view reason) {
  // Returns before the walk when DEBUG is off for this target, so a disabled log costs no pass
  // over the flows.
  if (!logging::enabled(logging::Level::kDebug, kTarget)) return;
  std::uint64_t outbound = 0, sent = 0, returns = 0, injected = 0;
  std::uint64_t routed = 0, forwarded = 0, return_ready = 0;
  std::set<std::string> routed_pops, forwarded_pops, ready_pops;
  for (const auto& [dest, flow] : ctx.flows) {
    // Flows without a relay pop add nothing to the counts, the totals or the pop sets.
    if (!flow.relay_pop) continue;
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
    // A flow counts as return-ready only when a return has been both observed and injected.
    if (flow.return_observed && flow.return_injected) {
      ++return_ready;
      ready_pops.insert(*flow.relay_pop);
    }
  }
  TOLV_DEBUG(kTarget, "sdr demo status",
             {{"reason", reason},
              {"routed_dests", routed},
              {"routed_relays", fmt::format("{}", sample_texts(routed_pops))},
              {"forwarded_dests", forwarded},
              {"forwarded_relays", fmt::format("{}", sample_texts(forwarded_pops))},
              {"return_ready_dests", return_ready},
              {"return_ready_relays", fmt::format("{}", sample_texts(ready_pops))},
              {"outbound", outbound},
              {"sent", sent},
              {"returns", returns},
              {"injected", injected}});
}

}  // namespace tolv::runtime
