#include "rt/woken_here.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "rt/notify.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;

// One thread, driven by the test, so that the order of handlers is the queue's.
class WokenHereTest : public ::testing::Test {
 protected:
  awaitable<void> woken_task(Notify& n) {
    co_await n.notified();
    order.push_back("task");
  }

  // A handler that wakes the task and records around the hand-over.
  void post_waking_handler(const boost::asio::any_io_executor& here_ex, Notify& n, bool run_here) {
    boost::asio::post(ctx, [this, here_ex, &n, run_here] {
      WokenHere here(here_ex);
      n.notify_one();
      order.push_back("handler");
      if (run_here) here.run();
      order.push_back("handler end");
    });
    boost::asio::post(ctx, [this] { order.push_back("queued after"); });
  }

  boost::asio::io_context ctx{1};
  std::vector<std::string> order;
};

TEST_F(WokenHereTest, WokenTaskRunsWhereTheHandlerSaysAndOnlyOnItsOwnExecutor) {
  using Order = std::vector<std::string>;
  struct Case {
    const char* name;
    bool task_on_strand;
    bool run_here;
    Order want;
  };
  const Case cases[] = {
      // Run at run(): after the wake has left the notifier, before what was queued.
      {"same executor", false, true, {"handler", "task", "handler end", "queued after"}},
      // Never run: queued when the scope ends, so it is not lost.
      {"run not called", false, false, {"handler", "handler end", "queued after", "task"}},
      // Another executor's task is queued as before.
      {"task on a strand", true, true, {"handler", "handler end", "queued after", "task"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    ctx.restart();
    Notify n;
    const boost::asio::any_io_executor ex = ctx.get_executor();
    const boost::asio::any_io_executor task_ex =
        c.task_on_strand ? boost::asio::any_io_executor(boost::asio::make_strand(ctx)) : ex;
    boost::asio::co_spawn(task_ex, woken_task(n), boost::asio::detached);
    ctx.poll();
    ASSERT_TRUE(order.empty());
    post_waking_handler(ex, n, c.run_here);
    ctx.run();
    EXPECT_EQ(order, c.want);
  }
}

// Two tasks that wake each other forever must not keep the thread in one
// handler: what was queued meanwhile gets its turn and stops them.
TEST_F(WokenHereTest, TasksWakingEachOtherLeaveTheQueueItsTurn) {
  Notify ping;
  Notify pong;
  bool stop = false;
  int turns = 0;
  auto bounce = [&](Notify& mine, Notify& other) -> awaitable<void> {
    for (;;) {
      co_await mine.notified();
      if (stop) {
        other.notify_one();
        co_return;
      }
      ++turns;
      other.notify_one();
    }
  };
  const boost::asio::any_io_executor ex = ctx.get_executor();
  boost::asio::co_spawn(ex, bounce(ping, pong), boost::asio::detached);
  boost::asio::co_spawn(ex, bounce(pong, ping), boost::asio::detached);
  ctx.poll();
  boost::asio::post(ctx, [&] {
    WokenHere here(ex);
    ping.notify_one();
    here.run();
  });
  boost::asio::post(ctx, [&] { stop = true; });
  ctx.run();
  EXPECT_TRUE(stop);
  EXPECT_GT(turns, 0);
}

}  // namespace
}  // namespace tolv::rt
