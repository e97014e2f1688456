// Four waiting targets with both arms against loopback peers (a node-echo
// responder for the direct arms, an overlay entry reflector behind a real
// overlay socket and its reply pump): the real generation loops and stream
// tasks for a while, with tick lateness, status rate, memory, fds and CPU.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "overlay_socket/overlay_socket.hpp"
#include "probe_runners/waiting_measurement/generation.hpp"
#include "probe_runners/waiting_measurement/mod.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/overlay/overlay_probe_registry.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/overlay_pump_test_support.hpp"
#include "util/process_figures.hpp"

namespace tolv::probe_runners {
namespace waiting_loopback_bench {

using namespace std::chrono_literals;

// Sums user and system CPU time of the whole process, every thread included; for example 1 s +
// 400000 us user and 0 s + 350000 us system gives 1.75 seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes the allocator has handed out and not had back: what the run keeps, apart
// from how the heap's pages are laid out (which RSS also counts).
long heap_in_use_kib() {
  const struct mallinfo2 m = mallinfo2();
  // Integer division rounds down, so 3000 bytes in use reads as 2 KiB.
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Each target's plan: the echo node as its direct target, the reflector as its
// one overlay route.
class LoopbackRoutes final : public MeasurementRouteSource {
 public:
  LoopbackRoutes(util::SocketAddress echo, util::SocketAddress entry) : echo_(echo), entry_(entry) {}

  // The answer is left empty because destination_measurement_context below ignores it and builds
  // the plan from the destination id alone.
  boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> route_by_destination_pop(
      MeasurementRouteQuery) override {
    co_return RouteAnswer{};
  }

  std::expected<MeasurementRoutePlan, std::string> destination_measurement_context(
      const RouteAnswer&, std::string_view destination_pop_id, state::RoutingTestOverrides) override {
    MeasurementRoutePlan plan;
    // For "pop-2" the fingerprint is "fp-pop-2", so each target keeps one fixed fingerprint for
    // the whole run.
    plan.route_fingerprint = "fp-" + std::string(destination_pop_id);
    plan.destination_kind = kDestinationKindPendra;
    plan.destination_context = DestinationContext{2, 0};
    plan.direct_target = DirectTarget{"node-1", echo_, "ingress"};
    SelectedBundle bundle;
    // The overlay route and the route summary below both carry id 7, one route per target, all
    // through the same reflector.
    bundle.routes.push_back(MeasurementRoute{"entry-1", entry_, 7});
    plan.bundle = std::move(bundle);
    RouteSummary summary;
    summary.route_id = 7;
    plan.route_summaries.push_back(summary);
    return plan;
  }

 private:
  util::SocketAddress echo_;
  util::SocketAddress entry_;
};

// How late each logical probe starts behind the 50 ms tick it goes out on,
// counted from the stream's first tick, in 10 us bins (a fixed table, so that
// recording adds nothing to the memory figure); and the ticks skipped.
struct Lateness {
  // At 10 us a bin, 5000 bins span 50 ms, one full tick; anything at or beyond the top lands in
  // the last bin.
  static constexpr std::size_t kBins = 5'000;
  std::mutex mu;
  std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(kBins, 0);
  std::uint64_t skipped = 0;

  void add(std::chrono::nanoseconds late, std::uint64_t newly_skipped) {
    // Whole 10 us steps pick the bin, for example 123456 ns late gives bin 12.
    const auto bin = std::min<std::size_t>(static_cast<std::size_t>(late.count() / 10'000), kBins - 1);
    // One Lateness is shared by the timed flows of every arm and target, so updates are
    // serialised.
    std::lock_guard lk(mu);
    ++bins[bin];
    skipped += newly_skipped;
  }
  std::pair<std::vector<std::uint64_t>, std::uint64_t> read() {
    // Bins and skip count are copied together under the lock, so a reader gets a consistent pair
    // to subtract from a later read.
    std::lock_guard lk(mu);
    return {bins, skipped};
  }
};

// Forwards every call to the wrapped arm transport unchanged and only observes start_probe_fanout,
// timing each logical probe against the cadence grid that starts at first_tick.
class TimedFlow final : public probe_runtime::ProbeTransport {
 public:
  TimedFlow(WaitingProbeTransport inner, std::shared_ptr<Lateness> lateness, std::shared_ptr<const rt::Clock> clock)
      : inner_(std::move(inner)), lateness_(std::move(lateness)), clock_(std::move(clock)) {}

  // Until this is called no fanout is timed, so probes before the stream's first tick are not
  // recorded.
  void first_tick(state::MonotonicInstant start) { start_ = start; }

  probe_runtime::KeptFlowTiming flow_timing() const override { return inner_->flow_timing(); }
  bool probe_transport_idle() const override { return inner_->probe_transport_idle(); }
  probe_runtime::DriveStep drive_probe_transport() override { return inner_->drive_probe_transport(); }
  boost::asio::awaitable<probe_runtime::StreamingDriveStep> drive_probe_transport_streaming() override {
    auto step = inner_->drive_probe_transport_streaming();
    co_return co_await std::move(step);
  }
  boost::asio::awaitable<probe_runtime::ProbeStart> start_probe_fanout(probe_runtime::LogicalSequence sequence) override {
    // Only a sequence above the last one seen is recorded, so a repeated fanout of the same
    // logical probe counts once.
    if (start_ && sequence > last_) {
      last_ = sequence;
      const auto since = clock_->now() - *start_;
      const auto tick = since / kWaitingArmCadence;
      // Sequence n is due on tick n-1; with a 50 ms cadence, 260 ms after start and sequence 4,
      // tick is 5, skipped is 2 and the probe is 10 ms late (bin 1000).
      const auto skipped = static_cast<std::uint64_t>(std::max<std::int64_t>(0, tick - static_cast<std::int64_t>(sequence - 1)));
      // skipped is a running total for this flow, so only its growth since the previous probe is
      // added to the shared count.
      lateness_->add(since - tick * kWaitingArmCadence, skipped - skipped_);
      skipped_ = skipped;
    }
    // The time is taken before the inner fanout runs, so lateness measures when the start was
    // asked for, not how long it took.
    auto start = inner_->start_probe_fanout(sequence);
    co_return co_await std::move(start);
  }

 private:
  WaitingProbeTransport inner_;
  std::shared_ptr<Lateness> lateness_;
  std::shared_ptr<const rt::Clock> clock_;
  std::optional<state::MonotonicInstant> start_;
  probe_runtime::LogicalSequence last_ = 0;
  std::uint64_t skipped_ = 0;
};

// In microseconds; `bins` minus `before`.
double percentile(const std::vector<std::uint64_t>& bins, const std::vector<std::uint64_t>& before, double p,
                  std::uint64_t& total) {
  // total is written as the number of probes between the two reads, whatever p is.
  total = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) total += bins[i] - before[i];
  if (total == 0) return 0;
  // Nearest rank on the counted samples: with 101 probes, p = 50 gives rank 51 and p = 100 gives
  // rank 101, the slowest.
  const auto rank = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(total - 1)) + 1;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    seen += bins[i] - before[i];
    // Returns the lower edge of the bin, for example bin 12 reports 120 us.
    if (seen >= rank) return static_cast<double>(i) * 10.0;
  }
  return static_cast<double>(bins.size()) * 10.0;
}

void BM_FourTargetsTwoArmsOnLoopback(benchmark::State& bench) {
  // The benchmark argument is the counted run length in seconds.
  const auto run_for = std::chrono::seconds(bench.range(0));
  for (auto _ : bench) {
    // Runtime, peers, socket and state are built fresh in each iteration and torn down at its end.
    rt::test::TestRuntime runtime;
    std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
    auto state = state::new_client_core_state(1, clock);
    auto registry = std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
    runtime_transport::test::EchoNode echo;
    // Counts only: a reflector logging every request would be the growth measured.
    runtime_transport::test::EntryNode entry(runtime_transport::test::EntryNode::Behaviour{.record_requests = false});
    auto socket = overlay_socket::open_overlay_socket(runtime.ex());
    if (!socket) {
      bench.SkipWithError("no overlay socket");
      return;
    }
    rt::CancellationToken pump_token;
    // The pump feeds replies arriving on the overlay socket into the registry the overlay arms
    // read from.
    auto pump = rt::spawn(runtime.ex(), "overlay pump",
                          runtime_transport::test::pump_overlay_replies(*socket, registry, state, pump_token.clone()));

    WaitingRuntimeContext context{state, std::make_shared<LoopbackRoutes>(echo.address(), entry.address()),
                                  registry, *socket};
    auto lateness = std::make_shared<Lateness>();
    WaitingArmTransportFactory real = make_arm_transport_factory(context);
    // Wraps each arm the real factory opens; an opening that is not a probe transport passes
    // through unchanged and is not timed.
    WaitingArmTransportFactory timed = [real, lateness, clock](MeasurementRoutePlan plan,
                                                        WaitingArm arm) -> boost::asio::awaitable<WaitingArmOpening> {
      auto opening = real(std::move(plan), arm);
      WaitingArmOpening opened = co_await std::move(opening);
      if (auto* flow = std::get_if<WaitingProbeTransport>(&opened)) {
        co_return WaitingProbeTransport(std::make_unique<TimedFlow>(std::move(*flow), lateness, clock));
      }
      co_return opened;
    };

    auto statuses = rt::mpsc::channel<WaitingStatusMessage>(kWaitingStatusCapacity);
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> scored{0};
    rt::CancellationToken drain_token;
    auto drain = rt::spawn(
        runtime.ex(), "status drain",
        [](rt::mpsc::Receiver<WaitingStatusMessage> rx, std::atomic<std::uint64_t>& n, std::atomic<std::uint64_t>& s,
           rt::CancellationToken stop) -> boost::asio::awaitable<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          // Each pass races cancellation against the next status: index 0 means the stop won, and
          // an empty receive means the channel closed; both end the task.
          for (;;) {
            auto next = rx.async_recv();
            auto stopped = stop.cancelled();
            auto raced = std::move(stopped) || std::move(next);
            auto got = co_await std::move(raced);
            if (got.index() == 0 || !std::get<1>(got)) co_return;
            n.fetch_add(1);
            const WaitingTargetStatus& st = std::get<1>(got)->status;
            // A status counts as scored when either arm's report carries a score.
            if ((st.overlay && st.overlay->score) || (st.direct && st.direct->score)) s.fetch_add(1);
          }
        }(std::move(statuses.second), received, scored, drain_token.clone()));

    // Taken before any generation loop starts, as the baseline for memory and descriptors.
    const long rss_start = util::resident_kib();
    const long fds_before = util::open_fds();
    rt::CancellationToken loops_token;
    std::vector<rt::JoinHandle<void>> loops;
    std::vector<std::shared_ptr<WaitingArmTracker>> trackers;
    // Four targets, pop-0 to pop-3, each with its own arm tracker and a status sender numbered 1
    // to 4, all under children of one cancellation token.
    for (int i = 0; i < 4; ++i) {
      const std::string id = "pop-" + std::to_string(i);
      auto arms = std::make_shared<WaitingArmTracker>();
      trackers.push_back(arms);
      WaitingGenerationLoopInputs in{
          .runtime = context,
          .target = WaitingMeasurementTarget{id, "Vexor", "cs2"},
          .status = WaitingStatusSender{id, statuses.first, static_cast<std::uint64_t>(i + 1)},
          .token = loops_token.child(),
          .transports = timed,
          .plans = make_comparison_plan_factory(context),
          .arm_task = [](WaitingStreamTaskInputs inputs) -> boost::asio::awaitable<void> {
            // Stamps the stream's start on the timed flow before the stream runs, so lateness is
            // measured from its first tick.
            if (auto* timed_flow = dynamic_cast<TimedFlow*>(inputs.flow.get())) timed_flow->first_tick(inputs.start);
            auto stream = run_waiting_stream_task(std::move(inputs));
            co_await std::move(stream);
          },
          .arms = arms,
      };
      loops.push_back(rt::spawn(runtime.ex(), "waiting measurement generation", run_waiting_generation(std::move(in))));
    }

    // Counted from the first seconds on, once the arms are open.
    std::this_thread::sleep_for(2s);
    // Taken after the arms have had two seconds to open, so the rate, CPU and lateness figures
    // below exclude opening.
    const long rss_open = util::resident_kib();
    const long fds_open = util::open_fds();
    const double cpu_begin = cpu_seconds();
    const std::uint64_t received_begin = received.load();
    // These bins are subtracted at the end, so probes from the warm-up seconds are not counted.
    const auto [bins_begin, skipped_begin] = lateness->read();
    long rss_max = rss_open;
    // At the end of each quarter of the run: resident and allocated memory.
    std::array<long, 4> rss_at{};
    std::array<long, 4> heap_at{};
    std::size_t quarter = 0;
    const auto began = std::chrono::steady_clock::now();
    // Memory is sampled about once a second, so rss_max can miss a shorter peak.
    while (std::chrono::steady_clock::now() - began < run_for) {
      std::this_thread::sleep_for(1s);
      rss_max = std::max(rss_max, util::resident_kib());
      // For a 120 s run the first three quarters are taken at 30, 60 and 90 s; the fourth is taken
      // after the loop.
      if (quarter < 3 && std::chrono::steady_clock::now() - began >= run_for * (quarter + 1) / 4) {
        rss_at[quarter] = util::resident_kib();
        heap_at[quarter] = heap_in_use_kib();
        ++quarter;
      }
    }
    rss_at[3] = util::resident_kib();
    heap_at[3] = heap_in_use_kib();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cpu = cpu_seconds() - cpu_begin;
    const std::uint64_t reports = received.load() - received_begin;
    const long fds_end = util::open_fds();
    const auto [bins_end, skipped_end] = lateness->read();
    std::uint64_t probes = 0;
    // The three calls recompute the same probe total from the same two reads.
    const double p50 = percentile(bins_end, bins_begin, 50, probes);
    const double p99 = percentile(bins_end, bins_begin, 99, probes);
    const double p_max = percentile(bins_end, bins_begin, 100, probes);
    std::size_t arms_running = 0;
    // Running arms are counted before cancellation, while the loops are still live.
    for (const auto& t : trackers) arms_running += t->running();

    // Generation loops are cancelled and joined first, then the status drain, then the overlay
    // pump, so the pump keeps serving replies while the loops wind down.
    loops_token.cancel();
    for (auto& loop : loops) (void)loop.blocking_join();
    drain_token.cancel();
    (void)drain.blocking_join();
    pump_token.cancel();
    (void)pump.blocking_join();

    bench.counters["arms_running"] = static_cast<double>(arms_running);
    bench.counters["probes"] = static_cast<double>(probes);
    // Rates divide by the measured seconds, which can run a little past the requested length
    // because the loop sleeps in whole seconds.
    bench.counters["probes_per_s"] = static_cast<double>(probes) / seconds;
    bench.counters["late_p50_us"] = p50;
    bench.counters["late_p99_us"] = p99;
    bench.counters["late_max_us"] = p_max;
    bench.counters["ticks_skipped"] = static_cast<double>(skipped_end - skipped_begin);
    bench.counters["statuses_per_s"] = static_cast<double>(reports) / seconds;
    bench.counters["scored_statuses"] = static_cast<double>(scored.load());
    // CPU time covers every thread of the process, so this can exceed 100 on more than one core.
    bench.counters["cpu_pct"] = 100.0 * cpu / seconds;
    bench.counters["rss_start_kib"] = static_cast<double>(rss_start);
    bench.counters["rss_open_kib"] = static_cast<double>(rss_open);
    for (std::size_t q = 0; q < 4; ++q) {
      // Names the first three samples q1 to q3 and the last one end.
      const std::string at = q == 3 ? "end" : "q" + std::to_string(q + 1);
      bench.counters["rss_" + at + "_kib"] = static_cast<double>(rss_at[q]);
      bench.counters["heap_" + at + "_kib"] = static_cast<double>(heap_at[q]);
    }
    bench.counters["rss_max_kib"] = static_cast<double>(rss_max);
    bench.counters["fds_before"] = static_cast<double>(fds_before);
    bench.counters["fds_open"] = static_cast<double>(fds_open);
    bench.counters["fds_end"] = static_cast<double>(fds_end);
    bench.counters["entry_requests"] = static_cast<double>(entry.requests());
    bench.counters["echo_requests"] = static_cast<double>(echo.requests());
  }
}
// Seconds of the counted run: 120 by default, 600 for the full figure
// (--benchmark_filter=FourTargets/600).
BENCHMARK(BM_FourTargetsTwoArmsOnLoopback)->Arg(120)->Arg(600)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace waiting_loopback_bench
}  // namespace tolv::probe_runners
