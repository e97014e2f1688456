#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "state/net.hpp"

namespace tolv::state {

// Byte value meaning "nothing stored" in the one-byte error and mode slots.
inline constexpr std::uint8_t kNoneByte = 255;

enum class ClientLifecycle : std::uint8_t {
  Idle = 0,
  Configured = 1,
  Running = 2,  // readers compare against it; no transition enters it
  Preparing = 3,
  Ready = 4,
  Intercepting = 5,
  Stopping = 6,
  Errored = 7,
};

// Lower-case display name used in logs and error texts.
std::string_view lifecycle_name(ClientLifecycle lifecycle);
// Debug name ("Idle", "Preparing", ...).
std::string_view lifecycle_debug_name(ClientLifecycle lifecycle);
// The local control API numbers the lifecycle differently from the byte kept
// here (idle 1, configured 2, running 3, stopping 4, preparing 6, ready 7,
// intercepting 8, errored 10); always map through this table.
std::int32_t lifecycle_api_value(ClientLifecycle lifecycle);

// Input of the lifecycle machine.
struct LifecycleTransition {
  enum class Kind : std::uint8_t {
    Configure,
    Start,
    Retry,
    PrepareComplete,
    Ready,
    Intercept,
    Stop,
    Reset,
    Error,
  };
  Kind kind = Kind::Configure;
  // Only for PrepareComplete: capture is not applied yet, so go to ready.
  bool capture_not_applied = false;

  static constexpr LifecycleTransition configure() { return {Kind::Configure}; }
  static constexpr LifecycleTransition start() { return {Kind::Start}; }
  static constexpr LifecycleTransition retry() { return {Kind::Retry}; }
  static constexpr LifecycleTransition prepare_complete(bool capture_not_applied) {
    return {Kind::PrepareComplete, capture_not_applied};
  }
  static constexpr LifecycleTransition ready() { return {Kind::Ready}; }
  static constexpr LifecycleTransition intercept() { return {Kind::Intercept}; }
  static constexpr LifecycleTransition stop() { return {Kind::Stop}; }
  static constexpr LifecycleTransition reset() { return {Kind::Reset}; }
  static constexpr LifecycleTransition error() { return {Kind::Error}; }

  // Action text used when the input is refused ("stop", "reset" and "error"
  // are never refused but still have a name).
  std::string_view action() const;
  // Whether applying the input empties the stored error.
  bool clears_error() const;
};

// The lifecycle the input leads to from `from`, or nothing when refused.
std::optional<ClientLifecycle> lifecycle_target(ClientLifecycle from, LifecycleTransition input);

class ClientCoreError {
 public:
  enum class Kind : std::uint8_t { NotConfigured, InvalidState };

  static ClientCoreError not_configured() { return ClientCoreError(Kind::NotConfigured, {}, ClientLifecycle::Idle); }
  static ClientCoreError invalid_state(std::string_view action, ClientLifecycle state) {
    return ClientCoreError(Kind::InvalidState, action, state);
  }

  Kind kind() const { return kind_; }
  std::string_view action() const { return action_; }
  ClientLifecycle state() const { return state_; }

  // "client core is not configured" / "{action} not allowed while lifecycle is {state}".
  std::string message() const;
  // "NotConfigured" / "InvalidState { action: \"start\", state: Preparing }".
  std::string debug_string() const;

  friend bool operator==(const ClientCoreError&, const ClientCoreError&) = default;

 private:
  ClientCoreError(Kind kind, std::string_view action, ClientLifecycle state)
      : kind_(kind), action_(action), state_(state) {}

  Kind kind_;
  std::string_view action_;  // always one of the machine's static action texts
  ClientLifecycle state_;
};

enum class PacketRelayMode : std::uint8_t { Proxy = 0, Nf = 1 };
std::string_view packet_relay_mode_name(PacketRelayMode mode);  // "proxy" / "nf"

class ConfigureError {
 public:
  enum class Kind : std::uint8_t { ModeLocked, InvalidLifecycle };

  static ConfigureError mode_locked(PacketRelayMode locked, PacketRelayMode requested) {
    ConfigureError e(Kind::ModeLocked);
    e.locked_ = locked;
    e.requested_ = requested;
    return e;
  }
  static ConfigureError invalid_lifecycle(ClientLifecycle state) {
    ConfigureError e(Kind::InvalidLifecycle);
    e.state_ = state;
    return e;
  }

  Kind kind() const { return kind_; }
  PacketRelayMode locked() const { return locked_; }
  PacketRelayMode requested() const { return requested_; }
  ClientLifecycle state() const { return state_; }

  // "packet relay mode already locked to {locked}, cannot switch to {requested}" /
  // "configure not allowed while lifecycle is {state}".
  std::string message() const;

  friend bool operator==(const ConfigureError&, const ConfigureError&) = default;

