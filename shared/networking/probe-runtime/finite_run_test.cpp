/*
 * Drives run_finite_probe on one thread in manual-clock time, against a scripted transport that
 * folds its replies and timeouts through a real one-target LogicalFlow. The tests then check start
 * instants, store counts, errors and cancellation. The ManualRun fixture spawns the run, polls
 * every ready handler, lets an optional hook act, and moves the shared ManualClock on by a fixed
 * step. In most tests the step divides the 15.625 ms cadence, so grid instants are hit exactly.
 * The transport writes into a fixture-owned TransportLog, so starts and closing stay readable
 * after the run destroys the transport. The last tests cover run_probe_batch's concurrency limit,
 * result order and cancellation.
 */
#include "networking/probe-runtime/finite_run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "client/measurement/probe_measurement_store.hpp"
#include "networking/probe-runtime/probe_batch.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using RunResult = std::expected<FiniteRunOutcome, ProbeCorrelationError>;

const Duration k200ms = Duration::from_millis(200);
// One 64-per-second tick: 1 s / 64 = 15,625,000 ns. A 3.125 ms step reaches each tick after
// exactly five steps.
const Duration kCadence64 = Duration::from_nanos(15'625'000);

// What the test reads back after the transport is gone.
struct TransportLog {
  // Each accepted start in order, with the manual-clock instant it was taken. Refused and failed
  // starts are not logged.
  std::vector<std::pair<LogicalSequence, Instant>> starts;
  // Set by the transport's destructor, so a test can see that the run destroyed the transport
  // however it ended.
  bool closed = false;
};

// A probe transport whose replies follow a script in manual-clock time. It
// folds its copy outcomes through a real logical flow, as a transport does.
class ScriptedTransport final : public ProbeTransport {
 public:
  struct Script {
    KeptFlowTiming timing{kCadence64, k200ms, 64};
    // Sequence s uses slot (s - 1) % 27, so s + 27 needs that slot 27 × 15.625 = 421.875 ms after
    // s started, well past the 200 ms timeout. At 64 per second the default script therefore finds
    // a free slot on each start.
    std::uint64_t slots = 27;
    // Round-trip time of each sequence; absent: it times out.
    std::function<std::optional<std::chrono::nanoseconds>(LogicalSequence)> reply_after = [](LogicalSequence) {
      return std::optional(20ms);
    };
    // Starts past this sequence find no capacity.
    std::optional<LogicalSequence> capacity_through;
    // This sequence's start fails.
    std::optional<LogicalSequence> failing_start;
  };

  ScriptedTransport(Script script, std::shared_ptr<state::ManualClock> clock, TransportLog& log)
      : script_(std::move(script)), clock_(std::move(clock)), log_(log), flow_(new_logical_flow(script_.slots, 1).value()) {}
  ~ScriptedTransport() override { log_.closed = true; }

  KeptFlowTiming flow_timing() const override { return script_.timing; }
  // Idle only when the flow has no queued events, no slot still awaiting its completion marker,
  // and no scripted outcome pending.
  bool probe_transport_idle() const override {
    return flow_.queues_empty() && flow_.all_slots_free() && outcomes_.empty();
  }

  DriveStep drive_probe_transport() override {
    for (;;) {
      // Events already queued leave before another outcome is folded, so each fold's events come
      // out in the flow's order.
      if (auto e = next_flow_event(flow_)) return *e;
      if (outcomes_.empty()) return DriveQuiet{};
      // The multimap orders outcomes by due instant, and equal instants keep insertion order. If
      // the earliest outcome is still in the future, the caller must wait.
      if (outcomes_.begin()->first > clock_->now()) return DriveWouldBlock{};
      fold_next();
    }
  }

  awaitable<StreamingDriveStep> drive_probe_transport_streaming() override {
    for (;;) {
      if (auto e = next_flow_event(flow_)) co_return *e;
      if (outcomes_.empty()) co_return std::nullopt;
      if (outcomes_.begin()->first > clock_->now()) {
        // Instead of returning would-block, the streaming form sleeps on the manual clock until
        // the earliest outcome is due, then loops back to fold it.
        co_await clock_->sleep_until(outcomes_.begin()->first);
        continue;
      }
      fold_next();
    }
  }

