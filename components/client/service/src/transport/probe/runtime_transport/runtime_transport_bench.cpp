/*
 * Benchmarks node-echo probe runs over loopback. For each rate it runs a 2 s finite schedule
 * against a fresh echo node and reports p50 and p99 start lateness, the run length and the probe
 * count as counters. StartRecorder records how far each send's offset is from its slot on the
 * cadence grid, and percentile_us reduces those values to microseconds.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "networking/probe-runtime/finite_run.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

namespace tolv::runtime_transport {
namespace {

// How late each probe leaves against the schedule's cadence grid.
class StartRecorder final : public probe_runtime::ProbeRunRecorder {
 public:
  explicit StartRecorder(std::chrono::nanoseconds cadence) : cadence_(cadence) {}
  void record_attempt_sent(LogicalSequence s, std::chrono::nanoseconds offset) override {
    // Probe 1 is due at offset 0. With a 20 ms cadence, probe 3 sent at 41 ms is 1 ms late.
    lateness.push_back(offset - cadence_ * static_cast<std::int64_t>(s - 1));
  }
  void record_outcome(const probe_runtime::FlowEvent&, std::chrono::nanoseconds offset) override { last = offset; }
  std::vector<std::chrono::nanoseconds> lateness;
  std::chrono::nanoseconds last{0};

 private:
  std::chrono::nanoseconds cadence_;
};

// Takes v by value, so sorting does not touch the recorder's data. The index rounds down, so 100
// samples at 0.99 picks index 98. Empty input gives 0.
double percentile_us(std::vector<std::chrono::nanoseconds> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i].count()) / 1000.0;
}

// A 2 s node-echo run over loopback at the given rate: start lateness
// (p50, p99) and how long the run took from its first start to its end.
void BM_NodeEchoRunOverLoopback(benchmark::State& state) {
  const auto pps = static_cast<std::uint32_t>(state.range(0));
  rt::Runtime runtime(2);
  // The runtime must be started before block_on and is stopped and joined after all iterations.
  runtime.start();
  auto clock = state::system_state_clock();
  const auto timeout = util::Duration::from_millis(200);
  const auto schedule = probe_runtime::finite_schedule_from_rate(util::Duration::from_secs(2), pps, timeout).value();
  for (auto _ : state) {
    // Each iteration gets a new echo node, so no replies carry over between iterations.
    test::EchoNode node;
    auto transport = rt::block_on(
        runtime.executor(),
        open_node_echo_transport(NodeEchoOpening{schedule.cadence, timeout, pps, 0, node.address(), false}, clock));
    StartRecorder recorder(schedule.cadence.to_chrono());
    const auto t0 = clock->now();
    std::unique_ptr<probe_runtime::ProbeTransport> owned = std::move(*transport);
    (void)rt::block_on(runtime.executor(), probe_runtime::run_finite_probe(std::move(owned), schedule,
                                                                          rt::CancellationToken(), recorder, clock));
    state.counters["start_lateness_p50_us"] = percentile_us(recorder.lateness, 0.50);
    state.counters["start_lateness_p99_us"] = percentile_us(recorder.lateness, 0.99);
    state.counters["run_length_ms"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - t0).count()) / 1000.0;
    state.counters["probes"] = static_cast<double>(recorder.lateness.size());
  }
  runtime.stop();
  runtime.join();
}
// Runs at 64 and 128 probes per second, each once, since one run already lasts 2 s.
BENCHMARK(BM_NodeEchoRunOverLoopback)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::runtime_transport
