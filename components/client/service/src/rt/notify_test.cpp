/*
 * Tests Notify's wake-up rules: a notify_one with nobody waiting leaves one permit, and repeated
 * calls do not add more; notify_waiters wakes only the tasks already waiting and stores nothing;
 * queued waiters wake one per notify_one in the order they queued; a cancelled waiter does not
 * consume a notification. Waiters report their id through an mpsc channel so the test can see who
 * woke and in what order. Racing notified() against a 1ms sleep checks that a wait would block:
 * index 1 means the sleep won.
 */
#include "rt/notify.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/mpsc.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class NotifyTest : public test::RuntimeTest {};
TOLV_RT_THREADS(NotifyTest);

// A waiter that reports `id` on `woken` once notified.
awaitable<void> wait_and_report(Notify& n, mpsc::Sender<int> woken, int id) {
  // Each waiter holds its own Sender copy until it returns. The channel capacities (8 and 16)
  // exceed the waiter counts (3 and 5), so try_send has room for every report.
  co_await n.notified();
  (void)woken.try_send(id);
}

TEST_P(NotifyTest, PermitIsStoredOnceAndTakenByTheNextWait) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  // This wait completes only because a permit was stored; it consumes that permit.
  run(n.notified());
  auto r = run([](Notify& n) -> awaitable<std::size_t> {
    co_return (co_await (n.notified() || test::sleep_for(1ms))).index();
  }(n));
  EXPECT_EQ(r, 1u) << "no second permit";
  // There is no waiter at this point, so the wait below still loses to the sleep.
  n.notify_waiters();  // nobody waits: stores nothing
  r = run([](Notify& n) -> awaitable<std::size_t> {
    co_return (co_await (n.notified() || test::sleep_for(1ms))).index();
  }(n));
  EXPECT_EQ(r, 1u);
}

TEST_P(NotifyTest, NotifyOneWakesWaitersOneAtATimeInOrder) {
  Notify n;
  auto [tx, rx] = mpsc::channel<int>(8);
  run([](Notify& n, mpsc::Sender<int>& tx, mpsc::Receiver<int>& rx) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(ex, wait_and_report(n, tx, i), boost::asio::detached);
    }
    // The waiters must already be queued in spawn order before the first notify_one; otherwise
    // that notification would become a permit instead of waking waiter 0.
    co_await test::let_strand_run();
    for (int expected = 0; expected < 3; ++expected) {
      n.notify_one();
      EXPECT_EQ(co_await rx.async_recv(), expected);
      // An empty queue right after one report shows that the notify_one woke exactly one waiter.
      EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty) << "one at a time";
    }
  }(n, tx, rx));
}

TEST_P(NotifyTest, NotifyWaitersWakesAllCurrentWaitersOnly) {
  Notify n;
  auto [tx, rx] = mpsc::channel<int>(16);
  run([](Notify& n, mpsc::Sender<int>& tx) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      boost::asio::co_spawn(ex, wait_and_report(n, tx, i), boost::asio::detached);
    }
    co_await test::let_strand_run();
  }(n, tx));
  // From another thread, as the service's notifiers do.
  std::thread([&n] { n.notify_waiters(); }).join();
  { auto drop = std::move(tx); }
  // The only remaining Senders are the waiters' copies, so blocking_recv reports closure once all
  // five have reported and returned; the count is then exactly the number woken.
  int woken = 0;
  while (rx.blocking_recv()) {
    ++woken;
  }
  EXPECT_EQ(woken, 5);
  // A fresh wait after notify_waiters must still block.
  auto r = run([](Notify& n) -> awaitable<std::size_t> {
    co_return (co_await (n.notified() || test::sleep_for(1ms))).index();
  }(n));
  EXPECT_EQ(r, 1u) << "notify_waiters leaves no permit";
}

TEST_P(NotifyTest, CancelledWaiterDoesNotSwallowANotification) {
  Notify n;
  auto r = run([](Notify& n) -> awaitable<std::size_t> {
    co_return (co_await (n.notified() || test::sleep_for(1ms))).index();
  }(n));
  ASSERT_EQ(r, 1u);
  // The earlier wait lost its race and was cancelled, so nobody is queued here. This notification
  // must become a permit, and the plain wait below then completes.
  n.notify_one();
  // The cancelled waiter left the queue, so the notification became a permit.
  run(n.notified());
}

TEST_P(NotifyTest, ManyNotifiersManyWaitersNoLostWakeups) {
  constexpr int kRounds = 2000;
  Notify n;
  std::atomic<int> woken{0};
  auto waiter = spawn(ex(), "waiter", [](Notify& n, std::atomic<int>& woken) -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await n.notified();
      ++woken;
    }
  }(n, woken));
  // One notification per round, sent only after the previous one was taken.
  std::thread notifier([&] {
    // Round i waits until woken reaches i, so at most one permit is ever outstanding. For example,
    // the sixth notify is sent only after woken is 5. Because permits do not stack, notifying
    // faster could merge notifications, and the waiter would never reach kRounds.
    for (int i = 0; i < kRounds; ++i) {
      while (woken.load() < i) {
        std::this_thread::yield();
      }
      n.notify_one();
    }
  });
  EXPECT_TRUE(waiter.blocking_join().has_value());
  notifier.join();
  EXPECT_EQ(woken.load(), kRounds);
}

}  // namespace
}  // namespace tolv::rt