  awaitable<ProbeStart> start_probe_fanout(LogicalSequence s) override {
    // The scripted failure is a non-monotonic error naming s after s + 1 (e.g. 3 after 4), which
    // ends the run.
    if (script_.failing_start == s) co_return std::unexpected(ProbeFlowError::non_monotonic(s + 1, s));
    // Past the capacity limit a start gets nullopt, the same no-capacity answer as an occupied
    // slot.
    if (script_.capacity_through && s > *script_.capacity_through) co_return std::nullopt;
    // Refused while the slot still belongs to an earlier sequence whose completion marker has not
    // been taken.
    if (!claim_flow_slot(flow_, s)) co_return std::nullopt;
    const Instant now = clock_->now();
    log_.starts.emplace_back(s, now);
    if (const auto rtt = script_.reply_after(s)) {
      // The reply falls due at now + rtt, and its send and receive instants give the flow exactly
      // that round-trip time as a First completion.
      outcomes_.emplace(now + *rtt, CopyOutcome{s, 0, CopyReplied{now, now + *rtt, {SlotCompletion::Kind::First}}});
    } else {
      // With no scripted reply, a timeout falls due one response timeout (200 ms) after the start.
      outcomes_.emplace(now + script_.timing.response_timeout.to_chrono(), CopyOutcome{s, 0, CopyTimedOut{}});
    }
    co_return now;
  }

 private:
  void fold_next() {
    handle_copy_outcome(flow_, outcomes_.begin()->second);
    outcomes_.erase(outcomes_.begin());
  }

  Script script_;
  std::shared_ptr<state::ManualClock> clock_;
  TransportLog& log_;
  LogicalFlow flow_;
  // Pending outcomes, keyed by the manual-clock instant they fall due.
  std::multimap<Instant, CopyOutcome> outcomes_;
};

// One thread, manual time: runs everything that is ready, then moves the
// clock on by `step`, until the task is done.
class ManualRun : public ::testing::Test {
 protected:
  template <class T>
  std::optional<T> run(awaitable<T> task, std::chrono::nanoseconds step,
                       std::chrono::nanoseconds limit = 60s, std::function<void()> each_step = {}) {
    std::optional<T> result;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      // Rethrowing lets an exception from the run escape poll and fail the test, instead of
      // leaving the result empty.
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
    });
    const Instant end = clock->now() + limit;
    for (;;) {
      // poll leaves the context stopped once it runs out of work, so it is restarted before each
      // poll. Repeating until a poll runs nothing lets handlers queued by other handlers run at
      // the same instant.
      ctx.restart();
      while (ctx.poll() > 0) ctx.restart();
      // On hitting the limit the result stays empty, which the tests check through has_value.
      if (result || clock->now() >= end) break;
      // The hook runs after all work ready at this instant and before the clock moves, so it sees
      // and changes state at exactly that time.
      if (each_step) each_step();
      clock->advance(step);
    }
    return result;
  }

  std::optional<RunResult> run_probe(ScriptedTransport::Script script, const ProbeSchedule& schedule,
                                     std::chrono::nanoseconds step = 3125us, std::function<void()> each_step = {}) {
    // Start offsets are measured from here; the clock itself is never reset between runs in one
    // test.
    started = clock->now();
    auto transport = std::make_unique<ScriptedTransport>(std::move(script), clock, log);
    // The token, store and clock are fixture members, so hooks can cancel the run and tests can
    // inspect the store afterwards.
    return run(run_finite_probe(std::move(transport), schedule, token, store, clock), step, 60s, std::move(each_step));
  }

  std::vector<std::chrono::nanoseconds> start_offsets() const {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& [s, at] : log.starts) out.push_back(at - started);
    return out;
  }

  boost::asio::io_context ctx;
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  rt::CancellationToken token;
  measurement::ProbeMeasurementStore store = measurement::new_probe_measurement_store(256).value();
  TransportLog log;
  Instant started;
};

// 4 s at 64 per second gives 256 probes on the 15.625 ms grid with a 200 ms timeout, matching the
// default script's timing.
ProbeSchedule four_seconds_at_64() { return finite_schedule_from_rate(Duration::from_secs(4), 64, k200ms).value(); }

