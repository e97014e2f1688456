/*
 * Tests the watch channel: synchronous version and seen-mark bookkeeping, changed() woken from
 * another thread, closing by dropping the sender, concurrent publishers, and a change that
 * survives changed() losing an awaitable race. The parameterised tests run on 1 and 4 runtime
 * threads.
 */
#include "rt/watch.hpp"

#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class WatchTest : public test::RuntimeTest {};
TOLV_RT_THREADS(WatchTest);

TEST(WatchSync, VersionsSeenMarksAndConditionalSends) {
  auto [tx, rx] = watch::channel<std::string>("idle");
  EXPECT_EQ(rx.borrow(), "idle");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());

  tx.send("configured");
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "configured");
  EXPECT_TRUE(rx.has_changed()) << "borrow() does not mark seen";
  EXPECT_EQ(rx.borrow_and_update(), "configured");
  EXPECT_FALSE(rx.has_changed());

  // A false return counts no change: the version stays 1 and the receiver still has nothing new.
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::string& v) {
    v += "!";
    return true;
  }));
  tx.send_modify([](std::string& v) { v += "?"; });
  // Three changes so far: send makes 1, the true send_if_modified makes 2, send_modify makes 3.
  EXPECT_EQ(tx.version(), 3u);
  EXPECT_EQ(tx.borrow(), "configured!?");
  rx.mark_seen();
  EXPECT_EQ(rx.seen_version(), 3u);

  // A copy keeps the seen version; a subscriber starts at the current one.
  tx.send("ready");
  watch::Receiver<std::string> copy = rx;
  auto fresh = tx.subscribe();
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(fresh.has_changed());
  // rx, copy and fresh: the copy registered itself as a receiver too.
  EXPECT_EQ(tx.receiver_count(), 3u);
  { auto gone = std::move(copy); }
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST_P(WatchTest, ChangedWakesOnSendAndDoesNotMarkSeen) {
  auto [tx, rx] = watch::channel<int>(0);
  Notify waiting;
  // The notify lets the test send only once the watcher runs; even if the send beats changed(),
  // the version already differs from seen 0, so nothing is missed.
  auto h = spawn(ex(), "watcher", [](watch::Receiver<int> rx, Notify& waiting) -> awaitable<int> {
    waiting.notify_one();
    EXPECT_TRUE(co_await rx.changed());
    // Still unseen: completes again at once.
    EXPECT_TRUE(co_await rx.changed());
    co_return rx.borrow_and_update();
  }(rx, waiting));
  run(waiting.notified());
  // Sent from a plain thread, not a runtime one, to exercise the cross-thread wake.
  std::thread([&tx] { tx.send(7); }).join();
  EXPECT_EQ(h.blocking_join().value(), 7);
}

TEST_P(WatchTest, DroppingTheSenderEndsChangedUnlessSomethingIsUnseen) {
  auto [tx, rx] = watch::channel<int>(0);
  // Subscribed at version 0 before the send, so it keeps one unseen change after the sender
  // closes.
  auto unseen = tx.subscribe();
  tx.send(1);
  Notify waiting;
  // Marks version 1 seen, so only the close can end its wait, and then with false.
  auto idle = spawn(ex(), "idle", [](watch::Receiver<int> rx, Notify& waiting) -> awaitable<bool> {
    rx.mark_seen();
    waiting.notify_one();
    co_return co_await rx.changed();
  }(rx, waiting));
  run(waiting.notified());
  { auto drop = std::move(tx); }
  EXPECT_FALSE(idle.blocking_join().value());
  EXPECT_TRUE(unseen.is_closed());
  // The last change is still reported once, then the end.
  EXPECT_TRUE(run(unseen.changed()));
  EXPECT_EQ(unseen.borrow_and_update(), 1);
  EXPECT_FALSE(run(unseen.changed()));
}

TEST_P(WatchTest, ConcurrentPublishersAndWatchersNeverMissTheLastValue) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<JoinHandle<int>> watchers;
  for (int i = 0; i < 3; ++i) {
    watchers.push_back(spawn(ex(), "watcher", [](watch::Receiver<int> rx) -> awaitable<int> {
      int last = 0;
      // Values may be skipped, since only the latest is kept, but each watcher must reach the
      // final 8000 (4 threads × 2000 increments).
      while (last < kThreads * kEach) {
        if (!co_await rx.changed()) {
          break;
        }
        const int v = rx.borrow_and_update();
        EXPECT_GE(v, last) << "values only grow";
        last = v;
      }
      co_return last;
    }(rx)));
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&tx] {
      for (int i = 0; i < kEach; ++i) {
        tx.send_modify([](int& v) { ++v; });
      }
    });
  }
  for (auto& p : publishers) {
    p.join();
  }
  // send_modify always bumps, so the version counts every one of the 8000 edits.
  EXPECT_EQ(tx.version(), static_cast<std::uint64_t>(kThreads * kEach));
  for (auto& w : watchers) {
    EXPECT_EQ(w.blocking_join().value(), kThreads * kEach);
  }
}

TEST_P(WatchTest, ChangeIsNotLostWhenChangedLosesARace) {
  auto [tx, rx] = watch::channel<int>(0);
  auto h = spawn(ex(), "racer", [](watch::Receiver<int> rx, const watch::Sender<int>& tx) -> awaitable<int> {
    // Nothing is sent yet, so the 1ms sleep must win (index 1); a changed() that loses must leave
    // the seen version alone.
    auto r = co_await (rx.changed() || test::sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    tx.send(5);
    // Win or lose, the change stays unseen until marked.
    (void)co_await (rx.changed() || test::sleep_for(0ms));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    co_return rx.borrow_and_update();
  }(rx, tx));
  EXPECT_EQ(h.blocking_join().value(), 5);
}

}  // namespace
}  // namespace tolv::rt
