#pragma once

// Overlay nodes learned from Valve SDR route answers, the discovered-node list
// built from them and the first-mile results, and the availability of Valve
// SDR routes in the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/net.hpp"
#include "state/routes/routes.hpp"
#include "state/swap_cell.hpp"

namespace tolv::state {

class ClientCoreState;
struct FirstMileResult;

// One overlay node. Valve SDR answers fill only the id, city and datacenter;
// first-mile results fill all six texts.
struct NodeRecord {
  std::string node_id;
  std::string target_key;  // the first-mile target (POP) the node was measured for
  std::string pop_id;
  std::string city;
  std::string datacenter;
  std::string addr_text;
  bool seen_as_entry = false;
  bool seen_as_egress = false;
  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// Keyed by the node's socket address (IPv6 keys with flow info and scope id).
using NodeMap = std::unordered_map<util::SocketAddress, NodeRecord, SeededSocketAddressHash>;
NodeMap new_node_map();

// Text by text: the primary's when not empty, else the fallback's. Flags are
// left clear; callers set them.
NodeRecord merge_discovered_node(const NodeRecord& primary, const NodeRecord& fallback);

// The node record of a first-mile result: its node id, the target key, then
// its four further texts.
NodeRecord first_mile_node(const FirstMileResult& result, const std::string& target_key);

// ---- Valve SDR route answers ------------------------------------------------

// An overlay node endpoint as a route answer names it; `addr` is unparsed text.
struct ValveSdrNodeEndpoint {
  std::string node_id;
  std::string addr;
  std::string city;
  std::string datacenter;
};

// The nodes of one bundle of an answer: its egress node and, per route in
// list order, the route's entry node.
struct ValveSdrBundleNodes {
  std::optional<ValveSdrNodeEndpoint> egress;
  std::vector<std::optional<ValveSdrNodeEndpoint>> route_entries;
};

// The nodes of one Valve SDR route answer: per Valve point of presence, its
// bundles in list order.
struct ValveSdrAnswerNodes {
  std::vector<std::pair<std::string, std::vector<ValveSdrBundleNodes>>> pops;
};

// One read-copy-update of the node map: absent nodes are inserted; a node
// whose stored and new ids are both non-empty and differ is replaced (flags
// included); otherwise the two are merged (new texts first) and their flags
// ORed. The new map is stored even when nothing changed.
void fold_valve_sdr_relay_nodes(SwapCell<NodeMap>& cell,
                                const std::vector<std::pair<util::SocketAddress, NodeRecord>>& nodes);

// Records the egress and entry nodes of an answer whose `addr` parses (others
// are skipped silently), then refreshes the discovered nodes and republishes
// the route state.
void store_valve_sdr_relay_nodes(ClientCoreState& state, const ValveSdrAnswerNodes& answer);

// ---- discovered nodes -----------------------------------------------------------

// Valve relay nodes for which `flag` is set, keyed by address, each merged with
// the first-mile record of the same node id (the Valve node's texts first).
NodeMap first_mile_node_map(const ClientCoreState& state, bool NodeRecord::*flag);

// The Valve entry nodes, completed with every first-mile result: a result
// whose address is new is added; one whose address holds a node of the same or
// no id fills that node's empty texts; one under a node of another id is dropped.
NodeMap discovered_nodes_from_first_mile(const ClientCoreState& state);

struct DiscoveredNodeEntry {
  std::int32_t kind = 0;  // 1 entry and first-mile nodes, 2 egress nodes
  util::SocketAddress addr;
  std::string addr_text;
  NodeRecord node;
  friend bool operator==(const DiscoveredNodeEntry&, const DiscoveredNodeEntry&) = default;
};
// Sorted by kind, then node id, then address text (byte order).
using DiscoveredNodeList = std::vector<DiscoveredNodeEntry>;

// Rebuilds the discovered-node list and bumps its generation watch.
void refresh_discovered_nodes(ClientCoreState& state);

// ---- Valve SDR route availability --------------------------------------------------

// Whether a route of the bundle passes the routing test overrides' hop filters.
bool bundle_has_eligible_route(const RoutingTestOverrides& overrides, const RouteBundle& bundle);

// The one route filter of the overrides: a route's first node must be the egress node
// under require_single_hop (an empty id never matches), its hop count 3 or 4 under
// require_three_or_four_hops, and equal to a non-zero exact_route_hops.
bool route_passes_overrides(const RoutingTestOverrides& overrides, std::string_view first_node_id,
                            std::string_view egress_node_id, std::uint32_t hop_count);

// The lowest-cost bundle with an eligible route (costs compared as 32-bit
// floats; ties keep the earlier bundle), or null.
const RouteBundle* select_best_bundle(const ValveSdrRouteEntry& entry, const RoutingTestOverrides& overrides);

// Entries of `incoming` replace those of the same address; others stay.
void merge_valve_sdr_routes(SwapCell<ValveSdrRouteStore>& cell, const ValveSdrRouteStore& incoming);

// Merges a route answer into the Valve SDR route store and moves the
// readiness counter; answers whether the store now holds a usable route.
bool apply_valve_sdr_routes(ClientCoreState& state, ValveSdrRouteStore routes);

}  // namespace tolv::state
