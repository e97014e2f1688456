/*
 * Checks spawn, JoinHandle and block_on on real runtimes. It covers what join returns for values,
 * thrown exceptions and failed races, and how abort turns into a cancelled JoinError in every
 * await shape. It also checks that the failure observer sees failures but not cancellations, and
 * that many joins can be awaited from one coroutine. The RuntimeShutdown, RuntimePool and
 * TaskEntry tests build their own Runtime instead of using the fixture. With it they observe
 * frames destroyed at shutdown, stop and restart, outside work reaching a second pool thread, and
 * race branches of an entered task sharing one strand.
 */
#include "rt/spawn.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/test_support.hpp"

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

class SpawnTest : public test::RuntimeTest {};
TOLV_RT_THREADS(SpawnTest);

awaitable<void> fail_soon() {
  co_await test::let_strand_run();
  throw std::runtime_error("probe broke");
}

TEST_P(SpawnTest, JoinGivesTheResultOrAJoinErrorNamingTheTask) {
  struct Case {
    const char* name;
    std::function<awaitable<int>()> body;
    std::optional<int> value;
    const char* reason;
    bool cancelled;
  };
  // The expected reasons follow make_join_error: a std::exception's what(), "unknown exception"
  // for a thrown int, and multiple_exceptions' text for races whose every branch failed.
  const std::vector<Case> cases = {
      {"returns", []() -> awaitable<int> { co_return 42; }, 42, nullptr, false},
      {"gns feature flag", []() -> awaitable<int> {
         throw std::runtime_error("flag fetch broke");
         co_return 0;
       },
       std::nullopt, "flag fetch broke", false},
      {"odd thrower", []() -> awaitable<int> {
         throw 17;
         co_return 0;
       },
       std::nullopt, "unknown exception", false},
      // Races whose branches all failed; in the second one the first branch
      // was only cancelled because the other failed: still a failure.
      {"race of failures", []() -> awaitable<int> {
         // Both branches throw, and no abort was requested, so make_join_error reports a failure
         // rather than a cancellation.
         co_await (fail_soon() || fail_soon());
         co_return 0;
       },
       std::nullopt, "multiple exceptions", false},
      {"all of, one failing", []() -> awaitable<int> {
         // The sleep branch ends only because the other branch failed, yet aborted was never set,
         // so cancelled stays false.
         co_await (test::sleep_for(test::kHang) && fail_soon());
         co_return 0;
       },
       std::nullopt, "multiple exceptions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = spawn(ex(), c.name, c.body());
    EXPECT_EQ(h.name(), c.name);
    // run blocks the test thread until join completes; is_finished is already true then, because
    // finish sets finished before waking the waiters.
    auto r = run(h.join());
    EXPECT_TRUE(h.is_finished());
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().task, c.name);
      EXPECT_EQ(r.error().reason, c.reason);
      EXPECT_EQ(r.error().cancelled, c.cancelled);
      EXPECT_EQ(r.error().failure_message(), std::string(c.name) + " task failed");
    }
  }
}

