/*
 * Builds the shared control-plane API client and fetches a usable session for it. new_api_client
 * sets up the crypto provider, forces the pool idle time-out and keeps the extra trust anchors
 * before the options move into the HTTP client builder. configured_api_session asks the state
 * store for the next session and maps none to a fixed text.
 */
#include "control_plane/api/api_client.hpp"

#include <stdexcept>

#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "tls/crypto_provider.hpp"

namespace tolv::control_plane {

std::shared_ptr<const ApiClient> new_api_client(std::shared_ptr<state::ClientCoreState> state,
                                                bool websocket_enabled, tls::HttpClientOptions tls) {
  tls::ensure_crypto_provider();
  tls.pool_idle_timeout = kApiPoolIdleTimeout;
  // Copied now because `tls` is moved into the builder next, while the WebSocket side still needs
  // these anchors.
  std::vector<std::string> anchors = tls.extra_trust_anchors_pem;
  std::shared_ptr<const tls::HttpClient> http;
  try {
    http = tls::new_http_client(std::move(tls));
  } catch (const std::exception& e) {
    throw std::logic_error(std::string("build TOLV API HTTP client: ") + e.what());
  }
  return std::make_shared<const ApiClient>(ApiClient{
      .session_wait_timeout = std::chrono::seconds(30),
      .state = std::move(state),
      .http_client = std::move(http),
      .websocket_enabled = websocket_enabled,
      .extra_trust_anchors_pem = std::move(anchors),
  });
}

boost::asio::awaitable<std::expected<state::ApiSessionRef, std::string>> configured_api_session(
    const ApiClient& client) {
  // Waits up to session_wait_timeout (30 s as built) for a session valid beyond the margin; an
  // empty ref is reported as not configured.
  state::ApiSessionRef session = co_await state::next_api_session(
      client.state->api(), client.session_wait_timeout, state::kApiSessionValidityMargin, std::nullopt);
  if (!session) co_return std::unexpected(std::string(kSessionNotConfigured));
  co_return session;
}

}  // namespace tolv::control_plane
