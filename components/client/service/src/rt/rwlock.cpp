/*
 * Implements the fair read-write lock on one shared State: a mutex, a reader count, a writer flag
 * and a queue of waiting requests in arrival order. The try paths succeed only when no writer
 * holds the lock and nothing is queued, so a newcomer never passes a waiter. read() and write()
 * try that path first, then queue an AsyncWaiter tagged reader or writer. Unlocking a guard runs
 * grant_locked, which counts the share for the head of the queue before waking it. Guards hold the
 * State by shared_ptr, so a guard that outlives the RwLock still unlocks a live state.
 */
#include "rt/rwlock.hpp"

#include "rt/detail/async_waiter.hpp"

namespace tolv::rt {

namespace {
// Stored in WaitNode::kind; grant_locked tells the two apart by it.
constexpr std::uint8_t kReader = 0;
constexpr std::uint8_t kWriter = 1;
}  // namespace

struct RwLock::State {
  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  // Waiting requests in arrival order; node kind tells reader from writer.
  detail::WaitList queue;

  // With `mu` held: admits the requests at the head of the queue that the
  // current holders allow. Admitted waiters own their share when they resume.
  void grant_locked() noexcept {
    // Example: after a writer unlocks, a queue of reader, reader, writer, reader admits both front
    // readers (readers becomes 2) and stops at the writer; the last reader stays behind it.
    while (detail::WaitNode* n = queue.front()) {
      if (n->kind == kWriter) {
        if (writer || readers > 0) {
          return;
        }
        writer = true;
        queue.wake_one();
        return;
      }
      if (writer) {
        return;
      }
      ++readers;
      queue.wake_one();
    }
  }

  // Passed to each waiter as its cancel callback, so requests behind a cancelled one are
  // reconsidered.
  static void regrant(void* self) noexcept { static_cast<State*>(self)->grant_locked(); }

  bool try_read_locked() noexcept {
    // A non-empty queue refuses even when only readers hold the lock, so a queued writer is not
    // overtaken by later readers.
    if (writer || !queue.empty()) {
      return false;
    }
    ++readers;
    return true;
  }

  bool try_write_locked() noexcept {
    if (writer || readers > 0 || !queue.empty()) {
      return false;
    }
    writer = true;
    return true;
  }
};

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RwLock::ReadGuard::unlock() noexcept {
  // Moving the pointer out makes a second unlock, or the destructor after unlock(), do nothing.
  if (auto s = std::move(state_)) {
    std::lock_guard lk(s->mu);
    // Only the last reader leaving can make room for a writer at the head.
    if (--s->readers == 0) {
      s->grant_locked();
    }
  }
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RwLock::WriteGuard::unlock() noexcept {
  if (auto s = std::move(state_)) {
    std::lock_guard lk(s->mu);
    s->writer = false;
    s->grant_locked();
  }
}

RwLock::RwLock() : state_(std::make_shared<State>()) {}
RwLock::~RwLock() = default;

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lk(state_->mu);
  if (!state_->try_read_locked()) {
    return std::nullopt;
  }
  return ReadGuard(state_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lk(state_->mu);
  if (!state_->try_write_locked()) {
    return std::nullopt;
  }
  return WriteGuard(state_);
}

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  // The frame keeps its own reference to the state, which the waiter and the returned guard use.
  std::shared_ptr<State> s = state_;
  if (auto g = try_read()) {
    co_return std::move(*g);
  }
  detail::AsyncWaiter waiter;
  waiter.kind = kReader;
  waiter.set_on_cancel(&State::regrant, s.get());
  co_await waiter.wait(s->mu, s->queue, [&] { return s->try_read_locked(); });
  co_return ReadGuard(s);
}

boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  std::shared_ptr<State> s = state_;
  if (auto g = try_write()) {
    co_return std::move(*g);
  }
  detail::AsyncWaiter waiter;
  waiter.kind = kWriter;
  waiter.set_on_cancel(&State::regrant, s.get());
  co_await waiter.wait(s->mu, s->queue, [&] { return s->try_write_locked(); });
  co_return WriteGuard(s);
}

}  // namespace tolv::rt
