#pragma once
// Joining tasks at shutdown without hanging on one that never ends. Includes Asio:
// for the orchestrator's sources and tests only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "rt/spawn.hpp"

namespace tolv::main {

// Logs that shutdown stopped waiting for `task`; the task is left running.
void log_task_abandoned(std::string_view task, std::chrono::milliseconds deadline);

// The task's result, or nullopt when it was still running after `deadline`.
template <class T>
boost::asio::awaitable<std::optional<std::expected<T, rt::JoinError>>> join_within(
    rt::JoinHandle<T>& handle, std::chrono::milliseconds deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (handle.is_finished()) co_return co_await handle.join();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto first = co_await (handle.join() || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// Joins a task at shutdown: a join error is logged at WARN as `warning` with the
// field error; a task still running after `deadline` is logged as abandoned. True
// when the task ended normally.
template <class T>
boost::asio::awaitable<bool> join_at_shutdown(rt::JoinHandle<T>& handle, std::string_view target,
                                              std::string_view warning, std::chrono::milliseconds deadline) {
  auto joined = co_await join_within(handle, deadline);
  if (!joined) {
    log_task_abandoned(handle.name(), deadline);
    co_return false;
  }
  if (!*joined) {
    TOLV_WARN(target, warning, {{"error", joined->error().reason}});
    co_return false;
  }
  co_return true;
}

}  // namespace tolv::main
