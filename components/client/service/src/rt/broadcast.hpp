#pragma once

// Broadcast channel: every receiver sees every value sent after it subscribed,
// as long as it keeps up. The buffer holds the last `capacity` values; a
// receiver that falls further behind is told how many it missed (Lagged) and
// continues with the oldest value still held.
//
//   auto [tx, rx] = rt::broadcast::channel<Report>(32);
//   std::size_t n = tx.send(report);     // receivers that will see it; 0: dropped
//   auto rx2 = tx.subscribe();
//   auto r = co_await rx.recv();         // value, or error Lagged{missed} / Closed
//
// The channel closes when every sender is gone or one calls close(); receivers
// still get what is buffered, then Closed. Values are copied to each receiver.
// A cancelled recv() takes nothing; a recv() that completed as the losing
// branch of an awaitable-operator race has consumed its value (use a Select
// and try_recv() to race without loss).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/async_waiter.hpp"
#include "rt/detail/channel_end.hpp"
#include "rt/detail/select_source.hpp"

namespace tolv::rt::broadcast {

struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

using RecvError = std::variant<Lagged, Closed>;
using TryRecvError = std::variant<Empty, Lagged, Closed>;

namespace detail {

template <class T>
struct Core : rt::detail::SourceBase {
  explicit Core(std::size_t cap) : slots(cap < 1 ? 1 : cap) {}

  std::uint64_t capacity() const noexcept { return slots.size(); }
  // Oldest position still held.
  std::uint64_t oldest() const noexcept {
    const std::uint64_t t = tail.load(std::memory_order_relaxed);
    return t > capacity() ? t - capacity() : 0;
  }

  // With `mu` held.
  void close_locked() noexcept {
    if (!closed.exchange(true, std::memory_order_release)) {
      waiters.wake_all();
      watchers.notify_each();
    }
  }
  void senders_gone_locked() noexcept { close_locked(); }

  std::vector<std::optional<T>> slots;
  // Position the next value gets; written under `mu`.
  std::atomic<std::uint64_t> tail{0};
  std::size_t senders = 1;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> receivers{0};
  rt::detail::WaitList waiters;
};

template <class T>
struct ReceiverEnds {
  static void leave(Core<T>& c) noexcept {
    std::lock_guard lk(c.mu);
    c.receivers.fetch_sub(1, std::memory_order_relaxed);
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Receiver {
 public:
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(core_->mu);
    return take_locked();
  }

  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    std::shared_ptr<detail::Core<T>> c = core_.shared();
    rt::detail::AsyncWaiter waiter;
    for (;;) {
      {
        std::lock_guard lk(c->mu);
        auto r = take_locked();
        if (r) {
          co_return std::move(*r);
        }
        if (const auto* lag = std::get_if<Lagged>(&r.error())) {
          co_return std::unexpected(RecvError{*lag});
        }
        if (std::holds_alternative<Closed>(r.error())) {
          co_return std::unexpected(RecvError{Closed{}});
        }
      }
      co_await waiter.wait(c->mu, c->waiters, [&] {
        return c->tail.load(std::memory_order_relaxed) != next_ || c->closed.load(std::memory_order_relaxed);
      });
    }
  }

  // A new receiver at the newest position (it sees only later values).
  Receiver resubscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver(core_.shared(), core_->tail.load(std::memory_order_relaxed));
  }

  // Select support: ready when try_recv() would not report Empty. The
  // receiver must stay in place while a Select watches it.
  friend rt::detail::SelectSource select_source(const Receiver& rx) {
    return {rx.core_.shared(),
            [](const void* arg) noexcept {
              const auto* r = static_cast<const Receiver*>(arg);
              return r->core_->tail.load(std::memory_order_acquire) != r->next_ ||
                     r->core_->closed.load(std::memory_order_acquire);
            },
            &rx};
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);

  Receiver(std::shared_ptr<detail::Core<T>> c, std::uint64_t next) : core_(std::move(c)), next_(next) {
    core_->receivers.fetch_add(1, std::memory_order_relaxed);
  }

  std::expected<T, TryRecvError> take_locked() {
    auto& c = *core_;
    const std::uint64_t oldest = c.oldest();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::unexpected(TryRecvError{Lagged{missed}});
    }
    if (next_ == c.tail.load(std::memory_order_relaxed)) {
      if (c.closed.load(std::memory_order_relaxed)) {
        return std::unexpected(TryRecvError{Closed{}});
      }
      return std::unexpected(TryRecvError{Empty{}});
    }
    T out = *c.slots[next_ % c.capacity()];
    ++next_;
    return out;
  }

  rt::detail::ChannelEnd<detail::Core<T>, detail::ReceiverEnds<T>> core_;
  std::uint64_t next_ = 0;
};

template <class T>
class Sender {
 public:
  // Buffers `value` for the current receivers and returns how many there are.
  // Without receivers, or once closed, the value is dropped and 0 returned.
  std::size_t send(T value) const {
    std::optional<T> displaced;
    std::lock_guard lk(core_->mu);
    auto& c = *core_;
    const std::size_t n = c.receivers.load(std::memory_order_relaxed);
    if (n == 0 || c.closed.load(std::memory_order_relaxed)) {
      return 0;
    }
    const std::uint64_t pos = c.tail.load(std::memory_order_relaxed);
    auto& slot = c.slots[pos % c.capacity()];
    if (slot) {
      displaced.emplace(std::move(*slot));
    }
    slot.emplace(std::move(value));
    c.tail.store(pos + 1, std::memory_order_release);
    c.waiters.wake_all();
    c.watchers.notify_each();
    return n;
  }

  Receiver<T> subscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver<T>(core_.shared(), core_->tail.load(std::memory_order_relaxed));
  }

  std::size_t receiver_count() const noexcept { return core_->receivers.load(std::memory_order_relaxed); }

  // Closes the channel for every sender; receivers drain, then see Closed.
  void close() const {
    std::lock_guard lk(core_->mu);
    core_->close_locked();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);

  explicit Sender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}

  rt::detail::ChannelEnd<detail::Core<T>, rt::detail::CountedSenders<detail::Core<T>>> core_;
};

// A channel buffering the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  Receiver<T> rx(core, 0);
  return {Sender<T>(std::move(core)), std::move(rx)};
}

}  // namespace tolv::rt::broadcast
