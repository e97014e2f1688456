/*
 * Keeps, for each IPv4 destination (all ports share one key), the last route answer's bundle group
 * in a sharded, immutable map, and turns a stored group into an overlay route record chosen under
 * the routing test overrides. A fresh answer passes through apply_route_answer_if_current, which
 * checks that the run and the forwarding policy generation are still current, stores the relay
 * nodes, then calls select_stored_bundle. That merges the group by sequence into a new map
 * version, reads it back and resolves it. Readers use the same map to compare two routes' RTTs and
 * to find selectable relay destinations; refusal caching and event logging sit alongside.
 */
#include "destination_route_store/destination_route_store.hpp"

#include <cmath>

#include "logging/log.hpp"
#include "state/client_core_state.hpp"
#include "state/control/control_store.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::destination_route_store {

namespace {

using routing::FallbackClass;

// One empty shard fills every slot of a new map. merged copies a shard before writing to it, so
// this shared instance stays empty for every map that points at it.
std::shared_ptr<const DestinationCandidateMap::Shard> empty_shard() {
  static const auto shard = std::make_shared<const DestinationCandidateMap::Shard>(state::new_ipv4_map<SharedCandidateEntry>());
  return shard;
}

// Only the relay and Pendra kinds map to a game mode; every other kind, including unset, gives the
// unknown mode.
std::int32_t game_mode_of_kind(std::int32_t kind) {
  if (kind == routing::pb::DESTINATION_KIND_SDR) return state::kGameModeMatchmaking;
  if (kind == routing::pb::DESTINATION_KIND_PENDRA) return state::kGameModePendra;
  return state::kGameModeUnknown;
}

state::ValveSdrNodeEndpoint node_endpoint(const routing::pb::CorvanNodeEndpoint& endpoint) {
  return {endpoint.node_id(), endpoint.addr(), endpoint.city(), endpoint.datacenter()};
}

// The egress and entry nodes of a group's bundles.
state::ValveSdrAnswerNodes group_nodes(const routing::DestinationBundleSet& group) {
  // One node list per bundle, in bundle order: its egress, then the entry node of each route in
  // route order. All of them go under a single pop keyed by the group's destination_pop_id.
  std::vector<state::ValveSdrBundleNodes> bundles;
  for (const routing::OverlayBundle& bundle : group.bundles) {
    state::ValveSdrBundleNodes nodes;
    nodes.egress = node_endpoint(bundle.egress);
    for (const routing::OverlayRoute& route : bundle.routes) nodes.route_entries.push_back(node_endpoint(route.info->entry));
    bundles.push_back(std::move(nodes));
  }
  state::ValveSdrAnswerNodes answer;
  answer.pops.emplace_back(group.destination_pop_id, std::move(bundles));
  return answer;
}

}  // namespace

// Any source other than LocalInventory is named VexorExactResponse.
std::string_view bundle_candidate_source_name(BundleCandidateSource source) {
  return source == BundleCandidateSource::LocalInventory ? "LocalInventory" : "VexorExactResponse";
}

// ---- the map ------------------------------------------------------------------------

DestinationCandidateMap::DestinationCandidateMap() : seed_(state::fresh_hash_seed()) { shards_.fill(empty_shard()); }

// With 64 shards, the six bits left after the shift already fall in 0..63, so the modulo changes
// nothing. It only matters if kCandidateShards is not 64.
std::size_t DestinationCandidateMap::shard_of(state::Ipv4Bits key) const {
  // The top bits of the mixed hash: the shards' own maps use the low ones.
  return static_cast<std::size_t>(state::SeededIpv4Hash{seed_}(key) >> 58) % kCandidateShards;
}

// The constructor fills every slot, so the shard pointer is never null. A missing key gives a null
// entry, not an empty one.
SharedCandidateEntry DestinationCandidateMap::find(state::Ipv4Bits key) const {
  const Shard& shard = *shards_[shard_of(key)];
  const auto it = shard.find(key);
  return it == shard.end() ? nullptr : it->second;
}

