#include "main/run_service.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "client_preferences/client_preferences.hpp"
#include "control_plane/control_plane.hpp"
#include "logging/init.hpp"
#include "logging/log.hpp"
#include "main/build_info.hpp"
#include "main/command_line.hpp"
#include "main/log_target.hpp"
#include "tls/crypto_provider.hpp"
#include "main/ctrl_c.hpp"
#include "util/deployment_env.hpp"
#include "main/failure_report.hpp"
#include "main/orchestrator.hpp"
#include "main/startup_checks.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "platform/atomic_file.hpp"
#include "platform/error.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "probe_runners/manual_measurement/route_source.hpp"
#include "probe_runners/waiting_measurement/generation.hpp"
#include "runtime/startup/probe_seams.hpp"
#include "runtime/decisions/route_backends.hpp"
#include "runtime/startup/routing_slots.hpp"
#include "gns_wire_stats_worker/gns_wire_stats_worker.hpp"
#include "runtime/controller/runtime_controller.hpp"
#include "runtime/decisions/decision_acceptance.hpp"
#include "session_telemetry/service.hpp"
#include "rt/runtime.hpp"
#include "rt/signal_stack.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/sessions/runtime_spawner.hpp"

namespace tolv::main {
namespace {

// The platform layer's stores have no log of their own: what they did with a damaged file
// or an old kept-aside copy is logged here.
void log_stored_file(const platform::StoredFileNotice& notice) {
  constexpr std::string_view kStoredFilesTarget = "tolv_service::stored_files";
  using Kind = platform::StoredFileNotice::Kind;
  const std::string os_text = notice.error ? platform::PlatformError{{}, notice.error}.os_text() : std::string();
  switch (notice.kind) {
    case Kind::kKeptAside:
      TOLV_WARN(kStoredFilesTarget, "stored file unreadable; kept aside",
                {{"path", notice.path.string()}, {"error", notice.problem}, {"kept_as", notice.kept_as.string()}});
      break;
    case Kind::kNotKeptAside:
      TOLV_ERROR(kStoredFilesTarget, "stored file unreadable and not kept aside",
                 {{"path", notice.path.string()}, {"error", notice.problem}, {"rename_error", os_text}});
      break;
    case Kind::kCopyLeft:
      TOLV_WARN(kStoredFilesTarget, "kept-aside copy not removed", {{"path", notice.path.string()}, {"error", os_text}});
      break;
  }
}

// The running run's context, taken under the runtime controller's lock. A run
// without a control plane has no route provider: no measurement can start.
std::function<boost::asio::awaitable<std::optional<probe_runners::MeasurementRuntimeContext>>()>
measurement_runtime_context(std::weak_ptr<runtime::RuntimeController> controller,
                            std::weak_ptr<state::ClientCoreState> state) {
  return [controller, state]() -> boost::asio::awaitable<std::optional<probe_runners::MeasurementRuntimeContext>> {
    auto held = controller.lock();
    auto shared_state = state.lock();
    if (!held || !shared_state) co_return std::nullopt;
    rt::Mutex::Guard slot = co_await held->runtime_slot().lock();
    const auto& running = held->running_runtime();
    if (!running || running->supervisor.is_finished() || !running->control_plane) co_return std::nullopt;
    auto provider = running->control_plane->route_provider();
    if (!provider) co_return std::nullopt;
    std::shared_ptr<probe_runners::OverlayDestinationProbe> overlay;
    if (running->probes && running->overlay_socket) {
      overlay = std::make_shared<probe_runners::RunOverlayDestinationProbe>(shared_state, running->probes,
                                                                            running->overlay_socket);
    }
    co_return probe_runners::MeasurementRuntimeContext{
        shared_state, std::make_shared<probe_runners::ProviderRouteSource>(std::move(provider)), std::move(overlay),
        running->generation, runtime::describe_route_for_analytics};
  };
}

std::uint64_t start_time_now() { return util::unix_millis(std::chrono::system_clock::now()); }

// Help and command-line errors end the process here, before anything is set up. This
// runs on a run-time thread, so it must not run the process's exit handlers.
Cli parse_or_exit(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(std::span<const std::string>(args));
  if (parsed) return std::move(*parsed);
  const CommandLineExit& exit = parsed.error();
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.status);
}

}  // namespace

std::chrono::milliseconds exit_flush_limit(std::optional<std::chrono::steady_clock::time_point> stop_requested,
                                           std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  const milliseconds whole = error_monitoring::kShutdownFlushTime;
  if (!stop_requested) return whole;
  const auto left = std::chrono::duration_cast<milliseconds>(*stop_requested + kStopOutsideBudget - now);
  return std::clamp(left, milliseconds(0), whole);
}

