#pragma once

// AlarmHub: one waiting task and one timer behind any number of WakeAlarms,
// so that work ticking on one grid, and the deadlines of the flows it drives,
// cost one timer and one wake-up per instant for all of them, not one each.
//
//   auto hub = std::make_shared<rt::AlarmHub>(executor, clock);
//   rt::WakeAlarm alarm(hub);
//   const auto kWake = select.add(alarm.source());
//   alarm.arm(next_tick);        // up at next_tick at the latest
//   alarm.follow(deadline);      // up at exactly this deadline, or not at all
//   if (i == kWake) alarm.take();
//
// The hub's task sleeps until the earliest instant any alarm wants and raises
// the flags due then. An instant earlier than the one slept for interrupts the
// sleep; a later one leaves it alone (its early end costs one look anew), so
// deadlines that move later a few times per tick re-arm no timer. The alarms
// of one hub may belong to tasks on different threads.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "rt/clock.hpp"
#include "rt/ready_flag.hpp"

namespace tolv::rt {

class AlarmHub {
 public:
  struct Core;
  AlarmHub(const boost::asio::any_io_executor& executor, std::shared_ptr<const Clock> clock);
  ~AlarmHub();
  AlarmHub(const AlarmHub&) = delete;
  AlarmHub& operator=(const AlarmHub&) = delete;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// A wake-up at an instant of the hub's clock as a Select source.
class WakeAlarm {
 public:
  struct Slot;
  using Instant = Clock::Instant;
  // With a hub of its own.
  WakeAlarm(const boost::asio::any_io_executor& executor, std::shared_ptr<const Clock> clock);
  explicit WakeAlarm(std::shared_ptr<AlarmHub> hub);
  ~WakeAlarm();
  WakeAlarm(const WakeAlarm&) = delete;
  WakeAlarm& operator=(const WakeAlarm&) = delete;

  const ReadyFlag& source() const;
  // The flag goes up at `at` at the latest: a later instant than the one armed
  // keeps the earlier.
  void arm(Instant at);
  // The flag goes up at `at` (none: not at all), replacing what was armed,
  // later or not. A flag raised already stays up until taken.
  void follow(std::optional<Instant> at);
  // Lowers the flag once its branch fired; the next arm() waits anew.
  void take();

 private:
  void request(Instant at);

  std::shared_ptr<AlarmHub> hub_;
  std::shared_ptr<Slot> slot_;
  std::optional<Instant> armed_;
};

}  // namespace tolv::rt
