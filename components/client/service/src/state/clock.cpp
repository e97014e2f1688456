/*
 * Clocks for the state store: a system clock backed by steady_clock, system_clock and asio timers,
 * shared as one static instance, and ManualClock, whose time moves only when advance is called.
 * ManualClock keeps elapsed time in a watch channel; sleepers subscribe to it and recheck their
 * deadline on each change. The Unix-time helpers turn the wall clock into whole milliseconds or
 * seconds.
 */
#include "state/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolv::state {

namespace {

class SystemStateClock final : public StateClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
  WallInstant wall_now() const override { return std::chrono::system_clock::now(); }
  // With use_awaitable a failed or cancelled wait throws out of the coroutine; the variant below
  // reports it as false instead.
  boost::asio::awaitable<void> sleep_until(MonotonicInstant deadline) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  boost::asio::awaitable<bool> sleep_until_or_cancelled(MonotonicInstant deadline) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // as_tuple delivers the error code instead of throwing, so true means the deadline passed and
    // false means cancellation or another timer error.
    const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
};

template <class Unit>
std::uint64_t since_epoch(const StateClock& clock) {
  const auto count = std::chrono::duration_cast<Unit>(clock.wall_now().time_since_epoch()).count();
  // A wall clock before 1970 gives a negative count, which is clamped to 0 instead of wrapping
  // around as unsigned.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::shared_ptr<const StateClock> system_state_clock() {
  // Built once on first call; every caller shares the same instance.
  static const auto clock = std::make_shared<const SystemStateClock>();
  return clock;
}

std::uint64_t unix_millis(const StateClock& clock) { return since_epoch<std::chrono::milliseconds>(clock); }
std::uint64_t unix_seconds(const StateClock& clock) { return since_epoch<std::chrono::seconds>(clock); }

// Monotonic time starts one hour after the zero instant; only the sender of the channel is kept,
// and receivers are made later through subscribe.
ManualClock::ManualClock(WallInstant wall_start)
    : monotonic_start_(MonotonicInstant{} + std::chrono::hours(1)),
      wall_start_(wall_start),
      elapsed_(rt::watch::channel<std::chrono::nanoseconds>(std::chrono::nanoseconds{0}).first) {}

MonotonicInstant ManualClock::now() const { return monotonic_start_ + elapsed_.borrow(); }

WallInstant ManualClock::wall_now() const {
  return wall_start_ + std::chrono::duration_cast<WallInstant::duration>(elapsed_.borrow());
}

boost::asio::awaitable<void> ManualClock::sleep_until(MonotonicInstant deadline) const {
  // The counter is held through its own shared handle, and the Leave guard decrements it on every
  // exit from the coroutine, including a return when the channel closes and destruction while
  // suspended.
  auto counter = sleepers_;
  counter->fetch_add(1, std::memory_order_acq_rel);
  struct Leave {
    std::atomic<std::size_t>& count;
    ~Leave() { count.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{*counter};
  const MonotonicInstant start = monotonic_start_;
  auto rx = elapsed_.subscribe();
  // borrow_and_update marks the value seen, so changed() then waits only for a later advance; a
  // deadline already reached returns without suspending.
  while (start + rx.borrow_and_update() < deadline) {
    // The clock outlives its sleepers (they hold it by a shared handle), so
    // the channel closes only when nothing can wait any more.
    if (!co_await rx.changed()) co_return;
  }
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  // Modifying in place notifies every subscribed sleeper, and each rechecks its own deadline.
  elapsed_.send_modify([step](std::chrono::nanoseconds& elapsed) { elapsed += step; });
}

}  // namespace tolv::state
