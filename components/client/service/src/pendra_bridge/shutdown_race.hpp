#pragma once
// The bridge's cancel-aware wait: an operation raced against the shutdown token, the
// branch looked at first chosen at random each time. The operation runs as a child of
// the calling task on the same strand; when the token wins it is cancelled and its
// result, if any, dropped. Operations must own what they use (take handles by value):
// they may finish after the race has returned.
//
//   auto sent = co_await race_shutdown(token, send_request(client, request));
//   if (!sent) co_return;  // shut down

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/ready_flag.hpp"
#include "rt/select.hpp"

namespace tolv::pendra_bridge {

namespace detail {

template <class T>
struct RaceSlot {
  rt::ReadyFlag done;
  std::optional<T> value;
  std::exception_ptr failure;
  boost::asio::cancellation_signal cancel;
};

template <class T>
boost::asio::awaitable<void> fill_race_slot(std::shared_ptr<RaceSlot<T>> slot, boost::asio::awaitable<T> op) {
  try {
    slot->value.emplace(co_await std::move(op));
  } catch (...) {
    slot->failure = std::current_exception();
  }
  slot->done.raise();
}

inline boost::asio::awaitable<std::monostate> as_unit(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}

}  // namespace detail

// The operation's result, or none when the token was cancelled first. An exception of
// the operation is rethrown here.
template <class T>
boost::asio::awaitable<std::optional<T>> race_shutdown(rt::CancellationToken token, boost::asio::awaitable<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto slot = std::make_shared<detail::RaceSlot<T>>();
  // The completion handler holds the slot, and with it the signal the operation's
  // cancellation hangs on, until the operation is gone.
  boost::asio::co_spawn(ex, detail::fill_race_slot<T>(slot, std::move(op)),
                        boost::asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr) {}));
  rt::Select select(ex, rt::Select::Order::random);
  const std::size_t kCancelled = select.add(token);
  select.add(slot->done);
  if (co_await select.wait() == kCancelled) {
    slot->cancel.emit(boost::asio::cancellation_type::all);
    co_return std::nullopt;
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  co_return std::move(slot->value);
}

// For an operation without a result: true when it finished first.
inline boost::asio::awaitable<bool> race_shutdown(rt::CancellationToken token, boost::asio::awaitable<void> op) {
  auto unit = detail::as_unit(std::move(op));
  auto raced = race_shutdown<std::monostate>(std::move(token), std::move(unit));
  co_return (co_await std::move(raced)).has_value();
}

// Operations that own what they use, for the races above.

inline boost::asio::awaitable<void> sleep_on(std::shared_ptr<const rt::Clock> clock, rt::Clock::Instant until) {
  auto sleep = clock->sleep_until(until);
  co_await std::move(sleep);
}

// Waits for room; false when the receiver is gone.
template <class T>
boost::asio::awaitable<bool> send_waiting(rt::mpsc::Sender<T> sender, T item) {
  auto sent = co_await sender.async_send(std::move(item));
  co_return sent.has_value();
}

// Sends at once when there is room; else waits for room, racing `shutdown`. False when
// shut down first or the receiver is gone (the item is then dropped).
template <class T>
boost::asio::awaitable<bool> send_or_wait(rt::CancellationToken shutdown, rt::mpsc::Sender<T> sender, T item) {
  auto tried = sender.try_send(std::move(item));
  if (tried) co_return true;
  if (tried.error().kind == rt::mpsc::TrySendErrorKind::closed) co_return false;
  auto send = send_waiting(std::move(sender), std::move(tried.error().value));
  auto sent = co_await race_shutdown(std::move(shutdown), std::move(send));
  co_return sent.value_or(false);
}

}  // namespace tolv::pendra_bridge