TEST_F(ManualRun, StartsEveryProbeOnTheCadenceGridAndDrains) {
  ScriptedTransport::Script script;
  script.reply_after = [](LogicalSequence s) -> std::optional<std::chrono::nanoseconds> {
    // Sequences 10, 20, … 250 time out: 25 timeouts, leaving 231 replies of 20 ms each.
    if (s % 10 == 0) return std::nullopt;
    return 20ms;
  };
  const auto result = run_probe(script, four_seconds_at_64());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << display_text(result->error());
  EXPECT_EQ(**result, FiniteRunOutcome::Completed);

  ASSERT_EQ(log.starts.size(), 256u);
  const auto offsets = start_offsets();
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    ASSERT_EQ(log.starts[k].first, k + 1);
    // Start k + 1 lands at k × 15.625 ms, because the 3.125 ms step reaches every grid point
    // exactly.
    ASSERT_EQ(offsets[k], 15'625us * k) << "start " << k + 1;
  }
  // 255 × 15.625 ms = 3.984375 s.
  EXPECT_EQ(offsets.back(), 3'984'375us);
  // The last probe times out 200 ms after its start; the run ends with it.
  EXPECT_LE(clock->now() - log.starts.back().second, 200ms + 3125us);
  EXPECT_TRUE(log.closed);

  EXPECT_EQ(store.sent(), 256u);
  EXPECT_EQ(store.timeouts(), 25u);
  EXPECT_EQ(store.moving_averages().sample_count, 231u);
  EXPECT_EQ(*store.moving_averages().value, 20.0);
  // Index 9 is sequence 10, the first timeout. Its expiry reads 200 ms although it started at
  // 140.625 ms, so expiry is not an offset from the run start.
  EXPECT_EQ(store.entries()[9].expiry_time, 200ms);
  EXPECT_EQ(store.entries()[255].send_offset, 3'984'375us);
}

TEST_F(ManualRun, MissedTicksAreSkippedNotBurst) {
  // The clock jumps 50 ms at a time, so most 15.625 ms ticks are missed.
  const ProbeSchedule schedule = finite_schedule_from_rate(Duration::from_millis(250), 64, k200ms).value();
  // 250 ms at 64 per second is 16 probes. Each 50 ms wake-up finds a tick due and starts exactly
  // one, so all 16 still go out, the last at 750 ms.
  const auto result = run_probe({}, schedule, 50ms);
  ASSERT_TRUE(result && result->has_value());
  ASSERT_EQ(log.starts.size(), 16u);
  const auto offsets = start_offsets();
  for (std::size_t k = 0; k < offsets.size(); ++k) EXPECT_EQ(offsets[k], 50ms * k) << "one start per wake-up";
}

TEST_F(ManualRun, AStallSendsOnceAndTheGridGoesOn) {
  // Two stalls on a 64 pps grid: the third tick is served 12.5 ms late and
  // the fourth, due then, goes on its tick; the fifth is served 6.25 ms late.
  // No tick missed in a stall is fired afterwards.
  const ProbeSchedule schedule = finite_schedule_from_rate(Duration::from_millis(125), 64, k200ms).value();
  const auto stall = [this] {
    const auto at = clock->now() - started;
    if (at == 28'125us) clock->advance(14'062'500ns);  // and one step: 43.75 ms
    if (at == 75ms) clock->advance(7'812'500ns);        // 84.375 ms
  };
  // The 1.5625 ms step is a tenth of the cadence, so outside the two stalls every tick is served
  // on time.
  const auto result = run_probe({}, schedule, 1'562'500ns, stall);
  ASSERT_TRUE(result && result->has_value());
  // Grid points are k × 15.625 ms. 43.75 serves the 31.25 tick and 84.375 the 78.125 tick; the
  // other starts sit on the grid.
  const std::vector<std::chrono::nanoseconds> expected{0us,      15'625us, 43'750us, 46'875us,
                                                       62'500us, 84'375us, 93'750us, 109'375us};
  EXPECT_EQ(start_offsets(), expected);
}

TEST_F(ManualRun, TimingMismatchSendsNothing) {
  ScriptedTransport::Script script;
  // 32 per second with a 31.25 ms cadence, against the schedule's 64 and 15.625 ms.
  script.timing = {Duration::from_nanos(31'250'000), k200ms, 32};
  const auto result = run_probe(script, four_seconds_at_64());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, ProbeCorrelationError::Kind::TimingMismatch);
  EXPECT_EQ(display_text(result->error()), "probe driver timing does not match flow correlation timing");
  // The mismatch is found before any start, yet the transport is still destroyed.
  EXPECT_TRUE(log.starts.empty());
  EXPECT_EQ(store.sent(), 0u);
  EXPECT_TRUE(log.closed);
}

