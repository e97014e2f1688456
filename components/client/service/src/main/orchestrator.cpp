/*
 * Runs the service in one of two modes, chosen by run_client_core from the command. Core mode
 * configures the shared state, tries to start the runtime, spawns its long-running tasks with
 * clones of the teardown tokens, and starts the tray and the local control API. It then waits for
 * the first of four events: the server ending, the shutdown event, a termination signal or a
 * cancelled main token. Then it hands everything to shut_down_core. Cli mode configures, starts
 * the runtime and ends on any failure, then runs the live session reporter until one signal
 * arrives.
 */
#include "main/orchestrator.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "automatic_diagnostics/automatic_diagnostics.hpp"
#include "cs2_console/console_capture.hpp"
#include "game_launch_reminder/game_launch_reminder.hpp"
#include "interaction_analytics/interaction_analytics.hpp"
#include "live_session_reporter/live_session_reporter.hpp"
#include "logging/log.hpp"
#include "desktop_auth/auth_task.hpp"
#include "desktop_auth/desktop_auth.hpp"
#include "desktop_messaging/config.hpp"
#include "desktop_messaging/notification_preferences.hpp"
#include "desktop_messaging/worker.hpp"
#include "gns_feature_flag/feature_flag.hpp"
#include "grpc/client_control_service.hpp"
#include "grpc/control_api_server.hpp"
#include "main/build_info.hpp"
#include "main/core_shutdown.hpp"
#include "main/ctrl_c.hpp"
#include "main/log_target.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "runtime/controller/runtime_failures.hpp"
#include "main/shutdown_event.hpp"
#include "session_telemetry/service.hpp"
#include "main/task_join.hpp"
#include "main/validation.hpp"
#include "pendra_bridge/bridge.hpp"
#include "startup_preferences/startup_preferences.hpp"
#include "platform/tray_platform.hpp"
#include "tray/tray_prompt.hpp"
#include "tray/tray_window.hpp"
#include "tray/ui_launch.hpp"
#include "ui_data/geo_client.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/session_report_drain.hpp"
#include "util/deployment_env.hpp"
#include "util/text_trim.hpp"

namespace tolv::main {
namespace {

// Telemetry's view of the geolocation client: the user's location as a session origin.
class GeoUserLocation final : public session_telemetry::UserLocationLookup {
 public:
  // Holds the same shared geolocation client that the local API uses, so both share its user
  // cache.
  explicit GeoUserLocation(std::shared_ptr<ui_data::GeoLookupClient> geo) : geo_(std::move(geo)) {}

  boost::asio::awaitable<std::optional<state::SessionLocation>> cached_location() const override {
    co_return origin(co_await geo_->cached_user_geo());
  }
  boost::asio::awaitable<std::optional<state::SessionLocation>> lookup_user_location() override {
    co_return origin(co_await geo_->lookup_user_geo());
  }

 private:
  // Copies country, region, city and ISP into a session origin; an empty lookup result gives no
  // location.
  static std::optional<state::SessionLocation> origin(const std::optional<ui_data::GeoLookupResult>& found) {
    if (!found) return std::nullopt;
    return state::SessionLocation{
        .country = found->country, .region = found->region, .city = found->city, .isp_name = found->isp};
  }

