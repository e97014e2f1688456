#include "probe_runners/waiting_measurement/stream.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "probe_observability/probe_outcome_counters.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;
using probe_observability::ProbeSurface;

WaitingProbeEvent reply_event(std::uint64_t sequence, std::chrono::nanoseconds rtt,
                              std::optional<WaitingTerminalEstimate> terminal = std::nullopt) {
  probe_runtime::FlowReply reply;
  reply.rtt = util::Duration::from_chrono(rtt);
  if (terminal) reply.terminal = probe_runtime::TerminalMeasurement{terminal->rtt_tenths_ms, terminal->valid_until};
  return WaitingProbeStep{probe_runtime::FlowEvent{sequence, reply}};
}

WaitingProbeEvent report_event(std::uint64_t sequence, probe_runtime::ReportSubkind kind) {
  probe_runtime::FlowReport report;
  report.subkind = kind;
  return WaitingProbeStep{probe_runtime::FlowEvent{sequence, report}};
}

class WindowsTest : public ::testing::Test {
 protected:
  void sent(std::uint64_t sequence) { apply_waiting_probe_event(w, WaitingProbeSent{sequence, t0 + tick(sequence)}, 1); }
  void reply(std::uint64_t sequence, std::chrono::nanoseconds rtt,
             std::optional<WaitingTerminalEstimate> terminal = std::nullopt) {
    apply_waiting_probe_event(w, reply_event(sequence, rtt, terminal), 1);
  }
  static std::chrono::nanoseconds tick(std::uint64_t sequence) { return 50ms * static_cast<long>(sequence); }
  WaitingWindowReport report(std::string_view game = "cs2", WaitingArm arm = WaitingArm::Direct,
                             std::uint32_t kind = kDestinationKindPendra, std::chrono::nanoseconds at = 0ns) {
    return build_waiting_window_report(w, 42, game, arm, kind, t0 + at);
  }

  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters =
      std::make_shared<probe_observability::ProbeOutcomeCounters>();
  WaitingQualityWindows w = new_waiting_quality_windows(counters, waiting_counter_slot(WaitingArm::Direct));
  state::MonotonicInstant t0{};
};

TEST_F(WindowsTest, TheFirstOutcomeReportsAtOnceAndRepliesMoveTheAverages) {
  EXPECT_EQ(waiting_counter_slot(WaitingArm::Direct), 6u);
  EXPECT_EQ(waiting_counter_slot(WaitingArm::Overlay), 5u);
  sent(1);
  EXPECT_FALSE(waiting_report_due(w));
  EXPECT_EQ(first_pending_deadline(w), t0 + 50ms + 200ms);
  reply(1, 10ms);
  ASSERT_TRUE(waiting_report_due(w));
  const WaitingWindowReport first = report();
  EXPECT_EQ(first.samples, 1u);
  EXPECT_EQ(first.received, 1u);
  EXPECT_EQ(first.rtt_ewma_ms, 10.0);
  EXPECT_FALSE(first.jitter_ewma_ms);
  EXPECT_FALSE(first.features);
  EXPECT_FALSE(first.score);
  EXPECT_EQ(first.sampled_at_unix_ms, 42u);
  EXPECT_FALSE(waiting_report_due(w));
  EXPECT_EQ(counters->read(ProbeSurface::DirectVsOverlayDirect).replies, 1u);

  // The jitter appears with the second reply: due again at once.
  sent(2);
  reply(2, 20ms);
  EXPECT_TRUE(waiting_report_due(w));
  const WaitingWindowReport second = report();
  EXPECT_DOUBLE_EQ(*second.rtt_ewma_ms, 13.0);
  EXPECT_DOUBLE_EQ(*second.jitter_ewma_ms, 10.0);
  // A duplicate changes nothing.
  reply(2, 90ms);
  EXPECT_FALSE(waiting_report_due(w));
  EXPECT_DOUBLE_EQ(*w.rtt.value, 13.0);
}

