/*
 * Collects overlay nodes named in Valve SDR route answers into a shared node map, joins them with
 * first-mile measurements into a sorted discovered-node list, and tracks whether the Valve SDR
 * route store holds a route that passes the routing test overrides. Node answers pass through
 * store_valve_sdr_relay_nodes into fold_valve_sdr_relay_nodes. refresh_discovered_nodes then
 * rebuilds the list from the relay-node cell and the first-mile cell and bumps its generation
 * watch. Route answers go through apply_valve_sdr_routes, which merges them into the route store,
 * moves a readiness counter and may refresh the active route's probe state. All shared state lives
 * in SwapCell snapshots and watch channels reached through ClientCoreState.
 */
#include "state/probing/valve_sdr.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

namespace {

// The readiness counter stops at this value instead of wrapping, because a wrap would land on 0,
// which means no usable route.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns a reference to one of its arguments, so the result must not outlive them; every caller
// here copies it straight into a field.
const std::string& text_or(const std::string& primary, const std::string& fallback) {
  return primary.empty() ? fallback : primary;
}

// One sighting sets exactly one of the two flags; a record only gets both when
// fold_valve_sdr_relay_nodes ORs two sightings at the same address.
NodeRecord endpoint_record(const ValveSdrNodeEndpoint& endpoint, bool entry) {
  NodeRecord node;
  node.node_id = endpoint.node_id;
  node.city = endpoint.city;
  node.datacenter = endpoint.datacenter;
  node.seen_as_entry = entry;
  node.seen_as_egress = !entry;
  return node;
}

// An absent endpoint, or one whose address text does not parse (a host name such as
// "relay.example:1" in the tests), adds nothing and reports nothing.
void add_endpoint(std::vector<std::pair<util::SocketAddress, NodeRecord>>& nodes,
                  const std::optional<ValveSdrNodeEndpoint>& endpoint, bool entry) {
  if (!endpoint) return;
  auto addr = util::parse_socket_address(endpoint->addr);
  if (!addr) return;
  nodes.emplace_back(*addr, endpoint_record(*endpoint, entry));
}

// The texts of a node (its flags left clear).
NodeRecord texts_of(const NodeRecord& node) {
  // Clearing the flags makes unmatched relay nodes look like the output of merge_discovered_node,
  // which also leaves them clear, so every value in a discovered map compares without flags.
  NodeRecord copy = node;
  copy.seen_as_entry = false;
  copy.seen_as_egress = false;
  return copy;
}

bool entry_has_usable_route(const ValveSdrRouteEntry& entry, const RoutingTestOverrides& overrides) {
  // The kind must be answered. An entry of any other kind is unusable even when its bundles would
  // pass.
  return entry.kind == kValveSdrEntryAnswered && select_best_bundle(entry, overrides) != nullptr;
}

bool store_has_usable_route(const ValveSdrRouteStore& store, const RoutingTestOverrides& overrides) {
  return std::any_of(store.begin(), store.end(),
                     [&](const auto& item) { return entry_has_usable_route(item.second, overrides); });
}

}  // namespace

// Each map gets its own seed from fresh_hash_seed(), so callers must not rely on iteration order;
// refresh_discovered_nodes sorts what it builds for that reason.
NodeMap new_node_map() { return NodeMap(0, SeededSocketAddressHash{fresh_hash_seed()}); }

// Example: primary {"n1", "", "p-pop"} and fallback {"n2", "fra", "f-pop"} give {"n1", "fra",
// "p-pop"}. An empty text in both stays empty.
NodeRecord merge_discovered_node(const NodeRecord& primary, const NodeRecord& fallback) {
  NodeRecord merged;
  merged.node_id = text_or(primary.node_id, fallback.node_id);
  merged.target_key = text_or(primary.target_key, fallback.target_key);
  merged.pop_id = text_or(primary.pop_id, fallback.pop_id);
  merged.city = text_or(primary.city, fallback.city);
  merged.datacenter = text_or(primary.datacenter, fallback.datacenter);
  merged.addr_text = text_or(primary.addr_text, fallback.addr_text);
  return merged;
}

// The result's node_addr is not copied; callers key the record by address themselves, and the
// flags stay clear.
NodeRecord first_mile_node(const FirstMileResult& result, const std::string& target_key) {
  NodeRecord node;
  node.node_id = result.node_id;
  node.target_key = target_key;
  node.pop_id = result.pop_id;
  node.city = result.city;
  node.datacenter = result.datacenter;
  node.addr_text = result.addr_text;
  return node;
}

// ---- Valve SDR route answers ----------------------------------------------

