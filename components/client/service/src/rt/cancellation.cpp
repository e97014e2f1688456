/*
 * Implements CancellationToken as a shared State holding a flag, waiting coroutines and weak links
 * to child states, all changed under the state's mutex. child() links a new state under its
 * parent. cancel() walks the tree and wakes the waiters at each node. cancelled() and
 * select_source() let tasks and Selects wait on the flag.
 */
#include "rt/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

struct CancellationToken::State : detail::SourceBase {
  std::atomic<bool> cancelled{false};
  detail::WaitList waiters;
  // Weak, so children whose handles are all dropped are freed. Expired entries are pruned in
  // child() and skipped in cancel().
  std::vector<std::weak_ptr<State>> children;
  // Children are pruned of dead entries whenever the list reaches this size.
  std::size_t prune_at = 8;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lk(state_->mu);
  // Checked under the parent's lock, which cancel() also holds, so a new child is either marked
  // here or sits in the list that cancel() takes.
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    auto& kids = state_->children;
    if (kids.size() >= state_->prune_at) {
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      // The next prune comes at twice the survivors, at least 8. For example, 8 entries with 3
      // live leave 3 and the next prune is at 8; with 6 live it is at 12.
      state_->prune_at = std::max<std::size_t>(8, kids.size() * 2);
    }
    kids.push_back(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  // An explicit stack instead of recursion, so deep chains of children use no call stack.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    std::shared_ptr<State> s = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(s->mu);
      // A cancelled state already woke its waiters and handed off its children, so it is skipped;
      // this makes repeated cancels harmless.
      if (s->cancelled.load(std::memory_order_relaxed)) {
        continue;
      }
      s->cancelled.store(true, std::memory_order_release);
      // Children are taken under the lock but visited after it is released, so only one state's
      // lock is held at a time.
      kids.swap(s->children);
      s->waiters.wake_all();
      s->watchers.notify_each();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) {
        pending.push_back(std::move(k));
      }
    }
  }
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  std::shared_ptr<State> s = state_;
  if (s->cancelled.load(std::memory_order_acquire)) {
    co_return;
  }
  detail::AsyncWaiter waiter;
  co_await waiter.wait(s->mu, s->waiters, [&] { return s->cancelled.load(std::memory_order_relaxed); });
}

detail::SelectSource select_source(const CancellationToken& token) {
  return {token.state_,
          [](const void* arg) noexcept {
            return static_cast<const CancellationToken::State*>(arg)->cancelled.load(std::memory_order_acquire);
          },
          token.state_.get()};
}

}  // namespace tolv::rt