TEST_F(WindowsTest, LateOutOfOrderAndReportedSamplesAreWeird) {
  sent(1);
  sent(2);
  sent(3);
  reply(3, 10ms);
  reply(1, 12ms);  // below the highest, still pending: received and weird
  // Sequence 2 times out at its deadline; a reply after that only marks it weird.
  expire_waiting_probes(w, t0 + tick(2) + 200ms - 1ns);
  EXPECT_EQ(w.pending.size(), 1u);
  expire_waiting_probes(w, t0 + tick(2) + 250ms);
  EXPECT_TRUE(w.pending.empty());
  const double average = *w.rtt.value;
  reply(2, 250ms);
  EXPECT_EQ(*w.rtt.value, average);
  sent(4);
  // Send reports of kinds 0-2 and the transport's other outcomes.
  using probe_runtime::ReportSubkind;
  apply_waiting_probe_event(w, report_event(4, ReportSubkind::SendFailure), 1);
  apply_waiting_probe_event(w, report_event(4, ReportSubkind::DuplicateReply), 1);
  apply_waiting_probe_event(w, WaitingProbeStep{probe_runtime::FlowEvent{4, probe_runtime::FlowNoReply{}}}, 1);
  apply_waiting_probe_event(w, WaitingProbeStep{probe_runtime::FlowEvent{4, probe_runtime::FlowCompletion{}}}, 1);
  apply_waiting_probe_event(w, report_event(3, ReportSubkind::LateReply), 1);  // kind 0 marks the sample
  const WaitingWindowReport r = report();
  EXPECT_EQ(r.samples, 3u);
  EXPECT_EQ(r.received, 2u);
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(r.weird, 3u);
  EXPECT_DOUBLE_EQ(r.weird_pct, 100.0);
  const auto outcomes = counters->read(ProbeSurface::DirectVsOverlayDirect);
  EXPECT_EQ(outcomes.replies, 2u);
  EXPECT_EQ(outcomes.timeouts, 1u);
  EXPECT_EQ(outcomes.send_failures, 1u);
}

TEST_F(WindowsTest, TwentyRecordsWithOnlyTheFirstReceived) {
  for (std::uint64_t s = 1; s <= 20; ++s) sent(s);
  reply(1, 30ms);
  expire_waiting_probes(w, t0 + tick(20) + 200ms);
  const WaitingWindowReport r = report();
  EXPECT_EQ(r.samples, 20u);
  ASSERT_TRUE(r.features);
  EXPECT_FALSE(r.features->has_max_completed_delivery_gap_ms()) << "one arrival estimate only";
  EXPECT_FALSE(r.score);
  EXPECT_EQ(r.features->max_consecutive_missing_probes(), 19u);
  EXPECT_DOUBLE_EQ(r.features->logical_round_trip_loss_fraction(), 0.95);
  EXPECT_DOUBLE_EQ(r.features->rtt_p50_ms(), 30.0);
  EXPECT_DOUBLE_EQ(r.features->reference_interval_ms(), 15.625);
  // Sequence 20 timed out 200 ms after its start.
  EXPECT_DOUBLE_EQ(r.features->ongoing_delivery_gap_ms(), 200.0 + 19 * 15.625 - 30.0);
}