  std::shared_ptr<ui_data::GeoLookupClient> geo_;
};

namespace asio = boost::asio;

// What both modes take over alike; the caller sets the capture and record_flow_stats.
template <class Config>
state::ClientConfig shared_client_config(const Config& config, std::string target_exe) {
  // Copies the tuning values one for one; the capture mode and record_flow_stats stay at their
  // defaults here until the caller sets them.
  state::ClientConfig c;
  c.target_exe = std::move(target_exe);
  const TuningOptions& t = config.tuning;
  c.forwarding_decision_budget_ms = t.forwarding_decision_budget_ms;
  c.direct_vs_overlay_idle_reevaluation_ms = t.direct_vs_overlay_idle_reevaluation_ms;
  c.route_provider_vexor_request_timeout_ms = t.route_provider_vexor_request_timeout_ms;
  c.direct_vs_overlay_measurement_duration_ms = t.direct_vs_overlay_measurement_duration_ms;
  c.direct_vs_overlay_per_probe_timeout_ms = t.direct_vs_overlay_per_probe_timeout_ms;
  c.direct_vs_overlay_target_sample_count = t.direct_vs_overlay_target_sample_count;
  c.direct_vs_overlay_max_probe_rate_pps = t.direct_vs_overlay_max_probe_rate_pps;
  c.api_websocket_enabled = !config.disable_api_websocket;
  // One `sdr` option turns on both the SDR setting and the relay catalog watch.
  c.sdr = config.sdr;
  c.sdr_relay_catalog_watch = config.sdr;
  c.startup_sdr_route_report = config.startup_sdr_route_report;
  c.profile_id = config.profile_id;
  return c;
}

// Resolves the running binary through /proc/self/exe; any error gives nothing, and the UI
// executable is then resolved without it.
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::uint32_t process_id(const OrchestratorSettings& settings) {
  // A nonzero pid in the settings replaces the real process id in logs and in the control service.
  return settings.pid != 0 ? settings.pid : static_cast<std::uint32_t>(::getpid());
}

// Completes at the first termination signal, logged as the shutdown event is and with
// the token cancelled as the event's watcher would; never when the signals can't be read.
asio::awaitable<void> stop_signal(StopSignals& signals, std::uint32_t pid, rt::CancellationToken token) {
  constexpr std::string_view kSignalTarget = "tolv_service::core_shutdown_signal";
  auto got = co_await signals.wait();
  if (!got && got.error() == std::errc::operation_canceled) co_return;  // serving ended first
  if (!got) {
    TOLV_WARN(kSignalTarget, "core shutdown signal wait failed", {{"pid", pid}, {"error", got.error().message()}});
    // When the signals can't be read, this branch waits on the token instead of returning.
    // Returning would win the race in run_core_mode and look like a stop request.
    co_await token.cancelled();
    co_return;
  }
  TOLV_WARN(kSignalTarget, "core shutdown event received", {{"pid", pid}, {"signal", signal_name(*got)}});
  // Cancelling the shutdown-event token is what the event's listener does, so the rest of shutdown
  // treats a signal and the event alike.
  token.cancel();
}

// Desktop messaging when the environment switches it on and the service is not local;
// an invalid configuration is logged and leaves it off.
std::optional<rt::JoinHandle<void>> start_desktop_messaging(
    const asio::any_io_executor& ex, const CoreConfig& config, std::shared_ptr<state::ClientCoreState> state,
    std::shared_ptr<desktop_auth::DesktopAuth> auth,
    std::shared_ptr<desktop_messaging::NotificationPreferences> preferences, rt::CancellationToken shutdown) {
  // A local service never starts desktop messaging, whatever the environment says.
  if (config.local) return std::nullopt;
  auto outcome = desktop_messaging::desktop_messaging_config_from_env(config.notification_app_id, config.ui_exe_path);
  // An invalid configuration is logged with the reason and leaves messaging off; the service still
  // runs.
  if (const auto* invalid = std::get_if<desktop_messaging::MessagingInvalid>(&outcome)) {
    TOLV_WARN(kTarget, "airship disabled",
              {{"feature", "desktop_messaging"}, {"setting", "CORVAN_AIRSHIP"}, {"reason", invalid->error}});
    return std::nullopt;
  }
  auto* configured = std::get_if<desktop_messaging::DesktopMessagingConfig>(&outcome);
  // Any outcome that is neither invalid nor a configuration leaves messaging off without a
  // warning.
  if (configured == nullptr) return std::nullopt;
  return desktop_messaging::spawn_desktop_messaging(ex, std::move(*configured), std::move(state), std::move(auth),
                                                    std::move(preferences), std::move(shutdown));
}

asio::awaitable<std::expected<void, ServiceError>> run_core_mode(CoreConfig config, OrchestratorInputs inputs,
                                                                 OrchestratorSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  state::ClientCoreState& state = *inputs.state;

  // A configure failure is reported once and ends the mode before any task starts.
  if (auto configured = state.control().configure(client_config_from_core_options(config)); !configured) {
    std::string text = "core configure failed: " + configured.error().message();
    inputs.failures.report_once(FailureStage::kConfigure, text);
    co_return std::unexpected(ServiceError::message(std::move(text)));
  }
  install_local_api_session(state, config);
  auto notification_preferences = desktop_messaging::new_notification_preferences(config.notification_app_id);
  auto startup_preferences = startup_preferences::migrate_startup_registration(
      config.notification_app_id, config.ui_exe_path, config.notification_product_name);
  auto desktop_auth = desktop_auth::load_desktop_auth(inputs.state, config.notification_app_id,
                                                      config.local_api_url && config.local_api_token);

  // A failed runtime start does not end core mode: it is logged, recorded in the state and
  // reported, and the control service stays up.
  if (inputs.runtime) {
    const auto started = co_await inputs.runtime->start_runtime();
    log_runtime_start_result(state, inputs.failures, started);
  }
  // Whether the runtime started or not; before every task of the main token.
  desktop_auth::spawn_desktop_auth_task(ex, desktop_auth);

  // The folder of this run's log file: the local API reports it, the diagnostics send from it.
  std::optional<std::filesystem::path> log_dir;
  // Without a log file, the control service and automatic diagnostics get no folder.
  if (inputs.log_file) log_dir = inputs.log_file->parent_path();

  CoreTeardown teardown;
  teardown.runtime = inputs.runtime;
  // The drain captures its own shared pointer to the state and reads the sessions only when
  // shut_down_core runs it.
  teardown.drain_session_reports = [state = inputs.state] {
    return state::drain_session_reports(state->sessions(), state->shared_clock());
  };
  // Long-running tasks start here, each with a clone of `teardown.main_token` (session
  // telemetry with `teardown.telemetry_token`), in the order of `teardown.tasks`; the
  // feature flags first, right after the token.
  teardown.tasks.push_back(gns_feature_flag::spawn_feature_flag_task(
      ex, inputs.state, desktop_auth::subscribe_desktop_auth_status(*desktop_auth), teardown.main_token.clone()));
  if (auto messaging = start_desktop_messaging(ex, config, inputs.state, desktop_auth, notification_preferences,
                                               teardown.main_token.clone())) {
    teardown.tasks.push_back(std::move(*messaging));
  }
  // The bridge writes the match record, telemetry reads it.
  auto match_record = std::make_shared<pendra_bridge::MatchRecord>();
  // --local opens the bridge to other machines, so its address is logged as a warning.
  if (config.local) {
    TOLV_WARN(pendra_bridge::kLogTarget, "pendra bridge reachable from other machines",
              {{"address", pendra_bridge::pendra_bridge_address(true)}});
  }
  teardown.tasks.push_back(pendra_bridge::spawn_pendra_bridge(ex, inputs.state, desktop_auth, match_record,
                                                              teardown.main_token.clone(), config.local));
  teardown.tasks.push_back(automatic_diagnostics::spawn_automatic_diagnostics(ex, inputs.state, log_dir,
                                                                              teardown.main_token.clone()));
  teardown.tasks.push_back(
      live_session_reporter::spawn_live_session_reporter(ex, inputs.state, teardown.main_token.clone()));
  // The game-launch reminder is this handle's holder once it exists; until then it
  // lives as long as the orchestrator, so the queue stays open.
  auto [analytics_handle, interaction_task] = interaction_analytics::spawn_interaction_analytics(
      ex, inputs.state, desktop_auth, teardown.main_token.clone(), config.local);
  // shut_down_core joins these tasks in push order: feature flags, messaging when present, bridge,
  // diagnostics, live session reporter, analytics.
  teardown.tasks.push_back(std::move(interaction_task));
  // A route event channel from the inputs is used when given; otherwise a fresh route analytics
  // channel supplies the events.
  auto route_events = inputs.route_events ? std::move(*inputs.route_events)
                                           : session_telemetry::route_analytics_channel().events;
  session_telemetry::SessionTelemetrySeams telemetry_seams;
  telemetry_seams.console_capture = [](std::shared_ptr<state::ClientCoreState> state,
                                       session_telemetry::DesktopAuthStatusReceiver identity, rt::CancellationToken token,
                                       session_telemetry::SessionTelemetryDb db,
                                       session_telemetry::UploadKickSender upload_kick) {
    return cs2_console::run_cs2_console_capture(std::move(state), std::move(identity), std::move(token), std::move(db),
                                                std::move(upload_kick));
  };
  // The one geolocation client: the local API and telemetry ask it, and its user cache
  // outlives every call.
  auto geo = ui_data::build_geo_client(ui_data::geo_service_origins(), inputs.state->shared_clock(),
                                       teardown.main_token.clone());
  // Telemetry runs on the telemetry token, not the main one. shut_down_core cancels that token
  // only after the runtime stop and the report drain, so telemetry can still take the drained
  // reports.
  auto telemetry = session_telemetry::spawn_session_telemetry(ex, inputs.state, desktop_auth,
                                                              teardown.telemetry_token.clone(), std::move(route_events),
                                                              std::make_shared<GeoUserLocation>(geo), match_record,
                                                              std::move(telemetry_seams));
  // The task is kept apart from `teardown.tasks` so it is joined between the drain and the other
  // tasks.
  teardown.session_telemetry = std::move(telemetry.task);
  // The last long-running task; nobody awaits it, it ends with the main token.
  game_launch_reminder::spawn_game_launch_reminder(
      ex, config.target_exe,
      game_launch_reminder::LaunchReminderContext{
          .product_name = util::resolve_notification_product_name(config.notification_product_name),
          .app_id = util::resolve_notification_app_id(config.notification_app_id),
          .ui_executable = tray::resolve_ui_executable(config.ui_exe_path, current_executable()),
          .state = inputs.state,
          // Activations may run at the same time: one at a time touches the handle.
          .enqueue_interaction_event =
              [analytics = std::make_shared<interaction_analytics::InteractionAnalytics>(std::move(analytics_handle)),
               mutex = std::make_shared<std::mutex>()](interaction_analytics::InteractionOutcome outcome) {
                // The analytics handle and mutex are shared by every copy of this callback, so
                // concurrent activations enqueue one at a time.
                std::lock_guard lock(*mutex);
                interaction_analytics::enqueue_interaction_event(*analytics, outcome);
              },
          .system = {},
      },
      teardown.main_token.clone());

  // The tray runs on its own thread until the main token is cancelled; nobody waits for it.
  const auto ui_exe = tray::resolve_ui_executable(config.ui_exe_path, current_executable());
  // Without a current-user registry, the tray gets none.
  auto hive = platform::Registry::current_user();
  tray::spawn_service_tray_thread(tray::TrayWindowInputs{
      .platform = inputs.tray ? inputs.tray : std::make_shared<platform::HeadlessTrayPlatform>(),
      .ui_exe = ui_exe,
      .icon_path = tray::resolve_tray_icon_path(config.tray_icon_path, ui_exe),
      .state = inputs.state,
      .signed_in = [status = desktop_auth::subscribe_desktop_auth_status(*desktop_auth)] {
        return status.borrow().signed_in;
      },
      .open_ui = tray::open_tray_ui,
      .registry = hive ? std::optional(std::move(*hive)) : std::nullopt,
      .shutdown = teardown.main_token.clone(),
      .clock = inputs.state->shared_clock(),
      .brand = util::product_brand(),
  });

  const std::uint32_t pid = process_id(settings);
  const BuildInfo& build = build_info();
  auto service = std::make_shared<grpc::ClientControlService>(grpc::ClientControlServiceParts{
      .notification_app_id = util::resolve_notification_app_id(config.notification_app_id),
      .notification_product_name = util::resolve_notification_product_name(config.notification_product_name),
      .executable_path = current_executable(),
      .log_dir = std::move(log_dir),
      .control_endpoint = config.control_endpoint,
      .mode = "core",
      .build = {.version = build.version,
                .git_sha = build.git_sha,
                .git_branch = build.git_branch,
                .git_dirty = build.git_dirty == "true",
                .build_ts = build.build_ts},
      .started_at_unix_ms = inputs.start_time_ms,
      .pid = pid,
      .state = inputs.state,
      .runtime = inputs.runtime,
      .notification_preferences = std::move(notification_preferences),
      .startup_preferences = std::move(startup_preferences),
      .tray_prompts = tray::current_user_tray_prompts(),
      .desktop_auth = std::move(desktop_auth),
      .telemetry_storage = std::move(telemetry.storage),
      .shutdown = teardown.main_token.clone(),
      .measurement = inputs.measurement,
      .geo = std::move(geo),
  });

  // A termination signal takes the shutdown event's road; registered before the
  // listener, so that a failure here leaves nothing running.
  auto signals = StopSignals::register_on(ex);
  if (!signals) co_return std::unexpected(ServiceError::os(signals.error()));
  teardown.listener = spawn_core_shutdown_listener(ex, pid, teardown.shutdown_event_token.clone());
  teardown.control_endpoint = grpc::format_local_control_endpoint(config.control_endpoint);
  // Warns for a TCP endpoint on a non-loopback address; a v4-mapped loopback address counts as
  // non-loopback here.
  if (const auto* tcp = config.control_endpoint.tcp();
      tcp != nullptr && !tcp->address.is_loopback_excluding_v4_mapped()) {
    // Only --local lets this through validation; the API has no authentication of its own.
    TOLV_WARN("tolv_service::grpc", "local control api reachable from other machines",
              {{"control_endpoint", teardown.control_endpoint}});
  }
  // The server gets its own clone of the main token and stops serving once it is cancelled.
  auto serving = grpc::serve_local_control_api(std::move(service), config.control_endpoint, teardown.main_token.clone());
  auto server = rt::spawn(ex, "local control api", std::move(serving));

  // The local API's Shutdown and the tray's Quit cancel the main token: the server's own
  // drain then gets the same grace as after the event, so that a call still waiting for
  // the outside does not hold up the stop.
  auto first = co_await (server.join() || teardown.shutdown_event_token.cancelled() ||
                         stop_signal(*signals, pid, teardown.shutdown_event_token.clone()) ||
                         teardown.main_token.cancelled());
  // Index 3 is the main token, cancelled by the local API's Shutdown or the tray's Quit: the
  // server is still running and goes to shut_down_core for its drain grace, with no warning.
  if (first.index() == 3) {
    teardown.running_server = std::move(server);
  } else if (first.index() != 0) {
    // Index 1 or 2 means the shutdown event or a signal; both cancelled the shutdown-event token,
    // and the still-running server is handed on the same way.
    TOLV_WARN("tolv_service::grpc", "core shutdown event stopping grpc server");
    teardown.running_server = std::move(server);
  } else if (auto& served = std::get<0>(first); !served) {
    // Index 0 means the server ended by itself. A failed join becomes an error chain of the
    // failure's message and its reason.
    teardown.server_error = util::ErrorChain(served.error().failure_message(), util::ErrorChain(served.error().reason));
  } else if (!*served) {
    // Here the join succeeded but the server returned an error, whose own chain is kept. A clean
    // end leaves neither an error nor a running server.
    teardown.server_error = served->error().chain();
  }
  // A failed server is no stop request: nobody waits on the exit, and the failure's report,
  // sent once the tasks are joined, gets the whole crash flush.
  if (!teardown.server_error && inputs.stopping) inputs.stopping();
  // GCC 12 destroys by-value arguments of a coroutine called inside co_await twice;
  // making the awaitable first avoids it.
  auto shutdown = shut_down_core(std::move(teardown), inputs.failures, settings.join_deadline);
  co_return co_await std::move(shutdown);
}

asio::awaitable<std::expected<void, ServiceError>> run_cli_mode(CliConfig config, OrchestratorInputs inputs,
                                                                OrchestratorSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  state::ClientCoreState& state = *inputs.state;

  const std::string target_exe = effective_target_exe(config);
  TOLV_INFO(kTarget, "cli packet relay target selected", {{"target_exe", target_exe}});
  // When the default target was given, its promotion is logged as well, next to the effective
  // target logged above.
  if (config.target_exe == kCliDefaultTargetExe) {
    TOLV_INFO(kTarget, "nf target default promoted", {{"target_exe", target_exe}});
  }

  // Unlike core mode, every cli failure ends the mode with an error and sends no failure report.
  if (auto configured = state.control().configure(client_config_from_cli_options(config)); !configured) {
    co_return std::unexpected(ServiceError::message("configure failed: " + configured.error().message()));
  }
  if (auto installed = install_cli_api_session(state, config); !installed) {
    co_return std::unexpected(ServiceError::message(std::move(installed.error())));
  }
  // Target capture is requested before the driver check, so it is set even when the mode then
  // ends.
  state.capture().request_target_capture(state::TargetProcessCapture::Enabled);
  // Any reason the packet driver is unavailable ends the mode before the runtime is started.
  if (auto reason = runtime::netfilter_driver_unavailable_reason(client_config_from_cli_options(config).relay_mode())) {
    co_return std::unexpected(ServiceError::message("runtime start failed: " + *reason));
  }

  if (inputs.runtime) {
    if (auto started = co_await inputs.runtime->start_runtime(); !started) {
      co_return std::unexpected(ServiceError::message("runtime start failed: " + started.error()));
    }
  }
  TOLV_INFO(kTarget, "cli mode running");

  rt::CancellationToken token;
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(live_session_reporter::spawn_live_session_reporter(ex, inputs.state, token.clone()));

  auto signals = StopSignals::register_on(ex);
  if (!signals) co_return std::unexpected(ServiceError::os(signals.error()));
  // The first signal of any kind ends the wait; a failed read ends the mode with its OS error.
  if (auto got = co_await signals->wait(); !got) co_return std::unexpected(ServiceError::os(got.error()));
  TOLV_INFO(kTarget, "cli shutdown requested");
  if (inputs.stopping) inputs.stopping();

  // Cancels the reporter's token, then joins each task with the deadline, logging a failure as a
  // warning.
  token.cancel();
  for (auto& task : tasks) {
    const std::string warning = task.name() + " task failed";
    co_await join_at_shutdown(task, kTarget, warning, settings.join_deadline);
  }
  co_return std::expected<void, ServiceError>();
}

}  // namespace

state::ClientConfig client_config_from_core_options(const CoreConfig& config) {
  // Core mode trims white space from the target executable; cli mode takes effective_target_exe as
  // it comes.
  state::ClientConfig c = shared_client_config(config, std::string(util::trim_white_space(config.target_exe)));
  // Both proxy settings are needed for local proxy capture; either one alone falls back to
  // capturing the target process.
  if (config.local_proxy_listen && config.local_proxy_destination) {
    c.capture = state::ClientConfig::LocalProxy{.listen = *config.local_proxy_listen,
                                                .destination = *config.local_proxy_destination,
                                                .proxy_flag = true};
  } else {
    c.capture = state::ClientConfig::TargetProcess{.target_exe = c.target_exe};
  }
  c.record_flow_stats = config.record_flow_stats;
  return c;
}

state::ClientConfig client_config_from_cli_options(const CliConfig& config) {
  state::ClientConfig c = shared_client_config(config, effective_target_exe(config));
  c.capture = state::ClientConfig::TargetProcess{.target_exe = c.target_exe};
  // In cli mode, flow statistics are recorded exactly when SDR is on.
  c.record_flow_stats = config.sdr;
  return c;
}

void install_local_api_session(state::ClientCoreState& state, const CoreConfig& config) {
  // Without both a URL and a token, no session is installed, and this is not treated as an error.
  if (!config.local_api_url || !config.local_api_token) return;
  std::string_view base_url = *config.local_api_url;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  state.api().set_api_session(std::string(base_url), std::string(util::trim_white_space(*config.local_api_token)),
                              false, 0);
}

std::expected<void, std::string> install_cli_api_session(state::ClientCoreState& state, const CliConfig& config) {
  // No URL at all gives the "must be set" error; a URL that fails its own check gives that check's
  // message.
  auto url = cli_api_url(config);
  if (!url) return std::unexpected(std::string("--api-url must be set"));
  if (!*url) return std::unexpected(std::move(url->error()));
  // A token that is missing or only white space counts as unset.
  const std::string_view token = config.api_token ? util::trim_white_space(*config.api_token) : std::string_view();
  if (token.empty()) return std::unexpected(std::string("--api-token must be set"));
  state.api().set_basic_api_session(std::move(**url), std::string(token));
  return {};
}

void log_runtime_start_result(state::ClientCoreState& state, const FailureReporter& failures,
                              const std::expected<void, std::string>& result) {
  if (result) {
    TOLV_INFO(kTarget, "core runtime started");
    return;
  }
  const std::string& error = result.error();
  // A lifecycle already in Errored keeps its earlier terminal error; otherwise a runtime failure
  // in the preparing stage is recorded.
  if (state.control().lifecycle() != state::ClientLifecycle::Errored) {
    state.control().set_terminal_error(
        state::TerminalLifecycleError{.error_type = state::TerminalErrorType::Preparing,
                                      .error_code = state::TerminalErrorCode::RuntimeFailure,
                                      .message = error});
  }
  // Reported only when no earlier stage has reported in this process.
  failures.report_once(FailureStage::kRuntimeStart, error);
  TOLV_ERROR(kTarget, "core runtime start failed; control service remains available", {{"error", error}});
}

asio::awaitable<std::expected<void, ServiceError>> run_client_core(OrchestratorInputs inputs,
                                                                   OrchestratorSettings settings) {
  // Awaitables made before co_await: see run_core_mode.
  if (auto* core = std::get_if<CoreConfig>(&inputs.command)) {
    // The config is moved out of the command first, because `inputs` itself is moved into the mode
    // on the next line.
    CoreConfig config = std::move(*core);
    auto mode = run_core_mode(std::move(config), std::move(inputs), settings);
    co_return co_await std::move(mode);
  }
  CliConfig config = std::get<CliConfig>(std::move(inputs.command));
  auto mode = run_cli_mode(std::move(config), std::move(inputs), settings);
  co_return co_await std::move(mode);
}

}  // namespace tolv::main
