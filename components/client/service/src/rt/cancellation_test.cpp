#include "rt/cancellation.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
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

// Counts live instances: shows a parked coroutine's frame was released.
struct Tracked {
  static inline std::atomic<int> live{0};
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  ~Tracked() { --live; }
};

// Reports on `parked` once it waits on `token` (alone, or as one branch of a race).
awaitable<void> park_on(Tracked t, CancellationToken token, mpsc::Sender<int> parked, bool race) {
  (void)t;
  auto wait = [](CancellationToken token, mpsc::Sender<int> parked) -> awaitable<void> {
    (void)parked.try_send(1);
    co_await token.cancelled();
  };
  if (race) {
    co_await (wait(token, std::move(parked)) || test::sleep_for(test::kHang));
  } else {
    co_await wait(token, std::move(parked));
  }
}

TEST(CancellationShutdown, RuntimeTokenAndWaiterMayEndInAnyOrder) {
  enum class End {
    wake_then_runtime,             // a wake-up is still queued when the run-time goes
    wake_then_token_then_runtime,  // ... and the last token handle went before it
    runtime_then_cancel,           // the wait is still queued when the run-time goes
  };
  struct Case {
    const char* name;
    bool strand;
    bool race;
    End end;
  };
  const Case cases[] = {
      {"strand, queued wake-up", true, false, End::wake_then_runtime},
      {"strand, queued wake-up, token gone", true, false, End::wake_then_token_then_runtime},
      {"strand, queued wait", true, false, End::runtime_then_cancel},
      {"strand, race, queued wake-up", true, true, End::wake_then_runtime},
      {"strand, race, queued wait", true, true, End::runtime_then_cancel},
      {"bare context, queued wake-up", false, false, End::wake_then_runtime},
      {"bare context, queued wake-up, token gone", false, false, End::wake_then_token_then_runtime},
      {"bare context, queued wait", false, false, End::runtime_then_cancel},
      {"bare context, race, queued wake-up", false, true, End::wake_then_runtime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CancellationToken> token(std::in_place);
    {
      auto [parked_tx, parked_rx] = mpsc::channel<int>(1);
      Runtime runtime(2);
      runtime.start();
      const auto ex = c.strand ? detail::task_executor(runtime.executor()) : runtime.executor();
      boost::asio::co_spawn(ex, park_on(Tracked{}, *token, std::move(parked_tx), c.race), boost::asio::detached);
      ASSERT_TRUE(parked_rx.blocking_recv().has_value());
      // From here on nothing runs: the handler that parked has finished, and
      // a wake-up stays queued.
      runtime.stop();
      runtime.join();
      if (c.end != End::runtime_then_cancel) {
        token->cancel();
      }
      if (c.end == End::wake_then_token_then_runtime) {
        token.reset();
      }
    }
    EXPECT_EQ(Tracked::live, 0);
    if (token) {
      token->cancel();
    }
  }
}

}  // namespace
}  // namespace tolv::rt
