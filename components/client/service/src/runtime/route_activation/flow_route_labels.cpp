/*
 * Builds a flow's statistics labels from two reads of the core state. The relay catalog names the
 * destination, and the destination's installed route entry supplies the route id, ingress and
 * egress. Each lookup that finds nothing returns the labels gathered so far.
 */
#include "runtime/route_activation/flow_route_labels.hpp"

#include "state/client_core_state.hpp"

namespace tolv::runtime {

FlowRouteLabels describe_flow_route(const state::ClientCoreState& state, const util::SocketAddress& destination) {
  FlowRouteLabels labels;
  const auto key = destination.v4_bits();
  const std::string* pop = key ? state.probing().sdr_relay_catalog().load()->pop_of(*key) : nullptr;
  labels.destination = pop != nullptr ? "relay-" + *pop : "dest-" + destination.to_string();
  if (!key) return labels;
  const auto entry = state.packet_path().destination_route_entry(*key);
  if (!entry) return labels;
  const auto* shared = std::get_if<state::SharedRoute>(&entry->route);
  // Only a shared overlay route carries ids; an inline route or an empty pointer leaves the
  // defaults.
  if (shared == nullptr || !shared->route) return labels;
  const state::OverlayRouteRecord& route = *shared->route;
  if (!route.ingress_routes.empty()) {
    labels.route = std::to_string(route.ingress_routes.front().route_id);
    if (!route.ingress_routes.front().entry_node_id.empty()) labels.ingress = route.ingress_routes.front().entry_node_id;
  }
  if (route.egress_node_id) labels.egress = *route.egress_node_id;
  return labels;
}

}  // namespace tolv::runtime