// Copy-on-write merge. `next` shares every shard and the seed with this map, so shard_of picks the
// same shard in both. A shard is copied only on its first touched key and swapped in after the
// loop; untouched shards stay shared. Null entries are skipped and not counted. An equal sequence
// replaces the stored entry: stored 5 and incoming 5 is taken, incoming 4 is skipped. When the
// same key appears twice in `entries`, the later one wins unless its sequence is lower. size_
// grows only on a new key.
DestinationCandidateMap DestinationCandidateMap::merged(
    const std::vector<std::pair<state::Ipv4Bits, SharedCandidateEntry>>& entries, std::size_t* merged_count) const {
  DestinationCandidateMap next = *this;
  std::array<std::shared_ptr<Shard>, kCandidateShards> copies;
  std::size_t taken = 0;
  for (const auto& [key, entry] : entries) {
    if (!entry) continue;
    const std::size_t index = shard_of(key);
    // The copy is made from this map's shard, and later keys of the same shard write into that
    // copy, so one merge copies each shard at most once.
    if (!copies[index]) copies[index] = std::make_shared<Shard>(*shards_[index]);
    Shard& shard = *copies[index];
    auto [it, inserted] = shard.try_emplace(key, entry);
    if (inserted) {
      ++next.size_;
    } else if (it->second->sequence <= entry->sequence) {
      it->second = entry;
    } else {
      continue;  // a later answer is stored already
    }
    ++taken;
  }
  // Copies are installed only at the end; until then `next` still points at the old shards.
  for (std::size_t i = 0; i < kCandidateShards; ++i) {
    if (copies[i]) next.shards_[i] = std::move(copies[i]);
  }
  if (merged_count != nullptr) *merged_count = taken;
  return next;
}

// The counts are taken before `set` is moved into the entry. route_count sums the routes of all
// bundles: bundles with 2 and 3 routes give bundle_count 2 and route_count 5. The sequence comes
// from the store's counter, so it starts at 1 and rises with each entry made.
SharedCandidateEntry make_candidate_entry(DestinationRouteStore& store, routing::DestinationBundleSet set) {
  auto entry = std::make_shared<DestinationCandidateEntry>();
  entry->bundle_count = set.bundles.size();
  for (const auto& bundle : set.bundles) entry->route_count += bundle.routes.size();
  entry->set = std::move(set);
  entry->sequence = store.next_sequence();
  return entry;
}

// ---- resolution -----------------------------------------------------------------

std::shared_ptr<const state::OverlayRouteRecord> resolved_route_record(const DestinationCandidateEntry& entry,
                                                                       const routing::BundleSelection& selection,
                                                                       const util::SocketAddress& destination) {
  const routing::DestinationBundleSet& set = entry.set;
  const routing::OverlayBundle& bundle = *selection.bundle;
  // A new record is built on each call, so a resolved candidate never shares mutable state with
  // the stored entry.
  auto route = std::make_shared<state::OverlayRouteRecord>();
  route->game_mode = game_mode_of_kind(set.destination_kind);
  route->destination = destination;
  // detail and detail_len are set only for a non-empty pop id. With an empty id both keep their
  // defaults.
  if (!set.destination_pop_id.empty()) {
    route->detail = std::make_shared<const std::string>(set.destination_pop_id);
    route->detail_len = set.destination_pop_id.size();
  }
  route->estimated_rtt_ms = bundle.estimated_rtt_ms;
  route->route_cost = bundle.cost;
  route->destination_pop_id = set.destination_pop_id;
  // The pop id is copied into valve_pop_code only for relay destinations.
  if (set.destination_kind == routing::pb::DESTINATION_KIND_SDR) route->valve_pop_code = set.destination_pop_id;
  if (!bundle.egress_node_id.empty()) route->egress_node_id = bundle.egress_node_id;
  auto egress = std::make_shared<state::NodeRecord>();
  egress->node_id = bundle.egress.node_id();
  egress->city = bundle.egress.city();
  egress->datacenter = bundle.egress.datacenter();
  egress->addr_text = bundle.egress.addr();
  egress->seen_as_egress = true;
  route->egress_node = std::move(egress);
  route->egress_addr = bundle.egress_addr;
  route->destination_kind = set.destination_kind;
  // The primary is pushed before the alternate, and each index is the current list size. So if the
  // primary is null, the alternate gets index 0.
  for (const routing::OverlayRoute* path : {selection.primary, selection.alternate}) {
    if (path != nullptr) route->ingress_routes.push_back(routing::ingress_route(*path, route->ingress_routes.size()));
  }
  // This depends only on the alternate: a selection without an alternate counts as single-route
  // even when its primary is null.
  route->single_route = selection.alternate == nullptr;
  return route;
}

