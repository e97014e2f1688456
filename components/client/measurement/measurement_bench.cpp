#include <benchmark/benchmark.h>

#include <chrono>

#include "client/measurement/probe_measurement_store.hpp"

namespace tolv::measurement {
namespace {

// A leg of n sequences: mostly replies with varying round-trip times, every
// 17th expired, the last few still pending.
ProbeMeasurementStore leg(std::uint64_t n) {
  auto store = new_probe_measurement_store(n).value();
  for (std::uint64_t s = 1; s <= n; ++s) {
    store.record_attempt_sent(s, std::chrono::milliseconds(s * 15));
    if (s + 3 > n) continue;
    if (s % 17 == 0) {
      store.record_timeout(s, std::chrono::milliseconds(s * 15 + 200));
    } else {
      store.record_reply(s, 20.0 + static_cast<double>((s * 7919) % 40), false);
    }
  }
  return store;
}

void BM_LegQualityFeatures(benchmark::State& state) {
  const ProbeMeasurementStore store = leg(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(leg_quality_features(store, 15.625));
}
BENCHMARK(BM_LegQualityFeatures)->Arg(256)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::measurement
