#pragma once

// Read-only lookups of the store that other modules use without knowing its
// layout: a destination's decision id and route summary, the probe target of
// an active route, and the route fingerprint that identifies an active
// route's route set.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/net.hpp"

namespace corvan::client::session_telemetry::v1 {
class ActiveRoute;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::state {

class ClientCoreState;

// The decision id of the destination's entry (pending or decided); none
// without an entry or for an IPv6 destination.
std::optional<std::uint64_t> destination_decision_id(const ClientCoreState& state,
                                                     const util::SocketAddress& destination);

// What a traffic session records of its destination's decided entry; all
// zero with empty route data when there is none.
struct DestinationRouteSummary {
  std::shared_ptr<const std::string> route_data;  // never null
  std::uint64_t route_data_len = 0;
  std::uint32_t game_mode = 0;  // 0 when unknown
  std::uint32_t marker = 0;
  std::uint32_t reason_code = 0;  // a direct-route reason of the session telemetry
};
DestinationRouteSummary destination_route_summary(const ClientCoreState& state, const util::SocketAddress& destination);

// Direct-route reason code (session telemetry) of a forwarding-decision
// reason byte; 0 for "no reason recorded".
std::uint32_t direct_route_reason_code(std::uint8_t forwarding_decision_reason);

// "3|<session>||<server>|" for a direct route; otherwise
// "<state>|<session>|<egress>|<server>|<route ids joined by ','>".
std::string route_fingerprint(const ::corvan::client::session_telemetry::v1::ActiveRoute& route);

struct ActiveRouteProbeHop {
  util::SocketAddress addr;
  std::uint64_t node = 0;  // the route entry's route id
  Ipv4Bits destination = 0;
  friend bool operator==(const ActiveRouteProbeHop&, const ActiveRouteProbeHop&) = default;
};

struct ActiveRouteProbeTarget {
  std::vector<ActiveRouteProbeHop> hops;
  std::string traffic_session_id;
  std::optional<std::string> decision_route;
  std::string route_fingerprint;
  std::string target_process;
  util::SocketAddress route_addr;
  std::uint32_t state = 0;  // 2 overlay, 3 direct
  std::uint32_t destination_kind = 0;
  friend bool operator==(const ActiveRouteProbeTarget&, const ActiveRouteProbeTarget&) = default;
};

// None for a waiting or unspecified route, an unparseable egress address, a
// game server that is not an IPv4 socket address, or no usable hop.
std::optional<ActiveRouteProbeTarget> active_route_probe_target(
    const ::corvan::client::session_telemetry::v1::ActiveRoute& route);

}  // namespace tolv::state
