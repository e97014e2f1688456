#include "rt/mutex.hpp"

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

struct Mutex::State {
  std::mutex mu;
  bool locked = false;
  detail::WaitList waiters;

  // Hands the lock to the oldest waiter, which then owns it, or frees it.
  void release() noexcept {
    std::lock_guard lk(mu);
    if (!waiters.wake_one()) {
      locked = false;
    }
  }
};

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Mutex::Guard::unlock() noexcept {
  if (auto s = std::move(state_)) {
    s->release();
  }
}

Mutex::Mutex() : state_(std::make_shared<State>()) {}
Mutex::~Mutex() = default;

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lk(state_->mu);
  if (state_->locked) {
    return std::nullopt;
  }
  state_->locked = true;
  return Guard(state_);
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  std::shared_ptr<State> s = state_;
  if (auto g = try_lock()) {
    co_return std::move(*g);
  }
  detail::AsyncWaiter waiter;
  co_await waiter.wait(s->mu, s->waiters, [&] {
    if (s->locked) {
      return false;
    }
    s->locked = true;
    return true;
  });
  // Woken means the releasing holder handed the lock over.
  co_return Guard(s);
}

}  // namespace tolv::rt
