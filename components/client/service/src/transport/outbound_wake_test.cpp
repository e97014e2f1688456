/*
 * Tests OutboundWake against a fake high-resolution timer factory and a manual clock. The fake
 * records each arm call in a shared log, can fail creation or arming, and keeps the expiry
 * callback so a test can fire it from any thread. The fixture spawns poll() on its own io_context
 * and steps it with settle(), checking done() between clock advances. CountingClock counts how
 * often poll() reads the time.
 */
#include "transport/outbound_wake.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::transport {
namespace {

using std::chrono::milliseconds;

// Shared by the factory and the timers it creates, so tests can still inspect it after
// OutboundWake drops its timer.
struct FakeTimerLog {
  std::vector<std::optional<Deadline>> arms;
  bool fail_arm = false;
  bool closed = false;
  std::function<void()> signal;
};

class FakeTimer final : public platform::HiresTimer {
 public:
  explicit FakeTimer(std::shared_ptr<FakeTimerLog> log) : log_(std::move(log)) {}
  std::expected<void, platform::PlatformError> arm(std::optional<Deadline> deadline) override {
    // The deadline is recorded before the failure check, so a failed arm still counts as one call.
    log_->arms.push_back(deadline);
    if (log_->fail_arm) return std::unexpected(platform::PlatformError{"SetWaitableTimerEx", {}});
    return {};
  }
  void close() override { log_->closed = true; }

 private:
  std::shared_ptr<FakeTimerLog> log_;
};

class FakeTimers final : public platform::HiresTimerFactory {
 public:
  std::expected<std::unique_ptr<platform::HiresTimer>, platform::PlatformError> create(
      std::function<void()> on_expiry) override {
    // Tests look for this call name in the logged error field.
    if (fail_create) return std::unexpected(platform::PlatformError{"CreateWaitableTimerExW", {}});
    // Keeps the callback OutboundWake passes, which posts to its notifier, so a test can fire the
    // expiry by hand.
    log->signal = std::move(on_expiry);
    return std::make_unique<FakeTimer>(log);
  }
  bool fail_create = false;
  std::shared_ptr<FakeTimerLog> log = std::make_shared<FakeTimerLog>();
};

// A manual clock that counts how often the wake reads it.
class CountingClock final : public state::StateClock {
 public:
  state::MonotonicInstant now() const override {
    ++reads;
    return inner.now();
  }
  state::WallInstant wall_now() const override { return inner.wall_now(); }
  boost::asio::awaitable<void> sleep_until(state::MonotonicInstant deadline) const override {
    return inner.sleep_until(deadline);
  }
  state::ManualClock inner;
  // Mutable so that the const now() can count.
  mutable std::atomic<int> reads{0};
};

class Wake : public ::testing::Test {
 protected:
  // Starts poll() on the test's io_context and runs what is ready.
  void start_poll(OutboundWake& wake) {
    done_ = false;
    // The completion handler sets done_ whether poll() returned or ended with an exception.
    boost::asio::co_spawn(io_, wake.poll(), [this](std::exception_ptr) { done_ = true; });
    settle();
  }
  void settle() {
    // restart() lets the io_context run again after an earlier run returned; poll() then runs only
    // handlers already ready and never blocks on a timer.
    io_.restart();
    io_.poll();
  }
  bool done() const { return done_; }

  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  FakeTimers timers;
  logging::CaptureSink capture;

