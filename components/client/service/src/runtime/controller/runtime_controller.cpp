/*
 * Owns the client core's runs: start_runtime prepares a run, spawns its supervisor and keeps it in
 * slot_, and stop_runtime ends it through end_run. runtime_set_waiting_measurement_targets hands
 * target lists to the waiting measurement runner, which the constructor spawns. Each of these
 * takes slot_mutex_ before touching slot_, and every wait made while holding it is raced against
 * the state clock, so a stuck supervisor or runner cannot keep the slot. The runner reads the
 * current run from waiting_cell_: start fills it before sending a rebind, and stop clears it after
 * sending an empty target list.
 */
#include "runtime/controller/runtime_controller.hpp"

#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"
#include "runtime/log_target.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {

namespace {

// Turns a supervisor join into the awaitable<void> that bounded races; the join's result is never
// looked at.
boost::asio::awaitable<void> join_quietly(rt::JoinHandle<void> handle) {
  (void)co_await handle.join();  // a failed supervisor's outcome is discarded
}

// The send and its acknowledgement as one wait; the error text lands in `error`.
boost::asio::awaitable<void> acknowledged(boost::asio::awaitable<std::expected<std::uint64_t, std::string>> send,
                                          std::optional<std::string>& error) {
  // A successful send leaves `error` empty, and if bounded's deadline cancels this wait first
  // nothing is written, so callers read `error` only when bounded answered true.
  if (auto sent = co_await std::move(send); !sent) error = std::move(sent.error());
}

// The same for the local API: the answer or the error lands in `out`.
boost::asio::awaitable<void> answered(boost::asio::awaitable<std::expected<std::uint64_t, std::string>> send,
                                      std::optional<std::expected<std::uint64_t, std::string>>& out) {
  // When the deadline wins the race this assignment never runs and `out` stays empty, which the
  // caller reads as no reply.
  out = co_await std::move(send);
}

}  // namespace

// Members are initialised in declaration order and this list depends on it: waiting_source_ reads
// parts_.measure after parts_ is moved in, and the runner is spawned last with the channel's
// receiving half and waiting_runner_token_, both already built; the sending half stays in
// waiting_commands_.
RuntimeController::RuntimeController(Private, boost::asio::any_io_executor ex,
                                     std::shared_ptr<state::ClientCoreState> state, RuntimeControllerParts parts,
                                     WaitingChannel waiting)
    : ex_(std::move(ex)),
      state_(std::move(state)),
      parts_(std::move(parts)),
      waiting_cell_(std::make_shared<WaitingMeasurementCell>()),
      waiting_source_(waiting_cell_, parts_.measure),
      waiting_commands_(std::move(waiting.first)),
      waiting_runner_(probe_runners::spawn_waiting_measurement_runner(ex_, std::move(waiting.second), state_,
                                                                      waiting_source_, waiting_runner_token_)) {}

RuntimeController::~RuntimeController() { waiting_runner_token_.cancel(); }

void RuntimeController::stop_waiting_runner_for_test() { waiting_runner_token_.cancel(); }

std::shared_ptr<RuntimeController> spawn_measurement_runners(boost::asio::any_io_executor ex,
                                                             std::shared_ptr<state::ClientCoreState> state,
                                                             RuntimeControllerParts parts) {
  // Private can be named only by members and this friend, so make_shared reaches the public
  // constructor while no other code can build a controller; the defaulted WaitingChannel gives
  // each controller its own command channel.
  return std::make_shared<RuntimeController>(RuntimeController::Private{}, std::move(ex), std::move(state),
                                             std::move(parts));
}

boost::asio::awaitable<bool> RuntimeController::bounded(std::string_view wait, std::chrono::milliseconds limit,
                                                        boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The deadline comes from the state store's clock, so a test clock that is advanced makes it
  // fire.
  const state::StateClock& clock = state_->clock();
  auto deadline = clock.sleep_until(clock.now() + limit);
  auto raced = co_await (std::move(op) || std::move(deadline));
  // The || operator resumes with whichever side finishes first and cancels the other; index 0 is
  // op finishing first. Otherwise op was cancelled at the deadline, and with the default
  // supervisor_end_limit the warning carries limit_ms 10000.
  if (raced.index() == 0) co_return true;
  TOLV_WARN(kTarget, "runtime wait timed out",
            {{"wait", wait}, {"limit_ms", static_cast<std::uint64_t>(limit.count())}});
  co_return false;
}

boost::asio::awaitable<void> RuntimeController::end_run(RunningRuntime run) {
  // Cancelling before the join gives the supervisor its stop signal; without it a running
  // supervisor would only be given up at the deadline.
  run.token.cancel();
  // A supervisor that does not end in time is left to end on its own.
  // Awaited operations are built as locals first: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto ended = join_quietly(std::move(run.supervisor));
  (void)co_await bounded("runtime supervisor end", parts_.supervisor_end_limit, std::move(ended));
  // The control plane is dropped only after the supervisor has ended or been given up on, and the
  // connection state goes back to 0 whatever the run left.
  run.control_plane.reset();
  state_->control().set_control_plane_connection_state(0, std::nullopt);
}

