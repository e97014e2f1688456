#include <benchmark/benchmark.h>

#include "client/measurement/alloc_count_bench.hpp"
#include "probe_runners/active_route_quality/probe_loop/probe_path_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
using measurement::bench::g_allocations;

// One copy outcome of a two-route flow into its route's record (the overlay
// flow's receive path); allocations per outcome are reported.
void BM_RecordRouteOutcome(benchmark::State& bench) {
  auto clock = state::system_state_clock();
  std::vector<RouteProbeRecordRef> records{std::make_shared<RouteProbeRecord>(clock),
                                           std::make_shared<RouteProbeRecord>(clock)};
  const RouteOutcomeRecorder recorder(records);
  const Instant t = clock->now();
  std::uint64_t seq = 1;
  const std::size_t before = g_allocations.load();
  for (auto _ : bench) {
    const std::uint16_t copy = static_cast<std::uint16_t>(seq & 1);
    if (seq % 8 == 0) {
      recorder(probe_runtime::CopyOutcome{seq, copy, probe_runtime::CopyTimedOut{}});
    } else {
      recorder(probe_runtime::CopyOutcome{seq, copy, probe_runtime::CopyReplied{t, t + 20ms}});
    }
    ++seq;
  }
  bench.counters["allocs_per_outcome"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(bench.iterations()));
}
BENCHMARK(BM_RecordRouteOutcome);

// How long the record's lock is held: the recorder's work with the lock
// already taken (no contention).
void BM_RouteRecordLockHold(benchmark::State& bench) {
  auto clock = state::system_state_clock();
  auto record = std::make_shared<RouteProbeRecord>(clock);
  const Instant t = clock->now();
  std::uint64_t seq = 1;
  for (auto _ : bench) {
    std::lock_guard hold(record->lock);
    record->guarded.state.record_copy_reply(seq++, 20.0);
    record->guarded.update_count++;
    record->guarded.last_update = t;
  }
}
BENCHMARK(BM_RouteRecordLockHold);

// One probe of the prober's path: the started attempt, its reply and the
// expiry pass that follows every wake-up.
void BM_FoldAndExpirePerOutcome(benchmark::State& bench) {
  auto clock = std::make_shared<state::ManualClock>();
  ActiveRouteProbeState path(nullptr, probe_observability::ProbeSurface::ActiveRouteOverlay, clock);
  std::uint64_t seq = 1;
  const std::size_t before = g_allocations.load();
  for (auto _ : bench) {
    const Instant now = clock->now();
    path.fold_probe_event({AttemptStarted{seq, now, std::nullopt}}, 1);
    if (seq % 16 != 0) {
      path.fold_probe_event(
          {probe_runtime::FlowEvent{seq, probe_runtime::FlowReply{std::nullopt, util::Duration::from_millis(20)}}}, 1);
    }
    path.expire_pending_probes(now);
    ++seq;
    clock->advance(15'625us);
  }
  bench.counters["allocs_per_outcome"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(bench.iterations()));
}
BENCHMARK(BM_FoldAndExpirePerOutcome);

// Score inputs and score over a full window of 320 outcomes.
void BM_ScoreProbePath320(benchmark::State& bench) {
  auto clock = std::make_shared<state::ManualClock>();
  ActiveRouteProbeState path(nullptr, probe_observability::ProbeSurface::ActiveRouteOverlay, clock);
  for (std::uint64_t seq = 1; seq <= 400; ++seq) {
    path.record_sent(seq, clock->now(), {});
    if (seq % 10 != 0) path.record_reply(seq, std::chrono::milliseconds(20 + seq % 7), std::nullopt);
    clock->advance(15'625us);
    path.expire_pending_probes(clock->now());
  }
  for (auto _ : bench) benchmark::DoNotOptimize(path.score_probe_path(0, "cs2.exe", 0.0));
}
BENCHMARK(BM_ScoreProbePath320);

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
