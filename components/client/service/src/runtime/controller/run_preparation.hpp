#pragma once
// Everything a run needs before its supervisor starts: the run's part of the
// configuration applied to the state store, a fresh overlay socket, bundled into
// the prepared run.

#include <expected>
#include <functional>
#include <memory>

#include "overlay_socket/overlay_socket.hpp"
#include "rt/cancellation.hpp"
#include "runtime/controller/waiting_measurement.hpp"
#include "runtime/data_plane/gns_wire_stats.hpp"
#include "state/control/lifecycle.hpp"
#include "util/error_chain.hpp"

namespace tolv::control_plane {
class ControlPlane;
}
namespace tolv::routing {
class RouteProvider;
}
namespace tolv::overlay_probe {
class OverlayProbeRegistry;
}

namespace tolv::runtime {

// The run's control-plane client; one per run.
using SharedControlPlane = std::shared_ptr<control_plane::ControlPlane>;
// The run's route requests, obtained from its control plane.
using SharedRouteProvider = std::shared_ptr<routing::RouteProvider>;
using RouteProviderSource = std::function<SharedRouteProvider(const SharedControlPlane&)>;

// Opens a new overlay socket on every call.
using OverlaySocketFactory = std::function<std::expected<SharedOverlaySocket, util::ErrorChain>()>;
// The factory over the service's overlay socket opener.
OverlaySocketFactory overlay_socket_factory(overlay_socket::OverlaySocketOpener opener);

// What the supervisor of one run is handed.
struct ClientCoreRun {
  state::ClientConfig config;
  std::shared_ptr<state::ClientCoreState> state;
  SharedControlPlane control_plane;
  rt::CancellationToken token;
  SharedOverlaySocket overlay_socket;
  // Where overlay probe replies meet the copies that asked for them; one per run.
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> probes;
  // Empty: the run collects no wire statistics.
  GnsWireStatsSpawner gns_wire_stats_spawner;
};

// The packet filter's own target executable when set, else the configuration's
// (both trimmed), else empty.
std::string chosen_target_executable(const state::ClientConfig& config);

// Applies the run's settings to the store (kept when a later step fails), opens the
// overlay socket and records its local port. An error carries its causes.
std::expected<ClientCoreRun, util::ErrorChain> prepare_client_core_run(std::shared_ptr<state::ClientCoreState> state,
                                                                       SharedControlPlane control_plane,
                                                                       state::ClientConfig config,
                                                                       rt::CancellationToken token,
                                                                       const OverlaySocketFactory& open_overlay_socket);

}  // namespace tolv::runtime
