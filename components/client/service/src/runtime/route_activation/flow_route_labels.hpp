#pragma once
// The labels a flow is named by in the flow statistics: where it goes (a Valve
// relay's POP or the plain destination) and the overlay route it takes.

#include <string>

#include "util/socket_address.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

struct FlowRouteLabels {
  std::string destination;  // "relay-<pop>" or "dest-<address>"
  std::string route = "unknown";
  std::string ingress = "unknown";
  std::string egress = "unknown";
  friend bool operator==(const FlowRouteLabels&, const FlowRouteLabels&) = default;
};

// Route, ingress and egress stay "unknown" unless the destination has an
// installed overlay decision.
FlowRouteLabels describe_flow_route(const state::ClientCoreState& state, const util::SocketAddress& destination);

}  // namespace tolv::runtime