TEST_F(WindowsTest, WhichReportsAreScored) {
  // 19 samples: never features; 20 with a profile: features and score.
  for (std::uint64_t s = 1; s <= 19; ++s) {
    sent(s);
    reply(s, std::chrono::milliseconds(20 + s % 3));
  }
  EXPECT_FALSE(report().features);
  sent(20);
  reply(20, 21ms);
  struct Case {
    const char* what;
    std::string_view game;
    WaitingArm arm;
    std::uint32_t kind;
    std::optional<WaitingTerminalEstimate> terminal;
    bool scored;
    double p50_offset;
  };
  const WaitingTerminalEstimate valid{55, t0 + 1s};
  const WaitingTerminalEstimate expired{55, t0};
  const Case cases[] = {
      {"pendra direct", "cs2", WaitingArm::Direct, kDestinationKindPendra, std::nullopt, true, 0.0},
      {"generic overlay", "cs2", WaitingArm::Overlay, kDestinationKindGeneric, std::nullopt, true, 0.0},
      {"sdr direct", "cs2", WaitingArm::Direct, kDestinationKindSdr, valid, false, 0.0},
      {"sdr overlay with a valid estimate", "cs2", WaitingArm::Overlay, kDestinationKindSdr, valid, true, 5.5},
      {"sdr overlay with an expired estimate", "cs2", WaitingArm::Overlay, kDestinationKindSdr, expired, false, 0.0},
      {"unspecified kind", "cs2", WaitingArm::Overlay, 0, valid, false, 0.0},
      {"game without a profile", "dota3", WaitingArm::Direct, kDestinationKindPendra, std::nullopt, false, 0.0},
  };
  logging::CaptureSink capture;
  for (const Case& c : cases) {
    w.latest_reply->terminal = c.terminal;
    const WaitingWindowReport r = report(c.game, c.arm, c.kind);
    EXPECT_EQ(r.samples, 20u) << c.what;
    EXPECT_EQ(r.features.has_value(), c.scored) << c.what;
    EXPECT_EQ(r.score.has_value(), c.scored) << c.what;
    if (r.features) {
      EXPECT_DOUBLE_EQ(r.features->rtt_p50_ms(), 21.0 + c.p50_offset) << c.what;
    }
  }
  EXPECT_FALSE(capture.contains("waiting measurement cqs scoring failed"));
}

TEST_F(WindowsTest, OngoingGapNeedsAnUnbrokenRunBackToAReply) {
  // n-2 received, n-1 and n timed out, no gap in the sequences.
  WaitingQualityWindows tail = new_waiting_quality_windows(nullptr, 6);
  for (std::uint64_t s = 1; s <= 18; ++s) {
    apply_waiting_probe_event(tail, WaitingProbeSent{s, t0}, 1);
    apply_waiting_probe_event(tail, reply_event(s, 40ms), 1);
  }
  apply_waiting_probe_event(tail, WaitingProbeSent{19, t0}, 1);
  apply_waiting_probe_event(tail, WaitingProbeSent{20, t0}, 1);
  expire_waiting_probes(tail, t0 + 300ms);
  auto r = build_waiting_window_report(tail, 1, "cs2", WaitingArm::Direct, kDestinationKindPendra, t0);
  ASSERT_TRUE(r.features);
  EXPECT_DOUBLE_EQ(r.features->ongoing_delivery_gap_ms(), 300.0 + 2 * 15.625 - 40.0);
  EXPECT_EQ(r.features->max_consecutive_missing_probes(), 2u);

  // A break in the sequences before the timeouts: absent.
  WaitingQualityWindows broken = new_waiting_quality_windows(nullptr, 6);
  for (std::uint64_t s = 1; s <= 18; ++s) {
    apply_waiting_probe_event(broken, WaitingProbeSent{s, t0}, 1);
    apply_waiting_probe_event(broken, reply_event(s, 40ms), 1);
  }
  apply_waiting_probe_event(broken, WaitingProbeSent{20, t0}, 1);
  apply_waiting_probe_event(broken, WaitingProbeSent{21, t0}, 1);
  expire_waiting_probes(broken, t0 + 300ms);
  r = build_waiting_window_report(broken, 1, "cs2", WaitingArm::Direct, kDestinationKindPendra, t0);
  ASSERT_TRUE(r.features);
  EXPECT_FALSE(r.features->has_ongoing_delivery_gap_ms());
  EXPECT_FALSE(r.score);
}

}  // namespace
}  // namespace tolv::probe_runners
