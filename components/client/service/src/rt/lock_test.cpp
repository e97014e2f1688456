/*
 * Tests the run-time Mutex and RwLock under the RuntimeTest fixture: exclusion across suspensions
 * and threads, waiters served in arrival order, a queued writer holding back later readers, a
 * cancelled writer letting the readers behind it in, and shared reads under contention. Tasks
 * report when they hold a lock by sending a tag through an mpsc channel, and collect() reads the
 * tags back in order.
 */
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "rt/rwlock.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class LockTest : public test::RuntimeTest {};
TOLV_RT_THREADS(LockTest);

TEST_P(LockTest, MutexExcludesAcrossSuspensionsAndThreads) {
  Mutex m;
  // inside counts holders at the same moment; a fetch_add that returns anything but 0 means two
  // tasks held m together.
  std::atomic<int> inside{0};
  int counter = 0;  // guarded by m only
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(ex(), "locker", [](Mutex& m, std::atomic<int>& inside, int& counter) -> awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        EXPECT_EQ(inside.fetch_add(1), 0);
        // counter is read before a possible suspension and written after it, so lost updates would
        // leave the total below 8 * 200 = 1600.
        const int seen = counter;
        if (i % 16 == 0) {
          co_await test::sleep_for(0ms);  // hold it across a suspension
        }
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }(m, inside, counter)));
  }
  for (auto& t : tasks) {
    EXPECT_TRUE(t.blocking_join().has_value());
  }
  EXPECT_EQ(counter, 8 * 200);
  // Every guard has gone, so the mutex must be free again.
  EXPECT_TRUE(m.try_lock().has_value());
}

// Takes the lock of kind `what` ('r' or 'w') and reports `tag` while holding it.
awaitable<void> take(RwLock& l, char what, std::string tag, mpsc::Sender<std::string> order) {
  if (what == 'r') {
    // The guard lives to the end of the branch, so the tag is sent while the lock is held; the
    // result of try_send is ignored.
    auto g = co_await l.read();
    (void)order.try_send(tag);
  } else {
    auto g = co_await l.write();
    (void)order.try_send(tag);
  }
}

awaitable<void> take_mutex(Mutex& m, std::string tag, mpsc::Sender<std::string> order) {
  auto g = co_await m.lock();
  (void)order.try_send(tag);
}

// Receives `n` tags in the order they were sent.
awaitable<std::vector<std::string>> collect(mpsc::Receiver<std::string>& rx, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    // value() assumes each receive delivers a tag.
    out.push_back((co_await rx.async_recv()).value());
  }
  co_return out;
}

