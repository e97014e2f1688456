/*
 * Tests how SessionReportStore admits, holds, folds and clears probe evidence on the current
 * session report. The fixture notes the first probe of "ts1" at t0 and opens its generation 7
 * route window there. Each test then feeds sent probes and outcomes in and inspects the report's
 * held queue, path metrics, pending slots and CQS fold. Outcomes wait in the held queue until
 * their observation time falls 200 ms behind the call's `now`, and only then enter the path
 * statistics; cutting or clearing the report ends or resets that state.
 */
#include <gtest/gtest.h>

#include <limits>

#include "session_report/session_report_store.hpp"

namespace tolv::session_report {
namespace {

using namespace std::chrono_literals;

// Shorthand for a delivered outcome that carries the same millisecond figure in both of its
// values.
CqsProbeOutcome delivered(double ms) { return {CqsOutcomeKind::kDelivered, ms, ms}; }

// The current report of "ts1": route window of generation 7 open since t0,
// first probe at t0, no path activity gating.
struct EvidenceFixture : ::testing::Test {
  SessionReportStore store;
  Instant t0 = Instant{} + 1000s;
  EvidenceFixture() {
    store.note_first_probe("ts1", t0);
    store.open_route_window("ts1", 7, t0);
  }
  // `observed` is when the outcome was seen and `now` is the store's clock for releasing held
  // outcomes; the defaults (kind 3, overlay path, 20 ms, "cs2.exe") let each test spell out only
  // what differs.
  void outcome(std::string_view id, std::uint64_t generation, std::uint64_t seq, Instant observed, Instant now,
               std::uint32_t kind = 3, bool overlay = true, CqsProbeOutcome o = delivered(20.0),
               std::string_view game = "cs2.exe") {
    store.record_session_probe_outcome(id, game, kind, overlay, generation, seq, observed, o, now);
  }
  const SessionReport& report() const { return store.current(); }
  // Outcomes the path's probe statistics took.
  std::uint64_t folded(bool overlay = true) const {
    const auto& metrics = overlay ? report().overlay_metrics : report().direct_metrics;
    // A path without metrics has folded nothing, so it counts 0.
    return metrics ? probing::session_metrics_summary(*metrics).observations : 0;
  }
  std::size_t held() const { return report().held_probe_outcomes.size(); }
};

TEST_F(EvidenceFixture, AdmissionTable) {
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t generation;
    std::uint32_t kind;
    bool overlay;
    bool admitted;
  } cases[] = {{"open episode", "ts1", 7, 3, true, true},
               {"another generation", "ts1", 6, 3, true, false},
               {"unknown session", "ts9", 7, 3, true, false},
               {"kind 0", "ts1", 7, 0, true, false},
               {"relay on the overlay path", "ts1", 7, 1, true, true},
               {"relay on the direct path", "ts1", 7, 1, false, false}};
  // Each case gets a fresh sequence number, so no case can be refused as a repeat of an earlier
  // one.
  std::uint64_t seq = 1;
  for (const Case& c : cases) {
    const std::size_t before = held();
    outcome(c.id, c.generation, seq++, t0 + 10ms, t0 + 20ms, c.kind, c.overlay);
    EXPECT_EQ(held() - before, c.admitted ? 1u : 0u) << c.name;
  }
  // A closed episode takes nothing observed after it closed.
  store.close_route_window(t0 + 50ms);
  const std::size_t before = held();
  outcome("ts1", 7, 100, t0 + 60ms, t0 + 60ms);
  EXPECT_EQ(held(), before);
}

// With a 200 ms hold, a call at now = 250 ms releases only outcomes observed up to 50 ms. A call
// at now = 600 ms moves the cutoff to 400 ms, which releases the 100 ms and 250 ms outcomes and
// the new 10 ms one, so all four are folded.
TEST_F(EvidenceFixture, OutcomesAreHeldFor200msAndFoldInObservationOrder) {
  outcome("ts1", 7, 1, t0 + 10ms, t0 + 10ms);
  outcome("ts1", 7, 2, t0 + 100ms, t0 + 100ms);
  EXPECT_EQ(folded(), 0u);
  EXPECT_EQ(held(), 2u);
  outcome("ts1", 7, 3, t0 + 250ms, t0 + 250ms);  // releases the first only
  EXPECT_EQ(folded(), 1u);
  EXPECT_EQ(held(), 2u);
  outcome("ts1", 7, 4, t0 + 10ms, t0 + 600ms);  // older than the cutoff: folded at once
  EXPECT_EQ(folded(), 4u);
  EXPECT_EQ(held(), 0u);
}

// Pending probes get a slot per path and sequence. Sequence 5 + 1024 lands on the overlay slot
// that 5 already holds, so the count stays at 2 and the evidence is marked incomplete.
TEST_F(EvidenceFixture, PendingProbesShareASlotPerPathAndSequence) {
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 7, 5, t0 + 1ms);
  EXPECT_EQ(report().pending_probe_count, 1u);
  store.record_probe_sent("ts1", "cs2.exe", 3, false, 7, 5, t0 + 1ms);
  EXPECT_EQ(report().pending_probe_count, 2u) << "the paths have slots of their own";
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 7, 5 + 1024, t0 + 2ms);
  EXPECT_TRUE(report().evidence_incomplete);
  EXPECT_EQ(report().pending_probe_count, 2u);
  outcome("ts1", 7, 5, t0 + 30ms, t0 + 30ms);
  EXPECT_EQ(report().pending_probe_count, 1u);
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 6, 9, t0 + 2ms);
  EXPECT_EQ(report().pending_probe_count, 1u) << "another generation is not admitted";
}

