#include "rt/cancellation.hpp"

#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class CancellationTest : public test::RuntimeTest {};
TOLV_RT_THREADS(CancellationTest);

TEST_P(CancellationTest, CancelFromAPlainThreadWakesEveryWaiter) {
  CancellationToken token;
  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 20; ++i) {
    // Half wait on a clone, half on the original: same token.
    CancellationToken t = i % 2 ? token.clone() : token;
    waiters.push_back(spawn(ex(), "waiter", [](CancellationToken t) -> awaitable<bool> {
      co_await t.cancelled();
      co_return t.is_cancelled();
    }(t)));
  }
  EXPECT_FALSE(token.is_cancelled());
  std::thread([token] { token.cancel(); }).join();
  for (auto& w : waiters) {
    EXPECT_TRUE(w.blocking_join().value());
  }
  token.cancel();  // idempotent
  // Waiting on a cancelled token completes at once.
  run(token.cancelled());
}

TEST(CancellationTree, ChildrenFollowParentsNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // Born of a cancelled token: cancelled at once.
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root == root.clone());
  EXPECT_FALSE(root == child);
}

TEST(CancellationTree, DroppedChildrenDoNotKeepParentsFromCancelling) {
  CancellationToken root;
  for (int i = 0; i < 1000; ++i) {
    (void)root.child();
  }
  auto kept = root.child();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST_P(CancellationTest, CancelledWaitIsItselfCancellable) {
  CancellationToken token;
  // The timer wins; the token wait is cancelled and leaves nothing behind.
  auto first = run([](CancellationToken t) -> awaitable<std::size_t> {
    auto r = co_await (t.cancelled() || test::sleep_for(1ms));
    co_return r.index();
  }(token));
  EXPECT_EQ(first, 1u);
  // The token wins against a long timer.
  auto second = spawn(ex(), "race", [](CancellationToken t) -> awaitable<std::size_t> {
    auto r = co_await (t.cancelled() || test::sleep_for(test::kHang));
    co_return r.index();
  }(token));
  token.cancel();
  EXPECT_EQ(second.blocking_join().value(), 0u);
}

}  // namespace
}  // namespace tolv::rt
