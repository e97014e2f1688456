// One collection call over a full queue of 64 blobs that carry both ends' statistics with
// every lifetime field: time and heap allocations per blob, the queue filled and the
// collector made outside the timing.

#include <benchmark/benchmark.h>

#include <memory>

#include "gns_wire_stats/gns_test_support.hpp"
#include "gns_wire_stats/gns_wire_stats_collector.hpp"
#include "util/counting_new.hpp"

namespace {

using namespace tolv::gns_wire_stats;

void BM_CollectFullLifetimeBlobs(benchmark::State& state) {
  const GnsWireStatsBlob blob = test_support::blob_of(test_support::full_blob_message());
  auto queue = std::make_shared<GnsWireStatsQueue>();
  std::uint64_t allocations = 0;
  std::uint64_t blobs = 0;
  std::unique_ptr<GnsWireStatsCollector> collector;
  for (auto _ : state) {
    state.PauseTiming();
    collector.reset();
    collector = std::make_unique<GnsWireStatsCollector>(queue, Instant{},
                                                        WallTime{} + std::chrono::seconds(1'700'000'000));
    for (std::size_t i = 0; i < kGnsWireStatsQueueSlots; ++i) queue->push(blob);
    state.ResumeTiming();
    const std::uint64_t before = tolv::util::g_allocations.load(std::memory_order_relaxed);
    collect_gns_wire_stats_blobs(*collector);
    allocations += tolv::util::g_allocations.load(std::memory_order_relaxed) - before;
    blobs += collector->decoded_blobs;
  }
  if (collector->snapshots.size() != kGnsWireStatsQueueSlots) state.SkipWithError("snapshots were dropped");
  // Seconds per blob, printed with its prefix ("25u" is 25 µs).
  state.counters["time_per_blob"] =
      benchmark::Counter(static_cast<double>(blobs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_blob"] = static_cast<double>(allocations) / static_cast<double>(blobs);
  state.counters["blob_bytes"] = static_cast<double>(blob.length);
  state.SetItemsProcessed(static_cast<std::int64_t>(blobs));
}
BENCHMARK(BM_CollectFullLifetimeBlobs)->Unit(benchmark::kMicrosecond);

}  // namespace
