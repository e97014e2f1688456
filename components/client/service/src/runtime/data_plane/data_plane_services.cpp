/*
 * Adapts a supervisor run to the data-plane loop. runtime_data_plane yields a coroutine that wraps
 * the run in a RuntimeDataPlaneServices, moves the run's capture, routing policy and wire
 * statistics into the loop inputs, and runs the loop, on the packet executor when one is set. It
 * then maps the loop's error into the run's error kinds. Each service method calls its slot when
 * the slot is filled and otherwise falls back to fixed behaviour, and companion and report work
 * runs on the control executor.
 */
#include "runtime/data_plane/data_plane_services.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "runtime/log_target.hpp"
#include "runtime/controller/session_dirs.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/routes/route_store.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"

namespace tolv::runtime {

namespace {

namespace asio = boost::asio;

// Runs `op` on `ex` and waits for it. Not cancellable from here: the run's token ends
// it, and asio's forwarding of a cancellation across executors may outlive the
// operation it was meant for.
template <class T>
asio::awaitable<T> run_on(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  // An unconnected cancellation slot detaches the spawned operation from the caller's
  // cancellation. With use_awaitable, an exception thrown inside op is rethrown in the awaiting
  // coroutine.
  co_return co_await asio::co_spawn(ex, std::move(op),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// A zero idle reevaluation interval in the config keeps the default from RuntimeSettings, and a
// missing profile id becomes target kind 0.
RuntimeSettings runtime_settings(const state::ClientConfig& config) {
  RuntimeSettings settings;
  settings.interceptor = interceptor_settings(config);
  settings.sdr_mode = config.sdr;
  settings.record_flow_stats = config.record_flow_stats;
  settings.target_kind = config.profile_id.value_or(0);
  if (config.direct_vs_overlay_idle_reevaluation_ms != 0) {
    settings.idle_reevaluation_ms = config.direct_vs_overlay_idle_reevaluation_ms;
  }
  settings.decisions = forwarding_decision_settings(config);
  return settings;
}

// A terminal lifecycle error takes precedence over a refusal. The plain message becomes an error
// chain only when neither of them is set.
DataPlaneResult run_result(std::expected<void, DataPlaneError> outcome) {
  if (outcome) return DataPlaneResult{};
  DataPlaneError& error = outcome.error();
  if (error.terminal) return std::unexpected(RunError::terminal(std::move(*error.terminal)));
  if (error.refusal) return std::unexpected(RunError::refused(*error.refusal));
  return std::unexpected(RunError::chain(util::ErrorChain(std::move(error.message))));
}

}  // namespace

boost::asio::awaitable<std::expected<void, DataPlaneError>> RuntimeDataPlaneServices::run_startup_phase() {
  if (slots_.startup_phase) co_return co_await slots_.startup_phase(run_);
  co_return std::expected<void, DataPlaneError>{};
}

void RuntimeDataPlaneServices::spawn_companions(const rt::CancellationToken& run_token, bool sdr_mode) {
  // The prober needs both the overlay socket and the probe registry. Without either, it is skipped
  // and neither log line is written, but the companions slot below still runs.
  if (run_.overlay_socket && run_.probes) {
    (void)probe_runners::active_route_quality::spawn_active_route_quality(
        control_,
        {run_.state, run_.overlay_socket, run_.probes, run_.state->shared_clock(), slots_.active_route_candidates, {},
         slots_.active_route_store},
        run_token);
    TOLV_DEBUG(kTarget, "probe runner spawned", {{"probe_runner", "active_route_quality"}});
    TOLV_INFO(kTarget, "active route quality probe runner spawned");
  }
  if (slots_.companions) slots_.companions(run_, run_token, sdr_mode);
}

void RuntimeDataPlaneServices::spawn_forwarding_decision(ForwardingDecisionRequest request) {
  // A filled slot takes the request. Otherwise the destination is decided direct at once with
  // OverlayUnavailable, and a false result for a stale decision id is dropped.
  if (slots_.forwarding_decision) {
    slots_.forwarding_decision(run_, std::move(request));
    return;
  }
  // Without route requests no overlay candidate exists.
  (void)deliver_direct_decision(*run_.state, std::move(request), state::ForwardingDecisionReason::OverlayUnavailable);
}

boost::asio::awaitable<void> RuntimeDataPlaneServices::report_session(std::uint64_t client_instance_id,
                                                                      const perf::HotPathReport& report) {
  // An empty slot awaits nothing. A filled one runs to completion on the control executor,
  // shielded from cancellation by run_on.
  if (slots_.session_report) co_await run_on(control_, slots_.session_report(run_, client_instance_id, report));
}

std::optional<std::filesystem::path> RuntimeDataPlaneServices::telemetry_dir() { return runtime::telemetry_dir(env_); }

bool deliver_direct_decision(state::ClientCoreState& state, ForwardingDecisionRequest request,
                             state::ForwardingDecisionReason reason) {
  state::InlineRoute direct;
  direct.destination = request.destination;
  direct.reason = reason;
  // The route entry is stored before any decision is built, so it is in place before the loop can
  // receive the decision over the channel.
  if (!state.routes().accept_forwarding_decision_entry(request.destination, request.decision_id, std::move(direct),
                                                       nullptr)) {
    return false;
  }
  const std::uint64_t decided_at = state::unix_millis(state.clock());
  ForwardingDecision decision;
  decision.destination = request.destination;
  decision.decision_id = request.decision_id;
  // The caller's reason fills both selection and direct_reason. The source and reason fields
  // always name an unavailable overlay candidate, whatever reason was passed.
  decision.selection = static_cast<std::uint8_t>(reason);
  decision.direct_reason = static_cast<std::uint8_t>(reason);
  decision.decision_source = static_cast<std::uint8_t>(DecisionSource::OverlayCandidateUnavailable);
  decision.decision_reason = static_cast<std::uint8_t>(DecisionReason::OverlayCandidateUnavailable);
  // Measured from the request's own timestamp to now on the state's clock.
  decision.elapsed_ms = decision_elapsed_ms(request.requested_at_ms, decided_at);
  decision.budget_ms = request.settings.forwarding_decision_budget_ms;
  // try_send does not wait. If it fails, the function still returns true, because the store entry
  // was already accepted.
  if (!request.decisions.try_send(std::move(decision))) {
    // The loop has ended; the entry it would have applied goes with the run.
    TOLV_DEBUG(kTarget, "forwarding decision not delivered", {{"dest", request.destination.to_string()}});
  }
  return true;
}

DataPlaneLoop runtime_data_plane(DataPlaneServiceSlots slots, BuildValues build, platform::EnvLookup env) {
  // The lambda owns slots, build and env, and each run's services receive their own copy of the
  // slots. RunResources is only borrowed for the one run.
  return [slots = std::move(slots), build = std::move(build), env = std::move(env)](RunResources& run)
             -> boost::asio::awaitable<DataPlaneResult> {
    // The executor the supervisor awaits this coroutine on becomes the control executor.
    const auto control = co_await boost::asio::this_coro::executor;
    RuntimeDataPlaneServices services(run, slots, control, env);
    // capture, routing_policy and wire_stats are moved out of run. The remaining inputs are copies
    // of, or pointers into, run, which must outlive the loop.
    DataPlaneInputs inputs(std::move(run.capture), std::move(run.routing_policy), std::move(run.wire_stats));
    inputs.state = run.state;
    inputs.token = run.token;
    inputs.settings = runtime_settings(run.config);
    inputs.interceptor = &run.interceptor;
    inputs.context = &run.context;
    inputs.overlay_socket = run.overlay_socket;
    inputs.probes = run.probes.get();
    inputs.capture_hooks = &run.hooks;
    inputs.services = &services;
    inputs.capture_changes = &run.capture_update_count;
    inputs.build = build;
    // The awaitable does not start until it is co_awaited below, so services, which lives in this
    // frame, outlives the loop.
    auto loop = run_data_plane(std::move(inputs));
    if (!slots.packet_executor) co_return run_result(co_await std::move(loop));
    // The packet roads get a thread of their own: a datagram is received, decided and sent
    // where its socket woke, with no hand-off between pool threads.
    co_return run_result(co_await run_on(*slots.packet_executor, std::move(loop)));
  };
}

}  // namespace tolv::runtime
