/*
 * Turns a route record and a loss-mitigation word into up to three timed copies of one packet.
 * With a distinct second path that has a node, the preferred path sends now, the other path sends
 * now, and the preferred path sends again after the spacing. Otherwise the preferred path sends
 * now and again after the spacing. Bit 6 of the word drops the delayed copy.
 */
#include "runtime/roads/overlay_copy_plan.hpp"

namespace tolv::runtime {

std::chrono::nanoseconds copy_spacing(std::uint64_t word) {
  // Worked values: word 31 << 1 gives v 31 and 30 ms, word 1 << 1 gives v 1 and 0 ms, and v 0
  // falls back to 10 ms.
  const auto v = static_cast<std::uint32_t>((word >> 1) & 31u);
  return std::chrono::milliseconds(v == 0 ? 10 : v - 1);
}

namespace {

// An entry address with port 0 names no node.
bool has_node(const state::OverlayIngressRoute& path) { return path.entry_addr.port() != 0; }

}  // namespace

ForwardingPlan plan_overlay_copies(const state::OverlayRouteRecord& route, std::uint64_t word) {
  ForwardingPlan plan;
  const auto& paths = route.ingress_routes;
  if (paths.empty() || !has_node(paths[0])) return plan;
  // A second path with the first one's route id counts as the same route, so the plan uses one
  // path only.
  const bool two = paths.size() >= 2 && has_node(paths[1]) && paths[1].route_id != paths[0].route_id;
  const std::size_t p = two ? (route.preferred_path == 1 ? 1 : 0) : 0;
  const bool single = two ? route.single_route : true;
  const auto& preferred = paths[p];
  const auto d = copy_spacing(word);
  const bool no_delayed_copy = (word & 64u) != 0;
  auto copy = [](const state::OverlayIngressRoute& path, std::chrono::nanoseconds delay, std::uint8_t index) {
    return PlannedCopy{path.entry_addr, path.route_id, delay, index};
  };
  plan.entries[0] = copy(preferred, {}, 0);
  if (single) {
    plan.entries[1] = copy(preferred, d, 1);
    plan.entries[2] = copy(preferred, d, 1);
    plan.count = no_delayed_copy ? 1 : 2;
  } else {
    plan.entries[1] = copy(paths[1 - p], {}, 0);
    plan.entries[2] = copy(preferred, d, 1);
    plan.count = no_delayed_copy ? 2 : 3;
  }
  return plan;
}

}  // namespace tolv::runtime
