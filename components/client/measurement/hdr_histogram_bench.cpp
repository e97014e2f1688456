/*
 * Benchmarks the compressed V2 encoding of a histogram with every slot filled, and the cost of a
 * single recorder increment.
 */
#include <benchmark/benchmark.h>

#include "client/measurement/hdr_histogram.hpp"

namespace tolv::measurement {
namespace {

// Every slot of the hot-path layout holds a count: the worst case for size.
void BM_V2EncodeFullHistogram(benchmark::State& state) {
  HdrHistogram h(10, 1'000'000'000, 3);
  // Counts cycle from 1 to 1000, so no slot is empty and no run of zeros shortens the encoding.
  for (std::size_t i = 0; i < h.layout().counts_len(); ++i) h.add_at_index(i, 1 + i % 1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = h.encode_v2_compressed(6);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["compressed_bytes"] = static_cast<double>(bytes);
  state.counters["slots"] = static_cast<double>(h.layout().counts_len());
}
BENCHMARK(BM_V2EncodeFullHistogram)->Unit(benchmark::kMicrosecond);

void BM_RecorderRecord(benchmark::State& state) {
  HdrRecorder r(10, 1'000'000'000, 3);
  std::uint64_t v = 1;
  for (auto _ : state) {
    r.record(v);
    // Keeps v below 999'999'937, which is inside the layout's highest, so every record lands in a
    // slot and the values vary from call to call.
    v = v * 3 % 999'999'937;
  }
}
BENCHMARK(BM_RecorderRecord);

}  // namespace
}  // namespace tolv::measurement
