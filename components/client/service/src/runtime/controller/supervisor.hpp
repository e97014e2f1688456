#pragma once
// One task per run: builds what the run's data-plane loop borrows, starts the run's
// side tasks, runs the loop, then takes the run apart in a fixed order and reports
// a failure nobody asked for as the client core's terminal error.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "interceptor/interceptor.hpp"
#include "rt/watch.hpp"
#include "runtime/controller/run_preparation.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "runtime/controller/runtime_failures.hpp"
#include "state/capture/capture_state.hpp"
#include "state/control/control_store.hpp"

namespace tolv::overlay_probe {
class OverlayProbeRegistry;
}

namespace tolv::runtime {

// The services of the run that applying a capture change calls.
class RunCaptureHooks final : public interceptor::CaptureHooks {
 public:
  explicit RunCaptureHooks(state::ClientCoreState& state) : state_(state) {}

  void mark_capture_stopping() override;
  std::optional<interceptor::IoError> netfilter_driver_unavailable(state::PacketRelayMode relay_mode) override;
  void update_target_process_capture(state::TargetProcessCapture capture, const interceptor::IoError& error) override;
  // Ends the run's traffic sessions; the loop that owns them installs it.
  void close_traffic_sessions_on_capture_off() override;

  std::function<void()> on_capture_off;

 private:
  state::ClientCoreState& state_;
};

// What the supervisor keeps for the whole run and lends to the data-plane loop.
struct RunResources {
  explicit RunResources(ClientCoreRun run);
  ~RunResources();
  RunResources(const RunResources&) = delete;
  RunResources& operator=(const RunResources&) = delete;

  state::ClientConfig config;
  std::shared_ptr<state::ClientCoreState> state;
  SharedControlPlane control_plane;
  SharedRouteProvider route_provider;  // none: the run makes no route requests
  rt::CancellationToken token;  // the runtime token
  // A child of the runtime token that the supervisor cancels when the loop returns,
  // also after a failure nobody asked for: what the run starts under it (the
  // configuration events and watches) ends with the run.
  rt::CancellationToken run_child;
  SharedOverlaySocket overlay_socket;
  // Subscribed at their current versions: only later changes count.
  rt::watch::Receiver<state::TargetProcessCapture> capture;
  rt::watch::Receiver<std::uint64_t> routing_policy;
  rt::watch::Receiver<state::GnsWireStatsFeature> wire_stats;
  // The prepared run's registry (one made here for a run built without one).
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> probes;
  RuntimeContext context;
  // No-op while empty; filled and emptied by open_interceptor.
  interceptor::Interceptor interceptor;
  std::uint64_t capture_update_count = 0;
  RunCaptureHooks hooks;
};

// The interceptor the configuration selects.
interceptor::InterceptorSettings interceptor_settings(const state::ClientConfig& config);

using DataPlaneResult = std::expected<void, RunError>;
// The run's loop: runs until the runtime token is cancelled or the run fails.
using DataPlaneLoop = std::function<boost::asio::awaitable<DataPlaneResult>(RunResources&)>;

// The supervisor's task body. Never completes with an error: a failure reaches the
// controller through the lifecycle and the stored terminal error.
boost::asio::awaitable<void> supervise_runtime(ClientCoreRun run, rt::CancellationToken runtime_token,
                                               std::shared_ptr<state::ClientCoreState> state, DataPlaneLoop loop,
                                               RouteProviderSource route_provider = {});

// While a capture retry waits for the driver's setup, asks once a second (on the
// blocking pool) whether the driver runs; once it does, requests the retry. Ends
// only through cancellation.
boost::asio::awaitable<void> poll_driver_setup(std::shared_ptr<state::ClientCoreState> state);

}  // namespace tolv::runtime
