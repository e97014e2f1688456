/*
 * Normalises the three route-response messages into one RouteAnswer, then chooses bundles and
 * routes from it. Conversion clamps destination kinds and unknown strategies and moves each
 * route's ingress into entry. After that, candidates become OverlayBundles, in which unusable
 * routes are dropped and which are sorted by float cost. select_best_bundle picks the cheapest
 * bundle that has a route passing the test overrides, with an optional alternate route close to
 * its RTT. pick_route_for_ip and destination_pop_direct_context look a destination up by address
 * or by POP id, and the answer's fallback reason takes precedence in the ways each function spells
 * out.
 */
#include "routing/route_answer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "state/probing/valve_sdr.hpp"
#include "util/text_trim.hpp"

namespace tolv::routing {
namespace {

// Unknown strategies become UNAVAILABLE, so direct_strategy and every later check see only three
// values.
DirectMeasurementContext convert_context(const DirectMeasurementContext& source) {
  DirectMeasurementContext context = source;
  context.set_destination_kind(static_cast<pb::DestinationKind>(valid_destination_kind(source.destination_kind())));
  const int strategy = source.direct_measurement_strategy();
  if (strategy != pb::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR &&
      strategy != pb::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO) {
    context.set_direct_measurement_strategy(pb::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE);
  }
  return context;
}

DestinationGroup convert_group(const DestinationGroup& source) {
  DestinationGroup group = source;
  group.set_destination_kind(static_cast<pb::DestinationKind>(valid_destination_kind(source.destination_kind())));
  if (group.has_direct_measurement_context()) {
    *group.mutable_direct_measurement_context() = convert_context(group.direct_measurement_context());
  }
  // After conversion every route carries its endpoint in `entry`, taken from `ingress` only when
  // `entry` was absent, and `ingress` is always cleared.
  for (pb::BundleCandidate& bundle : *group.mutable_bundle_candidates()) {
    for (pb::RouteCandidate& route : *bundle.mutable_routes()) {
      if (!route.has_entry() && route.has_ingress()) *route.mutable_entry() = route.ingress();
      route.clear_ingress();
    }
  }
  return group;
}

// Works for any of the three responses, since it uses only accessors they share.
template <class Answer>
RouteAnswer convert_any(const Answer& source) {
  RouteAnswer answer;
  if (source.has_routing_snapshot()) answer.routing_snapshot = routing_snapshot_summary(source.routing_snapshot());
  answer.destination_groups.reserve(source.bundle_candidates_by_destination_pop_size());
  for (const auto& [pop_id, group] : source.bundle_candidates_by_destination_pop()) {
    answer.destination_groups.emplace(pop_id, convert_group(group));
  }
  for (const auto& [ip, reason] : source.non_routable_destination_ips()) {
    answer.non_routable_destination_ips.emplace(ip, validate_route_fallback_reason(reason));
  }
  for (const auto& [pop_id, context] : source.direct_measurement_contexts_by_destination_pop()) {
    answer.direct_measurement_contexts.emplace(pop_id, convert_context(context));
  }
  answer.fallback_reason = validate_route_fallback_reason(source.fallback_reason());
  return answer;
}

// A reason applies exactly when fallback_unavailability maps it to an error.
bool fallback_applies(std::int32_t reason) { return fallback_unavailability(reason).has_value(); }

// IEEE-754 totalOrder as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::uint32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // A negative float has all its bits flipped, and a non-negative one gets the sign bit set. So
  // 1.0f (0x3F800000) keys to 0xBF800000, and -1.0f (0xBF800000) keys to 0x407FFFFF, which sorts
  // below it as it should.
  return (bits & 0x8000'0000u) != 0 ? ~bits : bits | 0x8000'0000u;
}

// Empty, NaN, infinite, zero and negative RTTs are all unusable.
bool usable_rtt(const std::optional<double>& rtt) { return rtt && std::isfinite(*rtt) && *rtt > 0.0; }

// Alternates within this distance of the primary's RTT (1/64 s, exact in binary).
constexpr double kAlternateWindowMs = 15.625;

}  // namespace

TolvApiRoutingSnapshotSummary routing_snapshot_summary(const pb::RoutingSnapshot& s) {
  // destination_endpoints_seq stays 0: the provider's counter is not carried.
  return TolvApiRoutingSnapshotSummary{
      .corvan_pop_matrix_seq = s.corvan_pop_matrix_seq(),
      .terminal_pop_matrix_seq = s.terminal_pop_matrix_seq(),
      .corvan_node_registry_seq = s.corvan_node_registry_seq(),
      .destination_pops_seq = s.destination_pops_seq(),
      .destination_nodes_seq = s.destination_nodes_seq(),
      .destination_endpoints_seq = 0,
      .node_cordon_seq = s.node_cordon_seq(),
      .pop_cordon_seq = s.pop_cordon_seq(),
  };
}

RouteAnswer convert_route_answer(const pb::RouteByDestinationAddrResponse& answer) { return convert_any(answer); }
RouteAnswer convert_route_answer(const pb::RouteByDestinationPopResponse& answer) { return convert_any(answer); }
RouteAnswer convert_route_answer(const pb::RouteByValveSdrResponse& answer) { return convert_any(answer); }

// The port-0 address prints as "a.b.c.d:0", and cutting at the last ':' leaves just "a.b.c.d".
std::string ipv4_text(std::uint32_t addr) {
  std::string text = util::SocketAddress::v4(addr, 0).to_string();
  text.resize(text.rfind(':'));
  return text;
}

// Kinds 1 to 3 pass through; anything else, such as 4 or -1, becomes 0.
std::int32_t valid_destination_kind(std::int64_t kind) {
  return kind >= 1 && kind <= 3 ? static_cast<std::int32_t>(kind) : 0;
}

DirectStrategy direct_strategy(const DirectMeasurementContext& context) {
  switch (context.direct_measurement_strategy()) {
    case pb::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR:
      return DirectStrategy::SteamworksRelay;
    case pb::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO:
      return DirectStrategy::RepresentativeNodeEcho;
    default:
      return DirectStrategy::Unavailable;
  }
}

DirectMeasurementContext default_direct_measurement_context() {
  DirectMeasurementContext context;
  context.set_direct_measurement_strategy(pb::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE);
  return context;
}

// ---- bundles -----------------------------------------------------------------------

std::expected<OverlayBundle, BundleConversionFailure> to_overlay_bundle(const pb::BundleCandidate& candidate) {
  // A bundle without an egress, or with an egress address that won't parse, is refused outright.
  // The parser's message is kept for the second case.
  if (!candidate.has_egress()) return std::unexpected(BundleConversionFailure{BundleConversionError::EgressMissing, {}});
  const auto egress_addr = util::parse_socket_address(candidate.egress().addr());
  if (!egress_addr) {
    return std::unexpected(
        BundleConversionFailure{BundleConversionError::EgressUnparseable, std::string(egress_addr.error())});
  }
  OverlayBundle bundle;
  bundle.egress_node_id = candidate.egress().node_id();
  bundle.egress = candidate.egress();
  bundle.egress_addr = *egress_addr;
  bundle.routes.reserve(static_cast<std::size_t>(candidate.routes_size()));
  // Routes with id 0, with no entry or ingress, or with an entry address that won't parse are
  // dropped silently, so a bundle can come back with no routes.
  for (const pb::RouteCandidate& route : candidate.routes()) {
    if (route.route_id() == 0) continue;
    const pb::CorvanNodeEndpoint* entry = route_entry_endpoint(route);
    if (entry == nullptr) continue;
    const auto entry_addr = util::parse_socket_address(entry->addr());
    if (!entry_addr) continue;
    bundle.routes.push_back(make_overlay_route(route, *entry, *entry_addr));
  }
  // The bundle's estimate is the first kept route's RTT, which stays unset if that route had no
  // usable RTT.
  if (!bundle.routes.empty()) bundle.estimated_rtt_ms = bundle.routes.front().estimated_rtt_ms;
  bundle.cost = candidate.cost();
  bundle.cost_f32 = static_cast<float>(candidate.cost());
  return bundle;
}

// Prefers `entry` and falls back to `ingress` for candidates that did not go through
// convert_group.
const pb::CorvanNodeEndpoint* route_entry_endpoint(const pb::RouteCandidate& route) {
  return route.has_entry() ? &route.entry() : route.has_ingress() ? &route.ingress() : nullptr;
}

OverlayRoute make_overlay_route(const pb::RouteCandidate& route, const pb::CorvanNodeEndpoint& entry,
                                const util::SocketAddress& entry_addr) {
  // RouteInfo is held through a shared pointer, so copies of the OverlayRoute share one object
  // rather than copying it.
  auto info = std::make_shared<RouteInfo>();
  info->hops.assign(route.hops().begin(), route.hops().end());
  info->entry_node_id = entry.node_id();
  info->entry = entry;
  info->entry_addr = entry_addr;
  info->route_id = route.route_id();
  info->hop_count = route.hop_count();
  OverlayRoute out;
  // An RTT is kept only when it is finite and positive; otherwise full_route_rtt_ms is left unset.
  if (std::isfinite(route.rtt_ms()) && route.rtt_ms() > 0.0) out.full_route_rtt_ms = route.rtt_ms();
  out.estimated_rtt_ms = out.full_route_rtt_ms;
  out.route_cost = route.cost();
  out.route_cost_f32 = static_cast<float>(route.cost());
  out.info = std::move(info);
  return out;
}

state::OverlayIngressRoute ingress_route(const OverlayRoute& route, std::size_t position) {
  const RouteInfo& info = *route.info;
  state::OverlayIngressRoute ingress;
  ingress.route_id = info.route_id;
  // Positions 0 to 25 give "Path A" to "Path Z"; position 26 or higher gives "Path ?".
  ingress.route_label = std::string("Path ") + (position < 26 ? static_cast<char>('A' + position) : '?');
  ingress.entry_node_id = info.entry_node_id;
  // A route without hops leaves entry_pop_id at its default.
  if (!info.hops.empty()) ingress.entry_pop_id = info.hops.front().pop_id();
  ingress.entry_addr = info.entry_addr;
  ingress.entry_label =
      state::route_label({info.entry_node_id, info.entry.city(), info.entry.datacenter(), info.entry.addr(), {}});
  ingress.hop_count = info.hop_count;
  ingress.full_route_rtt_ms = route.full_route_rtt_ms;
  ingress.hops.reserve(info.hops.size());
  for (const auto& hop : info.hops) ingress.hops.push_back(hop.node_id());
  return ingress;
}

std::vector<OverlayBundle> retain_usable_bundles(
    const google::protobuf::RepeatedPtrField<pb::BundleCandidate>& candidates) {
  std::vector<OverlayBundle> bundles;
  for (const pb::BundleCandidate& candidate : candidates) {
    auto bundle = to_overlay_bundle(candidate);
    // Bundles that fail conversion, or that keep no route, are dropped here, so every bundle
    // downstream has at least one route.
    if (bundle && !bundle->routes.empty()) bundles.push_back(std::move(*bundle));
  }
  return bundles;
}

bool route_passes_overrides(const OverlayRoute& route, const OverlayBundle& bundle,
                            const state::RoutingTestOverrides& overrides) {
  return state::route_passes_overrides(overrides, route.info->entry_node_id, bundle.egress_node_id,
                                       route.info->hop_count);
}

bool bundle_has_eligible_route(const state::RoutingTestOverrides& overrides, const OverlayBundle& bundle) {
  return std::ranges::any_of(bundle.routes,
                             [&](const OverlayRoute& r) { return route_passes_overrides(r, bundle, overrides); });
}

void sort_bundles_by_cost(std::vector<OverlayBundle>& bundles) {
  // Sorts ascending by the float cost with a plain `<`, unlike select_best_bundle, which orders
  // with total_order_key.
  stable_insertion_sort(bundles, [](const OverlayBundle& a, const OverlayBundle& b) { return a.cost_f32 < b.cost_f32; });
}

std::optional<DestinationBundleSet> destination_bundle_set(const RouteAnswer& answer, std::string_view pop_id,
                                                           const DestinationGroup& group) {
  std::vector<OverlayBundle> bundles = retain_usable_bundles(group.bundle_candidates());
  if (bundles.empty()) return std::nullopt;
  sort_bundles_by_cost(bundles);
  DestinationBundleSet set;
  set.destination_kind = valid_destination_kind(group.destination_kind());
  // A PENDRA group takes its context from the answer-level lookup, and any failure there falls
  // back to the UNAVAILABLE default. Other kinds use the group's own context or, when it has none,
  // the same default.
  if (set.destination_kind == pb::DESTINATION_KIND_PENDRA) {
    auto context = destination_pop_direct_context(answer, pop_id);
    set.direct_measurement_context = context ? std::move(*context) : default_direct_measurement_context();
  } else if (group.has_direct_measurement_context()) {
    set.direct_measurement_context = group.direct_measurement_context();
  } else {
    set.direct_measurement_context = default_direct_measurement_context();
  }
  set.destination_pop_id = std::string(pop_id);
  set.bundles = std::move(bundles);
  return set;
}

std::optional<BundleSelection> select_best_bundle(const DestinationBundleSet& set,
                                                  const state::RoutingTestOverrides& overrides) {
  const OverlayBundle* best = nullptr;
  for (const OverlayBundle& bundle : set.bundles) {
    if (!bundle_has_eligible_route(overrides, bundle)) continue;
    // The strict `<` keeps the earliest of equal-cost bundles.
    if (best == nullptr || total_order_key(bundle.cost_f32) < total_order_key(best->cost_f32)) best = &bundle;
  }
  if (best == nullptr) return std::nullopt;

  BundleSelection selection{.bundle = best};
  auto route = best->routes.begin();
  for (; route != best->routes.end(); ++route) {
    if (route_passes_overrides(*route, *best, overrides)) break;
  }
  // The loop always stops on a route here, because bundle_has_eligible_route already proved that
  // this bundle has one.
  selection.primary = &*route;
  const OverlayRoute& primary = *route;
  // No alternate is sought when the overrides force one path or when the primary has no usable RTT
  // to compare against.
  if (overrides.force_one_overlay_path || !usable_rtt(primary.full_route_rtt_ms)) return selection;
  for (++route; route != best->routes.end(); ++route) {
    if (!route_passes_overrides(*route, *best, overrides)) continue;
    if (route->info->route_id == primary.info->route_id || !usable_rtt(route->full_route_rtt_ms)) continue;
    // With a primary of 20 ms, a route at 18 ms (difference 2) becomes the alternate. A route at
    // 40 ms (difference 20) is skipped, and the search goes on.
    if (std::fabs(*route->full_route_rtt_ms - *primary.full_route_rtt_ms) <= kAlternateWindowMs) {
      selection.alternate = &*route;
      break;
    }
  }
  return selection;
}

std::expected<DestinationRoute, RouteProviderError> pick_route_for_ip(const RouteAnswer& answer, std::uint32_t addr) {
  // A fallback reason ends the lookup before any group is examined.
  if (auto unavailable = fallback_unavailability(answer.fallback_reason)) return std::unexpected(*unavailable);

  // Visit matching groups in POP id order, so that equal costs always go the same way.
  std::vector<const std::pair<const std::string, DestinationGroup>*> matching;
  for (const auto& entry : answer.destination_groups) {
    const auto& ips = entry.second.destination_ips();
    // A group matches when any of its destination IPs parses to `addr`; IPs that fail to parse
    // never match.
    if (std::ranges::any_of(ips, [&](const std::string& ip) { return util::parse_ipv4_bits(ip) == addr; })) {
      matching.push_back(&entry);
    }
  }
  std::ranges::sort(matching, {}, [](const auto* entry) -> const std::string& { return entry->first; });

  std::optional<DestinationBundleSet> kept;
  for (const auto* entry : matching) {
    auto set = destination_bundle_set(answer, entry->first, entry->second);
    if (!set) continue;
    // Because of the strict `<`, and because groups are visited in POP id order, the earliest POP
    // id wins when front-bundle costs tie.
    if (!kept || set->bundles.front().cost_f32 < kept->bundles.front().cost_f32) kept = std::move(set);
  }
  if (!kept) return std::unexpected(RouteProviderError::no_routes(0));
  return DestinationRoute{std::move(*kept), addr};
}

std::expected<DirectMeasurementContext, RouteProviderError> destination_pop_direct_context(const RouteAnswer& answer,
                                                                                          std::string_view pop_id) {
  const std::string key(pop_id);
  // An answer-level context is returned even when a fallback reason is set; the fallback is
  // checked only after that lookup misses.
  if (auto found = answer.direct_measurement_contexts.find(key); found != answer.direct_measurement_contexts.end()) {
    return found->second;
  }
  if (fallback_applies(answer.fallback_reason)) return std::unexpected(*fallback_unavailability(answer.fallback_reason));
  // A group without a context is an invalid response. No group and no context at all is reported
  // as no routes.
  if (auto group = answer.destination_groups.find(key); group != answer.destination_groups.end()) {
    if (group->second.has_direct_measurement_context()) return group->second.direct_measurement_context();
    return std::unexpected(
        RouteProviderError::invalid_response("destination_pop group has no direct_measurement_context"));
  }
  return std::unexpected(RouteProviderError::no_routes(0));
}

std::optional<SingleDestinationPop> single_destination_pop(const RouteAnswer& answer) {
  if (answer.direct_measurement_contexts.size() != 1) return std::nullopt;
  const auto& [key, context] = *answer.direct_measurement_contexts.begin();
  const std::string_view trimmed = util::trim_white_space(context.destination_pop_id());
  // The trimmed id must equal the map key exactly, so a key that carries white space never
  // matches.
  if (trimmed.empty() || trimmed != key) return std::nullopt;
  return SingleDestinationPop{std::string(trimmed), valid_destination_kind(context.destination_kind())};
}

std::vector<RouteEntryRef> selection_route_entries(const BundleSelection& selection) {
  std::vector<RouteEntryRef> entries;
  // The result holds the primary, then the alternate, skipping either one that is null, so it has
  // zero to two entries.
  for (const OverlayRoute* route : {selection.primary, selection.alternate}) {
    if (route == nullptr) continue;
    entries.push_back({route->info->entry_node_id, route->info->entry_addr, route->info->route_id});
  }
  return entries;
}

}  // namespace tolv::routing
