// What is running, starting and stopping it, ending the service, and switching the
// capture of the game process. The lifecycle only moves through the runtime controller;
// these bodies read the store and ask.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "grpc/client_control_service.hpp"
#include "grpc/control_replies.hpp"
#include "logging/log.hpp"
#include "rt/spawn.hpp"
#include "runtime/controller/run_preparation.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "state/client_core_state.hpp"
#include "util/utf8.hpp"

namespace tolv::grpc {

namespace {

// Log target used by this file's log messages.
constexpr std::string_view kTarget = "tolv_service::grpc";
// How long delayed_service_shutdown waits before it cancels the shutdown token.
constexpr auto kShutdownDelay = std::chrono::milliseconds(25);

// Every refusal from the runtime controller is answered as status 9, with the controller's text
// unchanged.
std::unexpected<Status> runtime_refused(std::string text) {
  return status_error(StatusCode::kFailedPrecondition, std::move(text));
}

std::unexpected<Status> runtime_unavailable() {
  return runtime_refused(std::string(runtime::kRuntimeControllerUnavailable));
}

// An absent path answers as the empty string.
std::string path_text(const std::optional<std::filesystem::path>& path) {
  return path ? util::utf8_lossy(path->native()) : std::string();
}

// Running, Preparing, Ready and Intercepting count as possibly running. Any other lifecycle,
// Errored for example, skips the stop during shutdown.
bool runtime_may_be_running(state::ClientLifecycle lifecycle) {
  using state::ClientLifecycle;
  return lifecycle == ClientLifecycle::Running || lifecycle == ClientLifecycle::Preparing ||
         lifecycle == ClientLifecycle::Ready || lifecycle == ClientLifecycle::Intercepting;
}

// Lets the Shutdown reply leave before the server starts draining.
boost::asio::awaitable<void> delayed_service_shutdown(rt::CancellationToken shutdown) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kShutdownDelay);
  boost::system::error_code ignored;
  // The wait's error is discarded, so the token is cancelled whether the timer expires or fails.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  shutdown.cancel();
}

}  // namespace

// Reads only fixed parts, so it never answers a status.
boost::asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> ClientControlService::get_core_info(
    Request<pb::GetCoreInfoRequest> /*request*/) {
  pb::GetCoreInfoResponse reply;
  reply.set_mode(parts_.mode);
  reply.set_pid(parts_.pid);
  reply.set_version(parts_.build.version);
  reply.set_git_sha(parts_.build.git_sha);
  reply.set_git_branch(parts_.build.git_branch);
  reply.set_git_dirty(parts_.build.git_dirty);
  reply.set_build_ts(parts_.build.build_ts);
  reply.set_started_at_unix_ms(parts_.started_at_unix_ms);
  reply.set_executable_path(path_text(parts_.executable_path));
  reply.set_control_endpoint(format_local_control_endpoint(parts_.control_endpoint));
  reply.set_log_dir(path_text(parts_.log_dir));
  co_return reply;
}

boost::asio::awaitable<UnaryResult<pb::StartResponse>> ClientControlService::start(
    Request<pb::StartRequest> /*request*/) {
  // With no runtime controller, the call answers status 9 before anything else is tried.
  if (!parts_.runtime) co_return runtime_unavailable();
  if (auto started = co_await parts_.runtime->start_runtime(); !started) {
    co_return runtime_refused(std::move(started.error()));
  }
  co_return pb::StartResponse{};
}

boost::asio::awaitable<UnaryResult<pb::StopResponse>> ClientControlService::stop(Request<pb::StopRequest> /*request*/) {
  if (!parts_.runtime) co_return runtime_unavailable();
  if (auto stopped = co_await parts_.runtime->stop_runtime(); !stopped) {
    co_return runtime_refused(std::move(stopped.error()));
  }
  co_return pb::StopResponse{};
}

