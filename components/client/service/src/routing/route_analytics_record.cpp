/*
 * Builds the analytics record of a route request and turns it into the context that analytics
 * queues. new_route_analytics_record fills the fields common to every request. The two
 * request-specific builders call it first and then set the kind and the destination.
 */
#include "routing/route_analytics_record.hpp"

#include "control_plane/api/api_request.hpp"
#include "routing/route_answer.hpp"

namespace tolv::routing {

// The destination is carried only when its text parses as IPv4; otherwise the context's
// destination stays empty.
state::RouteRequestAnalyticsContext RouteAnalyticsRecord::context() const {
  state::RouteRequestAnalyticsContext context{route_request_id, request_kind, std::nullopt};
  if (destination) {
    // The port is joined to the parsed address; on its own it is never enough to set a
    // destination.
    if (const auto bits = util::parse_ipv4_bits(*destination)) context.destination = util::SocketAddress::v4(*bits, destination_port);
  }
  return context;
}

RouteAnalyticsRecord new_route_analytics_record(std::uint64_t client_instance_id, std::string route_request_id,
                                                std::string request_label) {
  // Kind stays 0 and destination stays empty until one of the builders below sets them.
  RouteAnalyticsRecord record;
  // The id is stored as text, in the form documented on the record's field.
  record.client_instance_id = control_plane::client_instance_id_text(client_instance_id);
  record.route_request_id = std::move(route_request_id);
  record.request_label = std::move(request_label);
  return record;
}

RouteAnalyticsRecord destination_route_request_event(std::uint64_t client_instance_id, std::string route_request_id,
                                                     std::string request_label, std::uint32_t dest_ip,
                                                     std::uint16_t dest_port) {
  RouteAnalyticsRecord record =
      new_route_analytics_record(client_instance_id, std::move(route_request_id), std::move(request_label));
  // A request by destination address, not by POP: kind 3.
  record.request_kind = kRequestKindByDestinationAddr;
  record.destination = ipv4_text(dest_ip);
  record.destination_port = dest_port;
  return record;
}

RouteAnalyticsRecord valve_sdr_route_request_event(std::uint64_t client_instance_id, std::string route_request_id,
                                                   std::string request_label) {
  RouteAnalyticsRecord record =
      new_route_analytics_record(client_instance_id, std::move(route_request_id), std::move(request_label));
  // The analytics kinds stop at 3; 1 is the Valve relay request.
  record.request_kind = kRequestKindByValveSdr;
  // Clearing the destination means context() yields no destination for this kind, whatever
  // destination_port holds.
  record.destination.reset();
  return record;
}

}  // namespace tolv::routing
