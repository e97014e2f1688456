/*
 * Implements ControlPlane with a single final class that holds one shared ApiClient and builds
 * each handed-out object over that same client. The route provider, first-mile bootstrap and
 * config-events objects are made fresh on every call, but all of them refer to that one client.
 * new_control_plane first builds the client and then wraps it through control_plane_over. The
 * session wait is passed on to the client's state, and a null result is mapped to the cancellation
 * text.
 */
#include "control_plane/control_plane.hpp"

#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "util/url_host.hpp"

namespace tolv::control_plane {

namespace {

class TolvControlPlane final : public ControlPlane {
 public:
  explicit TolvControlPlane(std::shared_ptr<const ApiClient> client) : client_(std::move(client)) {}

  // Delegates to the free function, so the label reflects whichever session is current at the
  // moment of the call.
  std::string server_label() const override { return api_server_label(*client_); }

  std::shared_ptr<RouteProvider> route_provider() const override { return std::make_shared<routing::ApiRouteProvider>(client_); }

  std::shared_ptr<FirstMileBootstrap> first_mile_bootstrap() const override {
    return std::make_shared<FirstMileBootstrap>(client_);
  }

  std::shared_ptr<ConfigEvents> config_events(rt::CancellationToken shutdown) const override {
    return start_config_events(client_, std::move(shutdown));
  }

  boost::asio::awaitable<std::expected<void, std::string>> wait_for_api_session(
      rt::CancellationToken cancel) const override {
    // A null session here means `cancel` fired before any session arrived.
    const state::ApiSessionRef session =
        co_await state::wait_for_api_session_or_cancel(client_->state->api(), std::move(cancel));
    if (!session) co_return std::unexpected(std::string(kSessionWaitCancelled));
    co_return std::expected<void, std::string>();
  }

  boost::asio::awaitable<void> reserved_6() const override { co_return; }
  boost::asio::awaitable<void> reserved_7() const override { co_return; }

 private:
  std::shared_ptr<const ApiClient> client_;
};

}  // namespace

// Default body; TolvControlPlane keeps it, so stopping a run needs nothing from this control
// plane.
boost::asio::awaitable<void> ControlPlane::runtime_stopped(std::uint64_t) const { co_return; }

std::string api_server_label(const ApiClient& client) {
  // Read afresh on every call; nothing is cached.
  const state::ApiSessionRef session = client.state->api().current_api_session();
  // With no session, the fixed label is returned.
  if (!session) return std::string(kServerLabel);
  return util::url_for_display(session->base_url);
}

std::shared_ptr<ControlPlane> new_control_plane(std::shared_ptr<state::ClientCoreState> state, bool websocket_enabled,
                                                tls::HttpClientOptions tls) {
  // The new client is owned only through the returned control plane and the objects it hands out.
  return control_plane_over(new_api_client(std::move(state), websocket_enabled, std::move(tls)));
}

std::shared_ptr<ControlPlane> control_plane_over(std::shared_ptr<const ApiClient> client) {
  return std::make_shared<TolvControlPlane>(std::move(client));
}

}  // namespace tolv::control_plane
