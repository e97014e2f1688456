/*
 * Measures how late OutboundWake's poll completes after armed deadlines. One run uses a
 * timerfd-backed factory; the other passes no factory, so the wake falls back to the runtime's
 * ordinary sleep. Each run spawns one coroutine on a fresh io_context that arms, awaits and
 * records lateness in nanoseconds, then reports percentiles in microseconds.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/measurement/hdr_histogram.hpp"
#include "platform/timerfd_timer.hpp"
#include "transport/outbound_wake.hpp"

namespace tolv::transport {
namespace {

constexpr int kDeadlines = 200;
constexpr auto kSpacing = std::chrono::milliseconds(10);

// How late the wake completes after each of 200 deadlines 10 ms apart, with
// the timerfd (high resolution) or the run-time's ordinary timer alone.
void run_wake(benchmark::State& state, bool high_resolution) {
  measurement::HdrHistogram lateness(1, 1'000'000'000, 3);
  for (auto _ : state) {
    boost::asio::io_context io;
    // A null factory makes the OutboundWake constructor log one warning and run in ordinary mode.
    auto factory = high_resolution ? platform::timerfd_timer_factory(io.get_executor()) : nullptr;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const auto clock = state::system_state_clock();
          OutboundWake wake(clock, factory.get());
          auto deadline = clock->now() + kSpacing;
          for (int i = 0; i < kDeadlines; ++i) {
            wake.arm(deadline);
            co_await wake.poll();
            lateness.record(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - deadline).count()));
            // Deadlines advance from the first one rather than from the wake time. With 10 ms
            // spacing the 200 deadlines span 2 s, and one late wake does not shift the rest.
            deadline += kSpacing;
          }
        },
        boost::asio::detached);
    io.run();
  }
  // Recorded values are nanoseconds; dividing by 1000 gives microseconds.
  state.counters["late_p50_us"] = static_cast<double>(lateness.value_at_quantile(0.5)) / 1000.0;
  state.counters["late_p99_us"] = static_cast<double>(lateness.value_at_quantile(0.99)) / 1000.0;
  state.counters["late_max_us"] = static_cast<double>(lateness.max()) / 1000.0;
}

void BM_WakeLatenessTimerfd(benchmark::State& state) { run_wake(state, true); }
void BM_WakeLatenessPlainTimer(benchmark::State& state) { run_wake(state, false); }
BENCHMARK(BM_WakeLatenessTimerfd)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WakeLatenessPlainTimer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::transport
