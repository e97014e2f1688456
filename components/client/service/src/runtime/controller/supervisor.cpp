/*
 * Runs one client-core run from start to teardown. supervise_runtime builds RunResources from the
 * prepared run, starts the driver poll under the run child token in Nf relay mode, and awaits the
 * data-plane loop. Teardown then runs in a fixed order: cancel the run child token, reset route
 * state, drain the wire-statistics worker for at most one second, and tell the control plane the
 * runtime stopped. Only after that are the resources destroyed, which releases the interceptor and
 * overlay socket. A loop failure becomes the terminal error unless the runtime token was cancelled
 * or the failure is a lifecycle refusal during a stop.
 */
#include "runtime/controller/supervisor.hpp"

#include <exception>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "control_plane/control_plane.hpp"
#include "logging/log.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/data_plane/housekeeping.hpp"
#include "runtime/log_target.hpp"
#include "runtime/controller/route_state_reset.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/watch_channel.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"

namespace tolv::runtime {

namespace {

// Cancels the run child token when the supervisor lets go of it, also when the
// supervisor's frame is destroyed before it completes.
struct CancelOnRelease {
  explicit CancelOnRelease(rt::CancellationToken t) : token(std::move(t)) {}
  // A moved-from copy would cancel the token on its way out.
  CancelOnRelease(const CancelOnRelease&) = delete;
  CancelOnRelease& operator=(const CancelOnRelease&) = delete;
  ~CancelOnRelease() { token.cancel(); }
  rt::CancellationToken token;
};

// The worker reports the sessions it still holds; the run's end waits for that at most
// a second.
boost::asio::awaitable<void> drain_gns_wire_stats_worker(std::shared_ptr<GnsWireStatsWorker> worker,
                                                         const state::StateClock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The drain blocks, so it runs on the blocking pool and is raced against a deadline on the state
  // clock.
  auto job = rt::spawn_blocking(std::string("gns wire stats drain"), [worker = std::move(worker)] { worker->drain(); });
  // The deadline uses the state clock, so a manual clock in tests can fire it without real
  // waiting.
  auto deadline = clock.sleep_until(clock.now() + std::chrono::seconds(1));
  auto raced = co_await (std::move(job) || std::move(deadline));
  // Index 1 means the deadline won the race; only a warning follows and the teardown goes on.
  if (raced.index() == 1) TOLV_WARN(kTarget, "gns wire stats worker drain timed out");
}

}  // namespace

// Listen and destination addresses are set only for the local-proxy capture variant; other
// variants leave them at their defaults.
interceptor::InterceptorSettings interceptor_settings(const state::ClientConfig& config) {
  interceptor::InterceptorSettings settings;
  settings.relay_mode = config.relay_mode();
  if (const auto* proxy = std::get_if<state::ClientConfig::LocalProxy>(&config.capture)) {
    settings.listen_addr = proxy->listen;
    settings.dest_addr = proxy->destination;
  }
  // An empty chosen executable leaves target_exe unset rather than set to an empty string.
  if (std::string exe = chosen_target_executable(config); !exe.empty()) settings.target_exe = std::move(exe);
  return settings;
}

void RunCaptureHooks::mark_capture_stopping() { state_.sessions().mark_capture_stopping(); }

std::optional<interceptor::IoError> RunCaptureHooks::netfilter_driver_unavailable(state::PacketRelayMode relay_mode) {
  return runtime::netfilter_driver_unavailable_error(relay_mode);
}

void RunCaptureHooks::update_target_process_capture(state::TargetProcessCapture capture,
                                                    const interceptor::IoError& error) {
  runtime::update_target_process_capture(state_, capture, error);
}

void RunCaptureHooks::close_traffic_sessions_on_capture_off() {
  // Does nothing until RunResources installs on_capture_off.
  if (on_capture_off) on_capture_off();
}

// Members initialise in declaration order, so state is moved in before capture, routing_policy and
// wire_stats subscribe through it, and token before run_child derives from it.
RunResources::RunResources(ClientCoreRun run)
    : config(std::move(run.config)),
      state(std::move(run.state)),
      control_plane(std::move(run.control_plane)),
      token(std::move(run.token)),
      run_child(token.child()),
      overlay_socket(std::move(run.overlay_socket)),
      capture(state->capture().subscribe_target_capture()),
      routing_policy(state->routes().subscribe_forwarding_policy_generation()),
      wire_stats(state->control().subscribe_gns_wire_stats_feature()),
      probes(run.probes ? std::move(run.probes)
                        : std::make_shared<overlay_probe::OverlayProbeRegistry>(state->shared_clock())),
      context(new_runtime_context(state->shared_clock())),
      hooks(*state) {
  context.spawn_gns_wire_stats_worker = std::move(run.gns_wire_stats_spawner);
  // The hook captures this; the deleted copy operations together with the declared destructor also
  // suppress implicit moves, so the pointer cannot outlive or drift from these resources through a
  // copy or move.
  hooks.on_capture_off = [this] { close_traffic_sessions_on_capture_off(context, *this->state); };
}

RunResources::~RunResources() = default;

boost::asio::awaitable<void> supervise_runtime(ClientCoreRun run, rt::CancellationToken runtime_token,
                                               std::shared_ptr<state::ClientCoreState> state, DataPlaneLoop loop,
                                               RouteProviderSource route_provider) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Read before run is moved into the resources.
  const bool packet_filter = run.config.relay_mode() == state::PacketRelayMode::Nf;
  // Held by unique_ptr so the teardown can destroy it at a chosen point, after the control plane
  // has been told the run stopped.
  auto resources = std::make_unique<RunResources>(std::move(run));
  sync_gns_wire_stats_worker(resources->context, *state);
  // Without a source, route_provider stays empty.
  if (route_provider) resources->route_provider = route_provider(resources->control_plane);

