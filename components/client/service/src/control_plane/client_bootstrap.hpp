#pragma once
// The client bootstrap: one GET of everything the client needs at start and whenever
// it re-synchronises. Neither operation logs, caches or retries (apart from the single
// replay after HTTP 401); dropping one abandons its request.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/api/api_client.hpp"
#include "control_plane/api/api_request.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::control_plane {

inline constexpr std::string_view kClientBootstrapPath = "/v1/client/bootstrap?include_packet_analysis=true";
inline constexpr std::string_view kAuthenticationRejected = "tolv api authentication rejected";

// With a given session and request id; every failure classified.
boost::asio::awaitable<std::expected<tolv::api::v1::GetClientBootstrapResponse, ApiCallError>> get_client_bootstrap(
    std::shared_ptr<const ApiClient> client, state::ApiSessionRef session, std::string request_id);

// A new request id, a configured session, then get_client_bootstrap; failures as text.
boost::asio::awaitable<std::expected<tolv::api::v1::GetClientBootstrapResponse, std::string>> fetch_client_bootstrap(
    std::shared_ptr<const ApiClient> client);

}  // namespace tolv::control_plane
