#pragma once

// The time source of timed work that tests must control: the monotonic and
// wall clocks and a sleep until a monotonic instant. Production uses the
// system clocks with asio timers; tests use a manual clock whose time moves
// only when the test advances it (state/clock.hpp has both).

#include <chrono>

#include <boost/asio/awaitable.hpp>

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
};

}  // namespace tolv::rt