StoredBundleResolution resolve_stored_bundle(const DestinationCandidateEntry& entry,
                                             const util::SocketAddress& destination, BundleCandidateSource source,
                                             const state::RoutingTestOverrides& overrides) {
  // Three outcomes. A bundle selectable under the overrides gives a ResolvedCandidate. Otherwise
  // the result is FilteredCandidate or NoStoredBundle, as decided below.
  if (const auto best = routing::select_best_bundle(entry.set, overrides)) {
    auto resolved = std::make_shared<ResolvedCandidate>();
    resolved->route = resolved_route_record(entry, *best, destination);
    resolved->context = std::make_shared<const routing::DirectMeasurementContext>(entry.set.direct_measurement_context);
    resolved->destination_pop_id = entry.set.destination_pop_id;
    resolved->destination_kind = static_cast<std::uint32_t>(entry.set.destination_kind);
    resolved->bundle_count = entry.bundle_count;
    resolved->route_count = entry.route_count;
    resolved->source = source;
    return std::shared_ptr<const ResolvedCandidate>(std::move(resolved));
  }
  // force_one_overlay_path filters no route: only the three hop filters can refuse all.
  const bool hop_filters = overrides.exact_route_hops != 0 || overrides.require_single_hop ||
                           overrides.require_three_or_four_hops;
  // The group counts as filtered only when a hop filter is on and the group still has a selectable
  // bundle without overrides. Example: require_single_hop is set and every route has three hops,
  // so the result is FilteredCandidate. The same group with no filter on gives NoStoredBundle.
  if (!hop_filters || !routing::select_best_bundle(entry.set, {})) return NoStoredBundle{};
  return FilteredCandidate{entry.set.destination_pop_id, static_cast<std::uint32_t>(entry.set.destination_kind)};
}

// ---- the store ------------------------------------------------------------------

std::size_t DestinationRouteStore::store_destination_candidates(
    const std::vector<std::pair<state::Ipv4Bits, SharedCandidateEntry>>& entries) {
  // merged writes the taken count through the pointer while the map is swapped, so `taken` holds
  // what that merge accepted.
  std::size_t taken = 0;
  candidates_.update([&](const DestinationCandidateMap& current) { return current.merged(entries, &taken); });
  return taken;
}

BundleCounts DestinationRouteStore::stored_bundle_counts(state::Ipv4Bits key) const {
  // The map is loaded once, and the entry pointer keeps the entry alive even if a writer swaps in
  // a newer version.
  const auto entry = candidates_.load()->find(key);
  return entry ? BundleCounts{entry->bundle_count, entry->route_count} : BundleCounts{};
}

std::optional<StoredBundleResolution> DestinationRouteStore::select_stored_bundle_for_request(
    const state::ClientCoreState& state, const util::SocketAddress& destination) const {
  // A non-IPv4 destination has no key and gets none. The key is the address alone, so every port
  // of it shares one entry.
  const auto key = destination.v4_bits();
  if (!key) return std::nullopt;
  const auto entry = candidates_.load()->find(*key);
  if (!entry) return std::nullopt;
  return resolve_stored_bundle(*entry, destination, BundleCandidateSource::LocalInventory,
                               state.routes().routing_test_overrides());
}

StoredBundleResolution DestinationRouteStore::select_stored_bundle(const state::ClientCoreState& state,
                                                                   routing::DestinationBundleSet fresh,
                                                                   const util::SocketAddress& destination) {
  const auto key = destination.v4_bits();
  // A fresh group with no bundle selectable even without overrides is never stored; it gives
  // NoStoredBundle and leaves any earlier entry in place.
  if (!key || !routing::select_best_bundle(fresh, {})) return NoStoredBundle{};
  store_destination_candidates({{*key, make_candidate_entry(*this, std::move(fresh))}});
  // The entry is read back after the merge instead of resolving `fresh` directly. If an entry of a
  // later sequence was already stored, merged kept that one, and it is the one resolved here.
  const auto stored = candidates_.load()->find(*key);
  if (!stored) return NoStoredBundle{};
  return resolve_stored_bundle(*stored, destination, BundleCandidateSource::VexorExactResponse,
                               state.routes().routing_test_overrides());
}

bool DestinationRouteStore::any_sdr_destination_selectable() const {
  bool found = false;
  // for_each visits every entry, since there is no early exit. Once `found` is true, bundle
  // selection is skipped for the remaining entries.
  candidates_.load()->for_each([&](state::Ipv4Bits, const DestinationCandidateEntry& entry) {
    if (!found && entry.set.destination_kind == routing::pb::DESTINATION_KIND_SDR) found = routing::select_best_bundle(entry.set, {}).has_value();
  });
  return found;
}