boost::asio::awaitable<UnaryResult<pb::ShutdownResponse>> ClientControlService::shutdown(
    Request<pb::ShutdownRequest> /*request*/) {
  TOLV_INFO(kTarget, "core shutdown requested");
  // The lifecycle is read once, before any stop is attempted.
  const state::ClientLifecycle lifecycle = parts_.state->control().lifecycle();
  if (runtime_may_be_running(lifecycle)) {
    // A failed stop keeps the service up: the app can still see and retry.
    if (parts_.runtime) {
      if (auto stopped = co_await parts_.runtime->stop_runtime(); !stopped) {
        co_return runtime_refused(std::move(stopped.error()));
      }
    }
  } else {
    TOLV_INFO(kTarget, "core runtime not running during shutdown", {{"lifecycle", state::lifecycle_name(lifecycle)}});
  }
  // Spawned rather than awaited, so this method returns its reply first and the token is cancelled
  // about 25 ms later.
  rt::spawn(co_await boost::asio::this_coro::executor, "delayed service shutdown",
            delayed_service_shutdown(parts_.shutdown.clone()));
  co_return pb::ShutdownResponse{};
}

boost::asio::awaitable<UnaryResult<pb::EnableTargetProcessCaptureResponse>>
ClientControlService::enable_target_process_capture(Request<pb::EnableTargetProcessCaptureRequest> /*request*/) {
  state::ClientCoreState& store = *parts_.state;
  // While the capture gate is closed, nothing is requested and the call answers status 16.
  if (!store.capture().capture_gate()) {
    co_return status_error(StatusCode::kUnauthenticated, "desktop authentication is required for capture");
  }
  const state::ClientLifecycle lifecycle = store.control().lifecycle();
  // request_target_capture reports whether the request changed. If it was already Enabled but is
  // not yet applied, the capture is reapplied so the request is pushed again.
  const bool changed = store.capture().request_target_capture(state::TargetProcessCapture::Enabled);
  if (!changed && !store.control().target_capture_applied()) store.capture().reapply_target_capture();
  // Uses the lifecycle read before the request. Only an Errored runtime gets a start retry here.
  if (lifecycle == state::ClientLifecycle::Errored) {
    // The capture request above stays in force whatever the retry answers.
    if (!parts_.runtime) co_return runtime_unavailable();
    if (auto started = co_await parts_.runtime->start_runtime(); !started) {
      co_return runtime_refused(std::move(started.error()));
    }
  }
  co_return pb::EnableTargetProcessCaptureResponse{};
}

boost::asio::awaitable<UnaryResult<pb::DisableTargetProcessCaptureResponse>>
ClientControlService::disable_target_process_capture(Request<pb::DisableTargetProcessCaptureRequest> /*request*/) {
  state::ClientCoreState& store = *parts_.state;
  const bool changed = store.capture().request_target_capture(state::TargetProcessCapture::Disabled);
  // The mirror of enable: if the request was already Disabled but capture is still applied, it is
  // reapplied.
  if (!changed && store.control().target_capture_applied()) store.capture().reapply_target_capture();
  co_return pb::DisableTargetProcessCaptureResponse{};
}

boost::asio::awaitable<UnaryResult<pb::GetTargetProcessCaptureStateResponse>>
ClientControlService::get_target_process_capture_state(Request<pb::GetTargetProcessCaptureStateRequest> /*request*/) {
  const state::ControlSnapshot snapshot = parts_.state->control().snapshot_control();
  pb::GetTargetProcessCaptureStateResponse reply;
  // capture_applied is the inverse of the snapshot's capture_disabled.
  reply.set_capture_applied(!snapshot.capture_disabled);
  // Without a configuration, target_executable stays unset.
  if (snapshot.config) reply.set_target_executable(runtime::chosen_target_executable(*snapshot.config));
  reply.set_target_process_id(parts_.state->control().target_process_id());
  co_return reply;
}

}  // namespace tolv::grpc
