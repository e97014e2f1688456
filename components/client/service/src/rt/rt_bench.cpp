// Micro-benchmarks of the channel and watch paths. Every benchmark reports
// ns_per_op and allocs_per_op (heap allocations per operation, counted by the
// operator new below).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/this_coro.hpp>

#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tolv::rt {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Time and allocations of one measured stretch.
struct Sample {
  std::int64_t ns = 0;
  std::uint64_t allocs = 0;
  std::int64_t ops = 0;
};

class Meter {
 public:
  void start() {
    allocs_ = g_allocations.load(std::memory_order_relaxed);
    t0_ = Clock::now();
  }
  Sample stop(std::int64_t ops) const {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0_).count(),
            g_allocations.load(std::memory_order_relaxed) - allocs_, ops};
  }

 private:
  std::uint64_t allocs_ = 0;
  Clock::time_point t0_;
};

// Runs `batch(n)` (an awaitable measuring itself) once per benchmark iteration
// and reports per-operation figures. Iteration time is the batch's own time.
template <class Batch>
void run_batches(benchmark::State& state, Runtime& runtime, Batch batch) {
  constexpr std::int64_t kBatch = 2000;
  Sample total;
  // Warm-up: caches, recycled frames, arenas.
  (void)block_on(runtime.executor(), batch(kBatch));
  for (auto _ : state) {
    Sample s = block_on(runtime.executor(), batch(kBatch));
    state.SetIterationTime(static_cast<double>(s.ns) / 1e9);
    total.ns += s.ns;
    total.allocs += s.allocs;
    total.ops += s.ops;
  }
  state.counters["ns_per_op"] = static_cast<double>(total.ns) / static_cast<double>(total.ops);
  state.counters["allocs_per_op"] = static_cast<double>(total.allocs) / static_cast<double>(total.ops);
}

// Per-thread figures, averaged over the benchmark's threads. Allocations are
// counted process-wide, so a publisher thread's own (none expected) would show.
void report_sync(benchmark::State& state, const Sample& s) {
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(s.ns) / static_cast<double>(s.ops), benchmark::Counter::kAvgThreads);
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(s.allocs) / static_cast<double>(s.ops), benchmark::Counter::kAvgThreads);
}

// try_send + try_recv on one thread: the channel's own cost.
void BM_MpscTrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = mpsc::channel<std::uint64_t>(1024);
  std::uint64_t i = 0;
  Meter m;
  m.start();
  for (auto _ : state) {
    (void)tx.try_send(i++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  report_sync(state, m.stop(state.iterations()));
}
BENCHMARK(BM_MpscTrySendTryRecv);

// async_send + async_recv in one task, never waiting (coroutine fast path).
void BM_MpscAsyncSendRecvNoWait(benchmark::State& state) {
  Runtime runtime(1);
  runtime.start();
  auto [tx, rx] = mpsc::channel<std::uint64_t>(1024);
  run_batches(state, runtime, [&](std::int64_t n) -> awaitable<Sample> {
    Meter m;
    m.start();
    for (std::int64_t i = 0; i < n; ++i) {
      (void)co_await tx.async_send(static_cast<std::uint64_t>(i));
      benchmark::DoNotOptimize(co_await rx.async_recv());
    }
    co_return m.stop(n);
  });
}
BENCHMARK(BM_MpscAsyncSendRecvNoWait)->UseManualTime();

// Round trip between two tasks over two capacity-1 channels: every message
// suspends the receiver and wakes it. With 2 run-time threads the tasks
// usually sit on different threads.
void BM_MpscTaskPingPong(benchmark::State& state) {
  Runtime runtime(static_cast<std::size_t>(state.range(0)));
  runtime.start();
  auto [ping_tx, ping_rx] = mpsc::channel<std::uint64_t>(1);
  auto [pong_tx, pong_rx] = mpsc::channel<std::uint64_t>(1);
  auto echo = spawn(runtime.executor(), "echo",
                    [](mpsc::Receiver<std::uint64_t> in, mpsc::Sender<std::uint64_t> out) -> awaitable<void> {
                      while (auto v = co_await in.async_recv()) {
                        (void)co_await out.async_send(*v);
                      }
                    }(std::move(ping_rx), std::move(pong_tx)));
  run_batches(state, runtime, [&](std::int64_t n) -> awaitable<Sample> {
    Meter m;
    m.start();
    for (std::int64_t i = 0; i < n; ++i) {
      (void)co_await ping_tx.async_send(static_cast<std::uint64_t>(i));
      benchmark::DoNotOptimize(co_await pong_rx.async_recv());
    }
    co_return m.stop(n);
  });
  { auto close = std::move(ping_tx); }
  (void)echo.blocking_join();
}
BENCHMARK(BM_MpscTaskPingPong)->Arg(1)->Arg(2)->UseManualTime();

// Round trip between a plain thread (blocking_send / blocking_recv, like the
// database thread) and a task on the run-time.
void BM_MpscThreadTaskPingPong(benchmark::State& state) {
  Runtime runtime(1);
  runtime.start();
  auto [ping_tx, ping_rx] = mpsc::channel<std::uint64_t>(1);
  auto [pong_tx, pong_rx] = mpsc::channel<std::uint64_t>(1);
  auto echo = spawn(runtime.executor(), "echo",
                    [](mpsc::Receiver<std::uint64_t> in, mpsc::Sender<std::uint64_t> out) -> awaitable<void> {
                      while (auto v = co_await in.async_recv()) {
                        (void)co_await out.async_send(*v);
                      }
                    }(std::move(ping_rx), std::move(pong_tx)));
  std::uint64_t i = 0;
  for (int w = 0; w < 1000; ++w) {
    (void)ping_tx.blocking_send(i++);
    (void)pong_rx.blocking_recv();
  }
  Meter m;
  m.start();
  for (auto _ : state) {
    (void)ping_tx.blocking_send(i++);
    benchmark::DoNotOptimize(pong_rx.blocking_recv());
  }
  report_sync(state, m.stop(state.iterations()));
  { auto close = std::move(ping_tx); }
  (void)echo.blocking_join();
}
BENCHMARK(BM_MpscThreadTaskPingPong)->UseRealTime();

// A plain thread streams items into a task (capacity 256): per-item cost of
// cross-thread delivery when the consumer is sometimes idle, sometimes not.
void BM_MpscThreadToTaskStream(benchmark::State& state) {
  Runtime runtime(1);
  runtime.start();
  auto [tx, rx] = mpsc::channel<std::uint64_t>(256);
  std::atomic<bool> stop{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    std::uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      (void)tx.blocking_send(i++);
    }
  });
  run_batches(state, runtime, [&](std::int64_t n) -> awaitable<Sample> {
    Meter m;
    m.start();
    for (std::int64_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(co_await rx.async_recv());
    }
    co_return m.stop(n);
  });
  stop = true;
  rx.close();
  producer.join();
}
BENCHMARK(BM_MpscThreadToTaskStream)->UseManualTime();

