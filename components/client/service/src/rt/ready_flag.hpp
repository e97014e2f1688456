#pragma once

// ReadyFlag: a Select source raised by a long-lived operation that keeps
// running beside the selecting task (a socket receive, a timer poll). The
// operation produces into a slot the selecting task owns, raises the flag and
// waits until the task has taken it; the task sees the branch ready, uses the
// slot and takes the flag, which lets the operation go on.
//
//   rt::ReadyFlag flag;
//   const auto kRecv = sel.add(flag);
//   // producer:  for (;;) { slot = co_await op(); flag.raise(); co_await flag.taken(); }
//   // consumer:  if (i == kRecv) { use(slot); flag.take(); }
//
// raise() may be called from any thread. Allocation-free after construction.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "rt/detail/async_waiter.hpp"
#include "rt/detail/select_source.hpp"

namespace tolv::rt {

class ReadyFlag {
 public:
  ReadyFlag() : core_(std::make_shared<Core>()) {}
  ReadyFlag(const ReadyFlag&) = delete;
  ReadyFlag& operator=(const ReadyFlag&) = delete;

  void raise() noexcept {
    std::lock_guard lk(core_->mu);
    core_->raised.store(true, std::memory_order_release);
    core_->watchers.notify_each();
  }

  bool is_raised() const noexcept { return core_->raised.load(std::memory_order_acquire); }

  // Lowers the flag; true when it was raised. Wakes the producer.
  bool take() noexcept {
    std::lock_guard lk(core_->mu);
    const bool was = core_->raised.exchange(false, std::memory_order_acq_rel);
    core_->producers.wake_all();
    return was;
  }

  // Completes once the flag is down (at once when it is). Cancellable.
  boost::asio::awaitable<void> taken() {
    std::shared_ptr<Core> c = core_;
    detail::AsyncWaiter waiter;
    co_await waiter.wait(c->mu, c->producers, [&] { return !c->raised.load(std::memory_order_acquire); });
  }

  friend detail::SelectSource select_source(const ReadyFlag& flag) {
    return {flag.core_,
            [](const void* arg) noexcept { return static_cast<const Core*>(arg)->raised.load(std::memory_order_acquire); },
            flag.core_.get()};
  }

 private:
  struct Core : detail::SourceBase {
    std::atomic<bool> raised{false};
    detail::WaitList producers;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace tolv::rt
