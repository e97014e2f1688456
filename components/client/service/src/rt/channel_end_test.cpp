// Channel ends assigned over one another: the end that is replaced goes (and
// is counted out) exactly as if it had been destroyed, the other is shared.

#include <gtest/gtest.h>

#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

namespace tolv::rt {
namespace {

TEST(ChannelEnds, MpscSendersAreCountedAndAReplacedReceiverCloses) {
  auto [a_tx, a_rx] = mpsc::channel<int>(1);
  auto [b_tx, b_rx] = mpsc::channel<int>(1);
  a_tx = b_tx;  // a's only sender goes; b has two
  EXPECT_EQ(a_rx.try_recv().error(), mpsc::TryRecvError::closed);
  b_tx = std::move(a_tx);  // one of b's two goes
  EXPECT_EQ(b_rx.try_recv().error(), mpsc::TryRecvError::empty);
  ASSERT_TRUE(b_tx.try_send(1).has_value());

  auto [c_tx, c_rx] = mpsc::channel<int>(1);
  c_rx = std::move(b_rx);  // c's receiver goes: c is closed, b is received here
  EXPECT_TRUE(c_tx.is_closed());
  EXPECT_FALSE(b_tx.is_closed());
  EXPECT_EQ(c_rx.try_recv().value(), 1);
  { auto last = std::move(b_tx); }
  EXPECT_EQ(c_rx.try_recv().error(), mpsc::TryRecvError::closed);
}

TEST(ChannelEnds, OneshotEndsReplacedBeforeSending) {
  auto [a_tx, a_rx] = oneshot::channel<int>();
  auto [b_tx, b_rx] = oneshot::channel<int>();
  a_tx = std::move(b_tx);  // a's sender goes without sending
  EXPECT_EQ(a_rx.try_recv().error(), oneshot::TryRecvError::closed);
  EXPECT_EQ(b_rx.try_recv().error(), oneshot::TryRecvError::empty);

  auto [c_tx, c_rx] = oneshot::channel<int>();
  c_rx = std::move(b_rx);  // c's receiver goes
  EXPECT_TRUE(c_tx.is_closed());
  EXPECT_FALSE(a_tx.is_closed());
  EXPECT_TRUE(a_tx.send(7).has_value());
  EXPECT_EQ(c_rx.try_recv().value(), 7);
}

TEST(ChannelEnds, WatchReceiversAreCountedAndAReplacedSenderCloses) {
  auto [a_tx, a_rx] = watch::channel<int>(0);
  auto [b_tx, b_rx] = watch::channel<int>(0);
  b_tx.send(1);
  a_rx = b_rx;  // a has no receiver left, b two; the copy keeps b_rx's seen version
  EXPECT_EQ(a_tx.receiver_count(), 0u);
  EXPECT_EQ(b_tx.receiver_count(), 2u);
  EXPECT_TRUE(a_rx.has_changed());
  b_rx = std::move(a_rx);
  EXPECT_EQ(b_tx.receiver_count(), 1u);

  auto a_kept = a_tx.subscribe();
  a_tx = std::move(b_tx);  // a's sender goes
  EXPECT_TRUE(a_kept.is_closed());
  EXPECT_FALSE(b_rx.is_closed());
  a_tx.send(2);
  EXPECT_EQ(b_rx.borrow_and_update(), 2);
}

TEST(ChannelEnds, BroadcastSendersAndReceiversAreCounted) {
  auto [a_tx, a_rx] = broadcast::channel<int>(2);
  auto [b_tx, b_rx] = broadcast::channel<int>(2);
  a_tx = b_tx;  // a's only sender goes; b has two
  EXPECT_EQ(a_rx.try_recv().error(), broadcast::TryRecvError{broadcast::Closed{}});
  { auto gone = std::move(b_tx); }
  EXPECT_EQ(b_rx.try_recv().error(), broadcast::TryRecvError{broadcast::Empty{}});

  auto b_more = a_tx.subscribe();
  EXPECT_EQ(a_tx.receiver_count(), 2u);
  a_rx = std::move(b_rx);  // a's receiver goes (uncounted on a), b's moves over
  EXPECT_EQ(a_tx.receiver_count(), 2u);
  EXPECT_EQ(a_tx.send(5), 2u);
  EXPECT_EQ(a_rx.try_recv().value(), 5);
  EXPECT_EQ(b_more.try_recv().value(), 5);
}

}  // namespace
}  // namespace tolv::rt
