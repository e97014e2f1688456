#pragma once

// Blocking work off the run-time's threads: a small pool of plain threads.
//
//   auto job = rt::spawn_blocking("driver query", [] { return query(); });
//   auto answer = co_await std::move(job);  // built first: GCC 12 destroys the
//                                           // temporaries of a co_await expression twice
//   if (!answer) { /* answer.error(): JoinError, the job threw */ }
//
// The awaiting task waits without holding a run-time thread. Cancelling that
// wait (a race, a Select, an aborted task) stops the wait only: the job runs to
// its end on its thread and its result is dropped. Jobs never block the
// process's exit: the pool's threads are not joined.

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/oneshot.hpp"
#include "rt/spawn.hpp"

namespace tolv::rt {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  struct State;  // implementation

  // `threads` is clamped to at least 1; threads start on first use.
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread; jobs run in submission order as threads free up.
  void submit(Job job);
  // Jobs queued or running.
  std::size_t pending() const;

  // The process's pool (4 threads), built on first use and never torn down.
  static BlockingPool& shared();

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// What a blocking job hands back, boxed so that a failed hand-over returns the box.
template <class R>
struct BlockingOutcome {
  std::expected<R, JoinError> result;
};
}  // namespace detail

// Runs `fn` on `pool` and awaits its result; a job that throws gives a JoinError
// named after `name`.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, JoinError>> spawn_blocking(std::string name, F fn,
                                                                   BlockingPool& pool = BlockingPool::shared()) {
  using Outcome = detail::BlockingOutcome<R>;
  // No structured binding: GCC 12 misplaces them in coroutine frames.
  auto channel = oneshot::channel<std::shared_ptr<Outcome>>();
  pool.submit([tx = std::move(channel.first), fn = std::move(fn), name]() mutable {
    auto outcome = std::make_shared<Outcome>(Outcome{std::unexpected(JoinError{name, "blocking job dropped", false})});
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        outcome->result.emplace();
      } else {
        outcome->result.emplace(fn());
      }
    } catch (...) {
      outcome->result = std::unexpected(detail::make_join_error(name, std::current_exception(), false));
    }
    (void)tx.send(std::move(outcome));
  });
  auto got = co_await channel.second.recv();
  if (!got) co_return std::unexpected(JoinError{std::move(name), "blocking job dropped", false});
  co_return std::move((*got)->result);
}

}  // namespace tolv::rt
