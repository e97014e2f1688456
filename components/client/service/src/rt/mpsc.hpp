#pragma once

// Multi-producer, single-consumer channel, bounded or (unbounded_channel)
// growing: an unbounded channel never reports full and never makes a sender
// wait; its buffer doubles when it fills and is kept afterwards.
//
//   auto [tx, rx] = rt::mpsc::channel<Packet>(256);
//   auto [dtx, drx] = rt::mpsc::unbounded_channel<Decision>();
//   tx.try_send(p);                       // any thread; Full or Closed hands p back
//   auto slot = tx.try_reserve();         // room taken now, filled later without waiting
//   slot->send(p);                        // an unused reservation gives the room back
//   co_await tx.async_send(p);            // waits for room; Closed hands p back
//   tx.blocking_send(p);                  // plain threads only
//   std::optional<Packet> v = co_await rx.async_recv();   // nullopt: closed and drained
//   rx.try_recv(); rx.blocking_recv(); rx.close();
//
// Senders are copyable; the channel reports closed to the receiver once every
// sender is gone and the buffer is drained. Receiver::close() refuses further
// sends but keeps what is buffered for the receiver.
//
// Waits are cancellable (asio cancellation slots). A cancelled async_recv takes
// nothing: an item it did not return stays queued. A receive that has already
// completed belongs to the caller, though, and asio's `||` drops the losing
// branch's result; to race a receive with other events without loss, use a
// Select and then try_recv().

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/bounded_ring.hpp"
#include "rt/detail/async_waiter.hpp"
#include "rt/detail/channel_end.hpp"
#include "rt/detail/select_source.hpp"

namespace tolv::rt::mpsc {

enum class TrySendErrorKind { full, closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

// The receiver is gone or closed; the item comes back.
template <class T>
struct SendError {
  T value;
};

enum class TryRecvError { empty, closed };

namespace detail {

template <class T>
struct Core : rt::detail::SourceBase {
  Core(std::size_t capacity, bool grows) : queue(capacity), unbounded(grows) {}

  // Reserved slots count as taken.
  bool no_room() const noexcept { return !unbounded && queue.size() + reserved >= queue.capacity(); }

  // Called with `mu` held after the queue or the end state changed.
  void publish() noexcept { ready.store(!queue.empty() || senders == 0 || closed, std::memory_order_release); }

  void push_locked(T&& value) {
    if (unbounded && queue.full()) {
      BoundedRing<T> bigger(queue.capacity() * 2);
      while (auto v = queue.pop()) {
        bigger.push(std::move(*v));
      }
      queue = std::move(bigger);
    }
    queue.push(std::move(value));
    publish();
    recv_waiters.wake_one();
    watchers.notify_each();
  }

  T pop_locked() {
    T out = std::move(*queue.pop());
    publish();
    send_waiters.wake_one();
    return out;
  }

  bool recv_ready() const noexcept { return !queue.empty() || senders == 0 || closed; }


  void senders_gone_locked() noexcept {
    publish();
    recv_waiters.wake_all();
    watchers.notify_each();
  }

