/*
 * Tests await_overlay_estimate with producers that have finished with text, have finished by
 * throwing, or never finish by themselves. The last case checks that the producer is actually
 * cancelled and not just left behind.
 */
#include "overlay_estimate/overlay_estimate.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "rt/test_support.hpp"

namespace tolv::overlay_estimate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

boost::asio::awaitable<std::string> ready(std::string text) { co_return text; }

boost::asio::awaitable<std::string> failing() {
  throw std::runtime_error("estimate failed");
  co_return std::string();
}

// Never finishes by itself; notes when it is cancelled.
boost::asio::awaitable<std::string> endless(std::shared_ptr<std::atomic<bool>> cancelled) {
  // The hour-long timer means only a cancellation can end this producer within the test;
  // operation_aborted is the error code that marks the cancellation.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  cancelled->store(ec == asio::error::operation_aborted);
  co_return std::string("late");
}

// Spawns the producer and spins until it has finished, so that await_overlay_estimate takes its
// join path and not its abort path.
template <class Make>
rt::JoinHandle<std::string> finished(rt::test::TestRuntime& runtime, Make make) {
  auto handle = rt::spawn(runtime.ex(), "overlay estimate", make());
  while (!handle.is_finished()) std::this_thread::yield();
  return handle;
}

TEST(OverlayEstimate, FinishedProducersGiveTheirTextFailedOnesUnknown) {
  rt::test::TestRuntime runtime;
  EXPECT_EQ(runtime.run(await_overlay_estimate(finished(runtime, [] { return ready("12.5 ms"); }))), "12.5 ms");
  // An empty estimate is passed through as "", not replaced by "unknown".
  EXPECT_EQ(runtime.run(await_overlay_estimate(finished(runtime, [] { return ready(""); }))), "");
  EXPECT_EQ(runtime.run(await_overlay_estimate(finished(runtime, [] { return failing(); }))), "unknown");
}

TEST(OverlayEstimate, AnUnfinishedProducerIsCancelledNotAwaited) {
  rt::test::TestRuntime runtime;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt::spawn(runtime.ex(), "overlay estimate", endless(cancelled));
  EXPECT_EQ(runtime.run(await_overlay_estimate(std::move(handle))), "unknown");
  // The producer sees its cancellation (a fault would leave it waiting an hour).
  for (int i = 0; i < 10000 && !cancelled->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cancelled->load());
}

}  // namespace
}  // namespace tolv::overlay_estimate
