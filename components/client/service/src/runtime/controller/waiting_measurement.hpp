#pragma once
// How the waiting measurement runner measures through the current run: the run's
// pieces lent to it (the binding, in a cell the controller fills and empties) and
// the generation factory through which the runner starts one target's loop. The
// runner itself, its commands and the target list's check are the waiting
// measurement's (probe_runners/waiting_measurement/mod.hpp).

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "overlay_socket/overlay_socket.hpp"
#include "probe_runners/waiting_measurement/mod.hpp"
#include "rt/cancellation.hpp"
#include "rt/poison_lock.hpp"
#include "routing/route_provider.hpp"
#include "runtime/decisions/forwarding_decision.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

using overlay_socket::OverlaySocket;
using overlay_socket::SharedOverlaySocket;

using probe_runners::kMaxWaitingMeasurementTargets;
using probe_runners::kWaitingMeasurementCommandCapacity;
using probe_runners::kWaitingRunnerStopped;
using probe_runners::RuntimeRebound;
using probe_runners::send_runtime_rebound;
using probe_runners::SetTargets;
using probe_runners::stop_waiting_measurement_runner;
using probe_runners::validate_measurement_targets;
using probe_runners::WaitingArmTracker;
using probe_runners::WaitingGenerationStart;
using probe_runners::WaitingMeasurementCommand;
using probe_runners::WaitingMeasurementSender;
using probe_runners::WaitingMeasurementTarget;
using probe_runners::WaitingStatusSender;

// The run as the waiting runner measures through it.
struct WaitingMeasurementRuntime {
  std::shared_ptr<state::ClientCoreState> state;
  SharedOverlaySocket overlay_socket;
  DirectVsOverlaySettings settings;
  std::shared_ptr<routing::RouteProvider> route_provider;  // none: the run makes no route requests
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> probes;
};

// Written only by holders of the controller's runtime slot; never held across a wait.
using WaitingMeasurementCell = rt::PoisonRwLock<std::optional<WaitingMeasurementRuntime>>;

// The waiting runner's generation factory: starts one target's loop through the
// bound run. A loop keeps the binding it started with.
class WaitingMeasurementRuntimeSource {
 public:
  using Measure = std::function<boost::asio::awaitable<void>(
      WaitingMeasurementRuntime, WaitingMeasurementTarget, WaitingStatusSender, rt::CancellationToken,
      std::shared_ptr<WaitingArmTracker>)>;

  WaitingMeasurementRuntimeSource(std::shared_ptr<WaitingMeasurementCell> cell, Measure measure);

  // Always with a fresh arm tracker. Without a binding: a loop that logs WARN
  // "waiting measurement runtime unavailable" when it first runs and completes. A
  // broken cell lock ends the calling task ("waiting measurement runtime lock poisoned").
  WaitingGenerationStart operator()(WaitingMeasurementTarget target, WaitingStatusSender status,
                                    rt::CancellationToken token) const;

 private:
  std::shared_ptr<WaitingMeasurementCell> cell_;
  Measure measure_;
};

}  // namespace tolv::runtime
