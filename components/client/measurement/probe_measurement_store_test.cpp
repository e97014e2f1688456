#include "client/measurement/probe_measurement_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolv::measurement {
namespace {

using std::chrono::milliseconds;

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
  store->record_reply(9, 1.0, false);  // never sent
  EXPECT_EQ(store->late(), 1u);

  store->record_attempt_sent(4, milliseconds(10));
  store->record_timeout(4, milliseconds(210));
  store->record_timeout(4, milliseconds(220));  // already expired: ignored
  store->record_reply(4, 5.0, false);           // after its expiry
  EXPECT_EQ(store->timeouts(), 1u);
  EXPECT_EQ(store->late(), 2u);

  store->record_attempt_sent(5, milliseconds(20));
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
  const double expected = (3.0 * 10.0 + 7.0 * ((3.0 * 20.0 + 7.0 * 10.0) / 10.0)) / 10.0;
  EXPECT_DOUBLE_EQ(*s.jitter_ewma_ms, expected);
  EXPECT_EQ(s.sent, 6u);
  EXPECT_EQ(s.received, 5u);
  EXPECT_EQ(s.timeouts, 1u);
  EXPECT_EQ(s.anomalies, 1u);  // the reordered reply
  EXPECT_DOUBLE_EQ(s.round_trip_loss_pct, 100.0 / 6.0);
  EXPECT_DOUBLE_EQ(s.weird_event_pct, 100.0 / 6.0);
}

TEST(ProbeMeasurementStore, NothingSentGivesZeroPercentagesAndNoAverages) {
  const ProbeCounterSummary s = summarize_counters(new_probe_measurement_store(0).value());
  EXPECT_EQ(s.round_trip_loss_pct, 0.0);
  EXPECT_EQ(s.weird_event_pct, 0.0);
  EXPECT_FALSE(s.rtt_ewma_ms.has_value());
  EXPECT_FALSE(s.jitter_ewma_ms.has_value());
}

}  // namespace
}  // namespace tolv::measurement
