/*
 * Answers read-only questions from the packet-path destination table and from session-telemetry
 * ActiveRoute messages: a destination's decision id, a summary of its decided inline route, and a
 * probe target for an active route. IPv6 destinations, missing entries and undecided entries give
 * empty results rather than errors. The fingerprint built here is also stored inside each probe
 * target, so any change to its format also changes how targets compare.
 */
#include "state/route_lookups.hpp"

#include <array>

#include <fmt/format.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/client_core_state.hpp"

namespace tolv::state {

namespace {

// One shared empty string lets a summary without detail keep a non-null route_data without a fresh
// allocation each time.
const std::shared_ptr<const std::string>& empty_route_data() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

// Values of 4 and above (and negative ones) read as unspecified.
std::uint32_t bounded_enum(std::int32_t value) { return value >= 0 && value < 4 ? static_cast<std::uint32_t>(value) : 0; }

}  // namespace

std::optional<std::uint64_t> destination_decision_id(const ClientCoreState& state,
                                                     const util::SocketAddress& destination) {
  // An IPv6 destination answers none before any lookup is made.
  if (!destination.is_v4()) return std::nullopt;
  const auto entry = state.packet_path().destination_route(destination);
  if (!entry) return std::nullopt;
  return entry->decision_id;
}

std::uint32_t direct_route_reason_code(std::uint8_t reason) {
  // Index: forwarding-decision reason 0..18; everything else is unspecified.
  static constexpr std::array<std::uint32_t, 19> kCodes = {16, 17, 7, 8, 9, 10, 11, 12, 13, 14,
                                                            12, 1,  2, 15, 3, 4,  5,  6,  12};
  // Reason bytes past the 19-entry table, such as 19 or 255, give 0.
  return reason < kCodes.size() ? kCodes[reason] : 0;
}

DestinationRouteSummary destination_route_summary(const ClientCoreState& state,
                                                  const util::SocketAddress& destination) {
  DestinationRouteSummary summary{empty_route_data()};
  if (!destination.is_v4()) return summary;
  const auto entry = state.packet_path().destination_route(destination);
  if (!entry) return summary;
  const InlineRoute* decided = entry->inline_route();
  if (decided == nullptr) return summary;  // pending, or an overlay entry without a recorded reason
  // Without detail the shared empty string stays, so route_data is never null. route_data_len is
  // still copied as stored.
  if (decided->detail) summary.route_data = decided->detail;
  summary.route_data_len = decided->detail_len;
  // A negative game mode becomes 0. The test relies on this for the unknown game mode.
  summary.game_mode = decided->game_mode < 0 ? 0 : static_cast<std::uint32_t>(decided->game_mode);
  summary.marker = decided->marker;
  summary.reason_code = direct_route_reason_code(static_cast<std::uint8_t>(decided->reason));
  return summary;
}

std::string route_fingerprint(const ActiveRoute& route) {
  // The direct form leaves the egress and route-id fields empty, so the egress address has no
  // effect on it. The test shows the direct state printing as 3.
  if (route.state() == kActiveRouteDirect) {
    return fmt::format("{}|{}||{}|", route.state(), route.traffic_session_id(), route.game_server_addr());
  }
  std::string ids;
  // Ids are joined in message order and include ids of 0 and ids whose address does not parse. The
  // probe hops below skip those.
  for (const auto& entry : route.route_entries()) {
    if (!ids.empty()) ids += ',';
    ids += fmt::format("{}", entry.route_id());
  }
  return fmt::format("{}|{}|{}|{}|{}", route.state(), route.traffic_session_id(), route.egress_addr(),
                     route.game_server_addr(), ids);
}

std::optional<ActiveRouteProbeTarget> active_route_probe_target(const ActiveRoute& route) {
  const std::uint32_t route_state = bounded_enum(route.state());
  // After bounding, only states 2 and 3 are probed. States 0 and 1 give none, and so does any
  // value outside 0..3, because it first reads as 0.
  if (route_state < 2) return std::nullopt;
  const auto egress = util::parse_socket_address(route.egress_addr());
  if (!egress) return std::nullopt;
  const auto server = util::parse_socket_address(route.game_server_addr());
  // The server must parse as a socket address with IPv4 bits. Those bits become the destination of
  // every hop.
  if (!server || !server->v4_bits()) return std::nullopt;

  ActiveRouteProbeTarget target;
  for (const auto& entry : route.route_entries()) {
    // Entries with route id 0 or an unparseable address are skipped, while IPv6 hop addresses are
    // kept. A route left with no hops gives none.
    if (entry.route_id() == 0) continue;
    const auto hop = util::parse_socket_address(entry.entry_addr());
    if (!hop) continue;
    target.hops.push_back({*hop, entry.route_id(), *server->v4_bits()});
  }
  if (target.hops.empty()) return std::nullopt;
  target.traffic_session_id = route.traffic_session_id();
  // An empty decision id counts the same as a missing explanation.
  if (route.has_selection_explanation() && !route.selection_explanation().decision_id().empty()) {
    target.decision_route = route.selection_explanation().decision_id();
  }
  target.route_fingerprint = route_fingerprint(route);
  target.target_process = route.target_process();
  target.route_addr = *egress;
  target.state = route_state;
  target.destination_kind = bounded_enum(route.destination_kind());
  return target;
}

}  // namespace tolv::state