 private:
  boost::asio::io_context io_;
  bool done_ = false;
};

TEST_F(Wake, ArmAndDisarmThroughTheTimer) {
  OutboundWake wake(clock, &timers);
  EXPECT_TRUE(wake.high_resolution());
  const Deadline d1 = clock->now() + milliseconds(3);
  const Deadline d2 = clock->now() + milliseconds(5);

  wake.arm(std::nullopt);
  EXPECT_TRUE(timers.log->arms.empty()) << "none after none: nothing happens";
  wake.arm(d1);
  wake.arm(d1);
  EXPECT_EQ(timers.log->arms.size(), 1u) << "the same deadline again makes no call";
  wake.arm(d2);
  wake.arm(std::nullopt);
  ASSERT_EQ(timers.log->arms.size(), 3u);
  EXPECT_EQ(timers.log->arms[1], d2);
  EXPECT_EQ(timers.log->arms[2], std::nullopt) << "disarming cancels the timer";
  EXPECT_FALSE(wake.deadline());
  EXPECT_TRUE(capture.find("outbound delay timer failed; using the runtime timer instead").empty());
}

TEST_F(Wake, UnavailableTimerMeansTheOrdinarySleepAlone) {
  timers.fail_create = true;
  OutboundWake wake(clock, &timers);
  EXPECT_FALSE(wake.high_resolution());
  const auto warned = capture.find("outbound delay timer unavailable; using the runtime timer instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "tolv_service::transport::outbound_wake");
  EXPECT_NE(warned[0].field("error")->find("CreateWaitableTimerExW"), std::string::npos);

  // The ordinary sleep follows the manual clock, so the poll stays pending until the clock is
  // advanced to this deadline.
  wake.arm(clock->now() + milliseconds(2));
  start_poll(wake);
  EXPECT_FALSE(done());
  clock->inner.advance(milliseconds(2));
  settle();
  EXPECT_TRUE(done()) << "the ordinary sleep honours the deadline";
}

TEST_F(Wake, AFailedArmFallsBackOnceAndForGood) {
  OutboundWake wake(clock, &timers);
  timers.log->fail_arm = true;
  const Deadline d = clock->now() + milliseconds(4);
  wake.arm(d);
  EXPECT_FALSE(wake.high_resolution());
  EXPECT_TRUE(timers.log->closed);
  // These arms change deadline_ but reach no timer, because it was dropped after the first
  // failure.
  wake.arm(d + milliseconds(1));
  wake.arm(std::nullopt);
  wake.arm(d);
  EXPECT_EQ(timers.log->arms.size(), 1u) << "later arms only reset the ordinary sleep";
  EXPECT_EQ(capture.find("outbound delay timer failed; using the runtime timer instead").size(), 1u);

  start_poll(wake);
  clock->inner.advance(milliseconds(4));
  settle();
  EXPECT_TRUE(done());
}

TEST_F(Wake, APastDeadlineCompletesAtOnceAndNoDeadlineNever) {
  OutboundWake wake(clock, &timers);
  // A deadline already behind the clock makes poll() return on its first check.
  wake.arm(clock->now() - milliseconds(1));
  start_poll(wake);
  EXPECT_TRUE(done());

  wake.arm(clock->now() + milliseconds(1));
  wake.arm(std::nullopt);
  start_poll(wake);
  clock->inner.advance(milliseconds(10));
  // The signal only posts a permit; with no deadline armed, poll() takes it and waits again.
  timers.log->signal();
  settle();
  EXPECT_FALSE(done()) << "disarmed: pending even after the old deadline and a signal";
}

// The loop keeps one poll for its whole run: arming must reach a poll that
// is already waiting, whether it waits for a deadline or for none.
TEST_F(Wake, ARearmReachesAPollAlreadyWaiting) {
  timers.fail_create = true;
  OutboundWake wake(clock, &timers);
  start_poll(wake);
  EXPECT_FALSE(wake.sleeping_until()) << "nothing armed: no sleep";
  const Deadline later = clock->now() + milliseconds(6);
  // Two arms leave one permit, so the waiting poll wakes once and sees only the later deadline.
  wake.arm(clock->now() + milliseconds(3));
  wake.arm(later);
  settle();
  EXPECT_EQ(wake.sleeping_until(), later);
  clock->inner.advance(milliseconds(3));
  settle();
  EXPECT_FALSE(done()) << "the deadline moved on before it was reached";
  clock->inner.advance(milliseconds(3));
  settle();
  EXPECT_TRUE(done());
  EXPECT_FALSE(wake.sleeping_until());

  // A later deadline while the ordinary sleep is pending wakes at the old
  // one and sleeps on to the new one.
  wake.arm(clock->now() + milliseconds(2));
  start_poll(wake);
  // In ordinary mode this re-arm cannot cut short the sleep to +2 ms. Once that sleep ends, the
  // loop finds the deadline moved to +5 ms and sleeps again.
  wake.arm(clock->now() + milliseconds(5));
  clock->inner.advance(milliseconds(2));
  settle();
  EXPECT_FALSE(done());
  EXPECT_EQ(wake.sleeping_until(), wake.deadline());
  clock->inner.advance(milliseconds(3));
  settle();
  EXPECT_TRUE(done());
}

TEST_F(Wake, ASignalWithNoWaiterCompletesTheNextWaitAtOnce) {
  OutboundWake wake(clock, &timers);
  wake.arm(clock->now() + milliseconds(8));
  // The permit left by arm() and this signal collapse into one, because the notifier holds a
  // single permit.
  std::thread([signal = timers.log->signal] { signal(); }).join();  // nobody waits yet

  const int reads_before = clock->reads.load();
  // Read 1 finds the deadline 8 ms ahead. The race on the notifier ends at once on the kept
  // permit. Read 2 finds the deadline still ahead, and the race then waits.
  start_poll(wake);
  EXPECT_FALSE(done()) << "the deadline is still ahead";
  EXPECT_EQ(clock->reads.load() - reads_before, 2) << "woken at once by the kept permit, then checked again";

  clock->inner.advance(milliseconds(8));
  std::thread([signal = timers.log->signal] { signal(); }).join();
  settle();
  EXPECT_TRUE(done());
}

}  // namespace
}  // namespace tolv::transport
