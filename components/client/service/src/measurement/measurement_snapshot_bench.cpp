// A measurement record with eight route summaries and both sections scored,
// converted and encoded as the local API answers it.

#include <benchmark/benchmark.h>

#include "measurement/measurement_snapshot.hpp"

namespace tolv::measurement {
namespace {

void BM_SnapshotAndEncodeWithEightRoutes(benchmark::State& bench) {
  probe_runners::MeasurementJobSnapshot r = probe_runners::new_job_record("fra", "cs2", "pendra", 1234);
  probe_runners::QualityBlock q;
  q.rtt_p50_ms = 20;
  q.rtt_p95_ms = 25;
  q.rtt_p99_ms = 30;
  q.max_packet_gap_ms = 40;
  q.ongoing_packet_gap_ms = 10;
  r.quality = q;
  r.rtt_ewma_ms = 21;
  r.route_summaries.resize(8);
  for (std::size_t i = 0; i < 8; ++i) {
    r.route_summaries[i].route_id = i + 1;
    r.route_summaries[i].texts = {"entry-node", "10.0.0.1:9000", "fra", "edge", "city"};
  }
  probe_runners::DirectProbeSnapshot direct;
  direct.node_id = "node";
  direct.quality = q;
  r.direct = direct;
  std::string wire;
  for (auto _ : bench) {
    wire.clear();
    measurement_snapshot(r).SerializeToString(&wire);
    benchmark::DoNotOptimize(wire);
  }
  bench.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_SnapshotAndEncodeWithEightRoutes);

}  // namespace
}  // namespace tolv::measurement
