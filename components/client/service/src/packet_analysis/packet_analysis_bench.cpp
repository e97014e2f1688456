#include <benchmark/benchmark.h>

#include "packet_analysis/packet_analysis_recorder.hpp"

namespace tolv::packet_analysis {
namespace {

// The worst claim: 256 closed recorders in a row, then none left.
void BM_ClaimOver256StaleRecorders(benchmark::State& state) {
  const Instant base = Instant{} + std::chrono::hours(1);
  auto history = std::make_shared<StartupHistory>(16);
  auto stale = PacketAnalysisRecorder::create(base, history);
  stale->closed = 1;
  WaitingRecorders queue(kWaitingRecordersCapacity);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kWaitingRecordersCapacity; ++i) queue.push(stale);
    state.ResumeTiming();
    benchmark::DoNotOptimize(claim_waiting_recorder(queue, base));
  }
}
BENCHMARK(BM_ClaimOver256StaleRecorders)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::packet_analysis
