// A thread's own signal stack: made once, left alone when the thread has one, gone
// with its object; every thread started through the kit has its own and its name.

#include "rt/signal_stack.hpp"

#include <pthread.h>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/thread.hpp"

namespace tolv::rt {
namespace {

// Reads the thread's alternate signal stack without changing it; if sigaltstack fails, the test
// fails and the zeroed stack_t is returned.
stack_t current_signal_stack() {
  stack_t s{};
  EXPECT_EQ(::sigaltstack(nullptr, &s), 0);
  return s;
}

// SS_DISABLE set in ss_flags means the thread has no alternate signal stack.
bool has_signal_stack() { return (current_signal_stack().ss_flags & SS_DISABLE) == 0; }

std::string this_thread_name() {
  // Sixteen bytes hold the 15 characters Linux keeps for a thread name, plus the terminator.
  char name[16] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(ThreadSignalStack, OneAtATimeAndGoneWithItsObject) {
  std::thread([] {
    // A sanitizer's own, in those builds: it stays the thread's.
    const bool preset = has_signal_stack();
    {
      const ThreadSignalStack outer;
      // The outer object installs a stack only when the thread had none; a preset one, such as a
      // sanitizer's, is left in place.
      EXPECT_EQ(outer.installed(), !preset);
      const stack_t own = current_signal_stack();
      ASSERT_EQ(own.ss_flags & SS_DISABLE, 0);
      if (!preset) {
        EXPECT_GE(own.ss_size, kSignalStackBytes);
      }
      {
        // The inner object finds the outer one's stack already in place and installs nothing, so
        // destroying it must leave that stack alone.
        const ThreadSignalStack inner;
        EXPECT_FALSE(inner.installed());
      }
      EXPECT_EQ(current_signal_stack().ss_sp, own.ss_sp) << "the inner object took the outer one's stack away";
    }
    // Once outer is destroyed, the thread is back where it started: it has no stack unless one was
    // preset.
    EXPECT_EQ(has_signal_stack(), preset) << "a dropped stack is still the thread's";
  }).join();
}

TEST(ThreadSignalStack, RunTimeAndBlockingThreadsHaveOne) {
  Runtime runtime(2, "tolv-stack-test");
  runtime.start();
  // Two posts to a two-thread runtime; either thread may pick up either post.
  for (int i = 0; i < 2; ++i) {
    std::promise<bool> seen;
    boost::asio::post(runtime.executor(), [&] { seen.set_value(has_signal_stack()); });
    EXPECT_TRUE(seen.get_future().get());
  }
  BlockingPool pool(1);
  std::promise<bool> seen;
  // Blocking-pool threads are checked separately from the runtime's own threads.
  pool.submit([&] { seen.set_value(has_signal_stack()); });
  EXPECT_TRUE(seen.get_future().get());
}

TEST(StartThread, NamedWithItsOwnSignalStackAndItsArgumentsMovedIn) {
  struct Seen {
    std::string name;
    bool signal_stack = false;
    int argument = 0;
  };
  // Each case pairs a requested name with the name the thread then shows. nullptr means an empty
  // name leaves the thread with the name it started with, compared against born.
  const struct {
    const char* name;
    const char* kept;
  } cases[] = {
      {"tolv-log-writer", "tolv-log-writer"},
      {"session-telemetry-db", "session-telemet"},  // Linux keeps 15 bytes
      {"", nullptr},                                // the name it was born with
  };
  const std::string born = this_thread_name();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The move-only unique_ptr argument checks that start_thread passes its arguments through by
    // move.
    auto thread = start_thread(
        c.name,
        [&seen](std::unique_ptr<int> argument) {
          seen = {this_thread_name(), has_signal_stack(), *argument};
        },
        std::make_unique<int>(7));
    // Joining before reading seen orders the thread's write before the checks.
    thread.join();
    EXPECT_EQ(seen.name, c.kept ? c.kept : born);
    EXPECT_TRUE(seen.signal_stack);
    EXPECT_EQ(seen.argument, 7);
  }
}

TEST(ThreadSignalStack, RunTimeAndBlockingThreadsAreNamed) {
  // The 22-character runtime name shows up on its threads cut to its first 15 characters, while
  // blocking-pool threads are named "tolv-blocking".
  Runtime runtime(1, "tolv-stack-test-longer");
  runtime.start();
  std::promise<std::string> pool_name;
  boost::asio::post(runtime.executor(), [&] { pool_name.set_value(this_thread_name()); });
  EXPECT_EQ(pool_name.get_future().get(), "tolv-stack-test");
  BlockingPool pool(1);
  std::promise<std::string> blocking_name;
  pool.submit([&] { blocking_name.set_value(this_thread_name()); });
  EXPECT_EQ(blocking_name.get_future().get(), "tolv-blocking");
}

}  // namespace
}  // namespace tolv::rt
