/*
 * Builds the data-plane service slots for the start-up routing phase, the configuration watches
 * and forwarding decisions. All three closures share one RoutingSlotParts and the executor. Each
 * slot does nothing, or goes direct, when the run lacks a control plane or route candidates.
 */
#include "runtime/startup/routing_slots.hpp"

#include "control_plane/control_plane.hpp"
#include "runtime/startup/config_watches.hpp"
#include "runtime/decisions/decision_task.hpp"
#include "runtime/decisions/destination_probe_compare.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "runtime/startup/startup_phase.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {

namespace asio = boost::asio;

DataPlaneServiceSlots routing_service_slots(asio::any_io_executor ex, RoutingSlotParts parts) {
  // The parts are held behind one shared pointer, so every copy of the slots refers to the same
  // parts.
  auto shared = std::make_shared<RoutingSlotParts>(std::move(parts));
  DataPlaneServiceSlots slots;

  slots.startup_phase = [shared, ex](RunResources& run) -> asio::awaitable<std::expected<void, DataPlaneError>> {
    if (!run.control_plane) co_return std::expected<void, DataPlaneError>{};  // no control plane: nothing to prime
    StartupPhaseInputs inputs{
        .control_plane = run.control_plane,
        .token = run.token,
        .events = config_event_source(run.control_plane->config_events(run.run_child)),
        .state = run.state,
        .api_websocket_enabled = run.config.api_websocket_enabled,
        .sdr = run.config.sdr,
        .first_mile = shared->first_mile ? shared->first_mile(run) : FirstMileServices{},
        .valve_sdr = shared->valve_sdr_routes ? shared->valve_sdr_routes(run) : nullptr,
        .sleep = steady_sleep(),
        .tasks = ex,
    };
    auto phase = co_await run_startup_phase(std::move(inputs));
    if (phase) co_return std::expected<void, DataPlaneError>{};
    // The error text becomes the DataPlaneError's message, and the start-up error itself is moved
    // into terminal.
    DataPlaneError error(phase.error().message);
    error.terminal = std::move(phase.error());
    co_return std::unexpected(std::move(error));
  };

  // Under the run child token, not the loop's: after a failed run the runtime token
  // stays uncancelled until the next start or stop.
  slots.companions = [ex](RunResources& run, const rt::CancellationToken&, bool sdr_mode) {
    if (!run.control_plane) return;
    ConfigWatchInputs inputs{config_event_source(run.control_plane->config_events(run.run_child)), run.state,
                             steady_sleep()};
    // The watches are spawned under run_child, so they end with this run.
    spawn_config_watches(ex, inputs, run.run_child, sdr_mode);
  };

  slots.forwarding_decision = [ex, shared](RunResources& run, ForwardingDecisionRequest request) {
    // An empty route_candidates function and one that returns null both send the destination
    // direct.
    auto routes = shared->route_candidates ? shared->route_candidates(run) : nullptr;
    if (!routes) {
      // Without route requests no overlay candidate exists.
      (void)deliver_direct_decision(*run.state, std::move(request), state::ForwardingDecisionReason::OverlayUnavailable);
      return;
    }
    // An empty shared probe stays empty here, so the decision runs without a measurement.
    DestinationProbe probe = destination_probe_for_decision(shared->probe, {run.probes, run.overlay_socket},
                                                            request.decision_id,
                                                            request.settings.forwarding_decision_budget_ms);
    DecisionServices services{run.state, std::move(routes), std::move(probe), request.settings};
    // The token is copied first because the request is moved into the decision in the same call,
    // and argument order is unspecified.
    const rt::CancellationToken token = request.token;
    spawn_runtime_task(ex, "forwarding_decision", token, run_forwarding_decision(std::move(request), std::move(services)));
  };
  return slots;
}

}  // namespace tolv::runtime