TEST_F(EvidenceFixture, TheHeldQueueTakes2048Outcomes) {
  // Every outcome is observed and recorded at t0 + 1 ms, so none is old enough to be released and
  // the queue fills to exactly its limit.
  for (std::uint64_t seq = 1; seq <= kMaxHeldProbeOutcomes; ++seq) outcome("ts1", 7, seq, t0 + 1ms, t0 + 1ms);
  EXPECT_EQ(held(), kMaxHeldProbeOutcomes);
  EXPECT_FALSE(report().evidence_incomplete);
  // One more outcome than the limit is dropped rather than held, and the report records that its
  // evidence is incomplete.
  outcome("ts1", 7, kMaxHeldProbeOutcomes + 1, t0 + 1ms, t0 + 1ms);
  EXPECT_EQ(held(), kMaxHeldProbeOutcomes);
  EXPECT_TRUE(report().evidence_incomplete);
}

TEST_F(EvidenceFixture, AnOutcomeWithoutAGameNameIsCountedButNotScored) {
  // The sent probe sets the report's game, which later scores the outcome that names no game of
  // its own.
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 7, 1, t0);
  ASSERT_EQ(report().game, "cs2.exe");
  outcome("ts1", 7, 1, t0 + 20ms, t0 + 1s, 3, true, delivered(20.0), "");
  EXPECT_EQ(folded(), 1u);
  EXPECT_FALSE(report().overlay_cqs) << "an empty name has no quality profile";
  outcome("ts1", 7, 2, t0 + 40ms, t0 + 1s);
  EXPECT_TRUE(report().overlay_cqs) << "the report's own game is scored";
}