TEST_F(ManualRun, CancellationDuringTheDrainKeepsWhatWasRecorded) {
  ScriptedTransport::Script script;
  script.reply_after = [](LogicalSequence) { return std::optional<std::chrono::nanoseconds>(); };
  const auto result = run_probe(script, four_seconds_at_64(), 3125us, [&] {
    // Fires at 3.984375 + 0.1 s, after the work ready at that instant has run, with every attempt
    // still waiting on its timeout.
    if (log.starts.size() == 256 && clock->now() - log.starts.back().second >= 100ms) token.cancel();
  });
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, FiniteRunOutcome::Cancelled);
  EXPECT_EQ(store.sent(), 256u);
  // Timed out by 4.084375 s: sequences started up to 3.884375 s; seven were still in flight.
  EXPECT_EQ(store.timeouts(), 249u);
  EXPECT_TRUE(log.closed);
}

TEST_F(ManualRun, CancellationWinsOverAReadyTick) {
  // The token is cancelled before the run begins, while the tick at offset zero is already due.
  token.cancel();
  const auto result = run_probe({}, four_seconds_at_64());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, FiniteRunOutcome::Cancelled);
  EXPECT_TRUE(log.starts.empty());
}

TEST_F(ManualRun, NoCapacityWithNothingInFlightStalls) {
  ScriptedTransport::Script script;
  // Sequences 1–4 start and each answers 5 ms later. By the 62.5 ms tick nothing is in flight, and
  // sequence 5 finds no capacity.
  script.capacity_through = 4;
  script.reply_after = [](LogicalSequence) { return std::optional(5ms); };
  const auto result = run_probe(script, four_seconds_at_64());
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error(), (ProbeCorrelationError{ProbeCorrelationError::Kind::CorrelationStalled, {}, 5}));
  EXPECT_EQ(display_text(result->error()), "logical probe correlation stalled at 5");
  EXPECT_EQ(debug_text(result->error()), "CorrelationStalled { sequence: 5 }");
  EXPECT_EQ(store.sent(), 4u);
}

TEST_F(ManualRun, NoCapacityWithAttemptsInFlightWaitsAndRetriesTheSameSequence) {
  ScriptedTransport::Script script;
  // Sequence 5 maps to slot (5 - 1) % 4 = 0. That slot is held by sequence 1 until its 100 ms
  // reply is folded and its completion taken.
  script.slots = 4;
  script.reply_after = [](LogicalSequence) { return std::optional(100ms); };
  const ProbeSchedule schedule = finite_schedule_from_rate(Duration::from_millis(250), 64, k200ms).value();
  const auto result = run_probe(script, schedule);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, FiniteRunOutcome::Completed);
  ASSERT_EQ(log.starts.size(), 16u);
  // The refused sequence is retried, not skipped, so the order stays unbroken.
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(log.starts[k].first, k + 1);
  // Sequence 5 waits for 1's reply at 100 ms.
  EXPECT_EQ(start_offsets()[4], 100ms);
  EXPECT_EQ(store.sent(), 16u);
  EXPECT_EQ(store.moving_averages().sample_count, 16u);
}

TEST_F(ManualRun, ScheduleAndStartErrorsEndTheRun) {
  ScriptedTransport::Script script;
  // Sequences 1 and 2 start, then the start of 3 fails and ends the run.
  script.failing_start = 3;
  auto result = run_probe(script, four_seconds_at_64());
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(display_text(result->error()), "probe flow failed: logical sequence 3 did not follow 4");
  EXPECT_EQ(store.sent(), 2u);
  EXPECT_TRUE(log.closed);

  ProbeSchedule zero_report = four_seconds_at_64();
  zero_report.report_interval = Duration{};
  // The transport writes through its reference to this log, so resetting it clears the first run's
  // starts and closed flag. The store is not reset.
  log = {};
  result = run_probe({}, zero_report);
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(display_text(result->error()), "probe progress/report interval must be non-zero");
  EXPECT_TRUE(log.starts.empty());
}

TEST_F(ManualRun, AReportIntervalOnlyWakesTheLoop) {
  ProbeSchedule schedule = finite_schedule_from_rate(Duration::from_millis(500), 64, k200ms).value();
  // 7 ms is not a multiple of the cadence. These extra wake-ups start nothing and leave the grid
  // where it was.
  schedule.report_interval = Duration::from_millis(7);
  const auto result = run_probe({}, schedule, 1ms);
  ASSERT_TRUE(result && result->has_value());
  ASSERT_EQ(log.starts.size(), 32u);
  EXPECT_EQ(start_offsets().back(), 485ms) << "the first 1 ms step after the grid point 484.375 ms";
}

