// Building a scored window report over a full window of 100 outcomes.

#include <benchmark/benchmark.h>

#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/waiting_measurement/stream.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;

// 100 probes: every tenth times out, the rest answer in 20-29 ms.
WaitingQualityWindows full_window(state::MonotonicInstant t0) {
  // The window counts into its own fresh counters under the overlay arm's slot, and the benchmark
  // only reads the resulting report.
  WaitingQualityWindows w = new_waiting_quality_windows(
      std::make_shared<probe_observability::ProbeOutcomeCounters>(), waiting_counter_slot(WaitingArm::Overlay));
  for (std::uint64_t s = 1; s <= 100; ++s) {
    // Probes go out 50 ms apart: probe 1 at 50 ms after t0, probe 100 at 5,000 ms.
    const state::MonotonicInstant sent_at = t0 + 50ms * static_cast<long>(s);
    apply_waiting_probe_event(w, WaitingProbeSent{s, sent_at}, 1);
    // Sequences 10, 20, ..., 100 get no reply, so 10 of the 100 probes stay unanswered until the
    // expiry below.
    if (s % 10 == 0) continue;
    probe_runtime::FlowReply reply;
    // The RTT follows the sequence's last digit: probe 13 answers in 23 ms, probe 99 in 29 ms.
    reply.rtt = util::Duration::from_chrono(std::chrono::milliseconds(20 + s % 10));
    apply_waiting_probe_event(w, WaitingProbeStep{probe_runtime::FlowEvent{s, reply}}, 1);
  }
  // Expiry runs at t0 + 5,200 ms, which is 200 ms after the last send at 5,000 ms.
  expire_waiting_probes(w, t0 + 50ms * 100 + 200ms);
  return w;
}

void BM_ScoredReportOverOneHundredRecords(benchmark::State& bench) {
  const state::MonotonicInstant t0{};
  WaitingQualityWindows w = full_window(t0);
  for (auto _ : bench) {
    WaitingWindowReport report =
        build_waiting_window_report(w, 1, "cs2", WaitingArm::Overlay, kDestinationKindPendra, t0);
    // A report without a score aborts the run, so the timing never falls back to a cheaper
    // unscored report.
    if (!report.score) bench.SkipWithError("no score");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ScoredReportOverOneHundredRecords);

}  // namespace
}  // namespace tolv::probe_runners
