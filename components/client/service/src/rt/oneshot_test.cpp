/*
 * Tests the oneshot channel. A value sent from a plain thread reaches a receiver task. Each end
 * reports the other going away: the receiver gets Closed, and the sender gets its value back. One
 * send uses up the sender. A cancelled recv leaves the channel unchanged.
 */
#include "rt/oneshot.hpp"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class OneshotTest : public test::RuntimeTest {};
TOLV_RT_THREADS(OneshotTest);

TEST_P(OneshotTest, ValueCrossesThreadsToAWaitingReceiver) {
  auto [tx, rx] = oneshot::channel<std::string>();
  auto h = spawn(ex(), "reply", [](oneshot::Receiver<std::string> rx) -> awaitable<std::string> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("snapshot").has_value()); }).join();
  EXPECT_EQ(h.blocking_join().value(), "snapshot");
}

TEST_P(OneshotTest, EitherSideGoingAwayIsReported) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto h = spawn(ex(), "reply", [](oneshot::Receiver<int> rx) -> awaitable<bool> {
      co_return (co_await rx.recv()).has_value();
    }(std::move(rx)));
    { auto drop = std::move(tx); }
    // Dropping the sender without sending marks it done and wakes the receiver, so recv yields
    // Closed.
    EXPECT_FALSE(h.blocking_join().value()) << "sender gone without sending: Closed";
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto drop = std::move(rx); }
    // With the receiver gone, send hands the value back as its error.
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 9) << "the value comes back";
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    ASSERT_TRUE(tx.send(1));
    // The first send takes the sender's core, so the second finds none and returns 2 unsent.
    EXPECT_EQ(tx.send(2).error(), 2) << "a sender is used up by its send";
    EXPECT_EQ(rx.try_recv().value(), 1);
    // After the value is taken, sender_done makes try_recv report closed, not empty.
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::closed);
  }
}

TEST_P(OneshotTest, CancelledReceiveLeavesTheValue) {
  auto [tx, rx] = oneshot::channel<int>();
  auto r = run([](oneshot::Receiver<int>& rx) -> awaitable<std::size_t> {
    co_return (co_await (rx.recv() || test::sleep_for(1ms))).index();
  }(rx));
  EXPECT_EQ(r, 1u);
  // Nothing was sent yet and sender_done is still false, so the result is empty, not closed.
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::empty);
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(run(rx.recv()).value(), 3);
}

}  // namespace
}  // namespace tolv::rt
