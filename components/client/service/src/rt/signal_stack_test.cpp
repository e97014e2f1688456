// A thread's own signal stack: made once, left alone when the thread has one, gone
// with its object; the threads the run-time kit starts each have theirs.

#include "rt/signal_stack.hpp"

#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace tolv::rt {
namespace {

stack_t current_signal_stack() {
  stack_t s{};
  EXPECT_EQ(::sigaltstack(nullptr, &s), 0);
  return s;
}

bool has_signal_stack() { return (current_signal_stack().ss_flags & SS_DISABLE) == 0; }

TEST(ThreadSignalStack, OneAtATimeAndGoneWithItsObject) {
  std::thread([] {
    // A sanitizer's own, in those builds: it stays the thread's.
    const bool preset = has_signal_stack();
    {
      const ThreadSignalStack outer;
      EXPECT_EQ(outer.installed(), !preset);
      const stack_t own = current_signal_stack();
      ASSERT_EQ(own.ss_flags & SS_DISABLE, 0);
      if (!preset) {
        EXPECT_GE(own.ss_size, kSignalStackBytes);
      }
      {
        const ThreadSignalStack inner;
        EXPECT_FALSE(inner.installed());
      }
      EXPECT_EQ(current_signal_stack().ss_sp, own.ss_sp) << "the inner object took the outer one's stack away";
    }
    EXPECT_EQ(has_signal_stack(), preset) << "a dropped stack is still the thread's";
  }).join();
}

TEST(ThreadSignalStack, RunTimeAndBlockingThreadsHaveOne) {
  Runtime runtime(2, "tolv-stack-test");
  runtime.start();
  for (int i = 0; i < 2; ++i) {
    std::promise<bool> seen;
    boost::asio::post(runtime.executor(), [&] { seen.set_value(has_signal_stack()); });
    EXPECT_TRUE(seen.get_future().get());
  }
  BlockingPool pool(1);
  std::promise<bool> seen;
  pool.submit([&] { seen.set_value(has_signal_stack()); });
  EXPECT_TRUE(seen.get_future().get());
}

}  // namespace
}  // namespace tolv::rt
