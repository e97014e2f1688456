#pragma once

// Target-process capture: what capture should be (a watch the runtime
// follows), what the interceptor has applied, and the sign-in gate that keeps
// capture off while no desktop user is signed in.

#include <cstdint>
#include <string_view>

namespace tolv::state {

enum class TargetProcessCapture : std::uint8_t { Enabled = 0, Disabled = 1 };

// "enabled" / "disabled", the value of every `target_process_capture` log field.
constexpr std::string_view target_process_capture_name(TargetProcessCapture value) {
  return value == TargetProcessCapture::Enabled ? "enabled" : "disabled";
}

enum class CaptureGateState : std::uint8_t { Closed = 0, Open = 1, NotYetSet = 2 };

// The data under the capture-gate mutex. The retry-armed flag lives beside it
// as an atomic because the runtime polls it without the mutex.
struct CaptureGate {
  CaptureGateState state = CaptureGateState::NotYetSet;
  // Capture was switched on by the gate opening and is not applied yet.
  bool gate_enabled_pending = false;
};

}  // namespace tolv::state