 private:
  explicit ConfigureError(Kind kind) : kind_(kind) {}
  Kind kind_;
  PacketRelayMode locked_ = PacketRelayMode::Proxy;
  PacketRelayMode requested_ = PacketRelayMode::Proxy;
  ClientLifecycle state_ = ClientLifecycle::Idle;
};

enum class TerminalErrorType : std::uint8_t { Unknown = 0, Preparing = 1, Intercepting = 2, Stopping = 3 };
enum class TerminalErrorCode : std::uint8_t {
  Unknown = 0,
  NoCandidateIngresses = 1,
  ValveSdrInitialRoutesUnavailable = 2,
  ReadyTransitionFailed = 3,
  TargetProcessCaptureDisableFailed = 4,
  RuntimeFailure = 5,
};
std::string_view terminal_error_type_name(TerminalErrorType type);  // "unknown", "preparing", ...
std::string_view terminal_error_code_name(TerminalErrorCode code);  // "runtime_failure", ...
std::string_view terminal_error_type_debug_name(TerminalErrorType type);
std::string_view terminal_error_code_debug_name(TerminalErrorCode code);

// The local API reports a stored type or code as value + 1, and none as 0.
constexpr std::int32_t error_byte_api_value(std::uint8_t stored) {
  return stored == kNoneByte ? 0 : std::int32_t{stored} + 1;
}

// A failure that put the core into errored. Also an error value of its own, so
// that whoever publishes a task's failure can recover type and code.
struct TerminalLifecycleError {
  TerminalErrorType error_type = TerminalErrorType::Unknown;
  TerminalErrorCode error_code = TerminalErrorCode::Unknown;
  std::string message;

  // Display form: the message.
  const std::string& display() const { return message; }
  // Diagnostic form, fields in declaration order.
  std::string debug_string() const;

  friend bool operator==(const TerminalLifecycleError&, const TerminalLifecycleError&) = default;
};

// The client configuration stored by `configure` and handed out whole by
// `runtime_config`. Built by the start-up orchestration from the command line.
struct ClientConfig {
  struct LocalProxy {
    util::SocketAddress listen;
    util::SocketAddress destination;
    bool proxy_flag = false;
    friend bool operator==(const LocalProxy&, const LocalProxy&) = default;
  };
  struct TargetProcess {
    std::string target_exe;
    friend bool operator==(const TargetProcess&, const TargetProcess&) = default;
  };

  std::string target_exe;
  // Alternative index = capture number: 0 local proxy, 1 target process.
  std::variant<LocalProxy, TargetProcess> capture{TargetProcess{}};
  std::optional<std::uint32_t> run_marker;
  std::uint64_t forwarding_decision_budget_ms = 0;
  std::uint64_t direct_vs_overlay_idle_reevaluation_ms = 0;
  std::uint64_t route_provider_vexor_request_timeout_ms = 0;
  std::uint64_t direct_vs_overlay_measurement_duration_ms = 0;
  std::uint64_t direct_vs_overlay_per_probe_timeout_ms = 0;
  std::uint32_t direct_vs_overlay_target_sample_count = 0;
  std::uint32_t direct_vs_overlay_max_probe_rate_pps = 0;
  bool api_websocket_enabled = true;
  bool sdr = false;
  bool sdr_relay_catalog_watch = false;
  bool record_flow_stats = false;
  bool startup_sdr_route_report = false;
  std::optional<std::uint8_t> profile_id;

  PacketRelayMode relay_mode() const {
    return capture.index() == 0 ? PacketRelayMode::Proxy : PacketRelayMode::Nf;
  }

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};
using ClientCoreConfig = ClientConfig;

// The data under the control lock.
struct ControlState {
  std::optional<std::string> control_plane_connection_detail;
  std::optional<std::string> error_message;
  std::optional<ClientConfig> client_config;
  std::uint8_t control_plane_connection_state = 0;  // 0 not connected, 1 connected
  std::uint8_t packet_relay_mode = 2;               // PacketRelayMode, 2 = not locked yet
  std::uint8_t error_type = kNoneByte;              // TerminalErrorType
  std::uint8_t error_code = kNoneByte;              // TerminalErrorCode
  ClientLifecycle lifecycle = ClientLifecycle::Idle;

  bool error_slot_empty() const {
    return !error_message && error_type == kNoneByte && error_code == kNoneByte;
  }
  void clear_error_slot() {
    error_message.reset();
    error_type = kNoneByte;
    error_code = kNoneByte;
  }
};

// A consistent copy of the control state; shares nothing with the store.
struct ControlSnapshot {
  std::optional<std::string> control_plane_detail;
  std::optional<std::string> error_message;
  std::optional<ClientConfig> config;
  bool capture_disabled = true;
  std::uint8_t control_plane_state = 0;
  std::uint8_t configured_mode = 2;
  std::uint8_t error_type = kNoneByte;
  std::uint8_t error_code = kNoneByte;
  ClientLifecycle lifecycle = ClientLifecycle::Idle;
};

// The lifecycle machine. The caller holds the control lock for writing.
// Refusals change nothing; an accepted input writes the new lifecycle, empties
// the error slot where the input says so (also when the state is unchanged)
// and logs "client lifecycle changed" when the state changed.
std::expected<void, ClientCoreError> transition_lifecycle(ControlState& control, LifecycleTransition input,
                                                          std::string_view reason);

}  // namespace tolv::state
