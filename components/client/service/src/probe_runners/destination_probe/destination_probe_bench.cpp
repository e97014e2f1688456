// Planning and composing a leg (256 samples), and on loopback the send
// lateness of a 256-probe overlay run against its cadence grid.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "probe_runners/destination_probe/destination_legs.hpp"
#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners {
namespace {

// The store mirrors the plan timed below: 256 attempts sent every 7,843 µs, close to the 2,000 ms
// / 255 cadence, with every 17th attempt (15 of them) timed out and the other 241 replied at 20 to
// 24.44 ms, so the p95, percentiles and quality features all have data.
void BM_PlanAndComposeLeg(benchmark::State& bench) {
  auto store = measurement::new_probe_measurement_store(256).value();
  for (std::uint64_t s = 1; s <= 256; ++s) {
    store.record_attempt_sent(s, std::chrono::microseconds(s * 7843));
    if (s % 17 == 0) {
      store.record_timeout(s, std::chrono::milliseconds(200));
    } else {
      store.record_reply(s, 20.0 + static_cast<double>(s % 13) * 0.37, false);
    }
  }
  for (auto _ : bench) {
    // Planning runs inside the loop, so each iteration times both the plan and the composition;
    // with quality features requested and a completed run, the feature pass is included.
    const PlannedLegSchedule planned = plan_destination_schedule(2000, 128, 256, 200);
    ProbeLegResult r = probe_leg_result(planned, store, true, 15.625, std::nullopt, RunEnd::Completed);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlanAndComposeLeg);

// Send lateness of every probe of a default overlay run (256 probes over 2 s).
void BM_OverlayRunSendLateness(benchmark::State& bench) {
  rt::test::TestRuntime runtime;
  test::OverlayPump pump(runtime);
  runtime_transport::test::EntryNode entry;
  const PlannedLegSchedule planned = plan_destination_schedule(2000, 128, 256, 200);
  const probe_runtime::ProbeSchedule schedule = validated_destination_schedule(planned);
  std::vector<double> lateness_us;
  for (auto _ : bench) {
    // A transport is opened per iteration because run_finite_probe takes it by move; the store is
    // sized to the planned 256 attempts.
    auto transport = runtime_transport::open_overlay_probe_transport(
        pump.registry, pump.socket, pump.state,
        runtime_transport::OverlayOpening{{runtime_transport::OverlayTarget{entry.address(), 1, {127, 0, 0, 1}}},
                                          schedule.cadence, schedule.response_timeout, schedule.rate_limit_pps,
                                          planned.attempt_count, false, {}, false},
        pump.clock);
    auto store = measurement::new_probe_measurement_store(planned.attempt_count).value();
    (void)runtime.run(probe_runtime::run_finite_probe(std::move(*transport), schedule, rt::CancellationToken(), store,
                                                      pump.clock));
    const auto grid = schedule.cadence.to_chrono();
    const auto& entries = store.entries();
    // Lateness is each sent probe's offset minus its slot i on the cadence grid, reported as count
    // / 1000 under the _us names; entries with no send offset are skipped, and both iterations
    // pool into one vector.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].send_offset) continue;
      const auto late = *entries[i].send_offset - grid * static_cast<std::int64_t>(i);
      lateness_us.push_back(static_cast<double>(late.count()) / 1000.0);
    }
  }
  // After sorting, p50 and p99 are index picks: with 512 values they are indices 256 and 506.
  std::sort(lateness_us.begin(), lateness_us.end());
  if (!lateness_us.empty()) {
    bench.counters["lateness_p50_us"] = lateness_us[lateness_us.size() / 2];
    bench.counters["lateness_p99_us"] = lateness_us[lateness_us.size() * 99 / 100];
    bench.counters["probes"] = static_cast<double>(lateness_us.size());
  }
}
BENCHMARK(BM_OverlayRunSendLateness)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolv::probe_runners
