#pragma once

// run_probe_batch: one job per target, at most `max_in_flight` running at a
// time (at least one), all inside the calling task: the jobs run on its
// executor, so await it from a task (one strand). The results come back in
// target order whatever order the jobs finish in. Cancelling the batch
// cancels its unfinished jobs.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/mpsc.hpp"

namespace tolv::probe_runtime {

namespace detail {

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

template <class R>
struct BatchState {
  explicit BatchState(std::size_t n) : results(n), failures(n), signals(new boost::asio::cancellation_signal[n]) {}
  std::vector<std::optional<R>> results;
  std::vector<std::exception_ptr> failures;
  std::unique_ptr<boost::asio::cancellation_signal[]> signals;
};

}  // namespace detail

// `job(position, target)` gives an awaitable of the target's result; each job
// gets its own copy of its target and of `job`.
template <class Target, class Job>
auto run_probe_batch(std::vector<Target> targets, std::size_t max_in_flight, Job job)
    -> boost::asio::awaitable<std::vector<
        typename detail::AwaitableValue<std::invoke_result_t<Job&, std::size_t, const Target&>>::type>> {
  using R = typename detail::AwaitableValue<std::invoke_result_t<Job&, std::size_t, const Target&>>::type;
  const std::size_t n = targets.size();
  std::vector<R> out;
  if (n == 0) co_return out;
  max_in_flight = std::max<std::size_t>(max_in_flight, 1);

  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::BatchState<R>>(n);
  auto [finished_tx, finished_rx] = rt::mpsc::channel<std::size_t>(n);
  std::vector<bool> running(n, false);

  // Leaving early (the batch itself was cancelled) cancels what still runs.
  struct CancelRunning {
    detail::BatchState<R>& state;
    std::vector<bool>& running;
    ~CancelRunning() {
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (running[i]) state.signals[i].emit(boost::asio::cancellation_type::terminal);
      }
    }
  } cancel_running{*state, running};

  std::size_t started = 0;
  std::size_t finished = 0;
  while (finished < n) {
    while (started < n && started - finished < max_in_flight) {
      const std::size_t position = started++;
      running[position] = true;
      boost::asio::co_spawn(
          ex,
          [state, position, job, target = targets[position]]() mutable -> boost::asio::awaitable<void> {
            state->results[position].emplace(co_await job(position, std::as_const(target)));
          },
          boost::asio::bind_cancellation_slot(state->signals[position].slot(),
                                              [state, position, tx = finished_tx](std::exception_ptr e) mutable {
                                                state->failures[position] = e;
                                                (void)tx.try_send(position);
                                              }));
    }
    const std::optional<std::size_t> position = co_await finished_rx.async_recv();
    running[*position] = false;
    ++finished;
    if (state->failures[*position]) std::rethrow_exception(state->failures[*position]);
  }

  out.reserve(n);
  for (auto& r : state->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace tolv::probe_runtime