std::optional<StoredBundleResolution> apply_route_answer_if_current(state::ClientCoreState& state,
                                                                    std::uint64_t runtime_identity,
                                                                    std::uint64_t policy_generation,
                                                                    DestinationRouteStore& store,
                                                                    routing::DestinationBundleSet group,
                                                                    const util::SocketAddress& destination) {
  // There are two ways to get none. run_if_current_runtime yields nothing when the run is no
  // longer current, and the lambda returns none when the policy generation has moved on. Either
  // way the store is not touched.
  auto applied = state::run_if_current_runtime(state.control(), runtime_identity,
                                               [&]() -> std::optional<StoredBundleResolution> {
    // The generation is checked before anything is stored, so a stale answer stores neither relay
    // nodes nor candidates.
    if (state.routes().current_forwarding_policy_generation() != policy_generation) return std::nullopt;
    // The relay nodes are stored first, so they are in the state before the route selected from
    // this group is returned.
    state::store_valve_sdr_relay_nodes(state, group_nodes(group));
    return store.select_stored_bundle(state, std::move(group), destination);
  });
  if (!applied) return std::nullopt;
  return std::move(*applied);
}

// ---- stored route RTTs ----------------------------------------------------------

namespace {

// Missing, NaN, infinite, zero and negative RTTs all count as unknown.
std::optional<double> known_rtt(std::optional<double> rtt) {
  if (rtt && std::isfinite(*rtt) && *rtt > 0.0) return rtt;
  return std::nullopt;
}

// b_faster needs both RTTs known and b strictly lower. For example, a 40 and b 35 gives true. An
// equal pair, or a unknown with b 35, gives false.
StoredRouteRttComparison compared(std::optional<double> a, std::optional<double> b) {
  StoredRouteRttComparison result;
  a = known_rtt(a);
  b = known_rtt(b);
  result.a_known = a.has_value();
  result.a_rtt_ms = a.value_or(0.0);
  result.b_known = b.has_value();
  result.b_rtt_ms = b.value_or(0.0);
  result.b_faster = a && b && *b < *a;
  return result;
}

// The RTTs the installed overlay decision carries, when its two routes are A and B.
std::optional<StoredRouteRttComparison> installed_comparison(const state::ClientCoreState& state,
                                                             state::Ipv4Bits destination, std::uint64_t route_a,
                                                             std::uint64_t route_b) {
  // Reads the route entry the packet path has installed for the destination, not the stored
  // answer.
  const auto entry = state.packet_path().destination_route_entry(destination);
  if (!entry) return std::nullopt;
  const auto* shared = std::get_if<state::SharedRoute>(&entry->route);
  // Only a shared route with exactly two ingress routes can answer. Any other shape falls back to
  // the stored entry.
  if (shared == nullptr || !shared->route || shared->route->ingress_routes.size() != 2) return std::nullopt;
  const auto& first = shared->route->ingress_routes[0];
  const auto& second = shared->route->ingress_routes[1];
  // The installed pair may be in either order. If the installed order is (B, A), the RTTs are
  // swapped so that a_* always describes route A.
  if (first.route_id == route_a && second.route_id == route_b) {
    return compared(first.full_route_rtt_ms, second.full_route_rtt_ms);
  }
  if (first.route_id == route_b && second.route_id == route_a) {
    return compared(second.full_route_rtt_ms, first.full_route_rtt_ms);
  }
  return std::nullopt;
}

}  // namespace

StoredRouteRttComparison compare_stored_route_rtts(const state::ClientCoreState& state,
                                                   const DestinationRouteStore& store, state::Ipv4Bits destination,
                                                   std::size_t route_count, std::uint64_t route_a,
                                                   std::uint64_t route_b) {
  // Two equal ids with a count of 2 are treated like a single route. single_route is the only
  // field set; both RTTs read unknown.
  if (route_count == 1 || (route_count == 2 && route_a == route_b)) {
    StoredRouteRttComparison single;
    single.single_route = true;
    return single;
  }
  // Counts of 0 or above 2 return all defaults, with single_route false.
  if (route_count != 2) return {};
  if (auto installed = installed_comparison(state, destination, route_a, route_b)) return *installed;
  // This fallback reads the stored candidates. Routes without info are skipped. An id found in no
  // route stays unknown, so b_faster is false.
  const auto entry = store.candidates()->find(destination);
  if (!entry) return {};
  std::optional<double> a;
  std::optional<double> b;
  for (const auto& bundle : entry->set.bundles) {
    for (const auto& route : bundle.routes) {
      if (!route.info) continue;
      if (route.info->route_id == route_a) a = route.full_route_rtt_ms;
      if (route.info->route_id == route_b) b = route.full_route_rtt_ms;
    }
  }
  return compared(a, b);
}