std::uint64_t random_client_instance_id() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // the UUID's version nibble
  std::uint64_t id = 0;
  for (unsigned char b : bytes) id = (id << 8) | b;
  return id;
}

boost::asio::awaitable<std::expected<void, ServiceError>> run_service(int argc, char** argv, rt::Runtime& packets) {
  tls::ensure_crypto_provider();
  const std::uint64_t start_time_ms = start_time_now();
  Cli cli = parse_or_exit(argc, argv);
  const bool cli_mode = std::holds_alternative<CliConfig>(cli.command);
  // `core` stops in order on all three signals; `cli` on Ctrl-C and SIGTERM.
  if (cli_mode) restore_default_action(SIGHUP);

  std::optional<CrashReportingGuard> crash_reporting = init_error_monitoring(cli_mode);
  FailureReporter failures;

  const auto [log_dir, log_filter, client_id] = std::visit(
      [](const auto& c) { return std::tuple{c.log_dir, c.log_filter, c.client_id}; }, cli.command);
  std::optional<logging::LoggingHandles> logging_handles = logging::init_logging(
      log_dir, log_filter ? std::optional<std::string_view>(*log_filter) : std::nullopt, util::product_slug());
  platform::set_stored_file_observer(&log_stored_file);
  error_monitoring::send_pending_crash_report();

  const std::uint64_t client_instance_id = client_id ? *client_id : random_client_instance_id();

  if (auto checked = check_and_announce(cli.command, client_instance_id, failures); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  // The packet roads' own thread; it owns the sockets packets cross. Stopped after the
  // runs, whose loops it carries, have ended.
  packets.start();
  // Made before the state store; the session telemetry tree's route analytics worker
  // drains the queue.
  auto route_analytics = session_telemetry::route_analytics_channel();
  auto state = state::new_client_core_state(client_instance_id);
  state->sessions().install_route_analytics_recorder(route_analytics.recorder);
  // An ended traffic session's report waits on this run-time for its late evidence.
  state->sessions().attach_runtime(state::runtime_spawner(executor));
  if (const auto path = client_preferences::preferences_db_path()) {
    auto opened = client_preferences::open_client_preferences(*path);
    if (!opened) {
      // A failure before the orchestrator runs, like the option checks'.
      failures.report_once(FailureStage::kStartup, opened.error());
      co_return std::unexpected(ServiceError::io_other(std::move(opened.error())));
    }
    state->routes().set_client_preferences(std::move(*opened));
  }

  runtime::RuntimeControllerParts runtime_parts;
  runtime_parts.open_overlay_socket =
      runtime::overlay_socket_factory(overlay_socket::new_overlay_socket_opener(packets.executor()));
  runtime_parts.new_control_plane = [](const std::shared_ptr<state::ClientCoreState>& run_state,
                                       bool api_websocket_enabled) -> runtime::SharedControlPlane {
    return control_plane::new_control_plane(run_state, api_websocket_enabled);
  };
  runtime_parts.gns_wire_stats_spawner = gns_wire_stats_worker::gns_wire_stats_spawner(state);
  runtime_parts.route_provider = [](const runtime::SharedControlPlane& control_plane) -> runtime::SharedRouteProvider {
    return control_plane ? control_plane->route_provider() : nullptr;
  };
  runtime::RoutingSlotParts routing_parts;
  // One store of route answers for the whole process: a new run starts with what earlier runs learned.
  auto route_store = std::make_shared<destination_route_store::DestinationRouteStore>();
  routing_parts.route_candidates = runtime::route_candidate_backends(route_store);
  routing_parts.valve_sdr_routes = runtime::valve_sdr_route_backends(route_store);
  const BuildInfo& build = build_info();
  routing_parts.probe = runtime::destination_probe_seam();
  routing_parts.first_mile = runtime::first_mile_services;
  runtime::DataPlaneServiceSlots slots = runtime::routing_service_slots(executor, std::move(routing_parts));
  slots.active_route_candidates = probe_runners::active_route_quality::individual_paths::store_candidate_lookup(route_store);
  slots.active_route_store = route_store;
  slots.packet_executor = packets.executor();
  runtime_parts.data_plane = runtime::runtime_data_plane(
      std::move(slots), runtime::BuildValues{.version = build.version,
                               .git_sha = build.git_sha,
                               .git_branch = build.git_branch,
                               .git_dirty = build.git_dirty == "true"});
  // A waiting target is measured through the run it was bound to.
  runtime_parts.measure = [](runtime::WaitingMeasurementRuntime run, probe_runners::WaitingMeasurementTarget target,
                                       probe_runners::WaitingStatusSender status, rt::CancellationToken token,
                                       std::shared_ptr<probe_runners::WaitingArmTracker> arms) {
    std::shared_ptr<probe_runners::MeasurementRouteSource> routes;
    if (run.route_provider) routes = std::make_shared<probe_runners::ProviderRouteSource>(run.route_provider);
    probe_runners::WaitingRuntimeContext context{
        run.state, std::move(routes), run.probes, run.overlay_socket, runtime::describe_route_for_analytics};
    return probe_runners::run_waiting_generation(std::move(context), std::move(target), std::move(status),
                                                 std::move(token), std::move(arms));
  };
  std::shared_ptr<runtime::RuntimeController> controller =
      runtime::spawn_measurement_runners(executor, state, runtime_parts);
  std::shared_ptr<runtime::RuntimeControl> runtime = controller;
  auto [measurement_tx, measurement_rx] =
      rt::mpsc::channel<probe_runners::ManualMeasurementCommand>(probe_runners::kManualMeasurementCommandCapacity);
  rt::CancellationToken measurement_token;
  probe_runners::NamedTask manual_runner =
      probe_runners::spawn_manual_measurement_runner(executor, std::move(measurement_rx), state, measurement_token);
  auto measurement = std::make_shared<probe_runners::ManualMeasurementAccess>(probe_runners::ManualMeasurementAccess{
      std::move(measurement_tx), measurement_runtime_context(controller, state)});

  // When the service was told to stop: the crash reports still pending then get only
  // what is left of the stop's time.
  std::optional<std::chrono::steady_clock::time_point> stop_requested;
  // Made before co_await: GCC 12 would destroy the moved-in inputs twice otherwise.
  auto orchestrator = run_client_core(OrchestratorInputs{
      .command = std::move(cli.command),
      .log_file = logging_handles->current_log_file,
      .state = state,
      .failures = failures,
      .runtime = runtime,
      .start_time_ms = start_time_ms,
      .measurement = measurement,
      .route_events = std::move(route_analytics.events),
      .stopping = [&stop_requested] { stop_requested = std::chrono::steady_clock::now(); },
  });
  auto result = co_await std::move(orchestrator);

  if (!result) {
    const std::string chain = util::error_chain_message(result.error());
    TOLV_ERROR(kTarget, "client core process failed", {{"error", chain}});
    failures.report_once(FailureStage::kFatal, util::error_chain_message(result.error()));
  }

  if (runtime) {
    if (auto stopped = co_await runtime->stop_runtime(); !stopped) {
      TOLV_WARN(kTarget, "process runtime shutdown failed", {{"error", stopped.error()}});
    }
  }

  measurement_token.cancel();
  measurement.reset();
  runtime.reset();
  controller.reset();
  packets.stop();
  packets.join();
  logging_handles.reset();  // flushes the log file
  failures = FailureReporter();
  if (crash_reporting) crash_reporting->close(exit_flush_limit(stop_requested, std::chrono::steady_clock::now()));
  crash_reporting.reset();
  co_return result;
}

int process_main(int argc, char** argv) {
  // So a stack overflow on this thread still leaves its crash record; the run-time's
  // threads make their own.
  const rt::ThreadSignalStack signal_stack;
  // Before any thread exists, so a stop during start-up is not lost.
  (void)install_stop_signal_handler();

  // Declared first, so destroyed last: a task the pool drops at its end may still hold a
  // socket of the packet roads, which must not outlive its context.
  std::optional<rt::Runtime> packets;
  std::optional<rt::Runtime> runtime;
  try {
    packets.emplace(1, "tolv-packets");
    // The packet roads have a thread of their own; the pool carries the control side,
    // which more threads would only wake more often. Named, as every thread of the
    // service is, so that a listing of the process's threads tells the pool apart.
    runtime.emplace(std::clamp(std::thread::hardware_concurrency(), 1u, 2u), "tolv-control");
    runtime->start();
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Failed building the Runtime: {}\n", e.what()).c_str(), stderr);
    return 101;
  }

  std::expected<void, ServiceError> result = std::unexpected(ServiceError::message("service did not run"));
  try {
    result = rt::block_on(runtime->executor(), run_service(argc, argv, *packets));
  } catch (const std::exception& e) {
    result = std::unexpected(ServiceError::message(fmt::format("service task failed: {}", e.what())));
  }
  runtime->stop();
  runtime->join();

  if (!result) {
    std::fputs(fmt::format("Error: {}\n", result.error().debug_string()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tolv::main
