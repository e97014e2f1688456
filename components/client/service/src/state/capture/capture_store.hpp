#pragma once

// Target-process capture: what capture should be (a watch the runtime
// follows) and the sign-in gate that keeps it off while no desktop user is
// signed in (capture-gate mutex, which is taken before the watch's own lock),
// with the retry armed when enabling found the driver not ready. Whether the
// interceptor has applied capture is the control store's.

#include <atomic>
#include <memory>

#include "state/capture/capture_state.hpp"
#include "state/sync.hpp"

namespace tolv::state {

class ControlStore;

class CaptureStore {
 public:
  explicit CaptureStore(ControlStore& control);
  ~CaptureStore();
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // The sign-in gate is not closed (a gate never set counts as open).
  bool capture_gate() const;
  TargetProcessCapture current_target_capture() const;
  void set_capture_gate(bool open);
  // Answers whether the watch changed.
  bool request_target_capture(TargetProcessCapture value);
  // Stores the current value again so that the runtime applies it once more.
  void reapply_target_capture();
  // Enabling failed because the driver is not ready: arms a retry when the
  // gate's own enabling is still pending.
  bool reapply_pending_capture();
  // The driver is ready: re-publishes enabled when an armed retry is due.
  void request_capture_retry();
  bool capture_retry_armed() const { return capture_retry_armed_.load(std::memory_order_relaxed); }
  // The control store's capture-applied flag, from a capture value.
  void set_target_capture_applied(TargetProcessCapture value);
  WatchReceiver<TargetProcessCapture> subscribe_target_capture() const;

  // ---- test seams ---------------------------------------------------------
  // The gate mutex as a holder that failed inside it leaves it.
  void poison_capture_gate_for_test();

 private:
  ControlStore& control_;
  mutable PoisonMutex<CaptureGate> capture_gate_;
  std::atomic<bool> capture_retry_armed_{false};
  std::unique_ptr<WatchSender<TargetProcessCapture>> target_process_capture_;
};

}  // namespace tolv::state