// Endpoint values as the probe statistics take them: a round trip, or a
// delivery without one. Values beyond the duration type (the overlay value
// carries the control plane's terminal estimate) are no round trip either.
TEST_F(EvidenceFixture, EndpointValuesTable) {
  struct Case {
    const char* name;
    CqsProbeOutcome outcome;
    bool timed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The 2^64 s boundary is about 1.845e22 ms, so 1.8e22 ms still fits the duration type and
  // 1.85e22 ms does not.
  const Case cases[] = {
      {"20 ms", delivered(20.0), true},
      {"0 ms", delivered(0.0), true},
      {"far beyond the histogram, still a duration", delivered(1.8e22), true},
      {"beyond 2^64 s", delivered(1.85e22), false},
      {"1e300", delivered(1e300), false},
      {"+inf", delivered(inf), false},
      {"NaN", delivered(nan), false},
      {"negative", delivered(-1.0), false},
      {"without a terminal estimate", {CqsOutcomeKind::kDeliveredWithoutEndpointRtt, 20.0, 20.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case keeps each summary to the one outcome under test.
    SessionReportStore s;
    s.note_first_probe("ts1", t0);
    s.record_session_probe_outcome("ts1", "cs2.exe", 3, true, 7, 1, t0, c.outcome, t0 + 1s);
    ASSERT_TRUE(s.current().overlay_metrics);
    const auto summary = probing::session_metrics_summary(*s.current().overlay_metrics);
    EXPECT_EQ(summary.received, 1u);
    EXPECT_EQ(summary.timed, c.timed ? 1u : 0u);
    EXPECT_EQ(summary.percentiles_available, c.timed);
  }
}

// With 10 000 ms windows, an outcome at 30 005 ms falls in window 3. Because the overlay path has
// been active since t0, windows 0 to 2 are each handed over as fully covered before it.
TEST_F(EvidenceFixture, TheFirstScoredOutcomeAfter30sHandsOverWindows0To2First) {
  pb::ActiveRoute overlay;
  overlay.set_traffic_session_id("ts1");
  overlay.set_state(static_cast<std::int32_t>(kRouteStateOverlay));
  overlay.set_destination_kind(3);
  store.update_report_route_state(overlay, t0);
  store.set_probing("ts1", 3, true, true, t0);  // the overlay path is active from t0
  outcome("ts1", 7, 1, t0 + 30s + 5ms, t0 + 31s);
  ASSERT_TRUE(report().overlay_cqs && report().overlay_cqs->windows);
  const session_cqs::CqsMatchWindows& w = *report().overlay_cqs->windows;
  ASSERT_EQ(w.marker_count, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w.markers[i].window, i);
    EXPECT_EQ(w.markers[i].covered_ms, 10'000u);
  }
  EXPECT_EQ(report().overlay_activity.last_accounted_window, 2u);
  EXPECT_EQ(report().overlay_cqs->reorder.held, 1u) << "the outcome itself is in window 3";
  EXPECT_EQ(report().overlay_cqs->reorder.slots[1].window, 3u);
}

TEST_F(EvidenceFixture, CaptureStopFoldsWhatCameBeforeAndDropsTheRest) {
  // All three outcomes arrive at now = t0 + 100 ms, so every one stays held until the cut.
  for (const auto& [seq, at] : {std::pair{1, 100ms}, std::pair{2, 300ms}, std::pair{3, 400ms}}) {
    outcome("ts1", 7, seq, t0 + at, t0 + 100ms);
  }
  ASSERT_EQ(held(), 3u);
  // The cut at 350 ms folds the outcomes observed at 100 ms and 300 ms and drops the one at 400
  // ms.
  store.cut_session_report(t0 + 350ms);
  EXPECT_EQ(folded(), 2u);
  EXPECT_EQ(held(), 0u);
  // After the cut, only outcomes observed before 350 ms are still folded: 340 ms is taken and 360
  // ms is not.
  outcome("ts1", 7, 4, t0 + 340ms, t0 + 2s);
  outcome("ts1", 7, 5, t0 + 360ms, t0 + 2s);
  EXPECT_EQ(folded(), 3u) << "only what was observed before the cutoff";
}

TEST_F(EvidenceFixture, ClearingDropsEveryPieceOfProbeEvidence) {
  store.record_probe_sent("ts1", "cs2.exe", 3, true, 7, 50, t0);
  outcome("ts1", 7, 1, t0 + 10ms, t0 + 1s);
  outcome("ts1", 7, 2, t0 + 900ms, t0 + 1s);
  ASSERT_TRUE(report().overlay_metrics && report().overlay_cqs);
  // Clearing keeps the session id but drops pending slots, held outcomes, metrics, the CQS fold,
  // the first probe time and the game.
  store.clear_session_reports(t0 + 1s);
  EXPECT_EQ(report().traffic_session_id, "ts1");
  EXPECT_EQ(report().pending_probe_count, 0u);
  EXPECT_TRUE(report().pending_probes.empty());
  EXPECT_TRUE(report().held_probe_outcomes.empty());
  EXPECT_FALSE(report().overlay_metrics);
  EXPECT_FALSE(report().overlay_cqs);
  EXPECT_FALSE(report().first_probe_at);
  EXPECT_TRUE(report().game.empty());
}

}  // namespace
}  // namespace tolv::session_report