  BoundedRing<T> queue;
  bool unbounded = false;
  std::size_t senders = 1;
  std::size_t reserved = 0;
  bool closed = false;
  rt::detail::WaitList recv_waiters;
  rt::detail::WaitList send_waiters;
  // Readable without the lock: an item is queued or nothing more will come.
  std::atomic<bool> ready{false};
};

template <class T>
struct ReceiverEnds {
  static void leave(Core<T>& c) noexcept {
    // Items are destroyed outside the lock; nothing is pushed once closed.
    std::optional<BoundedRing<T>> dropped;
    std::lock_guard lk(c.mu);
    c.closed = true;
    dropped.emplace(std::move(c.queue));
    c.publish();
    c.send_waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// One slot of a channel taken ahead of its item. Move only; dropping it
// unused gives the slot back.
template <class T>
class SendSlot {
 public:
  SendSlot(SendSlot&& other) noexcept : core_(std::move(other.core_)) {}
  SendSlot& operator=(SendSlot&& other) noexcept {
    if (this != &other) {
      give_back();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  SendSlot(const SendSlot&) = delete;
  SendSlot& operator=(const SendSlot&) = delete;
  ~SendSlot() { give_back(); }

  // Fills the slot; never waits. False (the item dropped) when the receiver
  // has closed the channel meanwhile.
  bool send(T value) {
    if (!core_) return false;
    std::shared_ptr<detail::Core<T>> c = std::move(core_);
    std::lock_guard lk(c->mu);
    --c->reserved;
    if (c->closed) {
      c->send_waiters.wake_one();
      return false;
    }
    c->push_locked(std::move(value));
    return true;
  }

 private:
  friend class Sender<T>;
  explicit SendSlot(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}
  void give_back() noexcept {
    if (!core_) return;
    std::shared_ptr<detail::Core<T>> c = std::move(core_);
    std::lock_guard lk(c->mu);
    --c->reserved;
    c->send_waiters.wake_one();
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel(std::size_t initial_capacity = 16);

template <class T>
class Sender {
 public:
  std::expected<void, TrySendError<T>> try_send(T value) {
    auto& c = *core_;
    std::lock_guard lk(c.mu);
    if (c.closed) {
      return std::expected<void, TrySendError<T>>(std::unexpect, TrySendErrorKind::closed, std::move(value));
    }
    if (c.no_room()) {
      return std::expected<void, TrySendError<T>>(std::unexpect, TrySendErrorKind::full, std::move(value));
    }
    c.push_locked(std::move(value));
    return {};
  }

  // Takes one slot now or gives up (Full or Closed); never waits.
  std::expected<SendSlot<T>, TrySendErrorKind> try_reserve() {
    std::shared_ptr<detail::Core<T>> c = core_.shared();
    std::lock_guard lk(c->mu);
    if (c->closed) return std::unexpected(TrySendErrorKind::closed);
    if (c->no_room()) return std::unexpected(TrySendErrorKind::full);
    ++c->reserved;
    return SendSlot<T>(std::move(c));
  }

  // Waits for room. If the wait is cancelled, `value` is dropped with the coroutine.
  boost::asio::awaitable<std::expected<void, SendError<T>>> async_send(T value) {
    std::shared_ptr<detail::Core<T>> c = core_.shared();
    rt::detail::AsyncWaiter waiter;
    for (;;) {
      {
        std::lock_guard lk(c->mu);
        if (c->closed) {
          co_return std::unexpected(SendError<T>{std::move(value)});
        }
        if (!c->no_room()) {
          c->push_locked(std::move(value));
          co_return std::expected<void, SendError<T>>{};
        }
      }
      co_await waiter.wait(c->mu, c->send_waiters, [&] { return c->closed || !c->no_room(); });
    }
  }

  // For plain threads (never a run-time thread): sleeps until there is room.
  std::expected<void, SendError<T>> blocking_send(T value) {
    auto& c = *core_;
    std::unique_lock lk(c.mu);
    rt::detail::BlockingWaiter waiter;
    while (!c.closed && c.no_room()) {
      waiter.wait(lk, c.send_waiters);
    }
    if (c.closed) {
      return std::unexpected(SendError<T>{std::move(value)});
    }
    c.push_locked(std::move(value));
    return {};
  }

  // The receiver is gone or has closed the channel.
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }

  // The current buffer size (an unbounded channel's grows).
  std::size_t capacity() const {
    std::lock_guard lk(core_->mu);
    return core_->queue.capacity();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>(std::size_t);

  explicit Sender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}

  rt::detail::ChannelEnd<detail::Core<T>, rt::detail::CountedSenders<detail::Core<T>>> core_;
};

// Move only. Going away closes the channel and drops what is still buffered.
template <class T>
class Receiver {
 public:
  // The next item, or nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> async_recv() {
    std::shared_ptr<detail::Core<T>> c = core_.shared();
    rt::detail::AsyncWaiter waiter;
    for (;;) {
      {
        std::lock_guard lk(c->mu);
        if (!c->queue.empty()) {
          co_return c->pop_locked();
        }
        if (c->senders == 0 || c->closed) {
          co_return std::nullopt;
        }
      }
      co_await waiter.wait(c->mu, c->recv_waiters, [&] { return c->recv_ready(); });
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    auto& c = *core_;
    std::lock_guard lk(c.mu);
    if (!c.queue.empty()) {
      return c.pop_locked();
    }
    if (c.senders == 0 || c.closed) {
      return std::unexpected(TryRecvError::closed);
    }
    return std::unexpected(TryRecvError::empty);
  }

  // For plain threads (never a run-time thread): sleeps until an item arrives
  // or the channel is closed and drained (nullopt).
  std::optional<T> blocking_recv() {
    auto& c = *core_;
    std::unique_lock lk(c.mu);
    rt::detail::BlockingWaiter waiter;
    while (!c.recv_ready()) {
      waiter.wait(lk, c.recv_waiters);
    }
    if (!c.queue.empty()) {
      return c.pop_locked();
    }
    return std::nullopt;
  }

  // Refuses further sends (senders see Closed); buffered items stay receivable.
  void close() {
    auto& c = *core_;
    std::lock_guard lk(c.mu);
    if (c.closed) {
      return;
    }
    c.closed = true;
    c.publish();
    c.send_waiters.wake_all();
    c.recv_waiters.wake_all();
    c.watchers.notify_each();
  }

  std::size_t size() const {
    std::lock_guard lk(core_->mu);
    return core_->queue.size();
  }

  // Select support: ready when try_recv() would not report empty.
  friend rt::detail::SelectSource select_source(const Receiver& rx) {
    return {rx.core_.shared(),
            [](const void* arg) noexcept {
              return static_cast<const detail::Core<T>*>(arg)->ready.load(std::memory_order_acquire);
            },
            rx.core_.get()};
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>(std::size_t);

  explicit Receiver(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}

  rt::detail::ChannelEnd<detail::Core<T>, detail::ReceiverEnds<T>> core_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity, false);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel that takes every item while the receiver is there; room for
// `initial_capacity` items is allocated up front.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel(std::size_t initial_capacity) {
  auto core = std::make_shared<detail::Core<T>>(initial_capacity, true);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tolv::rt::mpsc
