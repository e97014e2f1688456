#pragma once

// The time source of the state store's timed work: the API-session waits and
// the deferred session outcome. Production uses the system clocks; tests use
// ManualClock, whose time moves only when the test advances it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.hpp"
#include "rt/watch.hpp"

namespace tolv::state {

using MonotonicInstant = rt::Clock::Instant;
using WallInstant = rt::Clock::WallInstant;

// The run-time kit's clock interface, so that modules below the state store
// (the probe driver) take the same clocks.
using StateClock = rt::Clock;

// Steady clock, system clock and asio timers.
std::shared_ptr<const StateClock> system_state_clock();

// Wall-clock Unix time; 0 when the clock reads before 1970.
std::uint64_t unix_millis(const StateClock& clock);
std::uint64_t unix_seconds(const StateClock& clock);

class ManualClock final : public StateClock {
 public:
  explicit ManualClock(WallInstant wall_start = WallInstant{} + std::chrono::seconds(1'700'000'000));

  MonotonicInstant now() const override;
  WallInstant wall_now() const override;
  boost::asio::awaitable<void> sleep_until(MonotonicInstant deadline) const override;

  // Moves both clocks forward and wakes the sleepers that are due.
  void advance(std::chrono::nanoseconds step);
  // Tasks currently inside sleep_until.
  std::size_t sleepers() const { return sleepers_->load(std::memory_order_acquire); }

 private:
  MonotonicInstant monotonic_start_;
  WallInstant wall_start_;
  rt::WatchSender<std::chrono::nanoseconds> elapsed_;
  std::shared_ptr<std::atomic<std::size_t>> sleepers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tolv::state