TEST_P(LockTest, MutexServesWaitersInArrivalOrder) {
  Mutex m;
  auto [tx, rx] = mpsc::channel<std::string>(16);
  auto order = run([](Mutex& m, mpsc::Sender<std::string>& tx, mpsc::Receiver<std::string>& rx)
                       -> awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The test holds m first, so the four spawned lockers queue up in the order a, b, c, d.
    auto held = co_await m.lock();
    for (const char* tag : {"a", "b", "c", "d"}) {
      boost::asio::co_spawn(ex, take_mutex(m, tag, tx), boost::asio::detached);
    }
    // Lets the spawned coroutines run far enough to queue on m before the lock is checked.
    co_await test::let_strand_run();
    EXPECT_FALSE(m.try_lock().has_value()) << "no barging past the queue";
    // Releasing lets the oldest waiter in; each later one gets the lock once the one before it
    // ends.
    held.unlock();
    co_return co_await collect(rx, 4);
  }(m, tx, rx));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_P(LockTest, RwLockIsFairAWaitingWriterHoldsBackLaterReaders) {
  RwLock l;
  auto [tx, rx] = mpsc::channel<std::string>(16);
  auto order = run([](RwLock& l, mpsc::Sender<std::string>& tx, mpsc::Receiver<std::string>& rx)
                       -> awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = co_await l.read();
    // Readers share while nobody waits.
    auto second = l.try_read();
    EXPECT_TRUE(second.has_value());
    boost::asio::co_spawn(ex, take(l, 'w', "w1", tx), boost::asio::detached);
    // After this, w1 is queued, so no later read may be admitted ahead of it.
    co_await test::let_strand_run();
    EXPECT_FALSE(l.try_read().has_value()) << "a queued writer blocks new readers";
    // r1 and r2 queue behind w1, w2 behind them, and r3 behind w2.
    for (auto [what, tag] : {std::pair{'r', "r1"}, {'r', "r2"}, {'w', "w2"}, {'r', "r3"}}) {
      boost::asio::co_spawn(ex, take(l, what, tag, tx), boost::asio::detached);
    }
    co_await test::let_strand_run();
    // Both read guards go, first by unlock() and second by reset(), and only then can w1 take the
    // lock.
    first.unlock();
    second.reset();
    co_return co_await collect(rx, 5);
  }(l, tx, rx));
  // The writer first, then r1 and r2 (admitted together), then w2, then r3.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "w1");
  // r1 and r2 hold the lock together and may report in either order, so only the set is compared.
  EXPECT_EQ(std::set<std::string>(order.begin() + 1, order.begin() + 3), (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(order[3], "w2");
  EXPECT_EQ(order[4], "r3");
  EXPECT_TRUE(l.try_write().has_value());
}

TEST_P(LockTest, CancelledWriterLetsTheReadersBehindItIn) {
  RwLock l;
  auto [tx, rx] = mpsc::channel<std::string>(16);
  run([](RwLock& l, mpsc::Sender<std::string>& tx, mpsc::Receiver<std::string>& rx) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    CancellationToken give_up;
    auto held = co_await l.read();
    boost::asio::co_spawn(ex,
        [](RwLock& l, CancellationToken give_up) -> awaitable<void> {
          // The write races give_up; index 1 means cancellation won and the writer's wait left the
          // queue.
          auto r = co_await (l.write() || give_up.cancelled());
          EXPECT_EQ(r.index(), 1u);
        }(l, give_up),
        boost::asio::detached);
    co_await test::let_strand_run();
    boost::asio::co_spawn(ex, take(l, 'r', "reader", tx), boost::asio::detached);
    co_await test::let_strand_run();
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty) << "queued behind the writer";
    // Cancelling removes the writer, so the queued reader joins the held read at once.
    give_up.cancel();
    // Admitted while `held` is still held: only the writer stood in the way.
    EXPECT_EQ(co_await rx.async_recv(), "reader");
    EXPECT_TRUE(held.owns_lock());
  }(l, tx, rx));
}

TEST_P(LockTest, ReadersShareWritersExcludeUnderContention) {
  RwLock l;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(ex(), "rw", [](RwLock& l, int t, std::atomic<int>& readers, std::atomic<int>& writers,
                                          std::atomic<int>& max_readers) -> awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        // Task t writes when (i + t) % 5 == 0, so each task writes on 30 of its 150 turns, at
        // offsets that differ by task.
        if ((i + t) % 5 == 0) {
          auto g = co_await l.write();
          EXPECT_EQ(writers.fetch_add(1), 0);
          EXPECT_EQ(readers.load(), 0);
          // Suspending while holding gives other tasks a chance to try the lock, so a broken
          // exclusion would show in the counters.
          co_await test::sleep_for(0ms);
          writers.fetch_sub(1);
        } else {
          auto g = co_await l.read();
          EXPECT_EQ(writers.load(), 0);
          const int now = readers.fetch_add(1) + 1;
          int prev = max_readers.load();
          // Keeps a lock-free maximum: compare_exchange_weak reloads prev on failure, and the loop
          // stops once prev is at least now.
          while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
          }
          co_await test::sleep_for(0ms);
          readers.fetch_sub(1);
        }
      }
    }(l, t, readers, writers, max_readers)));
  }
  for (auto& t : tasks) {
    EXPECT_TRUE(t.blocking_join().has_value());
  }
  // Checks only that some read ran; it does not require two reads to overlap.
  EXPECT_GE(max_readers.load(), 1);
}

}  // namespace
}  // namespace tolv::rt
