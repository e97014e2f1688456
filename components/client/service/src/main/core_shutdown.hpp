#pragma once
// The ordered end of `core` mode. Internal to the orchestrator (and its tests).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/controller/runtime_control.hpp"
#include "grpc/control_api_server.hpp"
#include "util/error_chain.hpp"
#include "main/failure_report.hpp"
#include "main/service_error.hpp"
#include "rt/cancellation.hpp"
#include "rt/spawn.hpp"

namespace tolv::main {

// How long the server may drain on its own before it is abandoned: enough for open
// streams to send their last item, too short for a client that stops reading to hold
// up shutdown.
inline constexpr std::chrono::milliseconds kServerDrainGrace{250};

// How the local control API server ended.
using ServeResult = std::expected<void, grpc::ControlServerError>;

// What `core` mode holds when serving ends.
struct CoreTeardown {
  rt::CancellationToken main_token;
  rt::CancellationToken telemetry_token;
  rt::CancellationToken shutdown_event_token;
  rt::JoinHandle<void> listener;
  // The server, when it was still running as the stop (the shutdown event, a signal, the
  // local API's Shutdown, the tray's Quit) ended serving: it is given kServerDrainGrace to
  // drain, then abandoned (its connections close at once) and joined.
  std::optional<rt::JoinHandle<ServeResult>> running_server;
  // The server ended with an error.
  std::optional<util::ErrorChain> server_error;
  std::string control_endpoint;  // text form, for the listen-failure log
  std::shared_ptr<runtime::RuntimeControl> runtime;
  // Completes and queues the session reports still waiting out their grace
  // period (run after the runtime stopped, before the telemetry token).
  std::function<boost::asio::awaitable<void>()> drain_session_reports;
  std::optional<rt::JoinHandle<void>> session_telemetry;
  // Every other long-running task, in join order.
  std::vector<rt::JoinHandle<void>> tasks;
};

// Cancels, joins and stops in the fixed order; each join and the drain waits at most
// `join_deadline`. Ends with the server's error when it had one.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ServiceError>> shut_down_core(
    CoreTeardown teardown, FailureReporter failures, std::chrono::milliseconds join_deadline);

}  // namespace tolv::main
