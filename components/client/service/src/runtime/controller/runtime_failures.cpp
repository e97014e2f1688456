/*
 * Turns run failures into lifecycle state and reads the filter driver's service status. RunError's
 * factories record whether an error is terminal, keeping its own type and code, or a lifecycle
 * refusal. publish_runtime_terminal_error folds any non-terminal error into unknown /
 * runtime_failure before moving the lifecycle to errored. update_target_process_capture splits a
 * failed capture change three ways, by capture direction and by error kind. Every driver check
 * goes through query_netfilter_driver_service, whose status driver_service_reason turns into text,
 * and the relay-mode wrappers skip the service manager unless the back-end is the packet filter.
 */
#include "runtime/controller/runtime_failures.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "nf_ffi/nf_ffi.hpp"
#include "platform/nf_driver.hpp"
#include "runtime/log_target.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {

namespace {

// Shared by the terminal and the stored-message branches, so both read alike, e.g. "failed to
// update target process capture: nf_disable failed".
constexpr std::string_view kUpdateFailedPrefix = "failed to update target process capture: ";

}  // namespace

// The chain holds only the message text; the whole error is kept in terminal_ so that publishing
// reuses its type and code unchanged.
RunError RunError::terminal(state::TerminalLifecycleError error) {
  RunError e{util::ErrorChain(error.message)};
  e.terminal_ = std::move(error);
  return e;
}

RunError RunError::chain(util::ErrorChain chain) { return RunError(std::move(chain)); }

// Only the refusal's message is kept and terminal_ stays empty, so publishing a refusal yields
// unknown / runtime_failure.
RunError RunError::refused(const state::ClientCoreError& error) {
  RunError e{util::ErrorChain(error.message())};
  e.lifecycle_refusal_ = true;
  return e;
}

void publish_runtime_terminal_error(state::ClientCoreState& state, const RunError& error) {
  // A non-terminal error becomes Unknown / RuntimeFailure with the whole chain as its message:
  // "loop failed" caused by "eof" publishes "loop failed: eof".
  state::TerminalLifecycleError terminal = error.terminal_error().value_or(state::TerminalLifecycleError{
      .error_type = state::TerminalErrorType::Unknown,
      .error_code = state::TerminalErrorCode::RuntimeFailure,
      .message = util::error_chain_message(error),
  });
  // The type and code are logged by their enum names, e.g. "unknown" and "runtime_failure".
  TOLV_ERROR(kTarget, "runtime terminal error published",
             {{"error_type", state::terminal_error_type_name(terminal.error_type)},
              {"error_code", state::terminal_error_code_name(terminal.error_code)},
              {"error", terminal.message}});
  // This moves the lifecycle to Errored and stores the type, code and message.
  state.control().set_terminal_error(std::move(terminal));
}

void update_target_process_capture(state::ClientCoreState& state, state::TargetProcessCapture capture,
                                   const interceptor::IoError& error) {
  // Used only for the warning at the end; the stored messages use display() instead.
  const std::string chain = util::error_chain_message(error);
  // A failed disable ends the lifecycle as Intercepting / TargetProcessCaptureDisableFailed.
  if (capture == state::TargetProcessCapture::Disabled) {
    state.control().set_terminal_error(state::TerminalLifecycleError{
        .error_type = state::TerminalErrorType::Intercepting,
        .error_code = state::TerminalErrorCode::TargetProcessCaptureDisableFailed,
        .message = std::string(kUpdateFailedPrefix) + error.display(),
    });
  } else {
    // Only the error's kind is checked, never its text. reapply_pending_capture is consulted only
    // for DriverNotInstalled, and when a capture request waits, the retry is armed and the
    // function returns with no message and no warning.
    if (error.kind() == interceptor::IoErrorKind::DriverNotInstalled && state.capture().reapply_pending_capture()) {
      TOLV_INFO(kTarget, "capture waiting for driver setup");
      return;
    }
    // Any other enabling failure leaves the lifecycle as it is and only sets the client error
    // message.
    state.control().set_error_message(std::string(kUpdateFailedPrefix) + error.display());
  }
  // Both the terminal and the stored-message paths reach this warning; the early return above is
  // the only path that skips it.
  TOLV_WARN(kTarget, "target process capture update failed",
            {{"error", chain}, {"target_process_capture", state::target_process_capture_name(capture)}});
}

// NotInstalled comes only from that specific query error, and any other query error is
// QueryFailed.
DriverServiceStatus query_netfilter_driver_service(platform::ServiceControl& services) {
  const auto status = services.query_service_status(nf_ffi::kDriverName);
  if (!status) {
    return status.error() == platform::ServiceQueryError::NotInstalled ? DriverServiceStatus::NotInstalled
                                                                       : DriverServiceStatus::QueryFailed;
  }
  // Either driver bit is accepted; an own-process service type has neither and fails here.
  if ((status->service_type & (platform::kServiceKernelDriver | platform::kServiceFileSystemDriver)) == 0) {
    return DriverServiceStatus::NotKernelDriver;
  }
  // Any state other than running, such as stopped or start pending, counts as NotRunning.
  if (status->current_state != platform::kServiceRunning) return DriverServiceStatus::NotRunning;
  return DriverServiceStatus::Running;
}

// QueryFailed breaks out of the switch so that its text comes from the return below, which also
// covers any value outside the enumerators.
std::optional<std::string> driver_service_reason(DriverServiceStatus status) {
  switch (status) {
    case DriverServiceStatus::Running:
      return std::nullopt;
    case DriverServiceStatus::NotInstalled:
      return fmt::format("NetFilter driver service `{}` is not installed", nf_ffi::kDriverName);
    case DriverServiceStatus::NotKernelDriver:
      return fmt::format("NetFilter service `{}` is not a kernel driver service", nf_ffi::kDriverName);
    case DriverServiceStatus::NotRunning:
      return fmt::format("NetFilter driver service `{}` is not running", nf_ffi::kDriverName);
    case DriverServiceStatus::QueryFailed:
      break;
  }
  return fmt::format("failed to query NetFilter driver service `{}`", nf_ffi::kDriverName);
}

std::optional<std::string> netfilter_driver_unavailable_reason(state::PacketRelayMode relay_mode,
                                                               platform::ServiceControl& services) {
  // Other back-ends return before any service query is made.
  if (relay_mode != state::PacketRelayMode::Nf) return std::nullopt;
  return driver_service_reason(query_netfilter_driver_service(services));
}

std::optional<interceptor::IoError> netfilter_driver_unavailable_error(state::PacketRelayMode relay_mode,
                                                                      platform::ServiceControl& services) {
  if (relay_mode != state::PacketRelayMode::Nf) return std::nullopt;
  const DriverServiceStatus status = query_netfilter_driver_service(services);
  auto reason = driver_service_reason(status);
  if (!reason) return std::nullopt;
  // Only a missing service gets DriverNotInstalled, the kind update_target_process_capture needs
  // before it arms the retry; the reason text is kept unchanged.
  return interceptor::IoError(status == DriverServiceStatus::NotInstalled ? interceptor::IoErrorKind::DriverNotInstalled
                                                                          : interceptor::IoErrorKind::Other,
                              std::move(*reason));
}

std::expected<void, std::string> check_netfilter_driver_service(platform::ServiceControl& services) {
  if (auto reason = driver_service_reason(query_netfilter_driver_service(services))) {
    return std::unexpected(std::move(*reason));
  }
  return {};
}

// Forwards to the same check, so both names give identical results.
std::expected<void, std::string> netfilter_driver_running(platform::ServiceControl& services) {
  return check_netfilter_driver_service(services);
}

}  // namespace tolv::runtime
