#pragma once
// Recovery after HTTP 401: one control-plane request sent, and on a 401 to a Bearer
// token replayed once with the replacement session, when it belongs to the same
// deployment and the same user. Tokens are never renewed here: the session wait
// records a refresh request for whoever serves them.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "control_plane/api/api_request.hpp"
#include "state/api_session/api_session.hpp"
#include "tls/http_client.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::routing {

inline constexpr std::string_view kAuthIdentityUnavailable = "api authentication identity unavailable";
inline constexpr std::string_view kAuthRefreshFailed = "api authentication refresh failed after http 401";
inline constexpr std::string_view kAuthConfigurationChanged = "api authentication configuration changed";
inline constexpr std::string_view kAuthIdentityChanged = "api authentication identity changed";

// Sends `request`, built from `session` (the session in use). The answer of any status,
// or the error; a request to a plain-http base URL off this machine is not sent.
boost::asio::awaitable<std::expected<tls::HttpResponse, control_plane::ApiRequestError>> handle_api_unauthorized(
    const tls::HttpClient& client, tls::HttpRequest request, state::ClientCoreState& state,
    state::ApiSessionRef session);

}  // namespace tolv::routing