boost::asio::awaitable<RuntimeResult> RuntimeController::start_runtime() {
  state::ControlStore& control = state_->control();
  std::optional<state::ClientConfig> config = control.runtime_config();
  // The config is read before the slot lock; with none, nothing changes, not even the lifecycle.
  if (!config) co_return std::unexpected(state::ClientCoreError::not_configured().message());

  // The guard is held to the end of the start, so concurrent starts run one after another and the
  // later one finds the first run in the slot.
  rt::Mutex::Guard slot_guard = co_await slot_mutex_.lock();
  if (slot_) {
    // A held run is replaced only if the lifecycle is Errored or its supervisor has finished; a
    // live run is refused and keeps its generation.
    if (control.lifecycle() != state::ClientLifecycle::Errored && !slot_->supervisor.is_finished()) {
      co_return std::unexpected(std::string("runtime already running"));
    }
    RunningRuntime old = std::move(*slot_);
    slot_.reset();
    co_await end_run(std::move(old));
  }

  SharedControlPlane control_plane =
      parts_.new_control_plane ? parts_.new_control_plane(state_, config->api_websocket_enabled) : nullptr;

  std::expected<void, state::ClientCoreError> moved;
  // An Errored lifecycle needs retry_preparing, any other set_preparing; a refused move returns
  // its error text and prepares nothing.
  if (control.lifecycle() == state::ClientLifecycle::Errored) {
    TOLV_INFO(kTarget, "runtime retry requested");
    moved = control.retry_preparing();
  } else {
    moved = control.set_preparing();
  }
  if (!moved) co_return std::unexpected(moved.error().message());

  control.set_target_capture_applied(false);
  control.set_control_plane_connection_state(0, std::nullopt);
  control.clear_error_message();

  rt::CancellationToken token;
  const DirectVsOverlaySettings settings = direct_vs_overlay_settings(*config);
  auto prepared = prepare_client_core_run(state_, control_plane, std::move(*config), token.clone(),
                                          parts_.open_overlay_socket);
  // A failed preparation is published as the terminal error and returns before a generation is
  // taken, so run_generation is unchanged and the next start is a retry.
  if (!prepared) {
    const std::string text = util::error_chain_message(prepared.error());
    publish_runtime_terminal_error(*state_, RunError::chain(std::move(prepared.error())));
    control.set_control_plane_connection_state(0, std::nullopt);
    co_return std::unexpected(text);
  }

  prepared->gns_wire_stats_spawner = parts_.gns_wire_stats_spawner;
  // fetch_add returns the old count: the first successful run takes 0 + 1 = 1, the second 2.
  const std::uint64_t generation = run_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Answers of a replaced run are refused from here on.
  control.install_runtime_identity(generation);
  SharedOverlaySocket overlay_socket = prepared->overlay_socket;
  auto probes = prepared->probes;
  // Asked once per run: the waiting measurement binds to the same provider the run routes with.
  SharedRouteProvider route_provider = parts_.route_provider ? parts_.route_provider(control_plane) : nullptr;
  RouteProviderSource run_provider;
  // The lambda ignores the control plane it is given and returns the provider asked for above;
  // with no source configured run_provider stays empty.
  if (parts_.route_provider) run_provider = [route_provider](const SharedControlPlane&) { return route_provider; };
  auto supervision = supervise_runtime(std::move(*prepared), token.clone(), state_, parts_.data_plane,
                                       std::move(run_provider));
  rt::JoinHandle<void> supervisor = rt::spawn(ex_, "runtime supervisor", std::move(supervision));

  {
    // The cell is filled before the rebind is sent so the runner can read this run when the rebind
    // arrives; the braces release the write lock before any await.
    auto cell = waiting_cell_->write();
    *cell = WaitingMeasurementRuntime{state_, overlay_socket, settings, route_provider, probes};
  }
  std::optional<std::string> rebind_error;
  auto rebind = acknowledged(send_runtime_rebound(waiting_commands_, generation), rebind_error);
  // A timeout is already logged by bounded; only an error the runner delivered in time is logged
  // here, and neither stops the start.
  if (co_await bounded("waiting measurement acknowledgement", parts_.acknowledgement_limit, std::move(rebind)) &&
      rebind_error) {
    TOLV_WARN(kTarget, "waiting measurement runtime rebind failed", {{"error", *rebind_error}});
  }

  slot_ = RunningRuntime{
      .control_plane = std::move(control_plane),
      .overlay_socket = std::move(overlay_socket),
      .probes = std::move(probes),
      .route_provider = std::move(route_provider),
      .token = std::move(token),
      .supervisor = std::move(supervisor),
      .generation = generation,
      .settings = settings,
  };
  co_return RuntimeResult{};
}