TEST_P(SpawnTest, VoidTasksAndJoinFromAPlainThread) {
  std::atomic<bool> ran{false};
  // ran reaches the coroutine as a reference parameter, so the frame refers to the test's atomic,
  // which outlives the join.
  auto ok = spawn(ex(), "void", [](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  // blocking_join is called from the test thread, which is not a runtime thread.
  EXPECT_TRUE(ok.blocking_join().has_value());
  EXPECT_TRUE(ran);

  auto bad = spawn(ex(), "session telemetry", []() -> awaitable<void> {
    throw std::logic_error("db gone");
    co_return;
  }());
  auto r = bad.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().failure_message(), "session telemetry task failed");
  EXPECT_EQ(r.error().reason, "db gone");
}

// Reports on `started` once it waits on `t`; by then the task's other
// branches are queued on its strand ahead of any abort.
awaitable<void> parked(CancellationToken t, Notify& started) {
  started.notify_one();
  co_await t.cancelled();
}

TEST_P(SpawnTest, AbortedTaskReportsCancellationWhateverItWaitsIn) {
  using Wait = awaitable<void> (*)(CancellationToken, Notify&);
  // Four shapes around parked: a plain wait, a race, a race inside a race, and an all-of. In each
  // one the terminal cancellation from abort has to reach the parked wait through the operators.
  const std::pair<const char*, Wait> cases[] = {
      {"plain wait", [](CancellationToken t, Notify& started) -> awaitable<void> { co_await parked(t, started); }},
      {"race", [](CancellationToken t, Notify& started) -> awaitable<void> {
         co_await (parked(t, started) || test::sleep_for(test::kHang));
       }},
      {"nested race", [](CancellationToken t, Notify& started) -> awaitable<void> {
         co_await ((parked(t, started) || test::sleep_for(test::kHang)) || t.cancelled());
       }},
      {"all of", [](CancellationToken t, Notify& started) -> awaitable<void> {
         co_await (parked(t, started) && test::sleep_for(test::kHang));
       }},
  };
  for (const auto& [name, wait] : cases) {
    SCOPED_TRACE(name);
    // never is never cancelled, so only abort ends the wait; the kHang sleeps are not expected to
    // finish during the test.
    CancellationToken never;
    Notify started;
    auto h = spawn(ex(), "waiter", [](Wait wait, CancellationToken t, Notify& started) -> awaitable<int> {
      co_await wait(t, started);
      co_return 1;
    }(wait, never, started));
    // Waiting for started means the task is suspended before abort is posted, so abort finds
    // finished false and emits the signal.
    run(started.notified());
    EXPECT_FALSE(h.is_finished());
    // abort posts to the task's strand, where aborted is set before the emit; make_join_error
    // therefore reports cancelled even for the races' multiple_exceptions.
    h.abort();
    auto r = h.blocking_join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_EQ(r.error().reason, "task was cancelled");
    EXPECT_EQ(r.error().failure_message(), "waiter task failed");
    // Aborting a finished task is harmless.
    h.abort();
  }
}

// The observer is a plain function pointer with no state of its own, so what it records lives in
// globals.
std::mutex observed_mutex;
std::vector<std::string> observed;

// This can run on a runtime thread while the test thread reads observed, hence the mutex.
void observe_failure(const JoinError& error) {
  std::lock_guard lock(observed_mutex);
  observed.push_back(error.task + ": " + error.reason);
}

TEST_P(SpawnTest, TheTaskFailureObserverSeesFailuresButNotCancellations) {
  // The observer is process-wide; it is cleared before the check, so later tests run without it.
  set_task_failure_observer(&observe_failure);
  auto failing = spawn(ex(), "prober", fail_soon());
  EXPECT_FALSE(failing.blocking_join().has_value());
  CancellationToken never;
  Notify started;
  // This task ends cancelled, so make_join_error skips the observer and only the prober is
  // recorded.
  auto aborted = spawn(ex(), "waiter", parked(never, started));
  run(started.notified());
  aborted.abort();
  EXPECT_FALSE(aborted.blocking_join().has_value());
  set_task_failure_observer(nullptr);
  std::lock_guard lock(observed_mutex);
  EXPECT_EQ(observed, std::vector<std::string>{"prober: probe broke"});
  // Emptied so that the next parametrised run of this test starts from nothing.
  observed.clear();
}

TEST_P(SpawnTest, AwaitingManyJoinsAcrossThreads) {
  std::vector<JoinHandle<int>> handles;
  // Fifty tasks sleep between 0 and 490 microseconds and are joined in order. Some finish before
  // their join starts and some after, which reaches both the finished fast path and the waiting
  // path in join.
  for (int i = 0; i < 50; ++i) {
    handles.push_back(spawn(ex(), "worker", [](int i) -> awaitable<int> {
      co_await test::sleep_for(std::chrono::microseconds(i * 10));
      co_return i;
    }(i)));
  }
  const int sum = run([](std::vector<JoinHandle<int>>& hs) -> awaitable<int> {
    int s = 0;
    for (auto& h : hs) {
      s += (co_await h.join()).value();
    }
    co_return s;
  }(handles));
  // 0 + 1 + ... + 49 = 1225.
  EXPECT_EQ(sum, 49 * 50 / 2);
}

// Counts live instances: proves suspended coroutine frames are destroyed.
struct Tracked {
  // The copy constructor counts too, so each copy held in a coroutine frame adds one while it
  // lives.
  static inline std::atomic<int> live{0};
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  ~Tracked() { --live; }
};

TEST(RuntimeShutdown, SuspendedTasksAreDestroyedWithTheRuntime) {
  auto [tx, rx] = mpsc::channel<int>(1);
  // Each parked task sends on parked_tx just before its wait, which tells the test that all three
  // have reached it.
  auto [parked_tx, parked_rx] = mpsc::channel<int>(8);
  {
    Runtime runtime(2);
    runtime.start();
    for (int i = 0; i < 3; ++i) {
      spawn(runtime.executor(), "parked",
            [](Tracked t, mpsc::Sender<int> keep_open, mpsc::Sender<int> parked) -> awaitable<void> {
              (void)t;
              (void)keep_open;
              CancellationToken never;
              (void)parked.try_send(1);
              // never is never cancelled, so this task can only end by having its frame destroyed.
              co_await never.cancelled();
            }(Tracked{}, tx, parked_tx));
    }
    // The receiver waits for good, because the test's tx and the parked tasks' copies keep the
    // channel open.
    spawn(runtime.executor(), "receiver", [](Tracked t, mpsc::Receiver<int> rx) -> awaitable<void> {
      (void)t;
      (void)co_await rx.async_recv();
    }(Tracked{}, std::move(rx)));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(parked_rx.blocking_recv().has_value());
    }
    // The argument temporaries are gone by now, so each of the four frames holds exactly one
    // Tracked.
    EXPECT_EQ(Tracked::live, 4);
  }
  // Destroying the runtime destroyed the suspended frames, and their Tracked copies with them.
  EXPECT_EQ(Tracked::live, 0);
  // The receiver went with its task's frame.
  EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeShutdown, StartStopJoinAndRestart) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.thread_count(), 3u);
  runtime.start();
  runtime.start();  // no second pool
  EXPECT_EQ(block_on(runtime.executor(), []() -> awaitable<int> { co_return 5; }()), 5);
  runtime.stop();
  runtime.join();
  // After stop and join, start makes a working pool again.
  runtime.start();
  EXPECT_EQ(block_on(runtime.executor(), []() -> awaitable<int> { co_return 6; }()), 6);
  // block_on rethrows the task's exception through its future.
  EXPECT_THROW(block_on(runtime.executor(), []() -> awaitable<int> {
                 throw std::runtime_error("x");
                 co_return 0;
               }()),
               std::runtime_error);
}

