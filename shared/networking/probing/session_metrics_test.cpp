/*
 * Drives ProbeSessionMetrics through record_session_probe and session_metrics_summary and checks
 * the histogram buckets, the jitter pairing of neighbouring sequences, the per-source window with
 * its epochs and repeats, rejected input, and the loss and percentile summary with overflow lower
 * bounds. Every case starts from a new metrics object, so no counter or window carries over
 * between cases. Where jitter must stay out of the result, sequences are spaced by two so that no
 * two timed observations are neighbours.
 */
#include "networking/probing/session_metrics.hpp"

#include <gtest/gtest.h>

namespace tolv::probing {
namespace {

using util::Duration;

// Both helpers build a timed outcome; the nanosecond form reaches the exact bucket edges, which
// whole milliseconds cannot.
SessionProbeOutcome rtt_ns(std::uint64_t ns) { return SessionProbeOutcome::round_trip(Duration::from_nanos(ns)); }
SessionProbeOutcome rtt_ms(std::uint64_t ms) { return SessionProbeOutcome::round_trip(Duration::from_millis(ms)); }

// value() throws std::bad_expected_access if creation fails, so a bad source count stops the test
// at once.
ProbeSessionMetrics fresh(std::size_t sources = 1) { return session_metrics_new(sources).value(); }

TEST(SessionMetrics, BucketsAreNearest200MicrosecondsWithAnOverflowBucket) {
  struct Case {
    std::uint64_t ns;
    std::size_t bucket;
  };
  // Buckets are 200 µs wide and round to the nearest one, half up: 99 µs goes to 0 and 100 µs to
  // 1. 299,900 µs is 1499.5 buckets and rounds to 1500, which 300,000 µs also fills exactly. One
  // nanosecond past the limit lands in overflow bucket 1501.
  const Case cases[] = {
      {300'000'000, 1500}, {300'000'001, 1501}, {99'000, 0}, {100'000, 1}, {0, 0}, {299'900'000, 1500},
  };
  for (const auto& c : cases) {
    ProbeSessionMetrics m = fresh();
    ASSERT_TRUE(record_session_probe(m, 0, 1, 1, 0, rtt_ns(c.ns)));
    EXPECT_EQ(m.rtt_histogram().buckets[c.bucket], 1u) << c.ns;
  }
}

TEST(SessionMetrics, JitterOfNeighboursOnTheSamePath) {
  struct Case {
    const char* name;
    std::uint64_t first, second;  // sequences in arrival order
    std::uint64_t tag_of_6;
    std::uint64_t pairs;
  };
  // Sequences 5 and 6 give 20 ms and 23 ms, a 3 ms difference, which is 3000 / 200 = bucket 15.
  // Arrival order does not matter, but a different path tag on 6 prevents the pair.
  const Case cases[] = {
      {"5 then 6", 5, 6, 9, 1},
      {"6 then 5", 6, 5, 9, 1},
      {"another path tag", 5, 6, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSessionMetrics m = fresh();
    const auto record = [&](std::uint64_t s) {
      return record_session_probe(m, 0, 1, s, s == 6 ? c.tag_of_6 : 9, rtt_ms(s == 5 ? 20 : 23));
    };
    ASSERT_TRUE(record(c.first));
    ASSERT_TRUE(record(c.second));
    const SessionMetricsSummary summary = session_metrics_summary(m);
    EXPECT_EQ(summary.pairs, c.pairs);
    EXPECT_EQ(m.jitter_histogram().buckets[15], c.pairs) << "3 ms";
  }
  // Lost and untimed neighbours give no sample.
  ProbeSessionMetrics m = fresh();
  // Sequence 2 sits between a lost 1 and an untimed 3, so neither neighbour has a round trip to
  // subtract.
  record_session_probe(m, 0, 1, 1, 0, SessionProbeOutcome::lost());
  record_session_probe(m, 0, 1, 3, 0, SessionProbeOutcome::received_untimed());
  record_session_probe(m, 0, 1, 2, 0, rtt_ms(10));
  EXPECT_EQ(session_metrics_summary(m).pairs, 0u);
}

TEST(SessionMetrics, WindowEpochsAndRepeats) {
  ProbeSessionMetrics m = fresh(2);
  // With the highest at 2000, sequence 977 is 1023 behind and is still inside the 1024-entry
  // window. Sequence 10 is 1990 behind, falls outside it, and marks the whole session as rejected.
  ASSERT_TRUE(record_session_probe(m, 0, 1, 2000, 0, rtt_ms(10)));
  ASSERT_TRUE(record_session_probe(m, 0, 1, 977, 0, rtt_ms(10))) << "1023 behind";
  ASSERT_TRUE(record_session_probe(m, 0, 1, 10, 0, rtt_ms(10)) == false) << "1990 behind";
  EXPECT_TRUE(m.rejected());

  ProbeSessionMetrics r = fresh(2);
  ASSERT_TRUE(record_session_probe(r, 0, 1, 2000, 0, rtt_ms(10)));
  // 976 is exactly 1024 behind, the first distance that is refused. That one refusal removes loss
  // and all percentiles from the summary.
  EXPECT_FALSE(record_session_probe(r, 0, 1, 976, 0, rtt_ms(10)));
  const SessionMetricsSummary spoiled = session_metrics_summary(r);
  EXPECT_FALSE(spoiled.loss_pct.has_value());
  EXPECT_FALSE(spoiled.percentiles_available);
  EXPECT_FALSE(spoiled.rtt.median.has_value());

  ProbeSessionMetrics d = fresh(2);
  ASSERT_TRUE(record_session_probe(d, 1, 4, 10, 0, rtt_ms(10)));
  // A repeat and an older epoch both return false without setting rejected(), and neither adds to
  // the observation count.
  EXPECT_FALSE(record_session_probe(d, 1, 4, 10, 0, rtt_ms(50))) << "repeat";
  EXPECT_FALSE(record_session_probe(d, 1, 3, 11, 0, rtt_ms(50))) << "older epoch";
  EXPECT_FALSE(d.rejected());
  EXPECT_EQ(session_metrics_summary(d).observations, 1u);
  // A new epoch forgets the window: sequence 10 counts again.
  ASSERT_TRUE(record_session_probe(d, 1, 5, 10, 0, rtt_ms(50)));
  EXPECT_EQ(session_metrics_summary(d).observations, 2u);
  EXPECT_EQ(d.rtt_histogram().count, 2u) << "histograms are kept";
  // Sources keep their own windows.
  ASSERT_TRUE(record_session_probe(d, 0, 1, 10, 0, rtt_ms(50)));
}

TEST(SessionMetrics, RejectedObservations) {
  ProbeSessionMetrics m = fresh();
  EXPECT_FALSE(record_session_probe(m, 1, 1, 1, 0, rtt_ms(1))) << "unknown source";
  EXPECT_TRUE(m.rejected());
  ProbeSessionMetrics z = fresh();
  EXPECT_FALSE(record_session_probe(z, 0, 1, 0, 0, rtt_ms(1))) << "sequence 0";
  EXPECT_TRUE(z.rejected());
  EXPECT_FALSE(session_metrics_new(0).has_value());
  EXPECT_FALSE(session_metrics_new(3).has_value());
}

TEST(SessionMetrics, SummaryPercentilesAndLoss) {
  ProbeSessionMetrics m = fresh();
  const std::uint64_t rtts[] = {10, 10, 20, 20};
  // Sequences 2, 4, 6 and 8 carry 10, 10, 20 and 20 ms, and lost 9 makes five observations. Loss
  // is 1/5 = 20%. The median falls between the two middle ranks, 10 and 20, giving 15.
  for (std::uint64_t s = 1; s <= 4; ++s) record_session_probe(m, 0, 1, s * 2, 0, rtt_ms(rtts[s - 1]));
  record_session_probe(m, 0, 1, 9, 0, SessionProbeOutcome::lost());
  SessionMetricsSummary summary = session_metrics_summary(m);
  EXPECT_EQ(summary.observations, 5u);
  EXPECT_EQ(summary.received, 4u);
  EXPECT_EQ(summary.lost, 1u);
  EXPECT_EQ(summary.timed, 4u);
  EXPECT_EQ(summary.loss_pct, 20.0);
  ASSERT_TRUE(summary.percentiles_available);
  EXPECT_EQ(summary.rtt.median, (SessionPercentile{15.0, false}));
  EXPECT_EQ(summary.rtt.p95, (SessionPercentile{20.0, false}));
  EXPECT_EQ(summary.rtt.p99, (SessionPercentile{20.0, false}));
  EXPECT_FALSE(summary.jitter.median.has_value()) << "no neighbouring pair";

  // One reply without timing: no percentiles for the whole session, loss stays.
  record_session_probe(m, 0, 1, 11, 0, SessionProbeOutcome::received_untimed());
  summary = session_metrics_summary(m);
  EXPECT_FALSE(summary.percentiles_available);
  EXPECT_FALSE(summary.rtt.median.has_value());
  // Adding the untimed reply makes six observations with one lost, so loss is 100/6 and stays
  // available even though the percentiles do not.
  EXPECT_DOUBLE_EQ(*summary.loss_pct, 100.0 / 6.0);
}

TEST(SessionMetrics, OverflowGivesLowerBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> rtts_ms;
    SessionPercentile median;
    SessionPercentile p99;
  };
  // Any rank that reaches the overflow bucket turns its percentile into a lower bound with
  // at_least set. When every rank needed is in overflow, the value shown is the 300 ms limit.
  const Case cases[] = {
      {"both middle ranks in range", {100, 200}, {150.0, false}, {200.0, false}},
      {"upper middle rank overflows", {100, 400}, {199.9, true}, {300.0, true}},
      {"lower middle rank overflows", {400, 500, 100}, {300.0, true}, {300.0, true}},
      {"all overflow", {400}, {300.0, true}, {300.0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSessionMetrics m = fresh();
    std::uint64_t s = 0;
    for (const auto ms : c.rtts_ms) record_session_probe(m, 0, 1, s += 2, 0, rtt_ms(ms));
    const SessionMetricsSummary summary = session_metrics_summary(m);
    EXPECT_EQ(summary.rtt.median, c.median);
    EXPECT_EQ(summary.rtt.p99, c.p99);
  }
  ProbeSessionMetrics m = fresh();
  // A single 400 ms round trip is past the 300 ms limit and counts once in rtt_overflow.
  record_session_probe(m, 0, 1, 1, 0, rtt_ms(400));
  EXPECT_EQ(session_metrics_summary(m).rtt_overflow, 1u);
}

}  // namespace
}  // namespace tolv::probing
