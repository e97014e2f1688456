#pragma once
// Test helper: a run-time of a few threads and a blocking run of one task on it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "rt/runtime.hpp"

namespace tolv::main::test {

class TestRuntime {
 public:
  TestRuntime() : runtime_(3) { runtime_.start(); }

  boost::asio::any_io_executor ex() const { return runtime_.executor(); }

  // Aborts instead of hanging when the task never ends (a safety net, not a timing).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(runtime_.executor(), std::move(task), [&done](std::exception_ptr e, auto... v) {
      if (e) {
        done.set_exception(e);
      } else if constexpr (sizeof...(v) == 0) {
        done.set_value();
      } else {
        done.set_value(std::move(v)...);
      }
    });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "test task did not finish\n");
      std::abort();
    }
    return result.get();
  }

 private:
  rt::Runtime runtime_;
};

}  // namespace tolv::main::test
