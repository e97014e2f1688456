#pragma once

// Over which kind of access network the client reaches its targets: the
// interface of the best route to each target, classified from its interface
// row. The lookups block (two system queries per address): callers run this
// off the run-time's worker threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/interface_lookup.hpp"
#include "util/socket_address.hpp"

namespace tolv::transport {

// Values of the protobuf enumeration of client-reported access network types.
enum class AccessNetworkType : std::uint32_t {
  Wifi = 1,
  Ethernet = 2,
  VpnTunnel = 3,
  Cellular = 4,
  Mixed = 5,
  Other = 6,
  Unknown = 7,
};

// "wifi", "ethernet", "vpn_tunnel", "cellular", "mixed", "other"; "unknown"
// for any value outside 1 to 6.
std::string_view access_network_label(std::uint32_t value);

// The decision over one interface row (the first target's); `mixed` when a
// further target leaves through another interface.
AccessNetworkType classify_interface_row(const platform::InterfaceRow& row, bool mixed);

// Unknown for an empty list or whenever a lookup fails; otherwise the first
// target's interface decides, and mixed wins when the targets' interfaces differ.
AccessNetworkType classify_access_network(std::span<const util::SocketAddress> targets,
                                          platform::InterfaceLookup& lookup);

// A session's target description as session telemetry holds it.
struct NoTarget {};
struct UnsupportedTargets {};  // a form the classification does not read
using TargetDescription = std::variant<NoTarget, std::string, std::vector<std::string>, UnsupportedTargets>;

// Session telemetry's entry: none for no target or an empty list; unknown for
// an unsupported form or a text that is not a socket address; duplicates
// count once, in first-seen order.
std::optional<AccessNetworkType> classify_session_access_network(const TargetDescription& targets,
                                                                 platform::InterfaceLookup& lookup);

}  // namespace tolv::transport
