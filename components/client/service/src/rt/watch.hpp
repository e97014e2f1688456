#pragma once

// Watch channel: the latest value plus a change counter (version).
//
//   auto [tx, rx] = rt::watch::channel<Lifecycle>(Lifecycle::idle);
//   tx.send(Lifecycle::configured);            // any thread; always stored
//   tx.send_modify([](Lifecycle& v) { ... });   // always counts as a change
//   tx.send_if_modified([](Lifecycle& v) { ...; return changed; });
//   while (co_await rx.changed()) {             // false: sender gone
//     Lifecycle now = rx.borrow_and_update();   // or rx.mark_seen()
//   }
//
// Each receiver remembers the version it has seen. changed() completes when
// the channel's version differs from it and does NOT mark it seen: call
// mark_seen() or borrow_and_update(), or the next changed() completes at once.
// So a change is never lost when changed() loses an awaitable-operator race.
// A value-less change counter is a watch of any small type driven by send_modify.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/async_waiter.hpp"
#include "rt/detail/channel_end.hpp"
#include "rt/detail/select_source.hpp"

namespace tolv::rt::watch {

namespace detail {

template <class T>
struct Core : rt::detail::SourceBase {
  explicit Core(T v) : value(std::move(v)) {}

  // With `mu` held, after `value` changed.
  void bump_locked() noexcept {
    version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    waiters.wake_all();
    watchers.notify_each();
  }

  T value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> receivers{0};
  rt::detail::WaitList waiters;
};

template <class T>
struct SenderEnds {
  static void leave(Core<T>& c) noexcept {
    std::lock_guard lk(c.mu);
    c.closed.store(true, std::memory_order_release);
    c.waiters.wake_all();
    c.watchers.notify_each();
  }
};

template <class T>
struct ReceiverEnds {
  static void join(Core<T>& c) noexcept { c.receivers.fetch_add(1, std::memory_order_relaxed); }
  static void leave(Core<T>& c) noexcept { c.receivers.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);

template <class T>
class Receiver {
 public:
  // A copy of the latest value; the seen version is unchanged.
  T borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }

  // A copy of the latest value, which is then marked seen.
  T borrow_and_update() {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version.load(std::memory_order_relaxed);
    return core_->value;
  }

  void mark_seen() noexcept { seen_ = core_->version.load(std::memory_order_acquire); }

  // The channel's version (starts at 0, +1 per change).
  std::uint64_t version() const noexcept { return core_->version.load(std::memory_order_acquire); }
  std::uint64_t seen_version() const noexcept { return seen_; }
  bool has_changed() const noexcept { return version() != seen_; }
  // The sender is gone: no further changes will come.
  bool is_closed() const noexcept { return core_->closed.load(std::memory_order_acquire); }

  // true once the version differs from the seen one; false when the sender is
  // gone and nothing unseen is left.
  boost::asio::awaitable<bool> changed() {
    std::shared_ptr<detail::Core<T>> c = core_.shared();
    const std::uint64_t seen = seen_;
    auto ready = [&] {
      return c->version.load(std::memory_order_acquire) != seen || c->closed.load(std::memory_order_acquire);
    };
    if (!ready()) {
      rt::detail::AsyncWaiter waiter;
      co_await waiter.wait(c->mu, c->waiters, ready);
    }
    co_return c->version.load(std::memory_order_acquire) != seen;
  }

  // Select support: ready when changed() would complete at once. The receiver
  // must stay in place while a Select watches it.
  friend rt::detail::SelectSource select_source(const Receiver& rx) {
    return {rx.core_.shared(),
            [](const void* arg) noexcept {
              const auto* r = static_cast<const Receiver*>(arg);
              return r->core_->version.load(std::memory_order_acquire) != r->seen_ ||
                     r->core_->closed.load(std::memory_order_acquire);
            },
            &rx};
  }

 private:
  friend class Sender<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);

  Receiver(std::shared_ptr<detail::Core<T>> c, std::uint64_t seen) : core_(std::move(c)), seen_(seen) {
    core_->receivers.fetch_add(1, std::memory_order_relaxed);
  }

  rt::detail::ChannelEnd<detail::Core<T>, detail::ReceiverEnds<T>> core_;
  std::uint64_t seen_ = 0;
};

// One sender per channel (move only). Its operations are safe from any
// thread; share it by reference (or behind a shared_ptr) when several parties
// publish. Going away closes the channel: waiting receivers see
// changed() == false.
template <class T>
class Sender {
 public:
  // Stores `value` and counts a change, with or without receivers.
  void send(T value) const {
    std::unique_lock lk(core_->mu);
    [[maybe_unused]] T old = std::exchange(core_->value, std::move(value));
    core_->bump_locked();
    lk.unlock();  // `old` is destroyed outside the lock
  }

  // Edits the value in place (under the channel's lock; keep it short) and
  // counts a change.
  template <class Fn>
  void send_modify(Fn&& fn) const {
    std::lock_guard lk(core_->mu);
    std::forward<Fn>(fn)(core_->value);
    core_->bump_locked();
  }

  // Like send_modify, but counts a change only when `fn` returns true.
  template <class Fn>
  bool send_if_modified(Fn&& fn) const {
    std::lock_guard lk(core_->mu);
    const bool modified = std::forward<Fn>(fn)(core_->value);
    if (modified) {
      core_->bump_locked();
    }
    return modified;
  }

  T borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }

  std::uint64_t version() const noexcept { return core_->version.load(std::memory_order_acquire); }
  std::size_t receiver_count() const noexcept { return core_->receivers.load(std::memory_order_relaxed); }

  // A new receiver that has seen the current version.
  Receiver<T> subscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver<T>(core_.shared(), core_->version.load(std::memory_order_relaxed));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(T);

  explicit Sender(std::shared_ptr<detail::Core<T>> c) : core_(std::move(c)) {}

  rt::detail::ChannelEnd<detail::Core<T>, detail::SenderEnds<T>> core_;
};

// A channel holding `initial` at version 0; the receiver has seen version 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto core = std::make_shared<detail::Core<T>>(std::move(initial));
  Receiver<T> rx(core, 0);
  return {Sender<T>(std::move(core)), std::move(rx)};
}

}  // namespace tolv::rt::watch

namespace tolv::rt {

template <class T>
using WatchSender = watch::Sender<T>;
template <class T>
using WatchReceiver = watch::Receiver<T>;

}  // namespace tolv::rt
