/*
 * Tests the Ewma's folding and weight checks, then ProbeMeasurementStore. It covers state
 * transitions and counters, the three summaries, and how record_outcome maps transport events.
 * Most cases record every send before any reply or expiry, so each later event finds its sequence
 * in the Sent state.
 */
#include "client/measurement/probe_measurement_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tolv::measurement {
namespace {

using std::chrono::milliseconds;

// The value moves 0.7 to 0.3: 0.7 * 10 + 0.3 * 20 = 13, then 0.7 * 13 + 0.3 * 20 = 15.1. Jitter
// starts at the first sample difference, 10. It then folds the new difference, 0.7 * 10 + 0.3 * 0
// = 7.
TEST(Ewma, FirstSampleThenThreeTenthsTowardsEachNewOne) {
  Ewma e = ewma_new(7, 3, 10);
  e.fold(10.0);
  EXPECT_EQ(e.value, 10.0);
  EXPECT_FALSE(e.jitter.has_value());
  e.fold(20.0);
  EXPECT_DOUBLE_EQ(*e.value, 13.0);
  EXPECT_DOUBLE_EQ(*e.jitter, 10.0);
  e.fold(20.0);
  EXPECT_DOUBLE_EQ(*e.value, 15.1);
  EXPECT_DOUBLE_EQ(*e.jitter, 7.0);
  EXPECT_EQ(e.sample_count, 3u);
}

TEST(Ewma, HundredFiftySixty) {
  Ewma e = ewma_new(7, 3, 10);
  const struct {
    double sample;
    double value;
    std::optional<double> jitter;
  } steps[] = {{100, 100, std::nullopt}, {50, 85, 50}, {60, 77.5, 38}};
  for (const auto& s : steps) {
    e.fold(s.sample);
    EXPECT_DOUBLE_EQ(*e.value, s.value);
    EXPECT_EQ(e.jitter.has_value(), s.jitter.has_value());
    if (s.jitter) {
      EXPECT_DOUBLE_EQ(*e.jitter, *s.jitter);
    }
  }
  EXPECT_EQ(e.sample_count, 3u);
}

// The first two weights must add up to the third, and the third must not be 0. The last case would
// match only if the sum wrapped around in 32 bits.
TEST(Ewma, RefusesInconsistentWeights) {
  EXPECT_THROW(ewma_new(7, 3, 0), std::logic_error);
  EXPECT_THROW(ewma_new(7, 3, 11), std::logic_error);
  EXPECT_THROW(ewma_new(0xFFFFFFFFu, 1, 0), std::logic_error);
}

TEST(ProbeMeasurementStore, CountsAnomaliesOnce) {
  auto store = new_probe_measurement_store(8);
  ASSERT_TRUE(store.has_value());
  store->record_attempt_sent(3, milliseconds(0));
  store->record_attempt_sent(3, milliseconds(1));  // repeated send
  EXPECT_EQ(store->sent(), 1u);
  EXPECT_EQ(store->duplicates(), 1u);

  store->record_reply(3, 12.0, false);
  store->record_reply(3, 12.0, false);  // second reply
  EXPECT_EQ(store->duplicates(), 2u);
  // Sequence 9 lies past the table, so the reply counts as late even though nothing about 9 was
  // recorded.
  store->record_reply(9, 1.0, false);  // never sent
  EXPECT_EQ(store->late(), 1u);

  store->record_attempt_sent(4, milliseconds(10));
  store->record_timeout(4, milliseconds(210));
  store->record_timeout(4, milliseconds(220));  // already expired: ignored
  // Sequence 4 already expired, so the reply is late and the timeout count stays at one.
  store->record_reply(4, 5.0, false);           // after its expiry
  EXPECT_EQ(store->timeouts(), 1u);
  EXPECT_EQ(store->late(), 2u);

  store->record_attempt_sent(5, milliseconds(20));
  // A reply flagged reordered still counts as accepted; it only adds to the reordered count.
  store->record_reply(5, 14.0, true);
  EXPECT_EQ(store->reordered(), 1u);
}

TEST(ProbeMeasurementStore, SummaryJitterFollowsSequenceOrderAndBreaksAtGaps) {
  auto store = new_probe_measurement_store(8).value();
  for (std::uint64_t s = 1; s <= 6; ++s) store.record_attempt_sent(s, milliseconds(s));
  // Replies arrive out of order; 4 never answers.
  store.record_reply(2, 20.0, false);
  store.record_reply(1, 10.0, true);
  store.record_reply(3, 40.0, false);
  store.record_timeout(4, milliseconds(300));
  store.record_reply(5, 100.0, false);
  store.record_reply(6, 90.0, false);

  const ProbeCounterSummary s = summarize_counters(store);
  // Pairs (1,2) d=10, (2,3) d=20, (5,6) d=10; (3,4) and (4,5) are broken by the gap.
  ASSERT_TRUE(s.jitter_ewma_ms.has_value());
  // The running values are 10, then 0.3 * 20 + 0.7 * 10 = 13, then 0.3 * 10 + 0.7 * 13 = 12.1.
  const double expected = (3.0 * 10.0 + 7.0 * ((3.0 * 20.0 + 7.0 * 10.0) / 10.0)) / 10.0;
  EXPECT_DOUBLE_EQ(*s.jitter_ewma_ms, expected);
  EXPECT_EQ(s.sent, 6u);
  // Five accepted replies; sequence 4 expired.
  EXPECT_EQ(s.received, 5u);
  EXPECT_EQ(s.timeouts, 1u);
  EXPECT_EQ(s.anomalies, 1u);  // the reordered reply
  // One timeout out of six sends, and the single reordered reply is also one of six.
  EXPECT_DOUBLE_EQ(s.round_trip_loss_pct, 100.0 / 6.0);
  EXPECT_DOUBLE_EQ(s.weird_event_pct, 100.0 / 6.0);
}

TEST(ProbeMeasurementStore, NothingSentGivesZeroPercentagesAndNoAverages) {
  // A store with room for no attempts has nothing sent, so both percentages fall back to 0.
  const ProbeCounterSummary s = summarize_counters(new_probe_measurement_store(0).value());
  EXPECT_EQ(s.round_trip_loss_pct, 0.0);
  EXPECT_EQ(s.weird_event_pct, 0.0);
  EXPECT_FALSE(s.rtt_ewma_ms.has_value());
  EXPECT_FALSE(s.jitter_ewma_ms.has_value());
}

using probe_runtime::Duration;
using probe_runtime::FlowEvent;

// Converts milliseconds to whole nanoseconds for the reply's RTT.
FlowEvent reply_event(std::uint64_t s, double rtt_ms, bool reordered = false,
                      std::optional<probe_runtime::TerminalMeasurement> terminal = std::nullopt) {
  const auto rtt = Duration::from_nanos(static_cast<std::uint64_t>(rtt_ms * 1e6));
  return {s, probe_runtime::FlowReply{terminal, rtt, 0, reordered}};
}
FlowEvent report_event(std::uint64_t s, probe_runtime::ReportSubkind kind, std::uint16_t code = 0) {
  return {s, probe_runtime::FlowReport{code, 0, std::nullopt, 0, kind}};
}

// Sequence 0 uses its own state: the second send is a duplicate, the reply is accepted, and the
// timeout is ignored because the attempt already replied. No entry is created, so the percentiles
// see no sample.
TEST(ProbeMeasurementStore, SequenceZeroCountsWithoutATableEntry) {
  auto store = new_probe_measurement_store(4).value();
  store.record_attempt_sent(0, milliseconds(0));
  store.record_attempt_sent(0, milliseconds(1));
  store.record_reply(0, 9.0, false);
  store.record_timeout(0, milliseconds(300));
  EXPECT_EQ(store.sent(), 1u);
  EXPECT_EQ(store.duplicates(), 1u);
  EXPECT_EQ(store.replied_count(), 1u);
  EXPECT_EQ(store.timeouts(), 0u);
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(rtt_percentiles(store).sample_count, 0u) << "only table entries are samples";
}

TEST(ProbeMeasurementStore, RepliesAfterExpiryAreLateAndLeaveTheAveragesAlone) {
  auto store = new_probe_measurement_store(8).value();
  store.record_attempt_sent(6, milliseconds(0));
  store.record_reply(6, 30.0, false);
  store.record_attempt_sent(7, milliseconds(10));
  store.record_timeout(7, milliseconds(210));
  const Ewma before = store.moving_averages();
  // Sequence 7 expired at 210 ms after a send at 10 ms. The reply is late, the average keeps only
  // the 30 ms sample, and entry 6 holds the 200 ms expiry time.
  store.record_reply(7, 5.0, false);
  EXPECT_EQ(store.late(), 1u);
  EXPECT_EQ(store.moving_averages().value, before.value);
  EXPECT_EQ(store.moving_averages().sample_count, 1u);
  EXPECT_EQ(store.entries()[6].expiry_time, milliseconds(200));
}

TEST(ProbeMeasurementStore, AveragesFollowTheRepliesAndJitterTheirOrder) {
  auto store = new_probe_measurement_store(3).value();
  const double rtts[] = {10.0, 20.0, 40.0};
  // 0.7 * 13 + 0.3 * 40 = 21.1; jitter 0.7 * 10 + 0.3 * 20 = 13, which summarize_counters also
  // reaches from the table.
  const double averages[] = {10.0, 13.0, 21.1};
  const std::optional<double> jitters[] = {std::nullopt, 10.0, 13.0};
  for (std::uint64_t s = 1; s <= 3; ++s) {
    store.record_attempt_sent(s, milliseconds(s));
    store.record_reply(s, rtts[s - 1], false);
    EXPECT_DOUBLE_EQ(*store.moving_averages().value, averages[s - 1]);
    EXPECT_EQ(store.moving_averages().jitter.has_value(), jitters[s - 1].has_value());
    if (jitters[s - 1]) {
      EXPECT_DOUBLE_EQ(*store.moving_averages().jitter, *jitters[s - 1]);
    }
  }
  EXPECT_DOUBLE_EQ(*summarize_counters(store).jitter_ewma_ms, 13.0);
}

TEST(ProbeMeasurementStore, PercentilesByNearestRank) {
  struct Case {
    std::vector<double> rtts;
    std::optional<double> p50, p95, p99;
  };
  // Sorted, the first case is 1 to 10. Nearest rank picks rank 5 for p50 and rank 10 for p95 and
  // p99. An empty set gives no percentiles, and a single value gives that value every time.
  const Case cases[] = {
      {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 5, 10, 10},
      {{42}, 42, 42, 42},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The store is sized to the case, so the empty case also checks a store with no room reserved.
    auto store = new_probe_measurement_store(c.rtts.size()).value();
    for (std::uint64_t s = 1; s <= c.rtts.size(); ++s) {
      store.record_attempt_sent(s, milliseconds(0));
      store.record_reply(s, c.rtts[s - 1], false);
    }
    const RttPercentiles p = rtt_percentiles(store);
    EXPECT_EQ(p.p50_ms, c.p50);
    EXPECT_EQ(p.p95_ms, c.p95);
    EXPECT_EQ(p.p99_ms, c.p99);
    EXPECT_EQ(p.sample_count, c.rtts.size());
    const LegQualityFeatures f = leg_quality_features(store, 10.0);
    EXPECT_EQ(f.rtt_p50_ms, c.p50);
    EXPECT_EQ(f.rtt_p99_ms, c.p99);
  }
}

TEST(ProbeMeasurementStore, RttPercentilesCountResolvedAttempts) {
  auto store = new_probe_measurement_store(4).value();
  for (std::uint64_t s = 1; s <= 4; ++s) store.record_attempt_sent(s, milliseconds(0));
  store.record_reply(1, 10.0, false);
  store.record_reply(2, 30.0, false);
  store.record_timeout(3, milliseconds(200));
  const RttPercentiles p = rtt_percentiles(store);
  // Spread 30 - 10 = 20. Pending sequence 4 is not resolved, so the loss is one expiry out of
  // three resolved attempts.
  EXPECT_EQ(p.spread_ms, 20.0);
  EXPECT_EQ(p.replied, 2u);
  EXPECT_EQ(p.expired, 1u);
  EXPECT_EQ(p.resolved, 3u);
  EXPECT_DOUBLE_EQ(*p.loss_fraction, 1.0 / 3.0);
  // With nothing resolved the loss fraction stays empty rather than dividing by zero.
  EXPECT_FALSE(rtt_percentiles(new_probe_measurement_store(0).value()).loss_fraction.has_value());
}

TEST(ProbeMeasurementStore, LegQualityFeatures) {
  // Each step: sequence, then a reply RTT, an expiry offset (ms after a send
  // at 0), or neither (left pending).
  struct Step {
    std::uint64_t sequence = 0;
    std::optional<double> rtt{};
    std::optional<int> expired_at_ms{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<double> max_gap;
    std::optional<double> ongoing_gap;
    std::uint64_t max_missing;
    double loss;
  };
  const Case cases[] = {
      {"replies 1, 2, expiry 3, reply 4", {{1, 5}, {2, 5}, {3, {}, 200}, {4, 5}}, 20.0, 0.0, 1, 0.25},
      {"reply, then two expiries", {{1, 30}, {2, {}, 200}, {3, {}, 200}}, std::nullopt, 190.0, 2, 2.0 / 3.0},
      {"a pending sequence splits the runs", {{1, 5}, {2, 50}, {3}, {4, 5}, {5, 20}}, 55.0, 0.0, 0, 0.0},
      {"a never-sent sequence ends the walk", {{1, 5}, {2, 5}, {4, 5}, {5, 500}}, 10.0, 0.0, 0, 0.0},
      {"last pending: no ongoing gap", {{1, 5}, {2, {}, 200}, {3}}, std::nullopt, std::nullopt, 1, 1.0 / 3.0},
      {"everything expired", {{1, {}, 200}, {2, {}, 200}}, std::nullopt, std::nullopt, 2, 1.0},
      {"reply earlier than the expiry allows", {{1, 300}, {2, {}, 200}}, std::nullopt, 0.0, 1, 0.5},
      {"nothing sent", {}, std::nullopt, std::nullopt, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = new_probe_measurement_store(8).value();
    // Every send is at 0 ms, so each recorded expiry time equals its expiry offset.
    for (const auto& step : c.steps) store.record_attempt_sent(step.sequence, milliseconds(0));
    for (const auto& step : c.steps) {
      if (step.rtt) store.record_reply(step.sequence, *step.rtt, false);
      if (step.expired_at_ms) store.record_timeout(step.sequence, milliseconds(*step.expired_at_ms));
    }
    const LegQualityFeatures f = leg_quality_features(store, 10.0);
    EXPECT_EQ(f.max_packet_gap_ms, c.max_gap);
    EXPECT_EQ(f.ongoing_packet_gap_ms, c.ongoing_gap);
    EXPECT_EQ(f.max_consecutive_missing, c.max_missing);
    EXPECT_DOUBLE_EQ(f.loss_fraction, c.loss);
  }
}

TEST(ProbeMeasurementStore, RecordsFlowEvents) {
  auto store = new_probe_measurement_store(8).value();
  auto send_failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  store.set_outcome_counter(send_failures);
  for (std::uint64_t s = 1; s <= 5; ++s) store.record_attempt_sent(s, milliseconds(10 * s));
  using K = probe_runtime::ReportSubkind;
  const probe_runtime::TerminalMeasurement far{12, probe_runtime::Instant{} + std::chrono::seconds(3)};

  // Sequence 3 replies first with terminal data; sequence 2 comes later flagged reordered, and
  // being lower it does not replace the latest reply.
  store.record_outcome(reply_event(3, 12.5, false, far), milliseconds(60));
  store.record_outcome(reply_event(2, 11.0, true), milliseconds(61));
  // Sequence 4 was sent at 40 ms, so expiring at 250 ms gives an expiry time of 210 ms.
  store.record_outcome({4, probe_runtime::FlowNoReply{}}, milliseconds(250));
  store.record_outcome(report_event(4, K::LateReply), milliseconds(251));       // timed out: late
  store.record_outcome(report_event(3, K::DuplicateReply), milliseconds(252));  // replied: duplicate
  // A report for pending sequence 1 becomes a 0 ms reply. It is reordered because 1 is below the
  // highest replied sequence, 3. Together with sequence 2 that makes two reordered replies.
  store.record_outcome(report_event(1, K::LateReply), milliseconds(253));       // pending: a 0 ms reply, reordered
  // A send failure with code 0 only adds to the shared counter. The coded reports and the
  // completion that follow change nothing, so sequence 5 stays Sent.
  store.record_outcome(report_event(5, K::SendFailure), milliseconds(254));
  store.record_outcome(report_event(5, K::SendFailure, 3), milliseconds(254));  // a coded report is ignored
  store.record_outcome(report_event(5, K::LateReply, 3), milliseconds(254));
  store.record_outcome({5, probe_runtime::FlowCompletion{}}, milliseconds(255));

  EXPECT_EQ(store.latest_reply(), (LatestReplyDetails{3, far})) << "the lower sequence 2 came later";
  EXPECT_DOUBLE_EQ(store.entries()[1].rtt_ms, 11.0);
  EXPECT_DOUBLE_EQ(store.entries()[2].rtt_ms, 12.5);
  EXPECT_EQ(store.entries()[3].expiry_time, milliseconds(210));
  EXPECT_TRUE(store.entries()[0].replied);
  EXPECT_EQ(store.entries()[0].rtt_ms, 0.0);
  EXPECT_EQ(store.timeouts(), 1u);
  EXPECT_EQ(store.late(), 1u);
  EXPECT_EQ(store.duplicates(), 1u);
  EXPECT_EQ(store.reordered(), 2u);
  EXPECT_EQ(send_failures->load(), 1u);
  EXPECT_EQ(store.entries()[4].state, ProbeMeasurementStore::AttemptState::Sent);
}

}  // namespace
}  // namespace tolv::measurement
