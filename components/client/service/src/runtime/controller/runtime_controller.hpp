#pragma once
// The one owner of the client core's runs: starts a run (or retries a failed one),
// keeps the current run in its runtime slot, binds the waiting measurement runner
// to it, and stops it. Built once per process by spawn_measurement_runners.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "rt/mutex.hpp"
#include "rt/spawn.hpp"
#include "runtime/data_plane/data_plane_services.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "runtime/controller/supervisor.hpp"
#include "runtime/controller/waiting_measurement.hpp"

namespace tolv::runtime {

// Builds the run's control-plane client (state store, api_websocket_enabled).
using ControlPlaneFactory =
    std::function<SharedControlPlane(const std::shared_ptr<state::ClientCoreState>&, bool api_websocket_enabled)>;

struct RuntimeControllerParts {
  OverlaySocketFactory open_overlay_socket;
  ControlPlaneFactory new_control_plane;  // none: runs without a control-plane client
  RouteProviderSource route_provider;     // none: runs without route requests
  DataPlaneLoop data_plane = runtime_data_plane();
  WaitingMeasurementRuntimeSource::Measure measure;  // none: the waiting runner has no measurement yet
  GnsWireStatsSpawner gns_wire_stats_spawner;         // none: no run collects wire statistics
  // No wait under the runtime slot is unbounded.
  std::chrono::milliseconds supervisor_end_limit{10'000};
  std::chrono::milliseconds acknowledgement_limit{5'000};
};

// The current run, kept in the runtime slot.
struct RunningRuntime {
  SharedControlPlane control_plane;
  SharedOverlaySocket overlay_socket;
  // The run's overlay probe registry, for measurement jobs over this run.
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> probes;
  SharedRouteProvider route_provider;  // the one the run's supervisor was given
  rt::CancellationToken token;
  rt::JoinHandle<void> supervisor;
  std::uint64_t generation = 0;
  DirectVsOverlaySettings settings;
};

class RuntimeController final : public RuntimeControl {
  struct Private {};

 public:
  using WaitingChannel = std::pair<WaitingMeasurementSender, rt::mpsc::Receiver<WaitingMeasurementCommand>>;
  RuntimeController(Private, boost::asio::any_io_executor ex, std::shared_ptr<state::ClientCoreState> state,
                    RuntimeControllerParts parts,
                    WaitingChannel waiting = rt::mpsc::channel<WaitingMeasurementCommand>(
                        kWaitingMeasurementCommandCapacity));
  ~RuntimeController() override;

  boost::asio::awaitable<RuntimeResult> start_runtime() override;
  boost::asio::awaitable<RuntimeResult> stop_runtime() override;
  boost::asio::awaitable<std::string> runtime_route_test(RouteTestRequest request) override;
  // Checks the list, then under the runtime slot: an empty list clears the targets
  // and the binding without a run; a non-empty one needs a live run, binds it and
  // hands the list over. Status-like failures (invalid argument, not running,
  // unavailable); a wait for the runner longer than acknowledgement_limit is
  // "waiting measurement runner did not reply". Logs nothing.
  boost::asio::awaitable<WaitingTargetsResult> runtime_set_waiting_measurement_targets(
      std::vector<probe_runners::WaitingMeasurementTarget> targets) override;
  std::optional<WaitingQualityWatch> waiting_measurement_quality() const override { return waiting_runner_.quality; }

  // Numbers the runs of the process: 0 before the first.
  std::uint64_t run_generation() const { return run_generation_.load(std::memory_order_acquire); }
  const std::shared_ptr<WaitingMeasurementCell>& waiting_measurement_cell() const { return waiting_cell_; }
  const WaitingMeasurementRuntimeSource& waiting_measurement_source() const { return waiting_source_; }
  const WaitingMeasurementSender& waiting_measurement_commands() const { return waiting_commands_; }
  // The slot's run, while a caller holds the slot (local API methods that use the run).
  rt::Mutex& runtime_slot() { return slot_mutex_; }
  const std::optional<RunningRuntime>& running_runtime() const { return slot_; }

  // ---- test seams ---------------------------------------------------------
  // Ends the waiting runner as if it had stopped.
  void stop_waiting_runner_for_test();

 private:
  friend std::shared_ptr<RuntimeController> spawn_measurement_runners(boost::asio::any_io_executor ex,
                                                                      std::shared_ptr<state::ClientCoreState> state,
                                                                      RuntimeControllerParts parts);

  // Cancels the run and waits (bounded) for its supervisor; called holding the slot.
  boost::asio::awaitable<void> end_run(RunningRuntime run);
  // Waits for `op` at most `limit`; past it logs WARN naming `wait` and answers false.
  boost::asio::awaitable<bool> bounded(std::string_view wait, std::chrono::milliseconds limit,
                                       boost::asio::awaitable<void> op);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<state::ClientCoreState> state_;
  RuntimeControllerParts parts_;

  std::shared_ptr<WaitingMeasurementCell> waiting_cell_;
  WaitingMeasurementRuntimeSource waiting_source_;
  WaitingMeasurementSender waiting_commands_;
  rt::CancellationToken waiting_runner_token_;
  probe_runners::WaitingMeasurementRunner waiting_runner_;

  rt::Mutex slot_mutex_;
  std::optional<RunningRuntime> slot_;  // only while holding slot_mutex_
  std::atomic<std::uint64_t> run_generation_{0};
};

// Builds the controller around the state store and starts the waiting measurement
// runner, which lives as long as the controller. No failure.
std::shared_ptr<RuntimeController> spawn_measurement_runners(boost::asio::any_io_executor ex,
                                                             std::shared_ptr<state::ClientCoreState> state,
                                                             RuntimeControllerParts parts);

}  // namespace tolv::runtime