// ---- first-mile refusals --------------------------------------------------------

std::optional<std::uint64_t> cache_first_mile_unavailable(state::ClientCoreState& state, FallbackClass fallback_class,
                                                          std::uint32_t reason, std::uint64_t request_generation) {
  // Only retryable refusals with one of the two candidate reasons are cached. Any other class or
  // reason returns none without touching the state.
  if (fallback_class != FallbackClass::Retryable) return std::nullopt;
  if (reason != static_cast<std::uint32_t>(routing::kFallbackClientCandidateSetEmpty) &&
      reason != static_cast<std::uint32_t>(routing::kFallbackClientFirstMileIneligible)) {
    return std::nullopt;
  }
  // The generation is returned only when the state's cache accepted the refusal for it.
  if (!state::cache_first_mile_unavailable(state, reason, request_generation)) return std::nullopt;
  return request_generation;
}

// ---- events -----------------------------------------------------------------------

void log_bundle_candidate_filtered(const util::SocketAddress& destination, std::uint64_t bundle_count,
                                   std::uint64_t route_count) {
  // Logged at info level with a fixed reason, because the only way a candidate is filtered is by
  // the routing test overrides.
  TOLV_INFO(kTarget, "overlay bundle candidate filtered",
            {{"dest", destination.to_string()},
             {"bundle_count", bundle_count},
             {"route_count", route_count},
             {"reason", "routing_test_override_filtered"}});
}

void log_bundle_candidate_resolved(const util::SocketAddress& destination, BundleCandidateSource source,
                                   std::uint64_t bundle_count, std::uint64_t route_count,
                                   std::uint64_t vexor_request_elapsed_ms) {
  // Successful resolutions are logged at debug level and, unlike the other events, name the
  // candidate source.
  TOLV_DEBUG(kTarget, "overlay bundle candidate resolved",
             {{"dest", destination.to_string()},
              {"source", bundle_candidate_source_name(source)},
              {"bundle_count", bundle_count},
              {"route_count", route_count},
              {"vexor_request_elapsed_ms", vexor_request_elapsed_ms}});
}

void log_bundle_candidate_unavailable(const util::SocketAddress& destination, FallbackClass fallback_class,
                                      std::uint32_t reason, std::string_view client_request_id,
                                      std::uint64_t vexor_request_elapsed_ms) {
  TOLV_INFO(kTarget, "overlay bundle candidate unavailable",
            {{"dest", destination.to_string()},
             {"fallback_class", routing::fallback_class_name(fallback_class)},
             {"reason", routing::fallback_class_reason(fallback_class, reason)},
             {"client_request_id", client_request_id},
             {"vexor_request_elapsed_ms", vexor_request_elapsed_ms}});
}

void log_bundle_unavailable_for_generation(const util::SocketAddress& destination, FallbackClass fallback_class,
                                           std::uint32_t reason, std::string_view client_request_id,
                                           std::optional<std::uint64_t> first_mile_generation,
                                           std::uint64_t vexor_request_elapsed_ms) {
  // Without a first-mile generation this delegates to the plain event, so both paths use the same
  // message and differ only in the generation field.
  if (!first_mile_generation) {
    log_bundle_candidate_unavailable(destination, fallback_class, reason, client_request_id, vexor_request_elapsed_ms);
    return;
  }
  TOLV_INFO(kTarget, "overlay bundle candidate unavailable",
            {{"dest", destination.to_string()},
             {"fallback_class", routing::fallback_class_name(fallback_class)},
             {"reason", routing::fallback_class_reason(fallback_class, reason)},
             {"client_request_id", client_request_id},
             {"first_mile_generation", *first_mile_generation},
             {"vexor_request_elapsed_ms", vexor_request_elapsed_ms}});
}

void log_bundle_candidate_suppressed(const util::SocketAddress& destination, FallbackClass fallback_class,
                                     std::uint32_t reason, std::uint64_t first_mile_generation) {
  // A suppressed refusal is logged at debug level under its own message, with the first-mile
  // generation it was suppressed for.
  TOLV_DEBUG(kTarget, "overlay bundle candidate unavailable suppressed",
             {{"dest", destination.to_string()},
              {"fallback_class", routing::fallback_class_name(fallback_class)},
              {"reason", routing::fallback_class_reason(fallback_class, reason)},
              {"first_mile_generation", first_mile_generation}});
}

}  // namespace tolv::destination_route_store
