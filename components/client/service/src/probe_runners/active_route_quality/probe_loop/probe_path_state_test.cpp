/*
 * Tests the bookkeeping of one probed path and of the per-route records an overlay flow fills.
 * PathFixture drives one state on a manual clock through sends, replies, expiry and event folds,
 * then reads the plain or scored metric and the shared outcome counters. RecordFixture builds two
 * route records, activates them, and feeds copy outcomes through the recorder, reading each record
 * under its lock as the flow's readers would. The manual clock moves only on advance, so probes
 * sent without an advance share one send instant.
 */
#include "probe_runners/active_route_quality/probe_loop/probe_path_state.hpp"

#include <gtest/gtest.h>

#include "state/clock.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
using probe_observability::ProbeSurface;

struct PathFixture : ::testing::Test {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters =
      std::make_shared<probe_observability::ProbeOutcomeCounters>();
  // The overlay surface chosen here is the one the counter reads below must name.
  ActiveRouteProbeState path{counters, ProbeSurface::ActiveRouteOverlay, clock};
  Instant t0 = clock->now();

  // Sends `seq` now and, with an RTT, answers it after that long.
  void probe(std::uint64_t seq, std::optional<double> rtt_ms) {
    path.record_sent(seq, clock->now(), {});
    if (rtt_ms) {
      // Milliseconds become integral nanoseconds, so 20.0 becomes 20,000,000 ns.
      path.record_reply(seq, std::chrono::nanoseconds(static_cast<std::int64_t>(*rtt_ms * 1e6)), std::nullopt);
    }
  }
  // cs2.exe is used because it has a scoring profile; notepad.exe, checked below, has none.
  pb::ActiveRouteQualityMetric scored() { return path.score_probe_path(0, "cs2.exe", 0.0); }
};

// The 250 ms advance passes the 200 ms deadline, so expiry counts a timeout before the reply
// arrives; the late reply then only adds a weird count and adds no sample or average.
TEST_F(PathFixture, ReplyAfterItsTimeoutCountsAsWeirdNeverAsDelivery) {
  path.record_sent(1, t0, {});
  clock->advance(250ms);
  path.expire_pending_probes(clock->now());
  path.record_reply(1, 250ms, std::nullopt);
  const auto m = path.plain_metric(0);
  EXPECT_EQ(m.sent_count(), 1u);
  EXPECT_EQ(m.timeout_count(), 1u);
  EXPECT_EQ(m.weird_count(), 1u);
  EXPECT_EQ(m.sample_count(), 0u);
  EXPECT_FALSE(m.has_rtt_ewma_ms());
  EXPECT_EQ(counters->read(ProbeSurface::ActiveRouteOverlay).timeouts, 1u);
}

TEST_F(PathFixture, GapAcrossAMissingProbeInOneRun) {
  probe(10, 20.0);
  probe(11, std::nullopt);
  probe(12, 40.0);
  // 200 ms lands exactly on every deadline; expiry still takes them because a deadline not after
  // now is due.
  clock->advance(200ms);
  path.expire_pending_probes(clock->now());
  const auto inputs = scored().cqs_inputs();
  EXPECT_DOUBLE_EQ(inputs.max_completed_delivery_gap_ms(), 51.25);
  // One of the three probes, sequence 11, never replied, giving a loss fraction of 1/3.
  EXPECT_DOUBLE_EQ(inputs.logical_round_trip_loss_fraction(), 1.0 / 3.0);
  EXPECT_EQ(inputs.max_consecutive_missing_probes(), 1u);
  // Nearest rank over 20 and 40: p50 the first, p95 and p99 the second.
  EXPECT_DOUBLE_EQ(inputs.rtt_p50_ms(), 20.0);
  EXPECT_DOUBLE_EQ(inputs.rtt_p95_ms(), 40.0);
  EXPECT_DOUBLE_EQ(inputs.reference_interval_ms(), 15.625);
  EXPECT_DOUBLE_EQ(inputs.ongoing_delivery_gap_ms(), 0.0);
}

