/*
 * Benchmarks the per-probe hot paths of the probe runtime and the start timing of the finite
 * driver. Two benchmarks count heap allocations per probe from a global counter. One measures send
 * permit reservation under thread contention. The last runs a whole one-second probe run against a
 * transport that answers at once, and measures how far each start lands from an ideal cadence
 * grid.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "networking/overlay-protocol/probe_messages.hpp"
#include "networking/probe-runtime/correlation.hpp"
#include "networking/probe-runtime/finite_run.hpp"
#include "networking/probe-runtime/flow.hpp"
#include "state/clock.hpp"
#include "util/counting_new.hpp"

using tolv::util::g_allocations;

namespace tolv::probe_runtime {
namespace {

using namespace std::chrono_literals;

// Register a node-echo attempt, match its reply, complete its slot cell and
// release it: the per-probe work of the node-echo path.
void BM_RegisterMatchComplete(benchmark::State& state) {
  // A ring of 27 cells and table entries. Each iteration uses cell (s - 1) mod 27 and releases its
  // table slot before the iteration ends, so the table never fills.
  constexpr std::size_t kCapacity = 27;
  auto table = new_correlation_table(kCapacity).value();
  std::vector<ProbeSlotCell> cells(kCapacity);
  std::atomic<std::uint64_t> high_water{0};
  const auto target = util::SocketAddress::v4({10, 0, 0, 1}, 4000);
  std::array<std::uint8_t, 64> request{};
  std::array<std::uint8_t, 64> reply{};
  const Instant sent = std::chrono::steady_clock::now();
  LogicalSequence s = 0;
  // The allocation counter is read before and after the loop, and the difference per iteration is
  // reported as allocs_per_probe.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    ++s;
    ProbeSlotCell& cell = cells[(s - 1) % kCapacity];
    claim_slot(cell, s);
    const auto reg = register_node_echo_send(table, target, s, 0, sent, request);
    // The reply is the request with its type byte at index 1 set to the node-echo reply type, so
    // it matches the attempt just registered.
    reply = request;
    reply[1] = overlay_protocol::kNodeEchoReplyType;
    // The reply is stamped 1ms after the send.
    const ReplyMatch m = match_node_echo_reply(table, target, reply, sent + 1ms);
    benchmark::DoNotOptimize(complete_slot(high_water, m.attempt.logical_sequence, cell));
    // Releasing with the returned entry index and generation frees the table entry for the next
    // wrap of the ring.
    release_correlation_slot(table, (*reg)->entry_index, (*reg)->generation);
  }
  state.counters["allocs_per_probe"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RegisterMatchComplete);

// One budget of 64 is shared by every benchmark thread, so the multi-threaded runs contend on it.
std::shared_ptr<SendBudget> g_budget = new_send_budget(64);

void BM_ReserveSendPermits(benchmark::State& state) {
  for (auto _ : state) {
    // The permit is a local of each iteration and is destroyed before the next reservation.
    auto permit = reserve_send_permits(g_budget, 1);
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_ReserveSendPermits)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// One logical probe on one target: claim, fold its reply, take both events.
void BM_ResolveCopyNextFlowEvent(benchmark::State& state) {
  // 27 slots for one target. Draining both events each iteration frees the slot, so sequences keep
  // cycling through the ring.
  LogicalFlow flow = new_logical_flow(27, 1).value();
  const Instant t0 = std::chrono::steady_clock::now();
  LogicalSequence s = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    ++s;
    claim_flow_slot(flow, s);
    handle_copy_outcome(flow, CopyOutcome{s, 0, CopyReplied{t0, t0 + 1ms, {SlotCompletion::Kind::First}}});
    // The first call takes the reply event and the second the done marker, which frees the slot
    // for reuse.
    benchmark::DoNotOptimize(next_flow_event(flow));
    benchmark::DoNotOptimize(next_flow_event(flow));
  }
  state.counters["allocs_per_probe"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResolveCopyNextFlowEvent);

// A transport whose every probe is answered at once; it records when each
// start happened.
class InstantTransport final : public ProbeTransport {
 public:
  // Owns a flow of 64 slots and one target, independent of the timing it reports.
  InstantTransport(KeptFlowTiming timing, std::vector<Instant>& starts)
      : timing_(timing), starts_(starts), flow_(new_logical_flow(64, 1).value()) {}
  KeptFlowTiming flow_timing() const override { return timing_; }
  // Idle only when no event is waiting and no slot is held, that is, once every started probe's
  // done marker has been taken.
  bool probe_transport_idle() const override { return flow_.queues_empty() && flow_.all_slots_free(); }
  DriveStep drive_probe_transport() override {
    if (auto e = next_flow_event(flow_)) return *e;
    return DriveQuiet{};
  }
  boost::asio::awaitable<StreamingDriveStep> drive_probe_transport_streaming() override {
    co_return next_flow_event(flow_);
  }
  // Records the start time, claims the slot and folds an immediate first reply with zero rtt, then
  // returns that start time.
  boost::asio::awaitable<ProbeStart> start_probe_fanout(LogicalSequence s) override {
    const Instant now = std::chrono::steady_clock::now();
    starts_.push_back(now);
    claim_flow_slot(flow_, s);
    handle_copy_outcome(flow_, CopyOutcome{s, 0, CopyReplied{now, now, {SlotCompletion::Kind::First}}});
    co_return now;
  }

 private:
  KeptFlowTiming timing_;
  std::vector<Instant>& starts_;
  LogicalFlow flow_;
};

// A recorder that discards everything, so recording adds no work to the measurement.
class NullRecorder final : public ProbeRunRecorder {
 public:
  void record_attempt_sent(LogicalSequence, std::chrono::nanoseconds) override {}
  void record_outcome(const FlowEvent&, std::chrono::nanoseconds) override {}
};

// How late each start is against the grid of the first start + k x cadence,
// on real timers: one second at 64 per second per iteration.
void BM_DriverStartLateness(benchmark::State& state) {
  // One second at 64 starts per second, with a 200ms response timeout.
  const ProbeSchedule schedule =
      finite_schedule_from_rate(Duration::from_secs(1), 64, Duration::from_millis(200)).value();
  const KeptFlowTiming timing{schedule.cadence, schedule.response_timeout, 64};
  std::vector<double> lateness_us;
  NullRecorder recorder;
  for (auto _ : state) {
    std::vector<Instant> starts;
    // A fresh io_context per iteration; run returns once the finite run has ended and no work is
    // left.
    boost::asio::io_context ctx;
    co_spawn(ctx,
             run_finite_probe(std::make_unique<InstantTransport>(timing, starts), schedule, rt::CancellationToken(),
                              recorder, state::system_state_clock()),
             boost::asio::detached);
    ctx.run();
    for (std::size_t k = 0; k < starts.size(); ++k) {
      // The grid step is 15'625'000 ns, which is 1 s / 64, the cadence the schedule is built for.
      // Lateness is measured from the first start, so the first start's lateness is always 0.
      const auto grid = starts.front() + std::chrono::nanoseconds(15'625'000) * static_cast<std::int64_t>(k);
      lateness_us.push_back(std::chrono::duration<double, std::micro>(starts[k] - grid).count());
    }
  }
  std::sort(lateness_us.begin(), lateness_us.end());
  // Takes a percentile by index p x (n - 1), truncated, over the starts of all iterations pooled
  // and sorted.
  const auto at = [&](double p) { return lateness_us[static_cast<std::size_t>(p * (lateness_us.size() - 1))]; };
  state.counters["late_p50_us"] = at(0.50);
  state.counters["late_p99_us"] = at(0.99);
  state.counters["starts"] = static_cast<double>(lateness_us.size());
}
// Only five iterations, since each one runs a full second of real time.
BENCHMARK(BM_DriverStartLateness)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolv::probe_runtime
