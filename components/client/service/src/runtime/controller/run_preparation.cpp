/*
 * Prepares one run. The chosen target executable, the SDR switch, the profile id and the process
 * id are written to the control store. An overlay socket is then opened through the factory, and
 * its local port is recorded. Everything is bundled into a ClientCoreRun together with a new probe
 * registry. The store writes happen before the socket opens, so they stay in place when opening
 * fails.
 */
#include "runtime/controller/run_preparation.hpp"

#include <variant>

#include "transport/probe/overlay/overlay_probe_registry.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::runtime {

std::string chosen_target_executable(const state::ClientConfig& config) {
  // get_if gives null unless capture holds a TargetProcess. A blank name also falls through: "
  // game.exe " becomes "game.exe", while "   " falls back to config.target_exe.
  if (const auto* process = std::get_if<state::ClientConfig::TargetProcess>(&config.capture)) {
    const std::string_view own = util::trim_white_space(process->target_exe);
    if (!own.empty()) return std::string(own);
  }
  return std::string(util::trim_white_space(config.target_exe));
}

OverlaySocketFactory overlay_socket_factory(overlay_socket::OverlaySocketOpener opener) {
  // The opener is moved into the lambda, and every call to the lambda invokes it again. A failure
  // becomes an ErrorChain built from the error's display text.
  return [opener = std::move(opener)]() -> std::expected<SharedOverlaySocket, util::ErrorChain> {
    auto opened = (*opener)();
    if (!opened) return std::unexpected(util::ErrorChain(opened.error().display()));
    return std::move(*opened);
  };
}

std::expected<ClientCoreRun, util::ErrorChain> prepare_client_core_run(std::shared_ptr<state::ClientCoreState> state,
                                                                       SharedControlPlane control_plane,
                                                                       state::ClientConfig config,
                                                                       rt::CancellationToken token,
                                                                       const OverlaySocketFactory& open_overlay_socket) {
  state::ControlStore& control = state->control();
  control.set_target_exe(chosen_target_executable(config));
  state->packet_path().set_sdr_enabled(config.sdr);
  if (config.profile_id) {
    control.set_profile_id(*config.profile_id);
  } else {
    control.clear_profile_id();
  }
  // Without a run marker, the stored process id is left unchanged.
  if (config.run_marker) control.set_target_process_id(*config.run_marker);

  auto socket = open_overlay_socket();
  if (!socket) return std::unexpected(std::move(socket.error()));
  boost::system::error_code ec;
  // The error_code overload reports failure through ec instead of throwing. The failure is wrapped
  // with a context message.
  const auto local = (*socket)->local_endpoint(ec);
  if (ec) {
    return std::unexpected(util::ErrorChain("overlay socket local address", util::ErrorChain(ec.message())));
  }
  control.set_overlay_local_port(local.port());

  // The registry uses the store's shared clock.
  auto probes = std::make_shared<overlay_probe::OverlayProbeRegistry>(state->shared_clock());
  return ClientCoreRun{
      .config = std::move(config),
      .state = std::move(state),
      .control_plane = std::move(control_plane),
      .token = std::move(token),
      .overlay_socket = std::move(*socket),
      .probes = std::move(probes),
      .gns_wire_stats_spawner = {},
  };
}

}  // namespace tolv::runtime
