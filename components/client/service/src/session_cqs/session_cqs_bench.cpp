#include <cstdint>

#include <benchmark/benchmark.h>

#include "client/measurement/alloc_count_bench.hpp"
#include "session_cqs/session_cqs.hpp"

namespace tolv::session_cqs {
namespace {

constexpr std::uint64_t kProbesPerSecond = 64;
constexpr std::uint64_t kProbesPerWindow = kProbesPerSecond * 10;

// A probe path's outcome: replies of 18..33 ms, one in fifty lost.
CqsProbeOutcome outcome_of(std::uint64_t sequence) {
  if (sequence % 50 == 0) return {CqsOutcomeKind::kTimedOut, 200.0, 0.0};
  const double rtt = 18.0 + static_cast<double>((sequence * 7919) % 16);
  return {CqsOutcomeKind::kDelivered, rtt + 0.5, rtt};
}

// One outcome per iteration at 64 a second for an hour of a session, the
// window closing every 640 outcomes; allocations counted once the fold has
// reached its working size (two windows in); the window records list still
// grows by doubling.
void BM_FoldOutcomeAnHourAt64pps(benchmark::State& state) {
  SessionCqsFold fold = new_session_cqs_fold(kSessionReferenceIntervalMs, true);
  std::uint64_t sequence = 1;
  for (; sequence <= 2 * kProbesPerWindow + 800; ++sequence) {
    fold_cqs_outcome(fold, 1, sequence, sequence / kProbesPerWindow, "cs2.exe", outcome_of(sequence));
  }
  const std::size_t before = measurement::bench::g_allocations.load();
  for (auto _ : state) {
    fold_cqs_outcome(fold, 1, sequence, sequence / kProbesPerWindow, "cs2.exe", outcome_of(sequence));
    ++sequence;
  }
  state.counters["allocations"] = static_cast<double>(measurement::bench::g_allocations.load() - before);
  state.counters["windows"] = static_cast<double>(fold.windows->records.size());
}
BENCHMARK(BM_FoldOutcomeAnHourAt64pps)->Iterations(kProbesPerSecond * 3600);

// The reorder buffer's worst case: runs of 767 outcomes handed in backwards,
// so that each one waits in the buffer and the run is released in one go.
void BM_FoldOutcomeWorstReorder(benchmark::State& state) {
  SessionCqsFold fold = new_session_cqs_fold(kSessionReferenceIntervalMs, true);
  constexpr std::uint64_t kRun = kReorderReleaseDistance - 1;
  std::uint64_t handed = 0;
  for (auto _ : state) {
    const std::uint64_t run_start = handed / kRun * kRun;
    const std::uint64_t sequence = run_start + kRun - handed % kRun;
    fold_cqs_outcome(fold, 1, sequence, sequence / kProbesPerWindow, "cs2.exe", outcome_of(sequence));
    ++handed;
  }
  state.counters["ordering_lost"] = fold.ordering_lost ? 1 : 0;
}
BENCHMARK(BM_FoldOutcomeWorstReorder)->Iterations(kProbesPerSecond * 3600);

}  // namespace
}  // namespace tolv::session_cqs
