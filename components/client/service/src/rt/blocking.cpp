/*
 * Runs blocking jobs on lazily started, detached threads, up to a cap. submit queues the job and
 * starts a worker only when none is idle and the cap is not reached; otherwise it wakes one idle
 * worker. Workers share State through a shared_ptr, so the pool can go away while they drain the
 * queue; once closing is set, each worker leaves when the queue is empty.
 */
#include "rt/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "rt/thread.hpp"

namespace tolv::rt {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<BlockingPool::Job> jobs;
  // The constructor clamps a request of 0 to 1.
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Jobs taken but not yet finished, counted by pending().
  std::size_t running = 0;
  bool closing = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> s);

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(1, threads);
}

BlockingPool::~BlockingPool() {
  // Threads hold the state; they finish the queue and leave on their own.
  std::lock_guard lk(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lk(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (state_->idle == 0 && state_->threads < state_->max_threads) {
    // Counted before unlocking, so concurrent submits cannot start more than max_threads.
    ++state_->threads;
    lk.unlock();
    start_thread("tolv-blocking", worker, state_).detach();
    return;
  }
  state_->wake.notify_one();
}

std::size_t BlockingPool::pending() const {
  std::lock_guard lk(state_->mu);
  return state_->jobs.size() + state_->running;
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool* pool = new BlockingPool(4);  // never destroyed: exit waits for no job
  return *pool;
}

namespace {

void worker(std::shared_ptr<BlockingPool::State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      if (s->closing) break;
      ++s->idle;
      s->wake.wait(lk, [&] { return !s->jobs.empty() || s->closing; });
      --s->idle;
      continue;
    }
    BlockingPool::Job job = std::move(s->jobs.front());
    s->jobs.pop_front();
    ++s->running;
    lk.unlock();
    job();
    // Destroys the job's captures outside the lock.
    job = nullptr;
    lk.lock();
    --s->running;
  }
  --s->threads;
}

}  // namespace

}  // namespace tolv::rt
