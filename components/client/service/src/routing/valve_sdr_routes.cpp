/*
 * Turns a route answer into one bundle set per relay IPv4 address, then into one ranked route
 * choice per address. parse_valve_sdr_bundles visits groups in POP-code order, records each
 * address's bundles by their position in the group together with the first group's POP, kind and
 * measurement context, then drops bundles without routes. apply_valve_sdr_first_mile may then
 * overwrite route and bundle figures from a table keyed by entry node id. finish_valve_sdr_routes
 * picks a bundle per address and orders the choices, so calls go parse, optionally apply, then
 * finish.
 */
#include "routing/valve_sdr_routes.hpp"

#include <algorithm>
#include <cmath>

#include "logging/log.hpp"

namespace tolv::routing {
namespace {

// What pass 1 records for one relay address.
struct AddressRecord {
  // By bundle number; several only when groups disagree on the egress node.
  std::map<std::size_t, std::vector<OverlayBundle>> bundles;
  // These three fields are first-wins: set only while empty, with groups visited in sorted POP
  // order.
  std::optional<std::string> pop_code;
  std::optional<std::int32_t> destination_kind;
  std::optional<DirectMeasurementContext> context;
};

// The bundle as to_overlay_bundle builds it, with every dropped part logged.
std::optional<OverlayBundle> valve_bundle(const std::string& pop_code, const pb::BundleCandidate& candidate) {
  if (!candidate.has_egress()) {
    TOLV_WARN(kValveSdrTarget, "valve sdr bundle egress missing", {{"valve_pop_code", pop_code}});
    return std::nullopt;
  }
  const pb::CorvanNodeEndpoint& egress = candidate.egress();
  const auto egress_addr = util::parse_socket_address(egress.addr());
  if (!egress_addr) {
    TOLV_WARN(kValveSdrTarget, "valve sdr bundle egress unparseable",
              {{"valve_pop_code", pop_code},
               {"egress_node_id", egress.node_id()},
               {"parsed_egress", egress.addr()},
               {"error", egress_addr.error()}});
    return std::nullopt;
  }
  OverlayBundle bundle;
  bundle.egress_node_id = egress.node_id();
  bundle.egress = egress;
  bundle.egress_addr = *egress_addr;
  for (const pb::RouteCandidate& route : candidate.routes()) {
    if (route.route_id() == 0) {
      TOLV_WARN(kValveSdrTarget, "valve sdr route id missing", {{"valve_pop_code", pop_code}});
      continue;
    }
    const pb::CorvanNodeEndpoint* entry = route_entry_endpoint(route);
    if (entry == nullptr) {
      TOLV_WARN(kValveSdrTarget, "valve sdr route entry missing",
                {{"valve_pop_code", pop_code}, {"route_id", route.route_id()}});
      continue;
    }
    const auto entry_addr = util::parse_socket_address(entry->addr());
    if (!entry_addr) {
      TOLV_WARN(kValveSdrTarget, "valve sdr route entry unparseable",
                {{"valve_pop_code", pop_code},
                 {"route_id", route.route_id()},
                 {"entry_node_id", entry->node_id()},
                 {"entry_addr", entry->addr()},
                 {"error", entry_addr.error()}});
      continue;
    }
    bundle.routes.push_back(make_overlay_route(route, *entry, *entry_addr));
  }
  // The cost is kept as a double and as a float; apply_valve_sdr_first_mile later replaces cost
  // with the float value, rounded to float precision.
  bundle.cost = candidate.cost();
  bundle.cost_f32 = static_cast<float>(candidate.cost());
  return bundle;
}

// A bundle whose egress node id matches one already filed at the same position gets its routes
// appended to that earlier bundle, earlier group's routes first. Otherwise it is added as a new
// bundle.
void file_bundle(std::vector<OverlayBundle>& filed, OverlayBundle bundle) {
  for (OverlayBundle& earlier : filed) {
    if (earlier.egress_node_id != bundle.egress_node_id) continue;
    std::ranges::move(bundle.routes, std::back_inserter(earlier.routes));
    return;
  }
  filed.push_back(std::move(bundle));
}

// "<" on optional figures: present before absent; false when either is NaN.
enum class Order : std::uint8_t { Less, Greater, Tie, Stop };
// Absent sorts after present: for example, cost 1.0 against no cost returns Less. A NaN on either
// side returns Stop, which choice_less treats as not less in both directions, so relay_pop is
// never reached for that pair.
Order compare_present_first(const std::optional<double>& a, const std::optional<double>& b) {
  if (a && !b) return Order::Less;
  if (!a && b) return Order::Greater;
  if (!a && !b) return Order::Tie;
  if (std::isnan(*a) || std::isnan(*b)) return Order::Stop;
  if (*a < *b) return Order::Less;
  if (*b < *a) return Order::Greater;
  return Order::Tie;
}

bool choice_less(const ValveSdrRouteChoice& a, const ValveSdrRouteChoice& b) {
  // Compares selected_cost first, then estimated_rtt_ms, and falls back to relay_pop only when
  // both are ties.
  for (const auto& [x, y] : {std::pair{&a.selected_cost, &b.selected_cost},
                             std::pair{&a.estimated_rtt_ms, &b.estimated_rtt_ms}}) {
    switch (compare_present_first(*x, *y)) {
      case Order::Less:
        return true;
      case Order::Greater:
      case Order::Stop:
        return false;
      case Order::Tie:
        break;
    }
  }
  return a.relay_pop < b.relay_pop;
}

}  // namespace

std::string ValveSdrRouteError::display() const {
  switch (kind_) {
    case Kind::EmptyBundle:
      return "by_valve_sdr returned an empty bundle";
    case Kind::CandidateIngressSetEmpty:
      return "client candidate-Ingress set empty";
    case Kind::RateLimited:
      return "rate limited by Vexor (§6.5)";
    case Kind::ProtoVersionUnsupported:
      return "proto version unsupported by Vexor";
    case Kind::Transport:
      return "route transport error: " + error_;
    case Kind::Decode:
      return "response decode error: " + error_;
  }
  // Reached only if kind_ holds a value outside the enumerators; it returns an empty text.
  return {};
}

ValveSdrBundleMap parse_valve_sdr_bundles(const RouteAnswer& answer) {
  // Sorting pointers by POP code makes the first-wins fields and the route merge order independent
  // of the answer map's iteration order.
  std::vector<const std::pair<const std::string, DestinationGroup>*> groups;
  groups.reserve(answer.destination_groups.size());
  for (const auto& entry : answer.destination_groups) groups.push_back(&entry);
  std::ranges::sort(groups, {}, [](const auto* entry) -> const std::string& { return entry->first; });

  // Keyed by the address bits in a std::map, so the output and the choices start in ascending
  // numeric address order.
  std::map<std::uint32_t, AddressRecord> records;
  for (const auto* entry : groups) {
    const std::string& pop_code = entry->first;
    const DestinationGroup& group = entry->second;
    for (const std::string& ip : group.destination_ips()) {
      const auto addr = util::parse_ipv4_bits(ip);
      if (!addr) {
        TOLV_WARN(kValveSdrTarget, "valve sdr destination ip unparseable",
                  {{"valve_pop_code", pop_code}, {"destination_ip", ip}});
        continue;
      }
      // A record exists once any parseable address is seen, even if none of its bundles survive;
      // such addresses are skipped below.
      AddressRecord& record = records[*addr];
      // number is the bundle's position within its group. The same position from different groups
      // shares one slot, where file_bundle merges by egress.
      for (int number = 0; number < group.bundle_candidates_size(); ++number) {
        auto bundle = valve_bundle(pop_code, group.bundle_candidates(number));
        if (bundle) file_bundle(record.bundles[static_cast<std::size_t>(number)], std::move(*bundle));
      }
      if (!record.pop_code) record.pop_code = pop_code;
      // If an earlier group gave no valid kind, the field stays empty and a later group can fill
      // it; the SDR default applies only if none does.
      if (!record.destination_kind) record.destination_kind = valid_destination_kind(group.destination_kind());
      if (!record.context) {
        record.context = group.has_direct_measurement_context() ? group.direct_measurement_context()
                                                                : default_direct_measurement_context();
      }
    }
  }

  ValveSdrBundleMap out;
  for (auto& [addr, record] : records) {
    std::vector<OverlayBundle> bundles;
    for (auto& [number, filed] : record.bundles) {
      for (OverlayBundle& bundle : filed) {
        // Bundles whose routes were all skipped are dropped here, after merging, so a merge can
        // rescue one.
        if (bundle.routes.empty()) continue;
        // A bundle's RTT is taken from its first route in answer order; routes are not reordered
        // here.
        bundle.estimated_rtt_ms = bundle.routes.front().estimated_rtt_ms;
        bundles.push_back(std::move(bundle));
      }
    }
    if (bundles.empty()) continue;
    sort_bundles_by_cost(bundles);
    DestinationBundleSet set;
    set.direct_measurement_context =
        record.context ? std::move(*record.context) : default_direct_measurement_context();
    set.destination_pop_id = record.pop_code.value_or(std::string());
    set.bundles = std::move(bundles);
    set.destination_kind = record.destination_kind.value_or(pb::DESTINATION_KIND_SDR);
    out.emplace(addr, std::move(set));
  }
  return out;
}

// Bundles are not re-sorted after their figures change. Every non-empty bundle gets cost reset
// from cost_f32 and RTT from its first route, even when none of its routes matched the table.
void apply_valve_sdr_first_mile(ValveSdrBundleMap& bundles, const ValveSdrFirstMileTable& first_mile) {
  for (auto& [addr, set] : bundles) {
    for (OverlayBundle& bundle : set.bundles) {
      for (OverlayRoute& route : bundle.routes) {
        const auto found = first_mile.find(route.info->entry_node_id);
        if (found == first_mile.end()) continue;
        // The four figures are copied by position; finish_valve_sdr_routes reports index 0 as the
        // first-mile RTT.
        for (std::size_t i = 0; i < 4; ++i) route.first_mile_figures[i] = found->second[i];
        // A matched route's estimate becomes its full_route_rtt_ms as it stands, and its cost
        // becomes the float cost widened back to double.
        route.estimated_rtt_ms = route.full_route_rtt_ms;
        route.route_cost = static_cast<double>(route.route_cost_f32);
      }
      if (bundle.routes.empty()) continue;
      bundle.estimated_rtt_ms = bundle.routes.front().estimated_rtt_ms;
      bundle.cost = static_cast<double>(bundle.cost_f32);
    }
  }
}

std::vector<ValveSdrRouteChoice> finish_valve_sdr_routes(const ValveSdrBundleMap& bundles,
                                                         const state::RoutingTestOverrides& overrides) {
  std::vector<ValveSdrRouteChoice> choices;
  choices.reserve(bundles.size());
  for (const auto& [addr, set] : bundles) {
    ValveSdrRouteChoice choice;
    choice.relay_addr = addr;
    // The counts cover every bundle and route, whether or not a selection is made.
    choice.bundle_count = set.bundles.size();
    for (const OverlayBundle& bundle : set.bundles) choice.total_route_count += bundle.routes.size();
    choice.relay_pop = set.destination_pop_id;
    // With no selection, the choice keeps its counts and POP but has no cost or RTT, so it sorts
    // after choices that have them.
    if (const auto selection = select_best_bundle(set, overrides)) {
      // The dotted address text stands in for an empty POP only when a bundle was selected.
      if (choice.relay_pop.empty()) choice.relay_pop = ipv4_text(addr);
      const OverlayBundle& bundle = *selection->bundle;
      choice.estimated_rtt_ms = bundle.estimated_rtt_ms;
      choice.selected_cost = bundle.cost;
      choice.selected_egress_node = bundle.egress_node_id;
      // Primary then alternate, with nulls skipped, so the four selected_ vectors stay parallel
      // and hold zero to two entries each.
      for (const OverlayRoute* route : {selection->primary, selection->alternate}) {
        if (route == nullptr) continue;
        choice.selected_ingress_nodes.push_back(route->info->entry_node_id);
        choice.selected_route_ids.push_back(route->info->route_id);
        choice.selected_full_route_rtts_ms.push_back(route->full_route_rtt_ms);
        choice.selected_first_mile_rtts_ms.push_back(route->first_mile_figures[0]);
      }
      choice.selected_route_count = choice.selected_route_ids.size();
    }
    choices.push_back(std::move(choice));
  }
  // A stable sort keeps ascending address order among choices that choice_less ranks equal,
  // including pairs it could not compare because of NaN.
  stable_insertion_sort(choices, choice_less);
  return choices;
}

}  // namespace tolv::routing
