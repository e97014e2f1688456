#pragma once

// The time source of timed work that tests must control: the monotonic and
// wall clocks and a sleep until a monotonic instant. Production uses the
// system clocks with asio timers; tests use a manual clock whose time moves
// only when the test advances it (state/clock.hpp has both).

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tolv::rt {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallInstant = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallInstant wall_now() const = 0;
  // Completes once now() has reached `deadline`. Cancellable.
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) const = 0;
  // The same sleep, ending with false instead of an exception when cancelled:
  // for a wait cut short many times a second, where unwinding costs more
  // than the wait itself.
  virtual boost::asio::awaitable<bool> sleep_until_or_cancelled(Instant deadline) const {
    try {
      co_await sleep_until(deadline);
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    co_return true;
  }
};

}  // namespace tolv::rt
