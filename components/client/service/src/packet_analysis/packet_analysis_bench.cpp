#include <benchmark/benchmark.h>

#include "packet_analysis/packet_capture.hpp"

namespace tolv::packet_analysis {
namespace {

// The worst claim: 256 closed captures in a row, then none left.
void BM_ClaimOver256StaleCaptures(benchmark::State& state) {
  const Instant base = Instant{} + std::chrono::hours(1);
  auto history = std::make_shared<StartupHistory>(16);
  auto stale = new_packet_capture(CaptureOrigin{.monotonic_anchor = base}, history);
  stale->closed = 1;
  CaptureReadyQueue queue(kReadyQueueCapacity);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kReadyQueueCapacity; ++i) queue.push(stale);
    state.ResumeTiming();
    benchmark::DoNotOptimize(claim_capture(queue, base));
  }
}
BENCHMARK(BM_ClaimOver256StaleCaptures)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolv::packet_analysis
