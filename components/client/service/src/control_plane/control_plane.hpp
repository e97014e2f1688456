#pragma once
// The control plane as the runtime keeps it for one run: one ApiClient behind the
// interfaces handed out from it, so that all of them share one connection pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control_plane/api/api_client.hpp"
#include "control_plane/config_events.hpp"
#include "routing/route_provider.hpp"
#include "rt/cancellation.hpp"

namespace tolv::control_plane {

inline constexpr std::string_view kServerLabel = "tolv-api";
inline constexpr std::string_view kSessionWaitCancelled = "tolv api session wait cancelled";

// What every interface handed out by the control plane holds: the one shared client.
class ApiClientHolder {
 public:
  explicit ApiClientHolder(std::shared_ptr<const ApiClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<const ApiClient>& client() const { return client_; }

 private:
  std::shared_ptr<const ApiClient> client_;
};

// Route requests over the shared client (a routing::ApiRouteProvider).
using RouteProvider = routing::RouteProvider;

// First-mile probe targets over the shared client.
class FirstMileBootstrap : public ApiClientHolder {
 public:
  using ApiClientHolder::ApiClientHolder;
  virtual ~FirstMileBootstrap() = default;

  // Bootstrap and warm-up, retried with back-off, until a new first-mile generation is
  // published; a permanent bootstrap failure under an unchanged session ends it with
  // the failure's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> run_startup_first_mile_discovery(
      std::shared_ptr<state::ClientCoreState> state) const;
  // A bootstrap and warm-up at every poll trigger (300 s, or a session identity change);
  // never ends by itself.
  virtual boost::asio::awaitable<void> refresh_first_mile_targets(std::shared_ptr<state::ClientCoreState> state) const;
};

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;

  // The current session's base URL as `util::url_for_display` shows it, else "tolv-api".
  virtual std::string server_label() const = 0;
  virtual std::shared_ptr<RouteProvider> route_provider() const = 0;
  virtual std::shared_ptr<FirstMileBootstrap> first_mile_bootstrap() const = 0;
  // Each call makes a new, independent object.
  virtual std::shared_ptr<ConfigEvents> config_events(rt::CancellationToken shutdown) const = 0;
  // Until a usable session exists; "tolv api session wait cancelled" when `cancel` fires first.
  virtual boost::asio::awaitable<std::expected<void, std::string>> wait_for_api_session(
      rt::CancellationToken cancel) const = 0;
  // Two operations that complete at once and change nothing.
  virtual boost::asio::awaitable<void> reserved_6() const = 0;
  virtual boost::asio::awaitable<void> reserved_7() const = 0;
  // Awaited by the supervisor once a run's route state is reset, before the run's
  // resources go; completes at once unless a control plane needs to hear of it.
  virtual boost::asio::awaitable<void> runtime_stopped(std::uint64_t client_instance_id) const;
};

// The current session's base URL as `util::url_for_display` shows it, else "tolv-api".
[[nodiscard]] std::string api_server_label(const ApiClient& client);

// new_api_client with the same arguments, behind a new ControlPlane.
[[nodiscard]] std::shared_ptr<ControlPlane> new_control_plane(std::shared_ptr<state::ClientCoreState> state,
                                                              bool websocket_enabled, tls::HttpClientOptions tls = {});
// Over an existing client.
[[nodiscard]] std::shared_ptr<ControlPlane> control_plane_over(std::shared_ptr<const ApiClient> client);

}  // namespace tolv::control_plane