TEST_F(PathFixture, OngoingGapAfterTwoTimeouts) {
  probe(100, 30.0);
  probe(101, std::nullopt);
  probe(102, std::nullopt);
  clock->advance(200ms);
  path.expire_pending_probes(clock->now());
  const auto inputs = scored().cqs_inputs();
  // Sequences 101 and 102 both time out after the last reply, so the run of missing probes is 2
  // and the gap is still open.
  EXPECT_DOUBLE_EQ(inputs.ongoing_delivery_gap_ms(), 201.25);
  EXPECT_EQ(inputs.max_consecutive_missing_probes(), 2u);
}

TEST_F(PathFixture, PercentilesByNearestRankOfThree) {
  probe(1, 10.0);
  probe(2, 30.0);
  probe(3, 20.0);
  // The 2.5 ms terminal estimate is added to every RTT: the middle of 10, 20 and 30 becomes 22.5,
  // and the top becomes 32.5 for both p95 and p99.
  const auto m = path.score_probe_path(0, "cs2.exe", 2.5);
  EXPECT_DOUBLE_EQ(m.cqs_inputs().rtt_p50_ms(), 22.5);
  EXPECT_DOUBLE_EQ(m.cqs_inputs().rtt_p95_ms(), 32.5);
  EXPECT_DOUBLE_EQ(m.cqs_inputs().rtt_p99_ms(), 32.5);
  EXPECT_TRUE(m.has_cqs());
  // A game without a profile keeps the plain metric.
  EXPECT_FALSE(path.score_probe_path(0, "notepad.exe", 0.0).has_cqs_inputs());
}

TEST_F(PathFixture, RelayPathIsScoredOnlyWhileItsTerminalEstimateIsValid) {
  path.record_sent(1, t0, {});
  // The reply carries 55 tenths, that is 5.5 ms of terminal time valid for one second, so p50 is
  // 20 + 5.5 = 25.5.
  path.record_reply(1, 20ms, probe_runtime::TerminalMeasurement{55, t0 + 1s});
  auto valid = path.summarize_probe_path(1, "cs2.exe", 0, clock->now());
  ASSERT_TRUE(valid.has_cqs_inputs());
  EXPECT_DOUBLE_EQ(valid.cqs_inputs().rtt_p50_ms(), 25.5);
  // After two seconds the estimate has lapsed: kind 1 falls back to the plain metric, kind 0 is
  // always plain and kind 3 is always scored.
  clock->advance(2s);
  EXPECT_FALSE(path.summarize_probe_path(1, "cs2.exe", 0, clock->now()).has_cqs_inputs());
  EXPECT_FALSE(path.summarize_probe_path(0, "cs2.exe", 0, clock->now()).has_cqs_inputs());
  EXPECT_TRUE(path.summarize_probe_path(3, "cs2.exe", 0, clock->now()).has_cqs_inputs());
}

TEST_F(PathFixture, AveragesAndReplyStatuses) {
  probe(1, 10.0);
  EXPECT_DOUBLE_EQ(*path.averages().value, 10.0);
  EXPECT_FALSE(path.averages().jitter);
  probe(2, 20.0);
  // 13.0 is a 0.3 step from 10 toward 20; the jitter starts at the first difference, 10.
  EXPECT_DOUBLE_EQ(*path.averages().value, 13.0);
  EXPECT_DOUBLE_EQ(*path.averages().jitter, 10.0);

  struct Case {
    ReplyStatus status;
    bool suppress;
    std::uint32_t weird;
    std::uint64_t failures;
  } cases[] = {{ReplyStatus::Late, false, 1, 0},
               {ReplyStatus::Duplicate, false, 0, 0},
               {ReplyStatus::Failure, false, 0, 1},
               {ReplyStatus::Failure, true, 0, 0}};
  for (const Case& c : cases) {
    auto local_counters = std::make_shared<probe_observability::ProbeOutcomeCounters>();
    // Each case gets its own state and counters, so weird and failure counts do not carry over
    // between cases.
    ActiveRouteProbeState p(local_counters, ProbeSurface::ActiveRouteDirect, clock);
    p.record_sent(5, clock->now(), {});
    p.record_reply(5, 10ms, std::nullopt);
    // Sequence 5 has already been answered, so only Late adds a weird count, and only an
    // unsuppressed Failure adds a send failure.
    p.record_reply_without_rtt(5, c.status, c.suppress);
    EXPECT_EQ(p.plain_metric(0).weird_count(), c.weird) << static_cast<int>(c.status);
    EXPECT_EQ(local_counters->read(ProbeSurface::ActiveRouteDirect).send_failures, c.failures);
  }
  // A duplicate first reply changes nothing; an unknown one is weird only when
  // its sequence is in the window.
  path.record_reply(2, 5ms, std::nullopt);
  path.record_reply(77, 5ms, std::nullopt);
  EXPECT_EQ(path.plain_metric(0).weird_count(), 0u);
  EXPECT_EQ(path.plain_metric(0).sample_count(), 2u);
}