  // Copied out so the guard and the poller keep the token independently of the resources.
  const rt::CancellationToken run_child = resources->run_child;
  // The guard is cancelled when it is reset below, or when the coroutine frame is destroyed before
  // that.
  auto guard = std::make_unique<CancelOnRelease>(run_child.clone());
  // The driver poll runs only in Nf relay mode, and only under run_child, so it stops with the
  // run.
  if (packet_filter) {
    auto poller = poll_driver_setup(state);
    spawn_runtime_task(ex, "", run_child, std::move(poller));
  }
  const SharedControlPlane control_plane = resources->control_plane;
  const std::uint64_t client_instance_id = state->client_instance_id();

  std::optional<DataPlaneResult> result;
  try {
    // An exception from the loop becomes a RunError chain, so the teardown below always runs.
    result = co_await loop(*resources);
  } catch (const std::exception& e) {
    result = std::unexpected(RunError::chain(util::ErrorChain(e.what())));
  }

  // Side tasks end with the run child token; the interceptor stays open until the
  // run's resources go, after everything above.
  guard.reset();
  // Route state is reset before runtime_stopped, so the control plane sees no destination routes
  // left.
  reset_runtime_route_state(*state, resources->context);
  // Moved out so the worker is drained once and the context no longer holds it when the resources
  // go.
  if (auto worker = std::move(resources->context.gns_wire_stats_worker)) {
    co_await drain_gns_wire_stats_worker(std::move(worker), state->clock());
  }
  // Called while the resources, and with them the overlay socket, are still alive.
  if (control_plane) co_await control_plane->runtime_stopped(client_instance_id);
  // Destroying the resources releases the interceptor, the overlay socket and the watches, last of
  // all the teardown steps.
  resources.reset();

  // result always holds a value here: either the loop's result or the caught exception's error.
  if (!*result) {
    const RunError& error = result->error();
    // A stop that set stopping before its cancellation reached the loop refuses
    // the loop's next lifecycle step: that is the stop, not a failure.
    const bool stopping_refusal =
        error.is_lifecycle_refusal() && state->control().lifecycle() == state::ClientLifecycle::Stopping;
    // A cancelled runtime token means the failure followed a requested stop, so it is not
    // reported.
    if (!runtime_token.is_cancelled() && !stopping_refusal) {
      TOLV_ERROR(kTarget, "runtime task failed",
                 {{"error", util::error_chain_message(error)}, {"cancelled", runtime_token.is_cancelled()}});
      publish_runtime_terminal_error(*state, error);
    }
  }
  // Runs on every path, success or failure: capture is marked not applied and the control-plane
  // connection state is cleared.
  state->control().set_target_capture_applied(false);
  state->control().set_control_plane_connection_state(0, std::nullopt);
}

boost::asio::awaitable<void> poll_driver_setup(std::shared_ptr<state::ClientCoreState> state) {
  const state::StateClock& clock = state->clock();
  constexpr auto kPeriod = std::chrono::seconds(1);
  // The first sleep_until targets the current time, so the first check happens immediately.
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    // Missed ticks are skipped, not caught up.
    const auto now = clock.now();
    while (next <= now) next += kPeriod;
    // Without an armed retry, a tick makes no driver query.
    if (!state->capture().capture_retry_armed()) continue;
    // The driver query blocks, so it goes to the blocking pool.
    auto query = rt::spawn_blocking(std::string("netfilter driver query"), [] { return netfilter_driver_running(); });
    auto running = co_await std::move(query);
    // A failed query, which has no value, or a stopped driver waits for the next tick.
    if (running && *running) state->capture().request_capture_retry();
  }
}

}  // namespace tolv::runtime
