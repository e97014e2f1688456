#pragma once

// Work that a cancellation token ends: a request to the outside, a wait for another
// task's answer.
//
//   auto sent = co_await rt::unless_cancelled(token, http->send(std::move(request)));
//   if (!sent) co_return;  // cancelled: the request was removed at once
//
// When the token is already cancelled, `work` never starts. Otherwise the two race
// with the branch polled first chosen at random; the loser is cancelled through its
// cancellation slot and awaited, so `work` must end at its cancellation (every wait
// of this kit does), and may borrow its caller's state: it never outlives the race.

#include <optional>
#include <random>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/cancellation.hpp"

namespace tolv::rt {

namespace detail {
inline bool coin_flip() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}
}  // namespace detail

// `work`'s result, or none when `token` was cancelled first.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(CancellationToken token, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return std::nullopt;
  if (detail::coin_flip()) {
    auto won = co_await (token.cancelled() || std::move(work));
    if (won.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(won));
  }
  auto won = co_await (std::move(work) || token.cancelled());
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// The same for work without a result: true when it ran to its end.
inline boost::asio::awaitable<bool> unless_cancelled(CancellationToken token, boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return false;
  if (detail::coin_flip()) {
    auto won = co_await (token.cancelled() || std::move(work));
    co_return won.index() == 1;
  }
  auto won = co_await (std::move(work) || token.cancelled());
  co_return won.index() == 0;
}

}  // namespace tolv::rt
