/*
 * Keeps the requested target-process capture in a watch, forced to Disabled while the sign-in gate
 * is closed. It also arms a single retry when the gate's own enabling is still pending because the
 * interceptor has not applied it. The gate methods take the capture-gate mutex first and throw
 * when it is poisoned, then touch the watch under it, so the gate state, the pending flag and the
 * watch value move together. The retry flag is an atomic written only under that mutex but
 * readable without it.
 */
#include "state/capture/capture_state.hpp"

#include "logging/log.hpp"
#include "state/capture/capture_store.hpp"
#include "state/control/control_store.hpp"
#include "state/log_target.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {

namespace {

// A holder that failed inside the gate left its three bytes in an unknown
// combination; going on could switch capture on against the sign-in gate.
template <class Guard>
Guard& checked(Guard& guard) {
  if (guard.poisoned()) throw StateInvariantViolation("capture gate lock poisoned");
  return guard;
}

}  // namespace

// The watch starts at Enabled and the gate at NotYetSet, so capture is on until the gate is first
// closed.
CaptureStore::CaptureStore(ControlStore& control)
    : control_(control),
      target_process_capture_(
          std::make_unique<WatchSender<TargetProcessCapture>>(new_watch(TargetProcessCapture::Enabled))) {}

CaptureStore::~CaptureStore() = default;

WatchReceiver<TargetProcessCapture> CaptureStore::subscribe_target_capture() const {
  return target_process_capture_->subscribe();
}

bool CaptureStore::capture_gate() const {
  auto gate = capture_gate_.lock();
  return checked(gate)->state != CaptureGateState::Closed;
}

TargetProcessCapture CaptureStore::current_target_capture() const { return target_process_capture_->borrow(); }

namespace {

// Stores `value` when it differs; the caller holds the gate mutex.
bool publish_target_capture(WatchSender<TargetProcessCapture>& watch, TargetProcessCapture value) {
  // The version moves only when the lambda returns true, so an unchanged value wakes no receiver
  // and logs nothing.
  const bool changed = watch.send_if_modified([value](TargetProcessCapture& current) {
    if (current == value) return false;
    current = value;
    return true;
  });
  if (changed) {
    TOLV_INFO(kTarget, "target process capture requested",
              {{"target_process_capture", target_process_capture_name(value)}});
  }
  return changed;
}

}  // namespace

void CaptureStore::set_capture_gate(bool open) {
  auto gate = capture_gate_.lock();
  checked(gate);
  const CaptureGateState previous = gate->state;
  gate->state = open ? CaptureGateState::Open : CaptureGateState::Closed;
  // Reopening an already open gate keeps pending and an armed retry. Opening from NotYetSet or
  // Closed, and any closing, resets them below.
  if (open && previous == CaptureGateState::Open) return;
  gate->gate_enabled_pending = open;
  // Any gate change disarms a retry armed for the previous enabling.
  capture_retry_armed_.store(false, std::memory_order_relaxed);
  // Opening publishes Enabled and closing publishes Disabled; from NotYetSet the watch already
  // holds Enabled, so nothing is published or logged, yet pending is set.
  publish_target_capture(*target_process_capture_,
                         open ? TargetProcessCapture::Enabled : TargetProcessCapture::Disabled);
}

bool CaptureStore::request_target_capture(TargetProcessCapture value) {
  auto gate = capture_gate_.lock();
  checked(gate);
  // An explicit request supersedes the gate's own enabling, so it clears pending and any armed
  // retry even when the value is unchanged.
  gate->gate_enabled_pending = false;
  capture_retry_armed_.store(false, std::memory_order_relaxed);
  const TargetProcessCapture effective =
      gate->state == CaptureGateState::Closed ? TargetProcessCapture::Disabled : value;
  return publish_target_capture(*target_process_capture_, effective);
}

void CaptureStore::reapply_target_capture() {
  auto gate = capture_gate_.lock();
  checked(gate);
  TargetProcessCapture current = TargetProcessCapture::Enabled;
  // send_modify moves the version without a change check, so followers see the same value once
  // more; the pending and retry flags are left as they are.
  target_process_capture_->send_modify([&current](TargetProcessCapture& value) { current = value; });
  TOLV_INFO(kTarget, "target process capture reapply requested",
            {{"target_process_capture", target_process_capture_name(current)}});
}

bool CaptureStore::reapply_pending_capture() {
  auto gate = capture_gate_.lock();
  checked(gate);
  // Arms only when the gate opening enabled capture, the watch still says Enabled, and the control
  // store reports capture not applied.
  if (gate->gate_enabled_pending && target_process_capture_->borrow() == TargetProcessCapture::Enabled &&
      !control_.target_capture_applied()) {
    capture_retry_armed_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void CaptureStore::request_capture_retry() {
  auto gate = capture_gate_.lock();
  checked(gate);
  // The exchange disarms in every case, so one armed retry re-publishes at most once.
  const bool was_armed = capture_retry_armed_.exchange(false, std::memory_order_relaxed);
  if (!was_armed || !gate->gate_enabled_pending) return;
  // Returning true moves the version with the unchanged Enabled value; when capture is already
  // applied nothing is published, and pending stays set either way.
  const bool due = target_process_capture_->send_if_modified([this](TargetProcessCapture& value) {
    return value == TargetProcessCapture::Enabled && !control_.target_capture_applied();
  });
  if (due) TOLV_INFO(kTarget, "capture retry requested after driver setup");
}

void CaptureStore::set_target_capture_applied(TargetProcessCapture value) {
  // Only Enabled counts as applied; Disabled clears the control store's flag.
  control_.set_target_capture_applied(value == TargetProcessCapture::Enabled);
}

void CaptureStore::poison_capture_gate_for_test() { poison_for_test(capture_gate_); }

}  // namespace tolv::state