// watch: publish then read the value back.
void BM_WatchSendBorrow(benchmark::State& state) {
  auto [tx, rx] = watch::channel<std::uint64_t>(0);
  std::uint64_t i = 0;
  Meter m;
  m.start();
  for (auto _ : state) {
    tx.send(++i);
    benchmark::DoNotOptimize(rx.borrow());
  }
  report_sync(state, m.stop(state.iterations()));
}
BENCHMARK(BM_WatchSendBorrow);

// watch: bump a change counter in place (send_modify), check has_changed, mark seen.
void BM_WatchModifyVersion(benchmark::State& state) {
  auto [tx, rx] = watch::channel<std::uint64_t>(0);
  Meter m;
  m.start();
  for (auto _ : state) {
    tx.send_modify([](std::uint64_t& v) { ++v; });
    benchmark::DoNotOptimize(rx.has_changed());
    rx.mark_seen();
  }
  report_sync(state, m.stop(state.iterations()));
}
BENCHMARK(BM_WatchModifyVersion);

// watch reads from several threads while one thread publishes continuously.
struct SharedWatch {
  std::pair<watch::Sender<std::uint64_t>, watch::Receiver<std::uint64_t>> ch = watch::channel<std::uint64_t>(0);
  std::atomic<bool> stop{false};
  std::thread publisher;
};
SharedWatch* g_watch = nullptr;

template <bool kBorrow>
void BM_WatchReadUnderPublish(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_watch = new SharedWatch;
    g_watch->publisher = std::thread([w = g_watch] {
      std::uint64_t i = 0;
      while (!w->stop.load(std::memory_order_relaxed)) {
        w->ch.first.send(++i);
      }
    });
  }
  watch::Receiver<std::uint64_t> rx = g_watch->ch.second;
  Meter m;
  m.start();
  for (auto _ : state) {
    if constexpr (kBorrow) {
      benchmark::DoNotOptimize(rx.borrow());
    } else {
      benchmark::DoNotOptimize(rx.version());
    }
  }
  report_sync(state, m.stop(state.iterations()));
  if (state.thread_index() == 0) {
    g_watch->stop = true;
    g_watch->publisher.join();
  }
}
BENCHMARK_TEMPLATE(BM_WatchReadUnderPublish, true)->Name("BM_WatchBorrowUnderPublish")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_WatchReadUnderPublish, false)->Name("BM_WatchVersionUnderPublish")->Threads(1)->Threads(4)->UseRealTime();

// One select turn over four sources of which one is always ready.
void BM_SelectTurn(benchmark::State& state) {
  Runtime runtime(1);
  runtime.start();
  CancellationToken ready;
  ready.cancel();
  auto [tx, rx] = mpsc::channel<int>(4);
  auto [wtx, wrx] = watch::channel<int>(0);
  run_batches(state, runtime, [&](std::int64_t n) -> awaitable<Sample> {
    Select sel(co_await boost::asio::this_coro::executor);
    sel.add(rx);
    sel.add(wrx);
    sel.add(ready);
    sel.add_deadline();
    Meter m;
    m.start();
    for (std::int64_t i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(co_await sel.wait());
    }
    co_return m.stop(n);
  });
}
BENCHMARK(BM_SelectTurn)->UseManualTime();

}  // namespace
}  // namespace tolv::rt
