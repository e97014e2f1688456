// The location methods: answers from the process's geolocation client. A location that
// can't be found is an answer without one, never an error status.

#include <string>
#include <utility>

#include "corvan_client_control_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "ui_data/geo_client.hpp"

namespace tolv::grpc {
namespace {

// The six values both location messages share.
template <class Location, class Found>
void fill_place(Location& location, Found& found) {
  location.set_ip(std::move(found.ip));
  location.set_city(std::move(found.city));
  location.set_region(std::move(found.region));
  location.set_country(std::move(found.country));
  location.set_latitude(found.latitude);
  location.set_longitude(found.longitude);
}

}  // namespace

boost::asio::awaitable<UnaryResult<pb::GetUserGeoResponse>> ClientControlService::get_user_geo(
    Request<pb::GetUserGeoRequest> /*request*/) {
  pb::GetUserGeoResponse reply;
  if (!parts_.geo) co_return reply;
  auto found = co_await parts_.geo->lookup_user_geo();
  if (!found) co_return reply;
  fill_place(*reply.mutable_location(), *found);
  reply.mutable_location()->set_isp_name(std::move(found->isp));
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::GetDestinationGeoResponse>> ClientControlService::get_destination_geo(
    Request<pb::GetDestinationGeoRequest> request) {
  pb::GetDestinationGeoResponse reply;
  if (!parts_.geo) co_return reply;
  auto found = co_await parts_.geo->lookup_destination_geo(request.message.server_addr());
  if (!found) co_return reply;
  fill_place(*reply.mutable_location(), *found);
  co_return reply;
}

}  // namespace tolv::grpc
