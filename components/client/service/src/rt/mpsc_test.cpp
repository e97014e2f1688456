/*
 * Tests the mpsc channel from async tasks and plain threads. They cover per-producer ordering with
 * mixed send paths, Full and Closed results that return the item, and buffered items surviving
 * close() but released when the receiver is dropped. They also check that a cancelled async_recv
 * never consumes an item, and that reservations hold room until filled or dropped.
 */
#include "rt/mpsc.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

class MpscTest : public test::RuntimeTest {};
TOLV_RT_THREADS(MpscTest);

// Producer id in the high bits, sequence number in the low bits.
constexpr int kSeqBits = 20;
// Producer 3, sequence 5 gives (3 << 20) | 5 = 3145733. Sequences must stay below 2^20 to decode
// back.
int item(int producer, int seq) { return (producer << kSeqBits) | seq; }

TEST_P(MpscTest, ManyProducersDeliverEveryItemOnceInPerProducerOrder) {
  constexpr int kTasks = 4;
  constexpr int kThreads = 3;
  constexpr int kPerProducer = 2000;
  // Capacity 8 is far below the 14000 items sent, so senders keep hitting a full buffer and have
  // to wait or retry.
  auto [tx, rx] = mpsc::channel<int>(8);

  std::vector<JoinHandle<void>> tasks;
  for (int p = 0; p < kTasks; ++p) {
    // Each task owns a Sender copy, so the channel reports closed only after every producer has
    // finished.
    tasks.push_back(spawn(ex(), "producer", [](mpsc::Sender<int> tx, int p) -> awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto r = co_await tx.async_send(item(p, i));
        EXPECT_TRUE(r.has_value());
      }
    }(tx, p)));
  }
  std::vector<std::thread> threads;
  for (int p = kTasks; p < kTasks + kThreads; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        // Mix the plain-thread entry points.
        if (i % 2 == 0) {
          EXPECT_TRUE(tx.blocking_send(item(p, i)).has_value());
        } else {
          auto v = item(p, i);
          for (;;) {
            auto r = tx.try_send(v);
            if (r) {
              break;
            }
            // The receiver never closes, so the only failure possible is Full; the item is taken
            // back from the error and resent.
            ASSERT_EQ(r.error().kind, mpsc::TrySendErrorKind::full);
            v = r.error().value;
            std::this_thread::yield();
          }
        }
      }
    });
  }
  { auto drop = std::move(tx); }

  // Each producer sends its items in order, so the receiver expects every producer's sequence to
  // rise by exactly one.
  std::vector<int> next(kTasks + kThreads, 0);
  const int total = run([](mpsc::Receiver<int>& rx, std::vector<int>& next) -> awaitable<int> {
    int n = 0;
    // async_recv yields nullopt only once all 7 senders are gone and the buffer is drained.
    while (auto v = co_await rx.async_recv()) {
      const int p = *v >> kSeqBits;
      const int seq = *v & ((1 << kSeqBits) - 1);
      EXPECT_EQ(seq, next[p]) << "producer " << p;
      next[p] = seq + 1;
      ++n;
    }
    co_return n;
  }(rx, next));

  for (auto& t : threads) {
    t.join();
  }
  for (auto& h : tasks) {
    EXPECT_TRUE(h.blocking_join().has_value());
  }
  // 7 producers × 2000 items each = 14000.
  EXPECT_EQ(total, (kTasks + kThreads) * kPerProducer);
  // Closed and drained: stays closed.
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::closed);
}

TEST(MpscSync, TrySendReportsFullAndClosedWithTheItem) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  // An open channel with nothing buffered reports empty, not closed.
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, mpsc::TrySendErrorKind::full);
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(rx.size(), 2u);

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, mpsc::TrySendErrorKind::closed);
  EXPECT_EQ(closed.error().value, "d");
  // What was buffered before close() is still delivered, then closed.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.blocking_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::closed);
  EXPECT_FALSE(rx.blocking_recv().has_value());
}

TEST(MpscSync, DroppingTheReceiverFailsSendsAndReleasesItems) {
  auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(4);
  auto payload = std::make_shared<int>(7);
  ASSERT_TRUE(tx.try_send(payload));
  { auto drop = std::move(rx); }
  // Dropping the receiver moves the buffer out and destroys it, releasing the channel's copy of
  // `payload`.
  EXPECT_EQ(payload.use_count(), 1) << "buffered items are released with the receiver";
  // The channel is closed, so blocking_send returns at once with the item instead of waiting.
  auto r = tx.blocking_send(payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value, payload);
}

