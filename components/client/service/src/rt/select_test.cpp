/*
 * Tests Select on the fixture's run-time and replaces the global allocation functions so a test
 * can count heap allocations. The cases cover the branch reported for each source kind, random
 * against biased order, disabled branches and one-shot deadlines, refusal when every branch is
 * disabled, no item lost when waits are cut short, timer waits following moved deadlines, poll(),
 * a ready-flag handshake, allocation-free turns and a Select destroyed before its sources.
 */
#include "rt/select.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/ready_flag.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "rt/watch.hpp"

// Counts every heap allocation in this test binary.
namespace {
// Relaxed increments are enough: the count is only read as a difference between two loads.
std::atomic<std::uint64_t> g_allocations{0};

void* counted_alloc(std::size_t n, std::size_t align = 0) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc needs the size rounded up to a multiple of the alignment: n=100 with align=64
  // gives 128. Other requests go to malloc, with 1 byte for a zero-size request so that a null
  // result can only mean failure.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
}  // namespace

// Each form of operator new goes through counted_alloc, so any allocation in the binary bumps
// g_allocations.
[[gnu::noinline]] void* operator new(std::size_t n) { return counted_alloc(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return counted_alloc(n); }
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
// The nothrow forms turn bad_alloc into a null return.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
// Both malloc and aligned_alloc memory are released with std::free, so every delete form does just
// that.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class SelectTest : public test::RuntimeTest {};
TOLV_RT_THREADS(SelectTest);

// One source of each kind, none ready.
struct Sources {
  CancellationToken token;
  std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> mpsc = mpsc::channel<int>(4);
  std::pair<watch::Sender<int>, watch::Receiver<int>> watch = watch::channel<int>(0);
  std::pair<broadcast::Sender<int>, broadcast::Receiver<int>> bcast = broadcast::channel<int>(4);
  ReadyFlag flag;
};

TEST_P(SelectTest, ReportsTheReadyBranchOfEachSourceKind) {
  struct Case {
    const char* what;
    std::size_t branch;  // 0 token, 1 mpsc, 2 watch, 3 broadcast, 4 deadline, 5 ready flag
    std::function<void(Sources&, Select&)> make_ready;
  };
  const std::vector<Case> cases = {
      {"token cancelled", 0, [](Sources& s, Select&) { s.token.cancel(); }},
      {"mpsc item", 1, [](Sources& s, Select&) { (void)s.mpsc.first.try_send(1); }},
      {"mpsc senders gone", 1, [](Sources& s, Select&) { auto d = std::move(s.mpsc.first); }},
      {"watch change", 2, [](Sources& s, Select&) { s.watch.first.send(1); }},
      {"watch sender gone", 2, [](Sources& s, Select&) { auto d = std::move(s.watch.first); }},
      {"broadcast value", 3, [](Sources& s, Select&) { s.bcast.first.send(1); }},
      {"broadcast closed", 3, [](Sources& s, Select&) { s.bcast.first.close(); }},
      {"deadline passed", 4, [](Sources&, Select& sel) { sel.set_deadline(4, Select::Clock::now()); }},
      {"flag raised", 5, [](Sources& s, Select&) { s.flag.raise(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh sources for each case: a cancelled token or closed channel stays ready and would leak
    // into the next case.
    Sources s;
    auto got = run([](Sources& s, const Case& c) -> awaitable<std::size_t> {
      Select sel(co_await boost::asio::this_coro::executor);
      EXPECT_EQ(sel.add(s.token), 0u);
      EXPECT_EQ(sel.add(s.mpsc.second), 1u);
      EXPECT_EQ(sel.add(s.watch.second), 2u);
      EXPECT_EQ(sel.add(s.bcast.second), 3u);
      EXPECT_EQ(sel.add_deadline(), 4u);
      EXPECT_EQ(sel.add(s.flag), 5u);
      // A far deadline keeps a timer wait pending without firing, so the deadline branch is armed
      // but not ready.
      sel.set_deadline(4, Select::Clock::now() + test::kHang);
      // Nothing ready: the wait loses to a short timer.
      auto idle = co_await (sel.wait() || test::sleep_for(1ms));
      // Index 1 is the sleep's side of the || result: the wait found nothing ready.
      EXPECT_EQ(idle.index(), 1u);
      c.make_ready(s, sel);
      // The next wait must report exactly the branch make_ready touched.
      co_return co_await sel.wait();
    }(s, c));
    EXPECT_EQ(got, c.branch);
  }
}

TEST_P(SelectTest, RandomOrderSpreadsChoicesBiasedOrderDoesNot) {
  CancellationToken a, b, c;
  // All three are always ready, so only the scan's starting point decides the winner.
  a.cancel();
  b.cancel();
  c.cancel();
  auto counts = [&](Select::Order order) {
    return run([](CancellationToken a, CancellationToken b, CancellationToken c,
                  Select::Order order) -> awaitable<std::vector<int>> {
      Select sel(co_await boost::asio::this_coro::executor, order);
      sel.add(a);
      sel.add(b);
      sel.add(c);
      std::vector<int> n(3, 0);
      // With 3000 turns a random start gives each branch about 1000 wins; 600 leaves a wide
      // margin.
      for (int i = 0; i < 3000; ++i) {
        ++n[co_await sel.wait()];
      }
      co_return n;
    }(a, b, c, order));
  };
  for (int n : counts(Select::Order::random)) {
    EXPECT_GT(n, 600) << "each branch should win about a third of the turns";
  }
  // A biased scan starts at branch 0 every turn, so the first branch always wins.
  EXPECT_EQ(counts(Select::Order::biased), (std::vector<int>{3000, 0, 0}));
}

TEST_P(SelectTest, DisabledBranchesAndDeadlinesThatFireOnce) {
  CancellationToken cancelled;
  cancelled.cancel();
  auto r = run([](CancellationToken cancelled) -> awaitable<std::vector<std::size_t>> {
    Select sel(co_await boost::asio::this_coro::executor, Select::Order::biased);
    const auto kCancel = sel.add(cancelled);
    const auto kSoon = sel.add_deadline();
    const auto kLater = sel.add_deadline();
    sel.set_enabled(kCancel, false);
    sel.set_deadline(kLater, Select::Clock::now() + 20ms);
    sel.set_deadline(kSoon, Select::Clock::now() + 2ms);
    std::vector<std::size_t> order;
    order.push_back(co_await sel.wait());  // soon
    order.push_back(co_await sel.wait());  // later; soon does not fire again
    sel.set_enabled(kCancel, true);
    order.push_back(co_await sel.wait());
    // A re-armed deadline fires again; an earlier one replaces a later one.
    sel.set_enabled(kCancel, false);
    sel.set_deadline(kSoon, Select::Clock::now() + test::kHang);
    sel.set_deadline(kLater, Select::Clock::now() + 1ms);
    order.push_back(co_await sel.wait());
    co_return order;
  }(cancelled));
  // Biased trace: kCancel is disabled, so kSoon fires at 2 ms (1) and is cleared; kLater fires at
  // 20 ms (2); re-enabled kCancel wins at once (0); then kLater at 1 ms beats kSoon moved far away
  // (2).
  EXPECT_EQ(r, (std::vector<std::size_t>{1, 2, 0, 2}));
}

TEST_P(SelectTest, AWaitWithEveryBranchDisabledIsRefused) {
  Sources s;
  auto r = run([](Sources& s) -> awaitable<std::string> {
    Select sel(co_await boost::asio::this_coro::executor);
    const auto kToken = sel.add(s.token);
    const auto kTick = sel.add_deadline();
    // With both disabled no source or deadline could end the wait.
    sel.set_enabled(kToken, false);
    sel.set_enabled(kTick, false);
    try {
      (void)co_await sel.wait();
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "waited";
  }(s));
  EXPECT_EQ(r, "all branches are disabled and there is no else branch");
}

// Sends 0, 1, ... from a thread of its own, blocking while the channel is full.
std::thread produce(mpsc::Sender<int> tx, int items) {
  return std::thread([tx = std::move(tx), items]() mutable {
    for (int i = 0; i < items; ++i) {
      // blocking_send blocks this thread while the channel is full; a failed send stops this
      // thread's loop through the assertion.
      ASSERT_TRUE(tx.blocking_send(i).has_value());
    }
  });
}

// Takes what the channel holds, checking the order; true once it is closed.
bool take_in_order(mpsc::Receiver<int>& rx, int& next) {
  // An empty channel gives an error other than closed and returns false, so the caller waits
  // again.
  auto v = rx.try_recv();
  if (!v && v.error() == mpsc::TryRecvError::closed) {
    return true;
  }
  if (v) {
    EXPECT_EQ(*v, next);
    ++next;
  }
  return false;
}

TEST_P(SelectTest, LoopLosesNothingWhenTurnsAreCancelled) {
  // The loss-free way to race a receive: select, then try_recv. Turns are
  // cut short by a timer all the time; every item must still arrive.
  constexpr int kItems = 5000;
  // A capacity of 8 makes the producer block often, so sends and receives interleave closely.
  auto [tx, rx] = mpsc::channel<int>(8);
  std::thread producer = produce(std::move(tx), kItems);
  auto got = run([](mpsc::Receiver<int>& rx) -> awaitable<int> {
    Select sel(co_await boost::asio::this_coro::executor);
    sel.add(rx);
    int next = 0;
    for (;;) {
      // A 0 ms timer keeps cutting turns short; a lost wait took nothing, because wait() only
      // reports a ready branch and try_recv is called afterwards.
      auto turn = co_await (sel.wait() || test::sleep_for(0ms));
      if (turn.index() == 0 && take_in_order(rx, next)) {
        co_return next;
      }
    }
  }(rx));
  producer.join();
  // next counts the items received in order, so it ends at kItems.
  EXPECT_EQ(got, kItems);
}

TEST_P(SelectTest, WhatArrivesWhileItsBranchIsDisabledIsFoundOnceItIsEnabled) {
  // A disabled branch wakes nobody; the wait after enabling it must still see
  // what a producer thread sent in the meantime, however the two interleave.
  constexpr int kItems = 3000;
  auto [tx, rx] = mpsc::channel<int>(8);
  std::thread producer = produce(std::move(tx), kItems);
  auto got = run([](mpsc::Receiver<int>& rx) -> awaitable<int> {
    Select sel(co_await boost::asio::this_coro::executor);
    const auto kItem = sel.add(rx);
    const auto kPause = sel.add_deadline();
    int next = 0;
    for (int turn = 0;; ++turn) {
      // Every fourth turn the item branch is disabled for a 20 us pause, so items arrive while its
      // watcher wakes nobody.
      if (turn % 4 == 0) {
        sel.set_enabled(kItem, false);
        sel.set_deadline(kPause, Select::Clock::now() + 20us);
        // With the item branch off, only the deadline can end this wait.
        EXPECT_EQ(co_await sel.wait(), kPause);
        sel.set_enabled(kItem, true);
      }
      // The pause deadline was cleared when it fired, so only the item branch can win; it must be
      // found even though its signal came while disabled.
      EXPECT_EQ(co_await sel.wait(), kItem);
      if (take_in_order(rx, next)) {
        co_return next;
      }
    }
  }(rx));
  producer.join();
  EXPECT_EQ(got, kItems);
}

TEST_P(SelectTest, AFollowingTimerFiresAtItsDeadlineWhereverItMoved) {
  // A timer wait is pending for 300 ms when the deadline moves; a flag raised
  // at 1.2 s ends the wait when no deadline is left. Wide gaps, so that a
  // loaded machine does not reorder them.
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> moved_to;
    bool deadline_fires;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"moved later", 600ms, true, 600ms},
      {"moved earlier", 100ms, true, 100ms},
      {"cleared", std::nullopt, false, 1200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Got {
      std::size_t branch = 0;
      std::size_t deadline_branch = 0;
      Select::Clock::duration after{};
    };
    const Got got = run([](Case c) -> awaitable<Got> {
      // Sleeps until an absolute time, then raises the flag.
      auto raise_at = [](ReadyFlag& flag, Select::Clock::time_point at) -> awaitable<void> {
        co_await test::sleep_for(at - Select::Clock::now());
        flag.raise();
      };
      Select sel(co_await boost::asio::this_coro::executor);
      // The timer wait is then replaced or dropped when the deadline moves later or is cleared.
      sel.follow_later_deadlines();
      ReadyFlag flag;
      const auto kDeadline = sel.add_deadline();
      const auto kFlag = sel.add(flag);
      const auto t0 = Select::Clock::now();
      sel.set_deadline(kDeadline, t0 + 300ms);
      // The && waits for both; the flag at 5 ms wins over the 300 ms deadline, leaving the 300 ms
      // timer wait pending.
      EXPECT_EQ(co_await (sel.wait() && raise_at(flag, t0 + 5ms)), kFlag);
      // Lowering the flag keeps it from ending the next wait at once.
      flag.take();
      if (c.moved_to) {
        sel.set_deadline(kDeadline, t0 + *c.moved_to);
      } else {
        sel.clear_deadline(kDeadline);
      }
      // The && also waits for the flag raised at 1.2 s; branch tells which one ended the select's
      // wait.
      const std::size_t branch = co_await (sel.wait() && raise_at(flag, t0 + 1200ms));
      co_return Got{branch, kDeadline, Select::Clock::now() - t0};
    }(c));
    // The deadline branch must win whenever a deadline is left, and the flag only when it was
    // cleared.
    EXPECT_EQ(got.branch == got.deadline_branch, c.deadline_fires);
    EXPECT_GE(got.after, c.at_least);
  }
}

TEST(SelectPoll, FindsAReadyBranchWithoutWaitingAndSkipsDisabledOnes) {
  boost::asio::io_context io;
  // The io_context never runs: poll() only scans and needs no running executor.
  Select sel(io.get_executor(), Select::Order::biased);
  CancellationToken first, second;
  const auto kFirst = sel.add(first);
  const auto kSecond = sel.add(second);
  const auto kDeadline = sel.add_deadline();
  // A deadline branch with no deadline set is never ready.
  EXPECT_EQ(sel.poll(), std::nullopt);
  second.cancel();
  EXPECT_EQ(sel.poll(), kSecond);
  first.cancel();
  sel.set_enabled(kFirst, false);
  // The cancelled first token is skipped while disabled, so the second still wins.
  EXPECT_EQ(sel.poll(), kSecond);
  sel.set_enabled(kFirst, true);
  EXPECT_EQ(sel.poll(), kFirst);
  sel.set_enabled(kFirst, false);
  sel.set_enabled(kSecond, false);
  sel.set_deadline(kDeadline, Select::Clock::now());
  EXPECT_EQ(sel.poll(), kDeadline);
  // The passed deadline was cleared by the scan that reported it.
  EXPECT_EQ(sel.poll(), std::nullopt) << "a passed deadline fires once";
}

TEST_P(SelectTest, ReadyFlagProducerWaitsUntilTheSelectingTaskTakesIt) {
  // A long-lived producer fills a slot the selecting task owns; it must not
  // overwrite the slot before the task has taken the flag.
  constexpr int kItems = 2000;
  auto got = run([]() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    ReadyFlag flag;
    int slot = -1;
    auto producer = spawn(ex, "producer", [](ReadyFlag& flag, int& slot) -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        slot = i;
        // Raise, then wait until the flag is taken: the producer does not write the slot again
        // before the selecting task has read it.
        flag.raise();
        co_await flag.taken();
      }
    }(flag, slot));
    Select sel(ex);
    sel.add(flag);
    int next = 0;
    while (next < kItems) {
      co_await sel.wait();
      // The slot still holds the value of this raise, because the producer waits for take().
      EXPECT_EQ(slot, next);
      ++next;
      // take() returns true because this raise is still pending.
      EXPECT_TRUE(flag.take());
    }
    (void)co_await producer.join();
    // After the last take the producer leaves its loop without raising again.
    EXPECT_FALSE(flag.is_raised());
    co_return next;
  }());
  EXPECT_EQ(got, kItems);
}

TEST_P(SelectTest, DataPlaneTurnsAllocateNothing) {
  // Sources fed from plain threads (as the interceptor and the control plane
  // do), a tick deadline re-armed every turn, cancellation to end.
  auto [packets_tx, packets_rx] = mpsc::channel<int>(64);
  auto [policy_tx, policy_rx] = watch::channel<int>(0);
  CancellationToken stop;
  std::atomic<bool> measuring{false};
  std::atomic<std::uint64_t> allocs_at_start{0};
  constexpr int kWarmup = 2000;
  constexpr int kMeasured = 20000;

  // Ends by dropping its sender once all items are sent or a send fails, which closes the channel
  // and ends the loop.
  std::thread packets([&, tx = std::move(packets_tx)]() mutable {
    for (int i = 0; i < kWarmup + kMeasured; ++i) {
      if (!tx.blocking_send(i)) {
        return;
      }
    }
  });
  // Bumps the watch value until 2000 sends or until stop is cancelled after the loop has ended.
  std::thread policy([&, &tx = policy_tx] {
    for (int i = 0; i < 2000 && !stop.is_cancelled(); ++i) {
      tx.send_modify([](int& v) { ++v; });
      std::this_thread::yield();
    }
  });

  struct Result {
    int packets = 0;
    int turns = 0;
    std::uint64_t allocations = 0;
  };
  auto loop = spawn(ex(), "data plane", [](mpsc::Receiver<int>& packets_rx, watch::Receiver<int>& policy_rx,
                                           CancellationToken stop, std::atomic<bool>& measuring,
                                           std::atomic<std::uint64_t>& allocs_at_start) -> awaitable<Result> {
    Select sel(co_await boost::asio::this_coro::executor);
    const auto kStop = sel.add(stop);
    const auto kPackets = sel.add(packets_rx);
    const auto kPolicy = sel.add(policy_rx);
    const auto kTick = sel.add_deadline();
    // A run-time's first timer wait and first queued waiter set up what it
    // needs once. The packets may never let the loop wait before measuring
    // starts, so go through both here.
    CancellationToken idle;
    co_await (idle.cancelled() || test::sleep_for(1us));
    sel.set_deadline(kTick, Select::Clock::now() + 50us);
    Result r;
    for (;;) {
      // r.packets can equal kWarmup on several turns (policy and tick turns); the exchange records
      // the baseline only once.
      if (r.packets == kWarmup && !measuring.exchange(true)) {
        allocs_at_start = g_allocations.load();
      }
      const std::size_t i = co_await sel.wait();
      ++r.turns;
      if (i == kStop) {
        break;
      }
      if (i == kPackets) {
        auto p = packets_rx.try_recv();
        if (!p) {
          break;  // closed: the producer is done
        }
        ++r.packets;
      } else if (i == kPolicy) {
        policy_rx.mark_seen();
      } else if (i == kTick) {
        // Re-armed every tick turn, so the timer wait is replaced all the time during measurement.
        sel.set_deadline(kTick, Select::Clock::now() + 50us);
      }
    }
    // Counts everything from the baseline to the loop's end, including the turn that saw the
    // closed channel.
    r.allocations = g_allocations.load() - allocs_at_start.load();
    co_return r;
  }(packets_rx, policy_rx, stop, measuring, allocs_at_start));

  packets.join();
  auto r = loop.blocking_join();
  // Cancelled only after the loop has ended; it just ends the policy thread.
  stop.cancel();
  policy.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->packets, kWarmup + kMeasured);
  // Policy, tick and the final closed turn come on top of one turn per packet.
  EXPECT_GT(r->turns, r->packets);
  // With a single run-time thread no allocation is allowed at all.
  if (GetParam() == 1) {
    EXPECT_EQ(r->allocations, 0u) << "over " << r->turns << " turns";
  } else {
    // Several run-time threads: asio's per-thread recycling caches may miss
    // now and then when a coroutine moves between threads.
    EXPECT_LT(r->allocations, static_cast<std::uint64_t>(r->turns) / 100) << "over " << r->turns << " turns";
  }
}

TEST(SelectLifetime, SourcesOutliveASelectThatIsGone) {
  Runtime runtime(1);
  runtime.start();
  auto [tx, rx] = mpsc::channel<int>(4);
  auto [wtx, wrx] = watch::channel<int>(0);
  block_on(runtime.executor(), [](mpsc::Receiver<int>& rx, watch::Receiver<int>& wrx) -> awaitable<void> {
    Select sel(co_await boost::asio::this_coro::executor);
    sel.add(rx);
    sel.add(wrx);
    const auto tick = sel.add_deadline();
    // An hour-long deadline leaves a timer wait pending when the Select is destroyed.
    sel.set_deadline(tick, Select::Clock::now() + 1h);
    (void)co_await (sel.wait() || test::sleep_for(1ms));
  }(rx, wrx));
  // The select detached its watchers: these must not reach it.
  EXPECT_TRUE(tx.try_send(1).has_value());
  wtx.send(1);
  EXPECT_EQ(rx.try_recv().value(), 1);
}

}  // namespace
}  // namespace tolv::rt
