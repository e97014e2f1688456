#pragma once

// OutboundWake: wakes the data-plane loop when the earliest delayed outbound
// copy is due. Copies are spaced by a few milliseconds, finer than ordinary
// timers promise, so a high-resolution platform timer signals a one-permit
// notifier; the run-time's ordinary sleep to the same deadline stays as the
// fallback. When the high-resolution timer cannot be made, or fails once,
// the ordinary sleep alone serves for the rest of the loop run.
//
// Owned and driven by the loop task; only the timer's callback runs on
// another thread, and it only signals.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/hires_timer.hpp"
#include "rt/notify.hpp"
#include "state/clock.hpp"

namespace tolv::transport {

using Deadline = state::MonotonicInstant;

class OutboundWake {
 public:
  // Never fails: without a factory, or when it fails, one WARN and ordinary
  // mode from the start.
  OutboundWake(std::shared_ptr<const state::StateClock> clock, platform::HiresTimerFactory* hires_timers);
  ~OutboundWake();
  OutboundWake(const OutboundWake&) = delete;
  OutboundWake& operator=(const OutboundWake&) = delete;

  // After every loop event, with the outbound scheduler's next deadline. An
  // unchanged deadline (or none after none) costs nothing; a changed one
  // wakes a waiting poll() to look again.
  void arm(std::optional<Deadline> deadline);

  // Completes once the armed deadline is reached; stays pending while none
  // is armed. Cancellable. One poll may run the whole loop long: re-arming
  // reaches it without a restart, save for the case below.
  boost::asio::awaitable<void> poll();

  // The deadline a poll sleeps to on the ordinary timer, which a re-arm
  // cannot cut short: an earlier deadline than this needs a new poll.
  std::optional<Deadline> sleeping_until() const { return sleeping_until_; }

  bool high_resolution() const { return hires_ != nullptr; }
  std::optional<Deadline> deadline() const { return deadline_; }

 private:
  std::shared_ptr<const state::StateClock> clock_;
  std::shared_ptr<rt::Notify> wake_ = std::make_shared<rt::Notify>();
  std::unique_ptr<platform::HiresTimer> hires_;
  std::optional<Deadline> deadline_;
  std::optional<Deadline> sleeping_until_;
};

}  // namespace tolv::transport
