// One first-mile report of 100 POPs, with trace logging off and on.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "logging/capture.hpp"
#include "probe_runners/first_mile/first_mile_report.hpp"

namespace tolv::probe_runners {
namespace {

// Builds 100 POPs. Every tenth one (i = 0, 10, …, 90) is Unavailable and the other 90 are
// Measured, so the report never warns. Keys run from pop-000 to pop-099.
state::FirstMileMeasurements hundred_pops() {
  state::FirstMileResultMap entries;
  for (int i = 0; i < 100; ++i) {
    state::FirstMileResult r;
    r.outcome = i % 10 == 0 ? state::FirstMileOutcome::Unavailable : state::FirstMileOutcome::Measured;
    r.rtt_ewma_ms = 10.0 + i * 0.37;
    r.jitter_ewma_ms = 1.5;
    r.loss_pct = 0.4;
    r.samples = 256;
    r.node_id = fmt::format("node-{}", i);
    r.node_addr = util::SocketAddress::v4({10, 0, 0, static_cast<std::uint8_t>(i)}, 7000);
    entries.emplace(fmt::format("pop-{:03}", i), std::move(r));
  }
  return state::FirstMileMeasurements(1, {}, std::move(entries));
}

void BM_FirstMileReportTraceOff(benchmark::State& bench) {
  const auto generation = hundred_pops();
  // With the sink at warn level trace is off, so each iteration only counts viable POPs and skips
  // the per-POP lines.
  logging::CaptureSink warnings(logging::Level::kWarn);
  for (auto _ : bench) report_first_mile_generation(generation);
}
BENCHMARK(BM_FirstMileReportTraceOff);

void BM_FirstMileReportTraceOn(benchmark::State& bench) {
  const auto generation = hundred_pops();
  logging::CaptureSink lines(logging::Level::kTrace);
  for (auto _ : bench) {
    report_first_mile_generation(generation);
    // Clearing the captured lines is left out of the timing, and it keeps the capture from growing
    // across iterations.
    bench.PauseTiming();
    lines.clear();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_FirstMileReportTraceOn);

}  // namespace
}  // namespace tolv::probe_runners