void fold_valve_sdr_relay_nodes(SwapCell<NodeMap>& cell,
                                const std::vector<std::pair<util::SocketAddress, NodeRecord>>& nodes) {
  // The whole map is copied on every call, so cost grows with map size, and a new snapshot is
  // stored even when `nodes` is empty.
  cell.update([&](const NodeMap& current) {
    NodeMap next = current;
    for (const auto& [addr, node] : nodes) {
      auto [it, inserted] = next.try_emplace(addr, node);
      if (inserted) continue;
      NodeRecord& stored = it->second;
      // Two non-empty, different ids mean a different node: the new sighting replaces texts and
      // flags. An empty id on either side counts as the same node and falls through to the merge.
      if (!stored.node_id.empty() && !node.node_id.empty() && stored.node_id != node.node_id) {
        stored = node;  // another node now answers at this address
        continue;
      }
      // The new texts win and the stored ones fill gaps. Example: stored {n1, Paris} and new {n1,
      // ""} keep Paris, while new {n1, Lyon} gives Lyon.
      NodeRecord merged = merge_discovered_node(node, stored);
      merged.seen_as_entry = stored.seen_as_entry || node.seen_as_entry;
      merged.seen_as_egress = stored.seen_as_egress || node.seen_as_egress;
      stored = std::move(merged);
    }
    return next;
  });
}

// Nodes are gathered POP by POP and bundle by bundle, the egress node before its route entries. A
// later sighting at the same address therefore merges into, or replaces, an earlier one.
void store_valve_sdr_relay_nodes(ClientCoreState& state, const ValveSdrAnswerNodes& answer) {
  std::vector<std::pair<util::SocketAddress, NodeRecord>> nodes;
  for (const auto& [pop, bundles] : answer.pops) {
    for (const ValveSdrBundleNodes& bundle : bundles) {
      add_endpoint(nodes, bundle.egress, false);
      for (const auto& entry : bundle.route_entries) add_endpoint(nodes, entry, true);
    }
  }
  // The fold must come first so that the refresh and the republished route state read the new node
  // map.
  fold_valve_sdr_relay_nodes(state.probing().valve_sdr_relay_nodes(), nodes);
  refresh_discovered_nodes(state);
  state.sessions().republish_route_state();
}

// ---- discovered nodes -------------------------------------------------------

NodeMap first_mile_node_map(const ClientCoreState& state, bool NodeRecord::*flag) {
  const auto first_mile = state.probing().first_mile_measurements().load();
  std::unordered_map<std::string, NodeRecord> by_node_id;
  // Results with an empty node id are skipped, so relay nodes without an id never match. When two
  // results share an id, the one visited later wins.
  for (const auto& [key, result] : first_mile->results) {
    if (result.node_id.empty()) continue;
    by_node_id.insert_or_assign(result.node_id, first_mile_node(result, key));
  }
  const auto relay_nodes = state.probing().valve_sdr_relay_nodes().load();
  NodeMap out = new_node_map();
  for (const auto& [addr, node] : *relay_nodes) {
    // `flag` is a member pointer that picks either the entry or the egress nodes.
    if (!(node.*flag)) continue;
    const auto it = by_node_id.find(node.node_id);
    // A matched node keeps its own non-empty texts and takes the rest from the first-mile record,
    // including its target key and the first-mile address text.
    out.insert_or_assign(addr, it != by_node_id.end() ? merge_discovered_node(node, it->second) : texts_of(node));
  }
  return out;
}

NodeMap discovered_nodes_from_first_mile(const ClientCoreState& state) {
  // This starts from the entry nodes. Every first-mile result is then placed under its own
  // node_addr.
  NodeMap nodes = first_mile_node_map(state, &NodeRecord::seen_as_entry);
  const auto first_mile = state.probing().first_mile_measurements().load();
  for (const auto& [key, result] : first_mile->results) {
    NodeRecord node = first_mile_node(result, key);
    auto [it, inserted] = nodes.try_emplace(result.node_addr, node);
    if (inserted) continue;
    NodeRecord& stored = it->second;
    // Here the stored texts come first, the reverse of the fold. Example: stored {"", city
    // "V-city"} plus result fm-2 gives id fm-2, city V-city and the result's datacenter. A result
    // under a node of another id is dropped.
    if (stored.node_id.empty() || stored.node_id == node.node_id) stored = merge_discovered_node(stored, node);
  }
  return nodes;
}

