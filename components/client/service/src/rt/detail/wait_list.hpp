#pragma once

// Intrusive wait queues shared by every primitive of the kit. A primitive guards
// its lists with its own mutex; queuing a waiter never allocates.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolv::rt::detail {

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  // Free for the owning primitive (reader or writer, for example).
  std::uint8_t kind = 0;
  // Called with the owning primitive's lock held. One-shot waiters have already
  // left the list; watchers stay in it. Must not block or re-enter the primitive.
  void (*on_wake)(WaitNode*) noexcept = nullptr;
};

class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }

  void push_back(WaitNode* n) noexcept {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    n->linked = true;
  }

  void remove(WaitNode* n) noexcept {
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    n->linked = false;
  }

  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n != nullptr) {
      remove(n);
    }
    return n;
  }

  // Dequeues the oldest waiter and wakes it.
  bool wake_one() noexcept {
    WaitNode* n = pop_front();
    if (n == nullptr) {
      return false;
    }
    n->on_wake(n);
    return true;
  }

  void wake_all() noexcept {
    while (wake_one()) {
    }
  }

  // Wakes every node but leaves it queued (persistent watchers of a Select).
  void notify_each() noexcept {
    for (WaitNode* n = head_; n != nullptr; n = n->next) {
      n->on_wake(n);
    }
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// A plain thread waiting on a primitive (blocking_send, blocking_recv).
class BlockingWaiter : public WaitNode {
 public:
  BlockingWaiter() noexcept { on_wake = &BlockingWaiter::wake; }

  // `lock` holds the primitive's mutex; it is released while sleeping.
  void wait(std::unique_lock<std::mutex>& lock, WaitList& list) {
    woken_ = false;
    list.push_back(this);
    cv_.wait(lock, [this] { return woken_; });
  }

 private:
  static void wake(WaitNode* n) noexcept {
    auto* self = static_cast<BlockingWaiter*>(n);
    self->woken_ = true;
    self->cv_.notify_one();
  }

  std::condition_variable cv_;
  bool woken_ = false;
};

// Base of every primitive a Select can watch: the lock and the watcher list.
struct SourceBase {
  std::mutex mu;
  WaitList watchers;

  void attach_watcher(WaitNode* n) {
    std::lock_guard lk(mu);
    watchers.push_back(n);
  }
  void detach_watcher(WaitNode* n) {
    std::lock_guard lk(mu);
    if (n->linked) {
      watchers.remove(n);
    }
  }
};

}  // namespace tolv::rt::detail
