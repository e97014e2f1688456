/*
 * Tests the timerfd-backed hires timer end to end on an io_context that runs on its own thread.
 * The expiry callback runs on that thread and signals promises, which the test thread waits on.
 * The test checks that an expiry runs the callback, that the timer can be armed again after
 * firing, and that disarming and past deadlines are accepted. It then checks that arm fails after
 * close and no further callback runs.
 */
#include "platform/timerfd_timer.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

using std::chrono::milliseconds;

// Safety net only: an expiry this late means it was lost.
constexpr auto kHang = std::chrono::seconds(60);

// Members are built in declaration order, so io_ and the work guard exist before thread_ starts
// run(). The guard keeps run() from returning while no handler is pending.
class Timerfd : public ::testing::Test {
 protected:
  Timerfd() : thread_([this] { io_.run(); }) {}
  // Dropping the guard and stopping the context lets run() return so the join can finish. A
  // std::thread destroyed while still joinable calls std::terminate.
  ~Timerfd() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(Timerfd, ExpiryRunsTheCallbackAndReArmingWorksAgain) {
  std::atomic<int> fired{0};
  std::promise<void> first;
  std::promise<void> second;
  // The counter is atomic because the io thread increments it while the test thread reads it.
  auto timer = timerfd_timer_factory(io_.get_executor())->create([&] {
    const int n = ++fired;
    if (n == 1) first.set_value();
    if (n == 2) second.set_value();
  });
  ASSERT_TRUE(timer) << timer.error().display();
  // A deadline already reached when arm() reads the clock only cancels, so a
  // test thread descheduled past it must arm again.
  const auto arm_soon = [&] {
    // Repeats until the clock, read after arm(), is still before the deadline. Only then is an
    // expiry sure to be pending.
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(1);
      ASSERT_TRUE((*timer)->arm(deadline));
      if (std::chrono::steady_clock::now() < deadline) return;
    }
  };
  arm_soon();
  // kHang turns a lost expiry into a test failure instead of a hang.
  ASSERT_EQ(first.get_future().wait_for(kHang), std::future_status::ready);
  arm_soon();
  ASSERT_EQ(second.get_future().wait_for(kHang), std::future_status::ready);

  EXPECT_TRUE((*timer)->arm(std::nullopt)) << "disarming";
  EXPECT_TRUE((*timer)->arm(std::chrono::steady_clock::now() - milliseconds(5))) << "a past deadline only cancels";
  (*timer)->close();
  // Snapshot after close. A refused arm must leave the count unchanged, so no callback ran after
  // close.
  const int after_close = fired.load();
  EXPECT_FALSE((*timer)->arm(std::chrono::steady_clock::now() + milliseconds(1)));
  EXPECT_EQ(fired.load(), after_close);
}

}  // namespace
}  // namespace tolv::platform
