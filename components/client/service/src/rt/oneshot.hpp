#pragma once

// One-shot channel: a single value from one sender to one receiver, typically
// a reply to a command sent over an mpsc channel.
//
//   auto [reply_tx, reply_rx] = rt::oneshot::channel<Snapshot>();
//   reply_tx.send(snapshot);               // error (value back) when the receiver is gone
//   auto r = co_await reply_rx.recv();     // value, or Closed when the sender
//                                          // went away without sending

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/async_waiter.hpp"
#include "rt/detail/channel_end.hpp"

namespace tolv::rt::oneshot {

struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

enum class TryRecvError { empty, closed };

namespace detail {

template <class T>
struct Core {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or gone without sending
  bool receiver_gone = false;
  rt::detail::WaitList waiters;
};

template <class T>
struct SenderEnds {
  static void leave(Core<T>& c) noexcept {
    std::lock_guard lk(c.mu);
    c.sender_done = true;
    c.waiters.wake_all();
  }
};

template <class T>
struct ReceiverEnds {
  static void leave(Core<T>& c) noexcept {
    std::optional<T> dropped;
    std::lock_guard lk(c.mu);
    c.receiver_gone = true;
    dropped = std::move(c.value);
    c.value.reset();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  // Delivers `value`; the sender is used up either way. Fails, handing the
  // value back, when the receiver is gone (or the value was already sent).
  std::expected<void, T> send(T value) {
    if (!core_) {
      return std::expected<void, T>(std::unexpect, std::move(value));
    }
    auto c = core_.take();
    std::lock_guard lk(c->mu);
    c->sender_done = true;
    if (c->receiver_gone) {
      return std::expected<void, T>(std::unexpect, std::move(value));
    }
    c->value.emplace(std::move(value));
    c->waiters.wake_all();
    return {};
  }

  // The receiver is gone: a send would fail.
  bool is_closed() const {
    if (!core_) {
      return true;
    }
    std::lock_guard lk(core_->mu);
    return core_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}

  rt::detail::ChannelEnd<detail::Core<T>, detail::SenderEnds<T>> core_;
};

template <class T>
class Receiver {
 public:
  // The value, or Closed when the sender went away without sending (or the
  // value was already taken). A cancelled recv() leaves the value in place
  // (but a recv() that completed as the losing branch of a race has taken it).
  boost::asio::awaitable<std::expected<T, Closed>> recv() {
    std::shared_ptr<detail::Core<T>> c = core_.shared();
    std::unique_lock lk(c->mu);
    if (!c->sender_done) {
      lk.unlock();
      rt::detail::AsyncWaiter waiter;
      co_await waiter.wait(c->mu, c->waiters, [&] { return c->sender_done; });
      lk.lock();
    }
    if (c->value) {
      std::expected<T, Closed> out(std::move(*c->value));
      c->value.reset();
      co_return out;
    }
    co_return std::unexpected(Closed{});
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(core_->mu);
    if (core_->value) {
      T out = std::move(*core_->value);
      core_->value.reset();
      return out;
    }
    return std::unexpected(core_->sender_done ? TryRecvError::closed : TryRecvError::empty);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}

  rt::detail::ChannelEnd<detail::Core<T>, detail::ReceiverEnds<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tolv::rt::oneshot