TEST_P(MpscTest, AsyncSendWaitsForRoomAndCloseHandsPendingItemsBack) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // `started` confirms the sender task has begun before the test checks it is still blocked.
  Notify started;
  auto blocked = spawn(ex(), "sender", [](mpsc::Sender<int> tx, Notify& started) -> awaitable<int> {
    started.notify_one();
    auto r = co_await tx.async_send(2);  // waits: the buffer is full
    // Returns 0 on success or the handed-back value on Closed.
    co_return r ? 0 : r.error().value;
  }(tx, started));
  run([](Notify& n) -> awaitable<void> { co_await n.notified(); }(started));
  EXPECT_FALSE(blocked.is_finished());

  // Taking the buffered item lets the waiting send in.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(blocked.blocking_join().value(), 0);
  EXPECT_EQ(rx.blocking_recv().value(), 2);

  // A sender waiting when the receiver closes gets its item back.
  ASSERT_TRUE(tx.try_send(3));
  auto refused = spawn(ex(), "sender", [](mpsc::Sender<int> tx) -> awaitable<int> {
    auto r = co_await tx.async_send(4);
    co_return r ? 0 : r.error().value;
  }(tx));
  rx.close();
  EXPECT_EQ(refused.blocking_join().value(), 4);
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST_P(MpscTest, CancelledReceiveTakesNothing) {
  // Races cancellation against arriving items many times; every item must
  // come out exactly once, through a completed receive or a later try_recv.
  constexpr int kItems = 3000;
  auto [tx, rx] = mpsc::channel<int>(16);
  // The first rounds run on an empty channel, so some waits surely get cancelled.
  std::atomic<bool> go{false};
  std::thread producer([tx = std::move(tx), &go]() mutable {
    while (!go.load()) {
      std::this_thread::yield();
    }
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(tx.blocking_send(i).has_value());
      // Pauses let the receiver drain and wait, so cancellations hit waits.
      if (i % 10 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  });

  struct Tally {
    std::vector<int> got;
    int cancelled = 0;
  } tally;
  run([](mpsc::Receiver<int>& rx, Tally& tally, std::atomic<bool>& go) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int round = 0;; ++round) {
      if (round == 10) {
        go = true;
      }
      boost::asio::cancellation_signal sig;
      Notify done;
      bool finished = false;
      std::optional<int> value;
      bool closed = false;
      // Each round starts a fresh receive with its own signal. The handler sorts the outcome: an
      // exception means cancelled, nullopt means closed and drained.
      boost::asio::co_spawn(ex, rx.async_recv(),
                            boost::asio::bind_cancellation_slot(
                                sig.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                                  finished = true;
                                  if (e) {
                                    ++tally.cancelled;
                                  } else if (v) {
                                    value = v;
                                  } else {
                                    closed = true;
                                  }
                                  done.notify_one();
                                }));
      // Two rounds in three wait 0-49 µs before cancelling, so a receive sometimes completes first
      // and sometimes loses.
      if (round % 3 != 0) {
        co_await test::sleep_for(std::chrono::microseconds(round % 50));
      }
      // Cancels only while the receive is pending; once it has completed, its value belongs to
      // this loop.
      if (!finished) {
        sig.emit(boost::asio::cancellation_type::terminal);
      }
      // Waiting for the handler keeps receives from overlapping, so this stays the channel's
      // single consumer.
      co_await done.notified();
      if (value) {
        tally.got.push_back(*value);
      }
      if (closed) {
        co_return;
      }
    }
  }(rx, tally, go));
  producer.join();

  // A cancelled receive that still took an item would leave a gap in 0..2999.
  ASSERT_EQ(tally.got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(tally.got[i], i);
  }
  EXPECT_GE(tally.cancelled, 10);
}

TEST_P(MpscTest, PlainThreadConsumerReceivesFromTasks) {
  auto [tx, rx] = mpsc::channel<int>(4);
  std::vector<JoinHandle<void>> tasks;
  for (int p = 0; p < 4; ++p) {
    tasks.push_back(spawn(ex(), "producer", [](mpsc::Sender<int> tx) -> awaitable<void> {
      for (int i = 1; i <= 500; ++i) {
        (void)co_await tx.async_send(i);
      }
    }(tx)));
  }
  { auto drop = std::move(tx); }
  long sum = 0;
  int count = 0;
  while (auto v = rx.blocking_recv()) {
    sum += *v;
    ++count;
  }
  // 4 tasks × 500 items; the sum is 4 × (1 + … + 500) = 4 × 125250 = 501000.
  EXPECT_EQ(count, 2000);
  EXPECT_EQ(sum, 4L * 500 * 501 / 2);
}

TEST(MpscSync, ReservedSlotsCountAsTakenUntilFilledOrGivenBack) {
  auto [tx, rx] = mpsc::channel<int>(2);
  auto first = tx.try_reserve();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tx.try_send(1));
  // Capacity 2 is held by one reservation and one buffered item, so nothing further fits.
  EXPECT_EQ(tx.try_reserve().error(), mpsc::TrySendErrorKind::full);
  EXPECT_EQ(tx.try_send(2).error().kind, mpsc::TrySendErrorKind::full) << "the reserved slot is not free";
  {
    // The moved-from `first` no longer holds the channel, so its destructor gives nothing back.
    auto moved = std::move(*first);
    EXPECT_TRUE(moved.send(3));
  }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 3);

  {
    auto unused = tx.try_reserve();
    ASSERT_TRUE(unused);
    ASSERT_TRUE(tx.try_send(4));
    EXPECT_FALSE(tx.try_reserve());
  }
  // The reservation made at 915 was dropped unused at the closing brace, which returned its room.
  EXPECT_TRUE(tx.try_reserve()) << "an unused reservation gives its slot back";

  auto late = tx.try_reserve();
  ASSERT_TRUE(late);
  rx.close();
  // The reservation outlived close(); send() releases its room and drops 5.
  EXPECT_FALSE(late->send(5)) << "a slot filled after close drops its item";
  EXPECT_EQ(tx.try_reserve().error(), mpsc::TrySendErrorKind::closed);
  // Item 4, buffered before close(), is still delivered, and only then does try_recv report
  // closed.
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::closed);
}

}  // namespace
}  // namespace tolv::rt
