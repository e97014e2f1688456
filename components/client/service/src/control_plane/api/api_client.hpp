#pragma once
// The service's client of the control-plane HTTP API. It holds no API session: each
// request reads the current session of the state store when it starts, so a session
// installed or replaced later counts from the next request on. One client is one
// connection pool; everything handed out by the control plane shares it.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/api_session/api_session.hpp"
#include "tls/http_client.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::control_plane {

inline constexpr std::chrono::seconds kApiPoolIdleTimeout{600};
inline constexpr std::string_view kSessionNotConfigured = "tolv api session not configured";

struct ApiClient {
  std::chrono::seconds session_wait_timeout{30};
  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const tls::HttpClient> http_client;
  bool websocket_enabled = true;
  // PEM certificates the WebSocket trusts beside the system store (the HTTP client's).
  std::vector<std::string> extra_trust_anchors_pem{};
};

// A client whose pool closes connections idle for 600 s. `tls` adds trust anchors (tests)
// beside the system store. A client that cannot be built is an invariant violation:
// the calling task stops with "build TOLV API HTTP client" and the builder's error.
[[nodiscard]] std::shared_ptr<const ApiClient> new_api_client(std::shared_ptr<state::ClientCoreState> state,
                                                              bool websocket_enabled,
                                                              tls::HttpClientOptions tls = {});

// A usable session within the client's wait (Bearer tokens valid 30 s beyond the
// check), or "tolv api session not configured".
boost::asio::awaitable<std::expected<state::ApiSessionRef, std::string>> configured_api_session(
    const ApiClient& client);

}  // namespace tolv::control_plane