// Hands everything to the store and notes when each hook ran.
class HookLog final : public ProbeRunRecorder {
 public:
  HookLog(measurement::ProbeMeasurementStore& store, const state::ManualClock& clock, Instant start)
      : store_(store), clock_(clock), start_(start) {}
  // Each send offset is kept for the test and also forwarded to the store.
  void record_attempt_sent(LogicalSequence s, std::chrono::nanoseconds at) override {
    sends.push_back(at);
    store_.record_attempt_sent(s, at);
  }
  void record_outcome(const FlowEvent& event, std::chrono::nanoseconds at) override { store_.record_outcome(event, at); }
  // Report ticks carry no time, so the hook reads the manual clock relative to the run start.
  void record_report_tick() override { reports.push_back(clock_.now() - start_); }
  std::vector<std::chrono::nanoseconds> sends;
  std::vector<std::chrono::nanoseconds> reports;

 private:
  measurement::ProbeMeasurementStore& store_;
  const state::ManualClock& clock_;
  Instant start_;
};

TEST_F(ManualRun, OnePerSecondForThreeSecondsReportsFromHalfASecondOn) {
  ScriptedTransport::Script script;
  // Matches the one-per-second schedule below: three probes, at 0, 1 and 2 s.
  script.timing = KeptFlowTiming{Duration::from_secs(1), k200ms, 1};
  ProbeSchedule schedule = finite_schedule_from_rate(Duration::from_secs(3), 1, k200ms).value();
  schedule.report_interval = Duration::from_millis(500);
  started = clock->now();
  HookLog hooks(store, *clock, started);
  auto transport = std::make_unique<ScriptedTransport>(script, clock, log);
  // 10 ms steps divide both 500 ms and 1 s, so report ticks and sends land on exact instants.
  const auto result = run(run_finite_probe(std::move(transport), schedule, token, hooks, clock), 10ms);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(hooks.sends, (std::vector<std::chrono::nanoseconds>{0s, 1s, 2s}));
  // The run lasts until the 2 s probe's 20 ms reply, past the ticks at 0.5, 1, 1.5 and 2 s.
  ASSERT_GE(hooks.reports.size(), 4u);
  EXPECT_EQ(hooks.reports.front(), 500ms) << "never at the start itself";
  EXPECT_EQ(hooks.reports[1], 1000ms);
  EXPECT_EQ(store.sent(), 3u);
}

TEST_F(ManualRun, BatchRunsAtMostTwoJobsAndReturnsResultsInTargetOrder) {
  const std::vector<int> targets{0, 1, 2, 3, 4};
  // With two at a time: 0 and 1 start at 0. Then 1 ends at 30 ms and 2 runs 30–60, 3 runs 60–90
  // and 4 runs 90–95, while 0 ends at 100 ms.
  const std::array<std::chrono::milliseconds, 5> durations{100ms, 30ms, 30ms, 30ms, 5ms};
  int running = 0;
  int most = 0;
  std::vector<std::size_t> finish_order;
  auto job = [&](std::size_t position, const int& target) -> awaitable<int> {
    ++running;
    most = std::max(most, running);
    co_await clock->sleep_until(clock->now() + durations[position]);
    --running;
    finish_order.push_back(position);
    // Each result is its target times ten, so the result vector shows target order.
    co_return target * 10;
  };
  const auto results = run(run_probe_batch(targets, 2, job), 1ms);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(*results, (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(finish_order, (std::vector<std::size_t>{1, 2, 3, 4, 0})) << "the last target finished first";

  const auto none = run(run_probe_batch(std::vector<int>{}, 2, job), 1ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// True when the token ended the race.
template <class Job>
awaitable<bool> batch_or_cancel(rt::CancellationToken token, Job job) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Three targets with a limit of two, so one job is still waiting when the cancel comes.
  std::vector<int> targets(3, 1);
  // With awaitable_operators, the first branch to finish wins and the other is cancelled; the
  // variant index tells which branch won.
  auto r = co_await (token.cancelled() || run_probe_batch(std::move(targets), 2, std::move(job)));
  co_return r.index() == 0;
}

TEST_F(ManualRun, ACancelledBatchCancelsItsUnfinishedJobs) {
  started = clock->now();
  int finished = 0;
  auto job = [&](std::size_t, const int&) -> awaitable<int> {
    co_await clock->sleep_until(clock->now() + 1s);
    ++finished;
    co_return 0;
  };
  const auto stopped = run(batch_or_cancel(token, job), 10ms, 5s, [&] {
    if (clock->now() - started >= 100ms) token.cancel();
  });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  // Moves far past every job's 1 s sleep and runs what is ready. finished stays 0 only if no
  // cancelled job resumed.
  clock->advance(5s);
  ctx.restart();
  while (ctx.poll() > 0) ctx.restart();
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace tolv::probe_runtime
