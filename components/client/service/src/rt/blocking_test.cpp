#include "rt/blocking.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

class BlockingTest : public test::RuntimeTest {};
TOLV_RT_THREADS(BlockingTest);

TEST_P(BlockingTest, ResultsErrorsAndVoidJobsComeBackToTheTask) {
  BlockingPool pool(2);
  run([&]() -> boost::asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto value = co_await spawn_blocking("sum", [&] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 40 + 2;
    }, pool);
    EXPECT_EQ(value, 42);

    auto thrown = co_await spawn_blocking("driver query", []() -> int { throw std::runtime_error("boom"); }, pool);
    EXPECT_FALSE(thrown);
    if (thrown) co_return;
    EXPECT_EQ(thrown.error().failure_message(), "driver query task failed");
    EXPECT_EQ(thrown.error().reason, "boom");

    std::atomic<int> ran{0};
    auto done = co_await spawn_blocking("void", [&] { ran = 1; }, pool);
    EXPECT_TRUE(done);
    EXPECT_EQ(ran.load(), 1);
  }());
}

TEST_P(BlockingTest, AStuckJobHoldsNoRuntimeThreadAndItsWaitCanBeAbandoned) {
  BlockingPool pool(1);
  // A latch, not a promise: the library's future is not instrumented for ThreadSanitizer.
  auto released = std::make_shared<std::latch>(1);
  run([&]() -> boost::asio::awaitable<void> {
    // The stuck job loses the race against a short timer; the task goes on. The
    // operations are built before the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice, and the job's capture holds a reference count.
    auto stuck = spawn_blocking("stuck", [released] { released->wait(); }, pool);
    auto timer = test::sleep_for(std::chrono::milliseconds(20));
    auto raced = co_await (std::move(stuck) || std::move(timer));
    EXPECT_EQ(raced.index(), 1u);
  }());
  EXPECT_EQ(pool.pending(), 1u);
  released->count_down();
  // The job ends on its own and a later one runs on the freed thread.
  run([&]() -> boost::asio::awaitable<void> {
    auto later = co_await spawn_blocking("later", [] { return 7; }, pool);
    EXPECT_EQ(later, 7);
  }());
}

}  // namespace
}  // namespace tolv::rt
