/*
 * Measures one `record_hot_path_latency` call and reports, as a counter, how many allocations
 * happened during the timed loop. The sample value moves through a sequence each turn, so some
 * samples cross the 1 s bound and take the clamping branch.
 */
#include <benchmark/benchmark.h>

#include "client/measurement/alloc_count_bench.hpp"
#include "perf/perf.hpp"

namespace tolv::perf {
namespace {

void BM_RecordHotPathLatency(benchmark::State& state) {
  HotPathLatencyStats stats = new_hot_path_histograms();
  std::int64_t ns = 1;
  // The allocation count is read once before the loop and once after it, so only allocations made
  // inside the loop are counted.
  const std::size_t before = measurement::bench::g_allocations.load();
  for (auto _ : state) {
    record_hot_path_latency(stats, HotPathDirection::Outbound, std::chrono::nanoseconds(ns));
    // The sequence runs 1, 7, 49 and onward, multiplying by 7 each turn, until it passes 1e9 and
    // then wraps below the modulus.
    ns = ns * 7 % 1'999'999'973;  // some samples above 1 s are clamped
  }
  state.counters["allocations"] = static_cast<double>(measurement::bench::g_allocations.load() - before);
}
BENCHMARK(BM_RecordHotPathLatency);

}  // namespace
}  // namespace tolv::perf
