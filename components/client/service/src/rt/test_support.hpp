#pragma once

// Shared by the tests: a run-time per test (the rt tests run each with 1 and 4 threads)
// and a blocking run of one task on it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace tolv::rt::test {

// Safety net only: a wait that takes this long means a lost wake-up.
inline constexpr auto kHang = std::chrono::seconds(60);

// Runs `task` on a strand of its own over `ex` and returns its result; aborts the
// process instead of hanging when it never ends.
template <class T>
T run_or_abort(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto result = detail::start_for_future(ex, std::move(task));
  if (result.wait_for(kHang) != std::future_status::ready) {
    std::fprintf(stderr, "test task did not finish\n");
    std::abort();
  }
  return result.get();
}

// Whether the task behind `handle` finishes within `limit`: a task a stop must end, waited
// for without hanging when it does not.
template <class Handle>
bool finishes_within(const Handle& handle, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A run-time for tests of other modules: a few threads, each task on a strand of its own.
class TestRuntime {
 public:
  TestRuntime() : runtime_(3) { runtime_.start(); }

  boost::asio::any_io_executor ex() const { return runtime_.executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_or_abort(runtime_.executor(), std::move(task));
  }

 private:
  Runtime runtime_;
};

class RuntimeTest : public ::testing::TestWithParam<int> {
 protected:
  RuntimeTest() : runtime_(static_cast<std::size_t>(GetParam())) { runtime_.start(); }

  boost::asio::any_io_executor ex() const { return runtime_.executor(); }

  // On a strand of its own, like a spawned task.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_or_abort(runtime_.executor(), std::move(task));
  }

  Runtime runtime_;
};

inline std::string threads_name(const ::testing::TestParamInfo<int>& info) {
  return std::to_string(info.param) + "threads";
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Lets everything already queued on the calling task's strand run first.
// Tasks started with co_spawn on the same strand reach their first wait within
// one turn, so after this they are queued on whatever they wait for, in the
// order they were started.
inline boost::asio::awaitable<void> let_strand_run() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 2; ++i) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
}

}  // namespace tolv::rt::test

#define TOLV_RT_THREADS(suite) \
  INSTANTIATE_TEST_SUITE_P(Threads, suite, ::testing::Values(1, 4), ::tolv::rt::test::threads_name)
