#pragma once

// The run-time: one io_context run by a small pool of threads. Tasks are
// coroutines started with rt::spawn (spawn.hpp) on `executor()`.
//
// An event wakes one thread, which also runs the work it leads to; another
// thread takes work queued from outside the pool while that one is busy. So a
// handler holds up the sockets and timers its thread took until it returns:
// handlers stay short, and blocking work goes to rt::spawn_blocking.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace tolv::rt {

class Runtime {
 public:
  // `threads` is clamped to at least 1. Nothing runs before start(). A
  // non-empty `thread_name` names the threads (Linux keeps 15 bytes of it).
  explicit Runtime(std::size_t threads = 1, std::string thread_name = {});
  // Stops and joins; coroutines still suspended are destroyed with the context.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads. Calling it again while running does nothing.
  void start();
  // Asks the threads to return as soon as they finish their current handler.
  void stop();
  // Waits for the threads to return (after stop()).
  void join();

  std::size_t thread_count() const noexcept;
  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::rt
