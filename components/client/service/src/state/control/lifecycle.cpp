/*
 * Implements the lifecycle machine and its name and number tables. Lookups use an enum's byte as
 * an index into parallel constant arrays, so each table's order must match its enum's byte values.
 * lifecycle_target decides where each input leads. transition_lifecycle applies that result to a
 * ControlState the caller already holds for writing. It writes nothing on refusal, clears the
 * error slot before its same-state early return, and logs only real changes. The error classes
 * build their messages from the same name tables.
 */
#include "state/control/lifecycle.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace tolv::state {

namespace {

// Indexed by the ClientLifecycle byte, so the order must follow the enum exactly: entry 3 is
// "preparing" because Preparing is 3.
constexpr std::array<std::string_view, 8> kLifecycleNames = {
    "idle", "configured", "running", "preparing", "ready", "intercepting", "stopping", "errored"};
constexpr std::array<std::string_view, 8> kLifecycleDebugNames = {
    "Idle", "Configured", "Running", "Preparing", "Ready", "Intercepting", "Stopping", "Errored"};
// Local API numbering, indexed by the internal byte.
constexpr std::array<std::int32_t, 8> kLifecycleApiValues = {1, 2, 3, 6, 7, 8, 4, 10};

// Indexed by the TerminalErrorType byte; the debug table below must keep the same order.
constexpr std::array<std::string_view, 4> kErrorTypeNames = {"unknown", "preparing", "intercepting", "stopping"};
constexpr std::array<std::string_view, 4> kErrorTypeDebugNames = {"Unknown", "Preparing", "Intercepting",
                                                                  "Stopping"};
// Six entries, one per TerminalErrorCode byte 0 to 5; a new code needs an entry here and in the
// debug table, or its lookups throw.
constexpr std::array<std::string_view, 6> kErrorCodeNames = {
    "unknown",         "no_candidate_ingresses", "valve_sdr_initial_routes_unavailable", "ready_transition_failed",
    "target_process_capture_disable_failed", "runtime_failure"};
constexpr std::array<std::string_view, 6> kErrorCodeDebugNames = {
    "Unknown", "NoCandidateIngresses", "ValveSdrInitialRoutesUnavailable", "ReadyTransitionFailed",
    "TargetProcessCaptureDisableFailed", "RuntimeFailure"};

}  // namespace

// std::array::at checks the index, so a byte outside 0 to 7 throws std::out_of_range instead of
// reading past the table.
std::string_view lifecycle_name(ClientLifecycle lifecycle) {
  return kLifecycleNames.at(static_cast<std::size_t>(lifecycle));
}

std::string_view lifecycle_debug_name(ClientLifecycle lifecycle) {
  return kLifecycleDebugNames.at(static_cast<std::size_t>(lifecycle));
}

// Example: Stopping is byte 6, and entry 6 of the API table is 4, so the local API reports
// stopping as 4.
std::int32_t lifecycle_api_value(ClientLifecycle lifecycle) {
  return kLifecycleApiValues.at(static_cast<std::size_t>(lifecycle));
}

std::string_view LifecycleTransition::action() const {
  switch (kind) {
    case Kind::Configure: return "configure";
    case Kind::Start: return "start";
    case Kind::Retry: return "retry";
    case Kind::PrepareComplete: return "prepare_complete";
    case Kind::Ready: return "ready";
    case Kind::Intercept: return "intercept";
    case Kind::Stop: return "stop";
    case Kind::Reset: return "reset";
    case Kind::Error: return "error";
  }
  // Reached only for a kind outside the enumerators, which the switch does not cover.
  return "unknown";
}

// PrepareComplete, Stop and Error keep whatever error is stored; every other accepted input
// empties the slot.
bool LifecycleTransition::clears_error() const {
  switch (kind) {
    case Kind::PrepareComplete:
    case Kind::Stop:
    case Kind::Error: return false;
    default: return true;
  }
}

