/*
 * Times record_session_probe on source 0 of two-source metrics, in one epoch with rising
 * sequences, so a timed probe can pair with a timed predecessor. Every 50th probe is lost, and
 * round trips cycle from 20,000 to 28,999 µs.
 */
#include <benchmark/benchmark.h>

#include "networking/probing/session_metrics.hpp"

namespace tolv::probing {
namespace {

void BM_RecordSessionProbe(benchmark::State& state) {
  ProbeSessionMetrics metrics = session_metrics_new(2).value();
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    const auto outcome = sequence % 50 == 0
                             ? SessionProbeOutcome::lost()
                             : SessionProbeOutcome::round_trip(util::Duration::from_micros(20'000 + sequence % 9'000));
    benchmark::DoNotOptimize(record_session_probe(metrics, 0, 1, sequence, 7, outcome));
  }
}
BENCHMARK(BM_RecordSessionProbe);

}  // namespace
}  // namespace tolv::probing
