#pragma once
// The route analytics record of a route request, as the requesting paths hand it on.

#include <cstdint>
#include <optional>
#include <string>

#include "state/sessions/route_events.hpp"

namespace tolv::routing {

// `RouteResponseRequestKind`
inline constexpr std::uint32_t kRequestKindByValveSdr = 1;
inline constexpr std::uint32_t kRequestKindByDestinationPop = 2;
inline constexpr std::uint32_t kRequestKindByDestinationAddr = 3;

struct RouteAnalyticsRecord {
  std::string client_instance_id;  // 16 upper-case hexadecimal digits
  std::string route_request_id;
  std::string request_label;
  std::uint32_t request_kind = 0;
  std::optional<std::string> destination;  // IPv4 text
  std::uint16_t destination_port = 0;

  // The form route analytics queues.
  [[nodiscard]] state::RouteRequestAnalyticsContext context() const;
};

// The common fields; kind and destination are the caller's.
[[nodiscard]] RouteAnalyticsRecord new_route_analytics_record(std::uint64_t client_instance_id,
                                                              std::string route_request_id,
                                                              std::string request_label);

// A request by destination address: its kind, address and port.
[[nodiscard]] RouteAnalyticsRecord destination_route_request_event(std::uint64_t client_instance_id,
                                                                   std::string route_request_id,
                                                                   std::string request_label, std::uint32_t dest_ip,
                                                                   std::uint16_t dest_port);
// The Valve relay bulk request: its kind, no destination.
[[nodiscard]] RouteAnalyticsRecord valve_sdr_route_request_event(std::uint64_t client_instance_id,
                                                                 std::string route_request_id,
                                                                 std::string request_label);

}  // namespace tolv::routing
