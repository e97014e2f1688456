/*
 * Exercises the broadcast channel: lag counting and where a lagging receiver resumes, the receiver
 * count that send() returns, dropping when there are no receivers, and draining before Closed
 * under both ways of closing. The synchronous tests use only try_recv(). The last test runs four
 * recv() loops as spawned tasks against a plain sending thread and joins them with
 * blocking_join().
 */
#include "rt/broadcast.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;

class BroadcastTest : public test::RuntimeTest {};
TOLV_RT_THREADS(BroadcastTest);

// True only for a Lagged error whose count is exactly n.
template <class T>
bool is_lagged(const std::expected<T, broadcast::TryRecvError>& r, std::uint64_t n) {
  return !r && std::holds_alternative<broadcast::Lagged>(r.error()) &&
         std::get<broadcast::Lagged>(r.error()).missed == n;
}

TEST(BroadcastSync, LaggingReceiverLearnsHowManyItMissed) {
  auto [tx, rx] = broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tx.send(i), 1u);
  }
  auto r = rx.try_recv();
  // With capacity 4 and ten sends, the oldest position held is 10 - 4 = 6 while the receiver is at
  // 0, so it missed 6 and jumps to 6.
  EXPECT_TRUE(is_lagged(r, 6));
  // Continues with the oldest value still held.
  for (int i = 6; i < 10; ++i) {
    EXPECT_EQ(rx.try_recv().value(), i);
  }
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(rx.try_recv().error()));
  // Exactly at capacity is no lag.
  for (int i = 0; i < 4; ++i) {
    tx.send(i);
  }
  EXPECT_EQ(rx.try_recv().value(), 0);
}

TEST(BroadcastSync, SendCountsReceiversAndDropsWithoutThem) {
  auto [tx, rx] = broadcast::channel<std::string>(8);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // The only receiver is gone, so send stores nothing and returns 0; the tail does not advance.
  EXPECT_EQ(tx.send("lost"), 0u);
  auto a = tx.subscribe();
  // resubscribe also starts at the tail, so a and b are both counted by the next send.
  auto b = a.resubscribe();
  EXPECT_EQ(tx.send("seen"), 2u);
  EXPECT_EQ(a.try_recv().value(), "seen") << "a value sent without receivers is not kept";
  EXPECT_EQ(b.try_recv().value(), "seen");
  // A new subscriber starts after "seen", so it finds nothing.
  auto late = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(late.try_recv().error()));
}

TEST(BroadcastSync, CloseDrainsThenReportsClosed) {
  struct Case {
    const char* how;
    bool explicit_close;
  };
  for (const Case c : {Case{"close()", true}, Case{"last sender dropped", false}}) {
    SCOPED_TRACE(c.how);
    auto [tx, rx] = broadcast::channel<int>(4);
    auto tx2 = tx;
    tx.send(1);
    if (c.explicit_close) {
      tx2.close();
      // close() on one sender closes the channel for every sender, so a send on the other is
      // dropped.
      EXPECT_EQ(tx.send(2), 0u) << "closed: dropped";
    } else {
      { auto d1 = std::move(tx); }
      { auto d2 = std::move(tx2); }
    }
    // The value buffered before closing is still delivered, and only then does Closed appear.
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(rx.try_recv().error()));
  }
}

TEST_P(BroadcastTest, EveryReceiverSeesEveryValueInOrderOrCountsWhatItMissed) {
  constexpr int kValues = 3000;
  struct Case {
    std::size_t capacity;
    bool expect_complete;
  };
  // When capacity equals the number of values nothing is overwritten, so no receiver may lag. With
  // capacity 4 receivers may lag, so only received plus missed is checked.
  for (const Case c : {Case{kValues, true}, Case{4, false}}) {
    SCOPED_TRACE(c.capacity);
    auto [tx, rx] = broadcast::channel<int>(c.capacity);
    std::vector<JoinHandle<std::pair<int, std::uint64_t>>> receivers;
    Notify ready;
    for (int i = 0; i < 4; ++i) {
      receivers.push_back(spawn(ex(), "receiver", [](broadcast::Receiver<int> rx) -> awaitable<std::pair<int, std::uint64_t>> {
        int got = 0;
        std::uint64_t missed = 0;
        int last = -1;
        for (;;) {
          auto r = co_await rx.recv();
          if (r) {
            // Values must keep rising even after a lag skips some.
            EXPECT_GT(*r, last);
            last = *r;
            ++got;
          } else if (auto* lag = std::get_if<broadcast::Lagged>(&r.error())) {
            missed += lag->missed;
          } else {
            co_return std::pair{got, missed};
          }
        }
      }(tx.subscribe())));
    }
    { auto drop = std::move(rx); }
    // rx was dropped first, so every send counts exactly the four subscribed receivers. The thread
    // owns the only sender, and its end closes the channel, which ends each receiver loop.
    std::thread sender([tx = std::move(tx)] {
      for (int i = 0; i < kValues; ++i) {
        EXPECT_EQ(tx.send(i), 4u);
      }
    });
    sender.join();
    for (auto& r : receivers) {
      auto [got, missed] = r.blocking_join().value();
      // Every value is either received or counted as missed.
      EXPECT_EQ(got + static_cast<int>(missed), kValues);
      if (c.expect_complete) {
        EXPECT_EQ(missed, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace tolv::rt