// A node that is both entry and egress appears once under each kind.
void refresh_discovered_nodes(ClientCoreState& state) {
  DiscoveredNodeList list;
  auto add = [&list](std::int32_t kind, const NodeMap& nodes) {
    for (const auto& [addr, node] : nodes) list.push_back({kind, addr, addr.to_string(), node});
  };
  add(1, discovered_nodes_from_first_mile(state));
  add(2, first_mile_node_map(state, &NodeRecord::seen_as_egress));
  std::stable_sort(list.begin(), list.end(), [](const DiscoveredNodeEntry& a, const DiscoveredNodeEntry& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.node.node_id != b.node.node_id) return a.node.node_id < b.node.node_id;
    return a.addr_text < b.addr_text;
  });
  // The list is stored before the generation bump so that a watcher woken by the bump loads the
  // new list.
  state.probing().discovered_nodes().store(std::move(list));
  bump_watch_counter(state.probing().discovered_nodes_generation());
}

// ---- Valve SDR route availability ---------------------------------------------

bool bundle_has_eligible_route(const RoutingTestOverrides& overrides, const RouteBundle& bundle) {
  // A bundle without routes is never eligible, whatever the overrides.
  for (const RouteBundleRoute& route : bundle.routes) {
    if (route_passes_overrides(overrides, route.first_node_id, bundle.egress_node_id, route.hop_count)) return true;
  }
  return false;
}

bool route_passes_overrides(const RoutingTestOverrides& overrides, std::string_view first_node_id,
                            std::string_view egress_node_id, std::uint32_t hop_count) {
  // The single-hop rule compares node ids, not the hop count. Both ids empty still fails, because
  // an empty first id is rejected first.
  if (overrides.require_single_hop && (first_node_id.empty() || first_node_id != egress_node_id)) return false;
  if (overrides.require_three_or_four_hops && hop_count != 3 && hop_count != 4) return false;
  // The filters combine with AND, and 0 disables the exact filter; exact 5 together with
  // three-or-four can never pass.
  return overrides.exact_route_hops == 0 || hop_count == overrides.exact_route_hops;
}

const RouteBundle* select_best_bundle(const ValveSdrRouteEntry& entry, const RoutingTestOverrides& overrides) {
  if (!entry.bundles) return nullptr;
  const RouteBundle* best = nullptr;
  float best_cost = 0.0f;
  for (const RouteBundle& bundle : *entry.bundles) {
    if (!bundle_has_eligible_route(overrides, bundle)) continue;
    // Example: costs 2.0 and 2.0000000001 both become 2.0f, and the strict < below keeps the
    // earlier bundle.
    const auto cost = static_cast<float>(bundle.cost);
    if (best == nullptr || cost < best_cost) {
      best = &bundle;
      best_cost = cost;
    }
  }
  return best;
}

void merge_valve_sdr_routes(SwapCell<ValveSdrRouteStore>& cell, const ValveSdrRouteStore& incoming) {
  cell.update([&](const ValveSdrRouteStore& current) {
    ValveSdrRouteStore next = current;
    // Entries replace whole; nothing is merged per entry, and no address is ever removed, so the
    // store only grows.
    for (const auto& [addr, entry] : incoming) next.insert_or_assign(addr, entry);
    return next;
  });
}

// `routes` is taken by value and still read after the merge, for the active-route check below.
bool apply_valve_sdr_routes(ClientCoreState& state, ValveSdrRouteStore routes) {
  const RoutingTestOverrides overrides = state.routes().routing_test_overrides();
  bool answer_usable = false;
  if (!routes.empty()) {
    // Usability of the answer alone, judged before it joins the store.
    answer_usable = store_has_usable_route(routes, overrides);
    merge_valve_sdr_routes(state.routes().valve_sdr_route_store(), routes);
  }
  const bool store_usable = store_has_usable_route(*state.routes().valve_sdr_route_store().load(), overrides);
  // The counter rises only when both the answer and the whole store are usable, drops to 0 once
  // the store has none, and otherwise stays. Example: unanswered 0, usable A 1, usable B 2, empty
  // answer 2, B unusable 2 since A still counts, A unusable 0.
  state.routes().valve_sdr_route_generation().send_if_modified([&](std::uint64_t& value) {
    if (store_usable && answer_usable) {
      // The closure returns whether it changed the value; at the maximum it changes nothing.
      if (value == kU64Max) return false;
      ++value;
      return true;
    }
    if (!store_usable && value != 0) {
      value = 0;
      return true;
    }
    return false;
  });

  // The probe state is refreshed only for an overlay or direct route whose server's IPv4 address
  // appears in this answer, not merely in the store. An IPv6 server has no v4_bits.
  const auto active = state.sessions().active_route().load();
  if (active->state() == kActiveRouteOverlay || active->state() == kActiveRouteDirect) {
    if (auto server = util::parse_socket_address(active->game_server_addr()); server && server->v4_bits() &&
                                                                      routes.contains(*server->v4_bits())) {
      state.sessions().refresh_active_route_probe_state();
    }
  }
  // The result reports the merged store, so it can be true for an answer that held no usable
  // route.
  return store_usable;
}

}  // namespace tolv::state
