#pragma once
// `run_client_core`: the life of the service in `core` or `cli` mode, from configuring
// the client to the ordered shutdown.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rt/mpsc.hpp"
#include "runtime/controller/runtime_control.hpp"
#include "main/config.hpp"
#include "main/failure_report.hpp"
#include "main/service_error.hpp"
#include "state/control/lifecycle.hpp"
#include "state/sessions/route_events.hpp"

namespace tolv::probe_runners {
struct ManualMeasurementAccess;
}
namespace tolv::state {
class ClientCoreState;
}

namespace tolv::platform {
class TrayPlatform;
}

namespace tolv::main {


// Names of the long-running tasks; a task's join error is logged as "<name> task
// failed". Shutdown joins session telemetry first, then the others in this order,
// which is also the order they are started in.
inline constexpr std::string_view kSessionTelemetryTask = "session telemetry";
inline constexpr std::string_view kFeatureFlagTask = "gns feature flag";
inline constexpr std::string_view kDesktopMessagingTask = "desktop messaging";
inline constexpr std::string_view kPendraBridgeTask = "pendra bridge";
inline constexpr std::string_view kAutomaticDiagnosticsTask = "automatic diagnostics";
inline constexpr std::string_view kLiveSessionReporterTask = "live session reporter";
inline constexpr std::string_view kInteractionAnalyticsTask = "interaction analytics";

// How long shutdown waits for each task (and for the session-report drain) before it
// gives the task up and goes on.
inline constexpr std::chrono::milliseconds kShutdownJoinDeadline{10'000};

struct OrchestratorInputs {
  ServiceCommand command;
  std::optional<std::filesystem::path> log_file;
  std::shared_ptr<state::ClientCoreState> state;
  FailureReporter failures;
  std::shared_ptr<runtime::RuntimeControl> runtime;  // null while the process has no runtime controller
  std::uint64_t start_time_ms = 0;
  std::shared_ptr<probe_runners::ManualMeasurementAccess> measurement;  // null: no manual measurement runner
  // The receiving end of the route-analytics queue, for session telemetry (none: a queue
  // of its own that nothing fills).
  std::optional<rt::mpsc::Receiver<state::RouteEvent>> route_events{};
  // The tray's host in `core` mode (null: a headless host of its own).
  std::shared_ptr<platform::TrayPlatform> tray{};
  // Called once when the service is told to stop, before anything is cancelled; not when
  // its local API server fails.
  std::function<void()> stopping{};
};

// Process-level facts the orchestrator reads; tests substitute their own.
struct OrchestratorSettings {
  std::uint32_t pid = 0;  // 0: this process's id
  std::chrono::milliseconds join_deadline = kShutdownJoinDeadline;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, ServiceError>> run_client_core(
    OrchestratorInputs inputs, OrchestratorSettings settings = {});

[[nodiscard]] state::ClientConfig client_config_from_core_options(const CoreConfig& config);
[[nodiscard]] state::ClientConfig client_config_from_cli_options(const CliConfig& config);

// With both --local-api-url and --local-api-token: publishes a refreshable session for
// the URL without trailing "/" and the trimmed token. Otherwise nothing.
void install_local_api_session(state::ClientCoreState& state, const CoreConfig& config);

// Publishes the static session of --api-url and --api-token, or says which is missing
// or wrong.
[[nodiscard]] std::expected<void, std::string> install_cli_api_session(state::ClientCoreState& state,
                                                                      const CliConfig& config);

// After a failed start: lifecycle errored (unless it already is), one stage-2 report,
// and the error log; the control API is served either way.
void log_runtime_start_result(state::ClientCoreState& state, const FailureReporter& failures,
                              const std::expected<void, std::string>& result);

}  // namespace tolv::main