TEST_F(PathFixture, EventsFoldWithTheirSendSetting) {
  // The revision expected below is 4, the bits above the low seven of this word.
  const std::uint64_t word = (4u << 7) | 0x03;
  path.fold_probe_event({AttemptStarted{1, t0, std::nullopt}}, word);
  EXPECT_EQ(path.next_sequence(), 2u);
  EXPECT_EQ(path.earliest_deadline(), t0 + 200ms);
  // The reply event is folded with word 0, yet the recorded setting keeps the word the attempt was
  // folded with.
  path.fold_probe_event({probe_runtime::FlowEvent{1, probe_runtime::FlowReply{std::nullopt, util::Duration::from_millis(12)}}},
                        0);
  ASSERT_TRUE(path.send_settings()[0]);
  EXPECT_EQ(*path.send_settings()[0], (SendSetting{true, word, 4}));
  EXPECT_EQ(path.outcomes_since_evaluation(), 1u);
  EXPECT_FALSE(path.earliest_deadline());
}

struct RecordFixture : ::testing::Test {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::vector<RouteProbeRecordRef> records{std::make_shared<RouteProbeRecord>(clock),
                                           std::make_shared<RouteProbeRecord>(clock)};
  std::shared_ptr<const RouteOutcomeRecorder> recorder = activate_route_records(records);

  void observe(std::uint64_t seq, std::uint16_t copy, decltype(probe_runtime::CopyOutcome::kind) kind) {
    (*recorder)(probe_runtime::CopyOutcome{seq, copy, kind});
  }
};

TEST_F(RecordFixture, EachCopyLandsInItsRouteRecord) {
  using namespace probe_runtime;
  const Instant t = clock->now();
  observe(1, 0, CopyReplied{t, t + 20ms});
  observe(1, 1, CopyReplied{t, t + 30ms});
  observe(2, 0, CopySendFailed{});
  observe(2, 1, CopyTimedOut{});
  observe(2, 1, CopyLateReply{});       // never turns the timeout into a reply
  observe(1, 0, CopyDuplicateReply{});  // nothing
  // Copy 2 has no record of its own, since only two records exist.
  observe(3, 2, CopyReplied{t, t + 5ms});  // beyond the records: nowhere
  for (std::size_t i = 0; i < 2; ++i) {
    std::lock_guard hold(records[i]->lock);
    const auto& g = records[i]->guarded;
    EXPECT_TRUE(g.active);
    // Each record counts two updates: a reply and a failed send for record 0, a reply and a
    // timeout for record 1. The late and duplicate copies add none.
    EXPECT_EQ(g.update_count, 2u);
    const auto m = g.state.plain_metric(0);
    EXPECT_EQ(m.sent_count(), 2u);
    EXPECT_EQ(m.sample_count(), 1u);
    EXPECT_DOUBLE_EQ(m.rtt_ewma_ms(), i == 0 ? 20.0 : 30.0);
  }
}

TEST_F(RecordFixture, OlderReplyIsOutOfOrderAndKeepsTheLatest) {
  using namespace probe_runtime;
  const Instant t = clock->now();
  observe(5, 0, CopyReplied{t, t + 10ms});
  // Sequence 4 answers after 5, so it counts as weird and the latest reply stays at 5.
  observe(4, 0, CopyReplied{t, t + 10ms});
  std::lock_guard hold(records[0]->lock);
  EXPECT_EQ(records[0]->guarded.state.latest_reply()->seq, 5u);
  EXPECT_EQ(records[0]->guarded.state.plain_metric(0).weird_count(), 1u);
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