// A pool thread held by a handler leaves work queued from outside the pool to
// the other thread, as the packet thread's hand-offs are.
TEST(RuntimePool, WorkFromOutsideRunsBesideABusyThread) {
  Runtime runtime(2);
  runtime.start();
  std::atomic<bool> released{false};
  std::atomic<bool> released_in_time{false};
  // This handler spins for up to 10 seconds on one of the two threads, until the second handler
  // runs.
  boost::asio::post(runtime.executor(), [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    released_in_time = released.load();
  });
  auto [tx, rx] = mpsc::channel<int>(1);
  // Posted from the test thread while the first handler spins; released_in_time ends true only if
  // the other pool thread ran this.
  boost::asio::post(runtime.executor(), [&released, tx = std::move(tx)]() mutable {
    released = true;
    (void)tx.try_send(1);
  });
  EXPECT_TRUE(rx.blocking_recv().has_value());
  runtime.stop();
  runtime.join();
  EXPECT_TRUE(released_in_time);
}

// One branch of a race: once both branches have started, holds its thread
// until the other one is inside too, or for a while; returns whether it was.
awaitable<bool> hold_and_look(std::shared_ptr<std::atomic<int>> inside) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // Posting to its own executor and awaiting that suspends this branch, so the && operator starts
  // the other branch before this one spins.
  auto started = boost::asio::post(ex, boost::asio::use_awaitable);
  co_await std::move(started);
  inside->fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  bool both = false;
  // On a shared strand the other branch cannot enter while this one spins, so both stays false and
  // the loop stops after 100 ms.
  while (!both && std::chrono::steady_clock::now() < until) {
    both = inside->load() == 2;
    std::this_thread::yield();
  }
  inside->fetch_sub(1);
  co_return both;
}

// A task started from outside runs on a strand of its own, as a spawned one
// does: the branches of a race inside it never run at once. On several threads
// a cancellation that one branch emits can meet the other between two waits and
// be lost, and a dropped branch runs on to its end.
TEST(TaskEntry, BranchesOfARaceNeverRunAtOnce) {
  // Four threads, so nothing but a strand keeps the two branches from running at the same moment.
  Runtime runtime(4);
  runtime.start();
  test::TestRuntime test_runtime;
  // The same task is started through two entry points: block_on on the four-thread runtime, and
  // TestRuntime::run.
  const std::vector<std::pair<const char*, std::function<bool(awaitable<bool>)>>> entries = {
      {"block_on", [&](awaitable<bool> task) { return block_on(runtime.executor(), std::move(task)); }},
      {"TestRuntime::run", [&](awaitable<bool> task) { return test_runtime.run(std::move(task)); }},
  };
  for (const auto& [name, run] : entries) {
    SCOPED_TRACE(name);
    const bool overlapped = run([]() -> awaitable<bool> {
      auto inside = std::make_shared<std::atomic<int>>(0);
      auto first = hold_and_look(inside);
      auto second = hold_and_look(inside);
      auto both = std::move(first) && std::move(second);
      const std::tuple<bool, bool> seen = co_await std::move(both);
      // True if either branch ever saw the other one inside at the same time.
      co_return std::get<0>(seen) || std::get<1>(seen);
    }());
    EXPECT_FALSE(overlapped);
  }
}

}  // namespace
}  // namespace tolv::rt
