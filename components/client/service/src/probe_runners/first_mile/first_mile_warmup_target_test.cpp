/*
 * Checks how a finished warmup run is condensed into a first-mile result, and runs the warmup
 * against a loopback echo node. stats_of replays a list of round trips into probe statistics. The
 * table test compares every derived figure of condense_first_mile_stats against expected values.
 * The two run tests drive run_first_mile_warmup_target for 256 probes, once against a node that
 * echoes and once against a node that drops.
 */
#include "probe_runners/first_mile/first_mile_warmup_target.hpp"

#include <gtest/gtest.h>

#include "client/measurement/target_probe_stats.hpp"
#include "logging/capture.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners {
namespace {

using probe_runtime::FlowEvent;
using probe_runtime::FlowNoReply;
using probe_runtime::FlowReply;

// Attempt n answered after rtts[n - 1] ms, or not at all (negative).
measurement::TargetProbeStats stats_of(const std::vector<double>& rtts) {
  // Every attempt is recorded at the same instant and numbered from 1. A round trip in ms becomes
  // microseconds, so 10 becomes 10000 µs, and a negative entry stays a FlowNoReply.
  auto stats = measurement::new_target_probe_stats(nullptr);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rtts.size(); ++i) {
    FlowEvent event{i + 1, FlowNoReply{}};
    if (rtts[i] >= 0) {
      event.kind = FlowReply{.rtt = util::Duration::from_micros(static_cast<std::uint64_t>(rtts[i] * 1000))};
    }
    measurement::record_probe_outcome(stats, event, now);
  }
  return stats;
}

TEST(FirstMileCondense, FiguresOfARun) {
  struct Case {
    std::string name;
    std::vector<double> rtts;
    state::FirstMileOutcome outcome;
    std::optional<double> jitter;
    double loss;
    std::uint32_t samples, consecutive_timeouts, sent;
  };
  std::vector<double> all(256, 10.0);
  std::vector<double> none(256, -1.0);
  // In the timeout case only the 14 − 10 = 4 ms difference counts, because the lost third probe
  // leaves 30 without an answered neighbour. One loss in four is 25 %, and the answered last probe
  // leaves no timeouts in a row.
  const std::vector<Case> cases = {
      {"every probe answered", all, state::FirstMileOutcome::Measured, 0.0, 0.0, 256, 0, 256},
      {"nothing answered", none, state::FirstMileOutcome::MeasuredWithoutRtt, std::nullopt, 100.0, 0, 256, 256},
      {"a timeout breaks the jitter chain", {10, 14, -1, 30}, state::FirstMileOutcome::Measured, 4.0, 25.0, 3, 0, 4},
      {"adjacent differences fold in", {10, 14, 12}, state::FirstMileOutcome::Measured, 3.4, 0.0, 3, 0, 3},
      {"no run at all", {}, state::FirstMileOutcome::MeasuredWithoutRtt, std::nullopt, 0.0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const state::FirstMileResult r = condense_first_mile_stats(stats_of(c.rtts));
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    ASSERT_EQ(r.jitter_ewma_ms.has_value(), c.jitter.has_value()) << c.name;
    if (c.jitter) {
      EXPECT_NEAR(*r.jitter_ewma_ms, *c.jitter, 1e-9) << c.name;
    }
    EXPECT_DOUBLE_EQ(r.loss_pct, c.loss) << c.name;
    EXPECT_EQ(r.samples, c.samples) << c.name;
    EXPECT_EQ(r.consecutive_timeouts, c.consecutive_timeouts) << c.name;
    EXPECT_EQ(r.warmup_probes_sent, c.sent) << c.name;
    // A status below kFirstMileStatusNone goes with every outcome except Measured.
    EXPECT_EQ(r.status < state::kFirstMileStatusNone, c.outcome != state::FirstMileOutcome::Measured) << c.name;
    EXPECT_EQ(r.last_reply_at.has_value(), c.samples != 0) << c.name << ": measured when its latest reply came";
  }
  // 256 timeouts in a row give level 251, one per timeout after the fifth, while a fully answered
  // run stays at 0.
  EXPECT_EQ(condense_first_mile_stats(stats_of(none)).backoff_level, 251u) << "timeouts beyond the fifth in a row";
  EXPECT_EQ(condense_first_mile_stats(stats_of(all)).backoff_level, 0u);
}

TEST(FirstMileRun, LoopbackEchoNodeAnswersEveryProbe) {
  rt::test::TestRuntime runtime;
  runtime_transport::test::EchoNode node;
  // The counters are shared with the run so the FirstMile surface can be checked for all 256
  // replies.
  auto counters = std::make_shared<probe_observability::ProbeOutcomeCounters>();
  const state::FirstMileResult r =
      runtime.run(run_first_mile_warmup_target(node.address(), state::system_state_clock(), counters));
  EXPECT_EQ(r.outcome, state::FirstMileOutcome::Measured);
  EXPECT_EQ(r.warmup_probes_sent, 256u);
  EXPECT_EQ(r.samples, 256u);
  EXPECT_DOUBLE_EQ(r.loss_pct, 0.0);
  // The node's own count confirms that each of the 256 probes reached it once.
  EXPECT_EQ(node.requests(), 256u);
  ASSERT_TRUE(r.last_reply_at);
  EXPECT_LE(*r.last_reply_at, std::chrono::steady_clock::now());
  EXPECT_EQ(counters->read(probe_observability::ProbeSurface::FirstMile).replies, 256u);
}

TEST(FirstMileRun, SilentNodeIsPendingWithFullLoss) {
  rt::test::TestRuntime runtime;
  // Drop mode answers nothing. Null counters are accepted, and all 256 probes end as consecutive
  // timeouts with no reply time.
  runtime_transport::test::EchoNode node(runtime_transport::test::EchoNode::Mode::Drop);
  const state::FirstMileResult r =
      runtime.run(run_first_mile_warmup_target(node.address(), state::system_state_clock(), nullptr));
  EXPECT_EQ(r.outcome, state::FirstMileOutcome::MeasuredWithoutRtt);
  EXPECT_DOUBLE_EQ(r.loss_pct, 100.0);
  EXPECT_EQ(r.consecutive_timeouts, 256u);
  EXPECT_FALSE(r.last_reply_at);
}

}  // namespace
}  // namespace tolv::probe_runners
