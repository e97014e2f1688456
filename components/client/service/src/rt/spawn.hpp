#pragma once

// Starting tasks and awaiting their end.
//
//   auto h = rt::spawn(ex, "live session reporter", run_reporter(token.clone()));
//   ...
//   if (auto r = co_await h.join(); !r) {
//     // log r.error().failure_message()  ->  "live session reporter task failed"
//     //     with r.error().reason as the error text
//   }
//
// Each task runs on its own strand over `ex`, so its own handlers (and the
// branches of awaitable-operator races inside it) never run concurrently.
// An exception that leaves the task becomes a JoinError; nothing is rethrown.

#include <atomic>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

struct JoinError {
  // The name given to spawn.
  std::string task;
  // The exception's text, or "task was cancelled".
  std::string reason;
  // The task ended by cancellation (abort or an operation_aborted it did not handle).
  bool cancelled = false;

  // "<task> task failed": the warning the awaiting side logs, with `reason` as the error.
  std::string failure_message() const;
};

// Told of every task that ends by an exception other than a cancellation, on the
// thread where it ended. One per process (crash reporting installs it); none clears it.
using TaskFailureObserver = void (*)(const JoinError&);
void set_task_failure_observer(TaskFailureObserver observer);

namespace detail {

// A strand of its own over `ex` for a new task.
boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& ex);
// `aborted`: JoinHandle::abort reached the task while it ran.
JoinError make_join_error(const std::string& task, std::exception_ptr error, bool aborted);

template <class T>
struct JoinState {
  explicit JoinState(std::string n) : name(std::move(n)) {}

  void finish(std::expected<T, JoinError> r) {
    std::lock_guard lk(mu);
    result.emplace(std::move(r));
    finished.store(true, std::memory_order_release);
    waiters.wake_all();
  }

  std::string name;
  std::mutex mu;
  WaitList waiters;
  std::optional<std::expected<T, JoinError>> result;
  std::atomic<bool> finished{false};
  // Set on the task's strand just before abort_signal is emitted.
  std::atomic<bool> aborted{false};
  boost::asio::any_io_executor executor;
  // Emitted only on the task's strand, and only while the task runs.
  boost::asio::cancellation_signal abort_signal;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<JoinState<T>> state, boost::asio::awaitable<T> task) {
  std::optional<std::expected<T, JoinError>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    result.emplace(std::unexpected(make_join_error(state->name, std::current_exception(),
                                                   state->aborted.load(std::memory_order_relaxed))));
  }
  state->finish(std::move(*result));
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  // An empty handle (no task); join() on it is not allowed.
  JoinHandle() = default;

  // Awaits the task's end. Await it once: the result is moved out.
  boost::asio::awaitable<std::expected<T, JoinError>> join() {
    std::shared_ptr<detail::JoinState<T>> s = state_;
    if (!s->finished.load(std::memory_order_acquire)) {
      detail::AsyncWaiter waiter;
      co_await waiter.wait(s->mu, s->waiters, [&] { return s->result.has_value(); });
    }
    std::lock_guard lk(s->mu);
    co_return std::move(*s->result);
  }

  // Blocks a plain thread (never a run-time thread) until the task ends.
  std::expected<T, JoinError> blocking_join() {
    std::unique_lock lk(state_->mu);
    if (!state_->result.has_value()) {
      detail::BlockingWaiter waiter;
      waiter.wait(lk, state_->waiters);
    }
    return std::move(*state_->result);
  }

  bool is_finished() const noexcept { return state_ && state_->finished.load(std::memory_order_acquire); }

  // Requests cancellation of the task's current wait (asio terminal
  // cancellation); the task usually ends with a cancelled JoinError.
  void abort() const {
    auto s = state_;
    boost::asio::post(s->executor, [s] {
      if (!s->finished.load(std::memory_order_acquire)) {
        s->aborted.store(true, std::memory_order_relaxed);
        s->abort_signal.emit(boost::asio::cancellation_type::terminal);
      }
    });
  }

  const std::string& name() const { return state_->name; }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor&, std::string, boost::asio::awaitable<U>);

  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on its own strand over `ex`. `name` is the text used in its
// JoinError ("<name> task failed").
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>(std::move(name));
  state->executor = detail::task_executor(ex);
  // The completion handler keeps the state, and with it the abort signal that
  // the coroutine's cancellation state hangs on, alive until the coroutine is gone.
  boost::asio::co_spawn(state->executor, detail::run_task<T>(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(state->abort_signal.slot(),
                                                            [state](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(state));
}

namespace detail {

// Starts `task` on a strand of its own over `ex`, as spawn does; the future
// receives its result or its exception. On the bare executor of a pool the
// branches of a race inside the task would run on several threads at once, and
// a cancellation one branch emits could meet the other mid-step and be lost.
template <class T>
std::future<T> start_for_future(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  // One handler per result kind: a generic one would be instantiated with either argument list.
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(task_executor(ex), std::move(task),
                          [done = std::move(done)](std::exception_ptr e) mutable {
                            if (e) {
                              done.set_exception(e);
                            } else {
                              done.set_value();
                            }
                          });
  } else {
    boost::asio::co_spawn(task_executor(ex), std::move(task),
                          [done = std::move(done)](std::exception_ptr e, T value) mutable {
                            if (e) {
                              done.set_exception(e);
                            } else {
                              done.set_value(std::move(value));
                            }
                          });
  }
  return result;
}

}  // namespace detail

// Runs `task` on a strand of its own over `ex` and blocks the calling thread
// until it ends; rethrows its exception. For tests and start-up code; never
// call it on a run-time thread.
template <class T>
T block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return detail::start_for_future(ex, std::move(task)).get();
}

}  // namespace tolv::rt