boost::asio::awaitable<std::string> RuntimeController::runtime_route_test(RouteTestRequest) {
  // A held run answers the same whether or not its supervisor has ended.
  const bool started = co_await [this]() -> boost::asio::awaitable<bool> {
    rt::Mutex::Guard slot_guard = co_await slot_mutex_.lock();
    co_return slot_.has_value();
  }();
  co_return std::string(started ? kRouteTestDisabled : kRuntimeNotStarted);
}

boost::asio::awaitable<RuntimeResult> RuntimeController::stop_runtime() {
  state::ControlStore& control = state_->control();
  if (auto stopping = control.set_stopping(); !stopping) co_return std::unexpected(stopping.error().message());

  rt::Mutex::Guard slot_guard = co_await slot_mutex_.lock();
  std::optional<std::string> cleanup_error;
  // An empty target list with generation 0 tells the runner to drop its targets; every stop sends
  // it, even with no run held.
  auto cleanup = acknowledged(stop_waiting_measurement_runner(waiting_commands_, {}, 0), cleanup_error);
  if (co_await bounded("waiting measurement acknowledgement", parts_.acknowledgement_limit, std::move(cleanup)) &&
      cleanup_error) {
    TOLV_WARN(kTarget, "waiting measurement cleanup failed", {{"error", *cleanup_error}});
  }
  waiting_cell_->write()->reset();

  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
  // empties the slot.
  std::optional<RunningRuntime> run = std::move(slot_);
  slot_.reset();
  if (run) {
    // end_run already resets the connection state, which is why only the path without a run resets
    // it after set_configured.
    co_await end_run(std::move(*run));
    auto configured = control.set_configured();
    if (!configured) co_return std::unexpected(configured.error().message());
    co_return RuntimeResult{};
  }
  auto configured = control.set_configured();
  if (!configured) co_return std::unexpected(configured.error().message());
  control.set_control_plane_connection_state(0, std::nullopt);
  co_return RuntimeResult{};
}

boost::asio::awaitable<WaitingTargetsResult> RuntimeController::runtime_set_waiting_measurement_targets(
    std::vector<probe_runners::WaitingMeasurementTarget> targets) {
  using Failure = probe_runners::WaitingTargetsFailure;
  using namespace boost::asio::experimental::awaitable_operators;
  auto validated = validate_measurement_targets(std::move(targets));
  if (!validated) co_return std::unexpected(Failure{Failure::Kind::invalid_argument, std::move(validated.error())});

  rt::Mutex::Guard slot_guard = co_await slot_mutex_.lock();
  std::uint64_t generation = 0;
  if (!validated->empty()) {
    // A non-empty list needs a held run whose supervisor is still running; its generation goes
    // with the list, an empty list carries 0.
    if (!slot_ || slot_->supervisor.is_finished()) {
      co_return std::unexpected(Failure{Failure::Kind::not_running, std::string(probe_runners::kClientRuntimeNotRunning)});
    }
    auto cell = waiting_cell_->write();
    if (cell.poisoned()) throw std::logic_error("waiting measurement runtime lock poisoned");
    *cell = WaitingMeasurementRuntime{
        state_, slot_->overlay_socket, slot_->settings,
        slot_->route_provider, slot_->probes};
    generation = slot_->generation;
  }

  // A runner that never answers must not keep the slot: a Stop or Start waits on it.
  std::optional<std::expected<std::uint64_t, std::string>> reply;
  {
    // The race is written out rather than using bounded so a timeout logs nothing; an unanswered
    // send leaves `reply` empty.
    const state::StateClock& clock = state_->clock();
    auto send = answered(stop_waiting_measurement_runner(waiting_commands_, *validated, generation), reply);
    auto limit = clock.sleep_until(clock.now() + parts_.acknowledgement_limit);
    auto raced = std::move(send) || std::move(limit);
    co_await std::move(raced);
  }
  if (!reply) co_return std::unexpected(Failure{Failure::Kind::unavailable, std::string(probe_runners::kWaitingRunnerNoReply)});
  if (!*reply) co_return std::unexpected(Failure{Failure::Kind::unavailable, std::move(reply->error())});
  // An empty list clears the binding only after the runner accepted it; a refused or unanswered
  // one leaves the cell as it was.
  if (validated->empty()) {
    auto cell = waiting_cell_->write();
    if (cell.poisoned()) throw std::logic_error("waiting measurement runtime lock poisoned");
    cell->reset();
  }
  co_return probe_runners::WaitingTargetsReply{std::move(*validated), **reply};
}

boost::asio::awaitable<WaitingTargetsResult> RuntimeControl::runtime_set_waiting_measurement_targets(
    std::vector<probe_runners::WaitingMeasurementTarget>) {
  co_return std::unexpected(probe_runners::WaitingTargetsFailure{probe_runners::WaitingTargetsFailure::Kind::unavailable,
                                                                 std::string(probe_runners::kWaitingRunnerStopped)});
}

std::optional<WaitingQualityWatch> RuntimeControl::waiting_measurement_quality() const { return std::nullopt; }

}  // namespace tolv::runtime
