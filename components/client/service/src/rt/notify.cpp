/*
 * Notify keeps a single stored permit and a wait list under one mutex: notify_one wakes a waiter
 * or, with none, sets the permit, and notified() takes the permit or joins the list.
 */
#include "rt/notify.hpp"

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

struct Notify::State {
  std::mutex mu;
  // A bool, so several notify_one() calls with no waiter store one permit.
  bool permit = false;
  detail::WaitList waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lk(state_->mu);
  if (!state_->waiters.wake_one()) {
    state_->permit = true;
  }
}

void Notify::notify_waiters() {
  std::lock_guard lk(state_->mu);
  state_->waiters.wake_all();
}

boost::asio::awaitable<void> Notify::notified() {
  // Copied so the state stays alive while this coroutine is suspended.
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lk(s->mu);
    if (std::exchange(s->permit, false)) {
      co_return;
    }
  }
  detail::AsyncWaiter waiter;
  // Woken means notified: the waker has already dequeued us.
  co_await waiter.wait(s->mu, s->waiters, [&] { return std::exchange(s->permit, false); });
}

}  // namespace tolv::rt
