/*
 * Checks how target descriptions and result records are built, including a hand-built store whose
 * events produce known counter totals.
 */
#include "state/probing/probe_results.hpp"

#include <gtest/gtest.h>

namespace tolv::state {
namespace {

using std::chrono::milliseconds;

// Only the exact lowercase role mirrors the node's id and address into the egress fields.
TEST(ProbeTargetDescription, EgressTextsOnlyForTheEgressRole) {
  EXPECT_EQ(describe_probe_target("n1", "10.0.0.1:1", "egress"),
            (ProbeTargetDescription{"n1", "10.0.0.1:1", "egress", "n1", "10.0.0.1:1"}));
  EXPECT_EQ(describe_probe_target("n1", "10.0.0.1:1", "entry"),
            (ProbeTargetDescription{"n1", "10.0.0.1:1", "entry", "", ""}));
  EXPECT_EQ(describe_probe_target("n1", "10.0.0.1:1", "Egress").egress_node_id, "");
}

TEST(ProbeResultRecord, EmptyResultCopiesTheTarget) {
  const auto target = describe_probe_target("n1", "10.0.0.1:1", "egress");
  const ProbeResultRecord r = new_probe_result(target);
  EXPECT_EQ(r.node_id, "n1");
  EXPECT_EQ(r.egress_addr, "10.0.0.1:1");
  EXPECT_FALSE(r.rtt_ewma_ms || r.jitter_ewma_ms || r.rtt_summary);
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.round_trip_loss_pct, 0.0);
  EXPECT_EQ(r.sample_count + r.timeout_count + r.duplicate_count + r.late_count + r.reordered_count, 0u);
}

// A fresh store with capacity 16 and no events gives zero counters and empty averages, and the
// error text passes through unchanged.
TEST(ProbeResultRecord, FailedLegBeforeProbingKeepsItsErrorAndZeroCounters) {
  auto store = measurement::new_probe_measurement_store(16).value();
  const ProbeResultRecord r = probe_result_from_store(describe_probe_target("n1", "a", "direct"), store,
                                                      "direct probe socket bind failed: address in use");
  EXPECT_EQ(r.error, "direct probe socket bind failed: address in use");
  EXPECT_EQ(r.round_trip_loss_pct, 0.0) << "nothing sent: no division by zero";
  EXPECT_EQ(r.weird_event_pct, 0.0);
  EXPECT_FALSE(r.rtt_ewma_ms);
  EXPECT_FALSE(r.jitter_ewma_ms);
  EXPECT_EQ(r.sample_count, 0u);
  EXPECT_EQ(r.egress_node_id, "");
}

// The four-entry store sees one repeated send, one second reply, one reply after its timeout and
// one reply flagged true; of sequences 1 to 4, two are answered in time and two time out, and the
// expected totals below follow from these events.
TEST(ProbeResultRecord, SummarisedFromTheStore) {
  auto store = measurement::new_probe_measurement_store(4).value();
  for (std::uint64_t s = 1; s <= 4; ++s) store.record_attempt_sent(s, milliseconds(s * 10));
  store.record_attempt_sent(4, milliseconds(45));  // repeated send
  store.record_reply(1, 10.0, false);
  store.record_reply(2, 20.0, true);
  store.record_reply(2, 20.0, false);  // second reply
  store.record_timeout(3, milliseconds(230));
  store.record_reply(3, 5.0, false);   // after its timeout
  store.record_timeout(4, milliseconds(240));

  const ProbeResultRecord r =
      probe_result_from_store(describe_probe_target("n2", "10.0.0.2:2", "egress"), store, std::string());
  EXPECT_DOUBLE_EQ(*r.rtt_ewma_ms, 13.0);
  EXPECT_DOUBLE_EQ(*r.jitter_ewma_ms, 10.0);
  // The builder never fills the sample summary, even when samples exist.
  EXPECT_FALSE(r.rtt_summary);
  EXPECT_EQ(r.sample_count, 2u);
  EXPECT_EQ(r.timeout_count, 2u);
  EXPECT_EQ(r.duplicate_count, 2u);
  EXPECT_EQ(r.late_count, 1u);
  EXPECT_EQ(r.reordered_count, 1u);
  EXPECT_DOUBLE_EQ(r.round_trip_loss_pct, 50.0);
  EXPECT_DOUBLE_EQ(r.weird_event_pct, 100.0);
  EXPECT_EQ(r.egress_node_id, "n2");
  EXPECT_TRUE(r.error.empty());
}

}  // namespace
}  // namespace tolv::state