// Stop, Reset and Error are accepted from every state, including their own target. Configure,
// Ready and Intercept also accept staying where they are, which transition_lifecycle treats as
// success without a log line.
std::optional<ClientLifecycle> lifecycle_target(ClientLifecycle from, LifecycleTransition input) {
  using L = ClientLifecycle;
  using K = LifecycleTransition::Kind;
  switch (input.kind) {
    case K::Configure:
      if (from == L::Idle || from == L::Configured) return L::Configured;
      return std::nullopt;
    case K::Start:
      if (from == L::Configured) return L::Preparing;
      return std::nullopt;
    case K::Retry:
      if (from == L::Errored) return L::Preparing;
      return std::nullopt;
    case K::PrepareComplete:
      // The flag picks the branch: prepare_complete(true) from Preparing gives Ready, and
      // prepare_complete(false) gives Intercepting.
      if (from == L::Preparing) return input.capture_not_applied ? L::Ready : L::Intercepting;
      return std::nullopt;
    case K::Ready:
      if (from == L::Preparing || from == L::Ready || from == L::Intercepting) return L::Ready;
      return std::nullopt;
    case K::Intercept:
      if (from == L::Ready || from == L::Intercepting) return L::Intercepting;
      return std::nullopt;
    case K::Stop: return L::Stopping;
    case K::Reset: return L::Configured;
    case K::Error: return L::Errored;
  }
  return std::nullopt;
}

// NotConfigured carries no action or state, so its text is fixed; InvalidState renders the action
// and the lower-case state name.
std::string ClientCoreError::message() const {
  if (kind_ == Kind::NotConfigured) return "client core is not configured";
  return fmt::format("{} not allowed while lifecycle is {}", action_, lifecycle_name(state_));
}

std::string ClientCoreError::debug_string() const {
  if (kind_ == Kind::NotConfigured) return "NotConfigured";
  return fmt::format("InvalidState {{ action: \"{}\", state: {} }}", action_, lifecycle_debug_name(state_));
}

// Any mode other than Proxy prints as "nf".
std::string_view packet_relay_mode_name(PacketRelayMode mode) {
  return mode == PacketRelayMode::Proxy ? "proxy" : "nf";
}

std::string ConfigureError::message() const {
  if (kind_ == Kind::ModeLocked) {
    return fmt::format("packet relay mode already locked to {}, cannot switch to {}", packet_relay_mode_name(locked_),
                       packet_relay_mode_name(requested_));
  }
  return fmt::format("configure not allowed while lifecycle is {}", lifecycle_name(state_));
}

std::string_view terminal_error_type_name(TerminalErrorType type) {
  return kErrorTypeNames.at(static_cast<std::size_t>(type));
}
std::string_view terminal_error_code_name(TerminalErrorCode code) {
  return kErrorCodeNames.at(static_cast<std::size_t>(code));
}
std::string_view terminal_error_type_debug_name(TerminalErrorType type) {
  return kErrorTypeDebugNames.at(static_cast<std::size_t>(type));
}
std::string_view terminal_error_code_debug_name(TerminalErrorCode code) {
  return kErrorCodeDebugNames.at(static_cast<std::size_t>(code));
}

std::string TerminalLifecycleError::debug_string() const {
  return fmt::format("TerminalLifecycleError {{ error_type: {}, error_code: {}, message: \"{}\" }}",
                     terminal_error_type_debug_name(error_type), terminal_error_code_debug_name(error_code), message);
}

std::expected<void, ClientCoreError> transition_lifecycle(ControlState& control, LifecycleTransition input,
                                                          std::string_view reason) {
  const ClientLifecycle from = control.lifecycle;
  const std::optional<ClientLifecycle> to = lifecycle_target(from, input);
  // A refusal returns before any write, so the lifecycle and the error slot stay exactly as they
  // were.
  if (!to) return std::unexpected(ClientCoreError::invalid_state(input.action(), from));

  control.lifecycle = *to;
  // The slot is cleared even when the state does not change; for example, Reset from Configured
  // still empties a stored error.
  if (input.clears_error()) control.clear_error_slot();
  // Same-state transitions stop here, so they never produce a "client lifecycle changed" entry.
  if (*to == from) return {};

  // Entering Errored logs at error level; every other change logs at info, with from, to and the
  // caller's reason.
  TOLV_LOG(*to == ClientLifecycle::Errored ? logging::Level::kError : logging::Level::kInfo, "tolv_service::state",
           "client lifecycle changed",
           {{"from", lifecycle_name(from)}, {"to", lifecycle_name(*to)}, {"reason", reason}});
  return {};
}

}  // namespace tolv::state
