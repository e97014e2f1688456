#pragma once
// The route provider: the three route requests over the control-plane API client and
// the route choice by IPv4 address. A call only builds the operation; the exchange runs
// when it is awaited and is abandoned when the operation is dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/api/api_client.hpp"
#include "routing/route_answer.hpp"
#include "routing/route_provider_error.hpp"
#include "routing/route_request.hpp"

namespace tolv::routing {

using RouteResult = std::expected<RouteAnswer, RouteProviderError>;

inline constexpr std::string_view kByDestinationAddrPath = "/v1/routing/by-destination-addr";
inline constexpr std::string_view kByDestinationPopPath = "/v1/routing/by-destination-pop";
inline constexpr std::string_view kByValveSdrPath = "/v1/routing/by-valve-sdr";
inline constexpr std::chrono::seconds kValveSdrRouteTimeout{5};
inline constexpr std::chrono::seconds kDestinationPopRouteTimeout{3};
inline constexpr std::chrono::seconds kDestinationAddrRouteTimeout{3};

class RouteProvider {
 public:
  virtual ~RouteProvider() = default;

  // `request` and `client_request_id` must outlive the awaiting of the result.
  virtual boost::asio::awaitable<RouteResult> route_by_destination_addr(const RouteRequest& request,
                                                                        std::string_view client_request_id) const = 0;
  virtual std::expected<DestinationRoute, RouteProviderError> pick_route_for_ip(const RouteAnswer& answer,
                                                                                std::uint32_t addr) const {
    return routing::pick_route_for_ip(answer, addr);
  }
  virtual boost::asio::awaitable<RouteResult> route_by_destination_pop(const RouteRequest& request,
                                                                       std::string_view client_request_id) const = 0;
  virtual boost::asio::awaitable<RouteResult> route_by_valve_sdr(const RouteRequest& request,
                                                                 std::string_view client_request_id) const = 0;
};

// The route provider over the control-plane API client.
class ApiRouteProvider final : public RouteProvider {
 public:
  explicit ApiRouteProvider(std::shared_ptr<const control_plane::ApiClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<const control_plane::ApiClient>& client() const { return client_; }

  boost::asio::awaitable<RouteResult> route_by_destination_addr(const RouteRequest& request,
                                                                std::string_view client_request_id) const override;
  boost::asio::awaitable<RouteResult> route_by_destination_pop(const RouteRequest& request,
                                                               std::string_view client_request_id) const override;
  boost::asio::awaitable<RouteResult> route_by_valve_sdr(const RouteRequest& request,
                                                         std::string_view client_request_id) const override;

 private:
  std::shared_ptr<const control_plane::ApiClient> client_;
};

}  // namespace tolv::routing
