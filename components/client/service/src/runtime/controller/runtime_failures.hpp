#pragma once
// The edges of a run's life that end in the lifecycle: a run's failure published as
// the terminal error, a failed capture change reported, and the filter driver's
// service checked before the packet filter opens.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "interceptor/io_error.hpp"
#include "platform/service_control.hpp"
#include "state/capture/capture_state.hpp"
#include "state/control/lifecycle.hpp"
#include "util/error_chain.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::runtime {

// How a run (its loop, an interceptor change, a lifecycle step) failed: a terminal
// lifecycle error that keeps its own type and code, or any other error with its
// chain of causes.
class RunError {
 public:
  static RunError terminal(state::TerminalLifecycleError error);
  static RunError chain(util::ErrorChain chain);
  // A lifecycle step the state store refused.
  static RunError refused(const state::ClientCoreError& error);

  const std::optional<state::TerminalLifecycleError>& terminal_error() const { return terminal_; }
  bool is_lifecycle_refusal() const { return lifecycle_refusal_; }

  const std::string& display() const { return chain_.display(); }
  const util::ErrorChain* cause() const { return chain_.cause(); }

 private:
  explicit RunError(util::ErrorChain chain) : chain_(std::move(chain)) {}
  util::ErrorChain chain_;
  std::optional<state::TerminalLifecycleError> terminal_;
  bool lifecycle_refusal_ = false;
};

// Logs ERROR "runtime terminal error published" and moves the lifecycle to errored
// with the error's type and code (unknown / runtime_failure for any other error).
void publish_runtime_terminal_error(state::ClientCoreState& state, const RunError& error);

// A capture change failed: disabling is terminal; enabling that found the driver
// not installed (by the error's kind, not its text) while a capture request waits
// arms the retry after driver setup; any other enabling failure becomes the client
// error message.
void update_target_process_capture(state::ClientCoreState& state, state::TargetProcessCapture capture,
                                   const interceptor::IoError& error);

// The filter driver's service as the service manager reports it.
enum class DriverServiceStatus : std::uint8_t { Running, NotInstalled, NotKernelDriver, NotRunning, QueryFailed };
DriverServiceStatus query_netfilter_driver_service(
    platform::ServiceControl& services = platform::system_service_control());
// "NetFilter driver service `ravizuv` is not installed", ...; none when running.
std::optional<std::string> driver_service_reason(DriverServiceStatus status);
// The reason text when the packet filter can't be used; none for other
// back-ends, which never ask the service manager.
std::optional<std::string> netfilter_driver_unavailable_reason(
    state::PacketRelayMode relay_mode, platform::ServiceControl& services = platform::system_service_control());
// The same as the interceptor's error: kind DriverNotInstalled for a missing
// service, Other for the rest.
std::optional<interceptor::IoError> netfilter_driver_unavailable_error(
    state::PacketRelayMode relay_mode, platform::ServiceControl& services = platform::system_service_control());
// Blocking: success when the driver service runs, else the reason.
std::expected<void, std::string> netfilter_driver_running(
    platform::ServiceControl& services = platform::system_service_control());
std::expected<void, std::string> check_netfilter_driver_service(
    platform::ServiceControl& services = platform::system_service_control());

}  // namespace tolv::runtime
