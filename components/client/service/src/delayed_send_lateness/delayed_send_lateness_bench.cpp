#include <benchmark/benchmark.h>

#include "client/measurement/alloc_count_bench.hpp"
#include "delayed_send_lateness/delayed_send_lateness.hpp"

namespace tolv::delayed_send_lateness {
namespace {

// One push per iteration; the queue is folded outside the timed part
// whenever it is about to fill.
void BM_LatenessPush(benchmark::State& state) {
  auto recorder = new_lateness_recorder("s", util::SocketAddress::v4({192, 0, 2, 1}, 1));
  std::size_t pushed = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = measurement::bench::g_allocations.load(std::memory_order_relaxed);
    recorder->record_send_lateness(LatenessClass::DataPlaneCopy, std::chrono::microseconds(pushed % 5000));
    allocations += measurement::bench::g_allocations.load(std::memory_order_relaxed) - before;
    if (++pushed % (kLatenessQueueCapacity - 1) == 0) {
      state.PauseTiming();
      recorder->lateness_summary();
      state.ResumeTiming();
    }
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_LatenessPush);

}  // namespace
}  // namespace tolv::delayed_send_lateness
