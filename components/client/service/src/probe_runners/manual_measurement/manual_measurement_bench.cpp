// Record publication, the finite driver's send timing on a loopback echo node,
// and eight direct legs at the largest rate side by side.

#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "networking/probe-runtime/finite_run.hpp"
#include "probe_runners/manual_measurement/legs.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "rt/runtime.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

namespace tolv::probe_runners {
namespace {

// Measures one publication into a cell that four subscribed watchers hold open, with eight route
// summaries and a direct snapshot in the record.
void BM_RecordPublicationWithFourWatchers(benchmark::State& bench) {
  auto clock = state::system_state_clock();
  MeasurementJobSnapshot record = new_job_record("fra", "cs2", "pendra", 1);
  record.route_summaries.resize(8);
  record.direct = DirectProbeSnapshot{};
  JobHandle job = new_job_cell(record, clock);
  std::vector<JobSubscription> watchers;
  // The watchers live for the whole loop, so every publication sees four receivers.
  for (int i = 0; i < 4; ++i) watchers.push_back(job->channel.subscribe());
  for (auto _ : bench) {
    MeasurementJobSnapshot published =
        publish_job_record(*job, [](MeasurementJobSnapshot& r) { r.sample_count += 1; });
    benchmark::DoNotOptimize(published);
  }
}
BENCHMARK(BM_RecordPublicationWithFourWatchers);

// Send lateness in microseconds: against the sequence's own grid tick (which
// counts every skipped tick) and against the grid tick just before the send
// (how late the wake-up was).
class GridRecorder final : public probe_runtime::ProbeRunRecorder {
 public:
  explicit GridRecorder(std::chrono::nanoseconds cadence) : cadence_(cadence) {}
  void record_attempt_sent(probe_runtime::LogicalSequence s, std::chrono::nanoseconds at) override {
    // Sequence 1 is due at tick 0. Example with a cadence of 3,906,250 ns: sequence 3 is due at
    // 7,812,500 ns, and a send at 7,900,000 ns is 87.5 us late.
    const auto due = cadence_ * static_cast<std::int64_t>(s - 1);
    late_us.push_back(static_cast<double>((at - due).count()) / 1000.0);
    // The remainder against the cadence gives lateness past the latest grid tick; in the example
    // above it is also 87.5 us, and the two differ only once ticks have been skipped.
    wake_late_us.push_back(static_cast<double>((at % cadence_).count()) / 1000.0);
    // The last send's grid tick, used after the run to count skipped ticks.
    last_tick = at / cadence_;
  }
  void record_outcome(const probe_runtime::FlowEvent&, std::chrono::nanoseconds) override {}
  std::vector<double> late_us;
  std::vector<double> wake_late_us;
  std::int64_t last_tick = 0;

