// Stop-all of 50 generation loops that ignore cancellation, on the real clock:
// each is given up on after the join limit, all at once, so the whole stop
// should take about one limit.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "probe_runners/waiting_measurement/mod.hpp"
#include "probe_runners/waiting_measurement/waiting_test_support.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners {
namespace waiting_stop_bench {

void BM_StopAllFiftyStubbornLoops(benchmark::State& bench) {
  rt::test::TestRuntime runtime;
  // The coordinator state runs on the system clock, so every stop below waits in real time.
  auto state = state::new_client_core_state(1, state::system_state_clock());
  auto commands = rt::mpsc::channel<WaitingMeasurementCommand>(kWaitingMeasurementCommandCapacity);
  auto statuses = rt::mpsc::channel<WaitingStatusMessage>(kWaitingStatusCapacity);
  rt::CancellationToken token;
  // The context is built once and shared by all iterations, and its token is the parent of every
  // loop's token.
  WaitingCoordinatorContext ctx{
      .state = state,
      .generation_factory = {},
      .commands = std::move(commands.second),
      .statuses = std::move(statuses.second),
      .status_sender = statuses.first,
      .published = rt::watch::channel<WaitingQualityRef>(nullptr).first,
      .token = token,
      .executor = runtime.ex(),
  };
  // With Arg(50), each iteration starts 50 loops.
  const auto loops = static_cast<int>(bench.range(0));
  double worst_ms = 0;
  for (auto _ : bench) {
    // Each iteration starts from a fresh coordinator state, so every stop begins with exactly
    // `loops` running targets.
    WaitingCoordinatorState st;
    for (int i = 0; i < loops; ++i) {
      const std::string id = "t" + std::to_string(i);
      // Each loop gets a child token. The ignores_cancel script waits on an unrelated token
      // instead, so cancelling this child never ends the loop and the stop has to give up on it.
      rt::CancellationToken loop_token = token.child();
      rt::JoinHandle<void> task =
          rt::spawn(runtime.ex(), "stubborn", waiting_test::scripted(waiting_test::Loop::ignores_cancel, loop_token));
      st.running.emplace(id, RunningWaitingTarget{{id, "p", "g"}, loop_token, std::move(task),
                                                  std::make_shared<WaitingArmTracker>(), 1, 0});
    }
    // Only the stop is timed, not the spawning above. UseManualTime reports exactly this span.
    const auto began = std::chrono::steady_clock::now();
    runtime.run(stop_all_waiting_targets(ctx, st));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    bench.SetIterationTime(took.count());
    // Keeps the slowest of the 20 iterations, in milliseconds, for comparison with the join limit.
    worst_ms = std::max(worst_ms, took.count() * 1e3);
    // After the stop, no target may be left running and target_ids must hold one entry per loop
    // (50). Anything else ends the benchmark with an error.
    if (!st.running.empty() || st.target_ids.size() != static_cast<std::size_t>(loops)) {
      bench.SkipWithError("targets left running");
      return;
    }
  }
  // The limit is reported beside the worst stop, so a stop that waits on loops one after another
  // shows up as a worst far above the limit.
  bench.counters["limit_ms"] = static_cast<double>(kWaitingGenerationJoinLimit.count());
  bench.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_StopAllFiftyStubbornLoops)->Arg(50)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace waiting_stop_bench
}  // namespace tolv::probe_runners