 private:
  std::chrono::nanoseconds cadence_;
};

// Takes the value at index floor(p/100 × (n−1)) of a sorted copy: with 101 values, p=99 picks
// index 99 and p=100 the maximum; an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1))];
}

void BM_DriverSendLatenessAt256(benchmark::State& bench) {
  rt::test::TestRuntime runtime;
  runtime_transport::test::EchoNode echo;
  auto clock = state::system_state_clock();
  // The benchmark argument is the run length in seconds, at 256 probes per second.
  const state::MeasurementSettings settings{static_cast<std::uint64_t>(bench.range(0)), 256,
                                            util::Duration::from_secs(300), util::Duration::from_millis(200),
                                            util::Duration::from_millis(100)};
  const probe_runtime::ProbeSchedule schedule = validated_measurement_schedule(settings);
  for (auto _ : bench) {
    // A fresh recorder per iteration keeps samples of earlier runs out of the counters.
    GridRecorder recorder(schedule.cadence.to_chrono());
    auto transport = runtime.run(runtime_transport::connect_node_echo_transport(
        runtime_transport::NodeEchoOpening{schedule.cadence, schedule.response_timeout, schedule.rate_limit_pps,
                                           schedule.attempt_limit, echo.address(), true},
        clock));
    if (!transport) {
      bench.SkipWithError("transport");
      return;
    }
    // The 60 s run outlasts the test run-time's hang guard.
    (void)rt::block_on(runtime.ex(), probe_runtime::run_finite_probe(std::move(*transport), schedule,
                                                                     rt::CancellationToken(), recorder, clock));
    // Between consecutive sequences, the difference in lateness plus one cadence is the actual
    // spacing of two sends.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < recorder.late_us.size(); ++i) {
      gaps.push_back(recorder.late_us[i] - recorder.late_us[i - 1]);
    }
    bench.counters["late_p50_us"] = percentile(recorder.late_us, 50);
    bench.counters["late_p99_us"] = percentile(recorder.late_us, 99);
    bench.counters["late_max_us"] = percentile(recorder.late_us, 100);
    bench.counters["wake_late_p50_us"] = percentile(recorder.wake_late_us, 50);
    bench.counters["wake_late_p99_us"] = percentile(recorder.wake_late_us, 99);
    // Grid ticks from 0 through the last send's tick, less the number of sends.
    bench.counters["skipped_ticks"] =
        static_cast<double>(recorder.last_tick + 1 - static_cast<std::int64_t>(recorder.late_us.size()));
    // A burst after a stall would show as sends closer together than half the cadence.
    bench.counters["min_spacing_us"] =
        gaps.empty() ? 0 : *std::min_element(gaps.begin(), gaps.end()) + schedule.cadence.to_chrono().count() / 1000.0;
    bench.counters["sends"] = static_cast<double>(recorder.late_us.size());
  }
}
// One iteration each, since a single run lasts 5 or 60 seconds.
BENCHMARK(BM_DriverSendLatenessAt256)->Arg(5)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// All legs are spawned before any join, so they run concurrently; outcomes come back in the input
// order.
boost::asio::awaitable<std::vector<DirectLegOutcome>> eight_legs(std::vector<DirectLegInputs> legs) {
  std::vector<rt::JoinHandle<DirectLegOutcome>> handles;
  const auto ex = co_await boost::asio::this_coro::executor;
  for (auto& in : legs) handles.push_back(rt::spawn(ex, "direct leg", run_manual_direct_leg(std::move(in))));
  std::vector<DirectLegOutcome> out;
  for (auto& h : handles) out.push_back((co_await h.join()).value());
  co_return out;
}

// Each of the eight legs probes its own echo node and publishes into its own record cell.
void BM_EightDirectLegsAt256(benchmark::State& bench) {
  rt::test::TestRuntime runtime;
  std::vector<std::unique_ptr<runtime_transport::test::EchoNode>> nodes;
  for (int i = 0; i < 8; ++i) nodes.push_back(std::make_unique<runtime_transport::test::EchoNode>());
  auto state = state::new_client_core_state(1);
  const state::MeasurementSettings settings{static_cast<std::uint64_t>(bench.range(0)), 256,
                                            util::Duration::from_secs(300), util::Duration::from_millis(200),
                                            util::Duration::from_millis(100)};
  for (auto _ : bench) {
    std::vector<DirectLegInputs> legs;
    for (auto& node : nodes) {
      legs.push_back(DirectLegInputs{"", DirectTarget{"n", node->address(), "relay"},
                                     new_job_cell(new_job_record("fra", "cs2", "p", 1), state->shared_clock()),
                                     settings, validated_measurement_schedule(settings),
                                     state->probing().probe_outcome_counters(), state->shared_clock(),
                                     TickHint{true, 15.625}});
    }
    // getrusage covers the whole process, so the figure is user plus system CPU of everything that
    // ran between the two reads.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto outcomes = runtime.run(eight_legs(std::move(legs)));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                       seconds(before.ru_stime);
    std::uint64_t samples = 0;
    for (const auto& o : outcomes) samples += o.snapshot.sample_count;
    bench.counters["cpu_s"] = cpu;
    // Example: 0.5 s of CPU over a 5 s run is 10% of one core.
    bench.counters["cpu_pct_of_one_core"] = cpu / static_cast<double>(bench.range(0)) * 100.0;
    // Counts the outcomes returned, one per leg.
    bench.counters["sockets"] = static_cast<double>(outcomes.size());
    bench.counters["samples"] = static_cast<double>(samples);
  }
}
BENCHMARK(BM_EightDirectLegsAt256)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolv::probe_runners
