/*
 * Tests the match-window code case by case. It covers how closing picks a status, what a scored
 * window's record holds, the worst-five-percent aggregation, when completion gives no match score,
 * how outcomes are routed, how coverage markers behave, the record limit, expected probe counts
 * and RTT quantiles read from a golden file. The Windows helper owns a fold with windows and feeds
 * it through fold_cqs_outcome with generation 1 and rising sequence numbers, so the code under
 * test routes outcomes itself. process flushes so routed outcomes reach their window; include
 * writes the aggregates directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "session_cqs/session_cqs.hpp"

namespace tolv::session_cqs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

CqsProbeOutcome delivered(double rtt_ms) { return {CqsOutcomeKind::kDelivered, rtt_ms, rtt_ms}; }
CqsProbeOutcome timed_out() { return {CqsOutcomeKind::kTimedOut, 200.0, 0.0}; }

// A session fold with match windows, fed probe by probe.
struct Windows {
  // The true argument makes the fold keep match windows, which w() dereferences.
  SessionCqsFold fold = new_session_cqs_fold(kSessionReferenceIntervalMs, true);
  std::uint64_t next_sequence = 1;

  CqsMatchWindows& w() { return *fold.windows; }
  void feed(std::uint64_t count, std::uint64_t window, CqsProbeOutcome outcome = delivered(20.0)) {
    for (std::uint64_t i = 0; i < count; ++i) {
      fold_cqs_outcome(fold, 1, next_sequence++, window, "cs2.exe", outcome);
    }
  }
  void feed_each(const std::vector<CqsProbeOutcome>& outcomes, std::uint64_t window) {
    for (const auto& o : outcomes) fold_cqs_outcome(fold, 1, next_sequence++, window, "cs2.exe", o);
  }
  // Every outcome handed in reaches its window.
  void process() { flush_cqs_fold(fold); }
  // Included windows at each score, as if closed with that score.
  void include(std::uint64_t count, std::uint64_t tenths) {
    // include updates the same three totals that close_cqs_window updates for a bucket, so
    // aggregation can be tested without feeding probes.
    w().score_buckets[tenths] += count;
    w().score_sum += static_cast<unsigned __int128>(count) * tenths;
    w().included_total += count;
  }
};

std::vector<CqsProbeOutcome> repeat(std::size_t n, CqsProbeOutcome o) { return std::vector<CqsProbeOutcome>(n, o); }

TEST(CqsMatchWindows, ClosingTable) {
  struct Case {
    const char* name;
    std::vector<CqsProbeOutcome> outcomes;
    std::optional<std::uint64_t> covered_ms;  // the window's coverage marker
    bool short_allowed;
    const char* game;
    CqsWindowStatus status;
    bool included;
    bool evidence_incomplete;
  };
  // One delivery among 599 timeouts meets the single-delivery zero bound.
  auto one_delivery = repeat(600, timed_out());
  one_delivery[0] = delivered(20.0);
  auto lost_order = repeat(600, delivered(20.0));
  // This one outcome, with a last value of 10'000.1, is expected to put the window into ordering
  // lost.
  lost_order[5] = {CqsOutcomeKind::kDelivered, 20.0, 10'000.1};
  auto missing_rtt = repeat(600, delivered(20.0));
  // An outcome of kind kDeliveredWithoutEndpointRtt leaves the window missing an endpoint RTT.
  missing_rtt[5] = {CqsOutcomeKind::kDeliveredWithoutEndpointRtt, 0.0, 20.0};
  auto refused = repeat(600, delivered(20.0));
  // A timeout with an infinite second value is expected to make the scorer refuse, so the status
  // is unavailable.
  refused.push_back({CqsOutcomeKind::kTimedOut, kInf, 0.0});
  using S = CqsWindowStatus;
  // 511 probes fall short of a whole window, but they pass when the window closes at the session's
  // end, where only the short count is needed. 1230 ms expects 63 probes, which is short, so the
  // window is omitted. 1231 ms expects 64, which is not short, so 40 probes spoil the evidence.
  // Zero coverage fails even with the short allowance.
  const Case cases[] = {
      {"511 probes closed by a later window", repeat(511, delivered(20.0)), {}, false, "cs2", S::kInsufficientCoverage, false, true},
      {"511 probes closed at the session's end", repeat(511, delivered(20.0)), {}, true, "cs2", S::kScored, true, false},
      {"40 probes over 1230 ms: short", repeat(40, delivered(20.0)), 1230, false, "cs2", S::kOmittedShortWindow, false, false},
      {"40 probes over 1231 ms: not short", repeat(40, delivered(20.0)), 1231, false, "cs2", S::kInsufficientCoverage, false, true},
      {"255 probes over 5000 ms", repeat(255, delivered(20.0)), 5000, false, "cs2", S::kInsufficientCoverage, false, true},
      {"256 probes over 5000 ms", repeat(256, delivered(20.0)), 5000, false, "cs2", S::kScored, true, false},
      {"covered 0 ms", repeat(600, delivered(20.0)), 0, true, "cs2", S::kInsufficientCoverage, false, true},
      {"all timeouts", repeat(600, timed_out()), {}, false, "cs2", S::kAllTimeouts, true, false},
      {"one delivery among timeouts", one_delivery, {}, false, "cs2", S::kSingleDeliveryZeroBound, true, false},
      {"ordering lost", lost_order, {}, false, "cs2", S::kOrderingLost, false, true},
      {"an endpoint RTT missing", missing_rtt, {}, false, "cs2", S::kMissingEndpointRtt, false, true},
      {"no profile for the name", repeat(600, delivered(20.0)), {}, false, "dota2.exe", S::kUnavailable, false, true},
      {"the scorer refuses", refused, {}, false, "cs2", S::kUnavailable, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Windows ws;
    // The marker must come before the outcomes so routing takes it as window 0's eligible
    // duration.
    if (c.covered_ms) note_window_coverage(ws.fold, 0, *c.covered_ms);
    ws.feed_each(c.outcomes, 0);
    ws.process();
    // Routing opened window 0 and left it open, so the explicit close below is the only close.
    ASSERT_EQ(ws.w().current_window, 0u);
    close_cqs_window(ws.w(), c.short_allowed, c.game);
    ASSERT_EQ(ws.w().records.size(), 1u);
    const CqsWindowRecord& r = ws.w().records[0];
    // Statuses are compared as text so a mismatch prints readable names.
    EXPECT_EQ(cqs_window_status_text(r.status), cqs_window_status_text(c.status));
    EXPECT_EQ(ws.w().included_total, c.included ? 1u : 0u);
    EXPECT_EQ(r.score.has_value(), c.included);
    EXPECT_EQ(ws.w().window_evidence_incomplete, c.evidence_incomplete);
    // Without a marker, the eligible duration is the whole 10000 ms window.
    EXPECT_EQ(r.eligible_duration_ms, c.covered_ms.value_or(10'000));
    EXPECT_EQ(r.finalized, c.outcomes.size());
  }
}

TEST(CqsMatchWindows, RecordOfAScoredWindow) {
  Windows ws;
  // 640 probes in window 7 clear the full-window count, and the record's offsets are 70000 to
  // 80000 ms.
  ws.feed(640, 7);
  ws.process();
  close_cqs_window(ws.w(), false, "cs2");
  auto records = take_window_records(ws.w());
  EXPECT_TRUE(ws.w().records.empty()) << "moved out";
  ASSERT_EQ(records.size(), 1u);
  const api::SessionCqsWindow& r = records[0];
  EXPECT_EQ(r.status(), "scored");
  EXPECT_EQ(r.window_index(), 7u);
  EXPECT_EQ(r.start_offset_ms(), 70'000u);
  EXPECT_EQ(r.end_offset_ms(), 80'000u);
  EXPECT_EQ(r.eligible_duration_ms(), 10'000u);
  EXPECT_EQ(r.finalized_attempt_count(), 640u);
  EXPECT_EQ(r.successful_attempt_count(), 640u);
  EXPECT_EQ(r.rtt_p50_ms(), 20.015);
  EXPECT_EQ(r.logical_round_trip_loss_fraction(), 0.0);
  EXPECT_EQ(r.max_completed_delivery_gap_ms(), kSessionReferenceIntervalMs);
  EXPECT_EQ(r.ongoing_delivery_gap_ms(), 0.0);
  EXPECT_TRUE(r.has_score());
  // With one included window, score_sum is that window's bucket, so the record's score is the
  // bucket divided by 10.
  EXPECT_EQ(r.score(), static_cast<double>(ws.w().score_sum) / 10.0);
  EXPECT_EQ(r.profile_id(), "cs2_competitive_v2");
  EXPECT_EQ(r.profile_version(), 1u);
  EXPECT_EQ(r.model_version(), "cqs_v1");
  EXPECT_EQ(r.feature_schema_version(), 3u);
  EXPECT_EQ(r.loss_basis(), "logical_round_trip");
  EXPECT_EQ(r.gap_basis(), "probe_virtual_delivery");
  EXPECT_EQ(r.reference_interval_ms(), kSessionReferenceIntervalMs);
  // take_window_records sets neither transport nor started_at.
  EXPECT_EQ(r.transport(), 0);
  EXPECT_FALSE(r.has_started_at());
}

TEST(CqsMatchWindows, WorstFivePercentAggregationTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // count, score in tenths
    double score;
    std::uint64_t worst_count;
    double all_mean;
    double worst_mean;
  };
  // 38 windows at 1000 and 2 at 0 give worst 2 (40/20), a mean of 95.0, a worst mean of 0.0 and a
  // score of (2*38000 + 0 + 80)/160 = 475 tenths. 19 windows give worst max(1, 0) = 1 and a score
  // of (9310 + 19*310 + 19)/38 = 400 tenths.
  const Case cases[] = {
      {"40 windows at 90.0", {{40, 900}}, 90.0, 2, 90.0, 90.0},
      {"38 at 100.0 and 2 at 0.0", {{38, 1000}, {2, 0}}, 47.5, 2, 95.0, 0.0},
      {"19 windows: the worst one alone", {{18, 500}, {1, 310}}, 40.0, 1, 49.0, 31.0},
      {"2.5 tenths round up", {{1, 2}, {1, 4}}, 0.3, 1, 0.3, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Windows ws;
    for (const auto& [count, tenths] : c.windows) ws.include(count, tenths);
    // No window is open, so completion aggregates only the included totals, and the full path
    // still yields the match game key.
    const auto completed = complete_session_cqs(ws.fold, "C:\\Program Files\\Steam\\cs2.exe", 0);
    ASSERT_TRUE(completed && completed->has_match_cqs());
    const auto& m = completed->match_cqs();
    EXPECT_DOUBLE_EQ(m.score(), c.score);
    EXPECT_EQ(m.worst_window_count(), c.worst_count);
    EXPECT_EQ(m.scored_window_count(), ws.w().included_total);
    EXPECT_DOUBLE_EQ(*all_window_mean(ws.w()), c.all_mean);
    EXPECT_DOUBLE_EQ(*ws.w().worst_window_mean, c.worst_mean);
    EXPECT_EQ(m.profile_id(), "cs2_competitive_v2");
    EXPECT_EQ(m.model_version(), "cqs_v1");
    EXPECT_EQ(m.window_duration_ms(), 10'000u);
    EXPECT_EQ(m.method(), pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
    EXPECT_EQ(m.loss_basis(), pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP);
    EXPECT_EQ(m.profile_version(), 1u);
    EXPECT_EQ(m.feature_schema_version(), 3u);
    EXPECT_FALSE(completed->has_cqs()) << "no outcome, no whole-fold score";
  }
}

TEST(CqsMatchWindows, NoMatchScoreTable) {
  struct Case {
    const char* name;
    const char* game;
    void (*spoil)(Windows&);
  };
  // Nothing is fed here, so the Dota 2 name leaves no score of either kind. The last case's 9000
  // ms marker expects 461 probes, is not short, and is still left over when completion runs.
  const Case cases[] = {
      {"the Dota 2 executable", "dota2.exe", [](Windows&) {}},
      {"no window included", "cs2", [](Windows& ws) { ws.w().included_total = 0; }},
      {"window evidence incomplete", "cs2", [](Windows& ws) { ws.w().window_evidence_incomplete = true; }},
      {"a marker of a window that got nothing", "cs2", [](Windows& ws) { note_window_coverage(ws.fold, 3, 9'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Windows ws;
    ws.include(40, 900);
    c.spoil(ws);
    EXPECT_FALSE(complete_session_cqs(ws.fold, c.game, 0));
  }
}

TEST(CqsMatchWindows, CompletionScoresTheWholeFoldAndTheWindows) {
  Windows ws;
  ws.feed(640, 0);
  ws.feed(640, 1);
  ws.feed(100, 2);  // the window the session ends in: short is fine
  // end_window 2 lets window 2 close with the short allowance, so its 100 probes score and all
  // three windows are included.
  const auto completed = complete_session_cqs(ws.fold, "cs2.exe", 2);
  ASSERT_TRUE(completed);
  EXPECT_TRUE(completed->has_cqs());
  ASSERT_TRUE(completed->has_match_cqs());
  EXPECT_EQ(completed->match_cqs().scored_window_count(), 3u);
  EXPECT_EQ(completed->finalized_attempt_count(), 1380u);
  EXPECT_EQ(completed->successful_attempt_count(), 1380u);
  EXPECT_TRUE(window_evidence_complete(ws.fold));

  // A window left open earlier than the end closes as a later window would
  // have closed it: too few probes for a whole window.
  Windows early;
  early.feed(640, 0);
  early.feed(100, 1);
  // End window 5 is past window 1, so window 1 closes needing a full count. Completion still
  // returns the whole-fold score, but window evidence is incomplete.
  ASSERT_TRUE(complete_session_cqs(early.fold, "cs2.exe", 5));
  ASSERT_EQ(early.w().records.size(), 2u);
  EXPECT_EQ(early.w().records[1].status, CqsWindowStatus::kInsufficientCoverage);
  EXPECT_FALSE(window_evidence_complete(early.fold));

  // Spoilt evidence gives nothing, though the windows were aggregated.
  // A changed game name spoils the fold, not its windows.
  Windows spoilt;
  spoilt.feed(640, 0);
  // One outcome under a different game name makes the whole fold lose ordering, while the windows,
  // fed under the match key, still aggregate.
  fold_cqs_outcome(spoilt.fold, 1, spoilt.next_sequence++, 1, "cs2_beta.exe", delivered(20.0));
  spoilt.feed(639, 1);
  EXPECT_FALSE(complete_session_cqs(spoilt.fold, "cs2.exe", 1));
  EXPECT_TRUE(spoilt.fold.ordering_lost);
  EXPECT_TRUE(spoilt.w().worst_window_mean) << "the aggregation ran";
}

TEST(CqsMatchWindows, RoutingAndMarkersTable) {
  struct Case {
    const char* name;
    void (*run)(Windows&);
    bool evidence_incomplete;
  };
  // Each case checks only whether window evidence ends up incomplete.
  const Case cases[] = {
      {"an outcome of an earlier window",
       [](Windows& ws) {
         // Window 3 opens first, so the outcome for window 2 arrives behind the current window.
         ws.feed(10, 3);
         ws.process();
         ws.feed(1, 2);
         ws.process();
       },
       true},
      {"four markers ahead",
       [](Windows& ws) {
         // 5000 ms expects 256 probes, which is not short, so no marker can be dropped; four
         // markers still fit.
         for (std::uint64_t w = 1; w <= 4; ++w) note_window_coverage(ws.fold, w, 5'000);
       },
       false},
      {"a fifth marker while none can go",
       [](Windows& ws) {
         for (std::uint64_t w = 1; w <= 5; ++w) note_window_coverage(ws.fold, w, 5'000);
       },
       true},
      {"old short markers make room",
       [](Windows& ws) {
         // 1000 ms expects 52 probes, which is short. Each new marker drops those more than two
         // windows behind, so the list never fills.
         for (std::uint64_t w = 1; w <= 8; ++w) note_window_coverage(ws.fold, w, 1'000);
       },
       false},
      {"coverage above one window", [](Windows& ws) { note_window_coverage(ws.fold, 1, 10'001); }, true},
      {"coverage of an earlier marker's window than the newest",
       [](Windows& ws) {
         note_window_coverage(ws.fold, 5, 500);
         note_window_coverage(ws.fold, 4, 500);
       },
       true},
      {"a marker skipped by routing that expected probes",
       [](Windows& ws) {
         // Opening window 2 discards window 1's marker, which expected 256 probes.
         note_window_coverage(ws.fold, 1, 5'000);
         ws.feed(1, 2);
         ws.process();
       },
       true},
      {"a short marker skipped by routing",
       [](Windows& ws) {
         // A 1000 ms marker is short, so skipping it leaves evidence complete.
         note_window_coverage(ws.fold, 1, 1'000);
         ws.feed(1, 2);
         ws.process();
       },
       false},
      {"an old short marker dropped, then its window's outcome",
       [](Windows& ws) {
         note_window_coverage(ws.fold, 1, 1'000);
         // Window 4's marker drops window 1's short marker, which is three windows behind. The
         // later outcome for window 1 then finds no marker at or below last_dropped_marker.
         note_window_coverage(ws.fold, 4, 1'000);
         ws.feed(1, 1);
         ws.process();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Windows ws;
    c.run(ws);
    EXPECT_EQ(ws.w().window_evidence_incomplete, c.evidence_incomplete);
  }

  // The late outcome still counts in the fold.
  Windows late;
  late.feed(10, 3);
  late.process();
  late.feed(1, 2);
  late.process();
  // The fold counts all 11 outcomes, while the window accumulator holds only window 3's 10.
  EXPECT_EQ(late.fold.finalized, 11u);
  EXPECT_EQ(late.w().accumulator->finalized, 10u);
}

TEST(CqsMatchWindows, AMarkerSetsItsWindowsEligibleTime) {
  Windows ws;
  note_window_coverage(ws.fold, 0, 6'000);
  note_window_coverage(ws.fold, 1, 2'000);
  ws.feed(400, 0);
  ws.process();
  // Routing window 0 took its marker's 6000 ms and removed the marker, leaving window 1's.
  EXPECT_EQ(ws.w().duration_override, 6'000u);
  EXPECT_EQ(ws.w().marker_count, 1u);
  note_window_coverage(ws.fold, 0, 7'000);  // the current window's own time grows
  EXPECT_EQ(ws.w().duration_override, 7'000u);
  // Window 1's outcome closes window 0 with 7000 ms, which expects 359 probes, so its 400 are
  // enough. Window 1 then takes its marker's 2000 ms.
  ws.feed(200, 1);
  ws.process();
  EXPECT_EQ(ws.w().duration_override, 2'000u);
  ASSERT_EQ(ws.w().records.size(), 1u);
  EXPECT_EQ(ws.w().records[0].eligible_duration_ms, 7'000u);
  EXPECT_EQ(ws.w().records[0].status, CqsWindowStatus::kScored) << "400 probes, 359 needed";
}

TEST(CqsMatchWindows, WindowsBeyondTheRecordLimitStillCount) {
  // Windows of 1250 ms coverage need 64 probes: 64 timeouts make an included window.
  Windows ws;
  // The loop runs kMaxWindowRecords + 1 windows. Each window's outcomes close the previous window,
  // and the explicit close handles the last one.
  for (std::uint64_t w = 0; w <= kMaxWindowRecords; ++w) {
    note_window_coverage(ws.fold, w, 1'250);
    ws.feed(64, w, timed_out());
    ws.process();
  }
  close_cqs_window(ws.w(), false, "cs2");
  EXPECT_EQ(ws.w().included_total, kMaxWindowRecords + 1);
  EXPECT_EQ(ws.w().records.size(), kMaxWindowRecords);
  EXPECT_TRUE(ws.w().windows_truncated);
  EXPECT_FALSE(window_evidence_complete(ws.fold));
  // Truncation alone makes window_evidence_complete false without setting
  // window_evidence_incomplete.
  EXPECT_FALSE(ws.w().window_evidence_incomplete);
}

TEST(CqsMatchWindows, ExpectedProbeCounts) {
  struct Case {
    std::uint64_t covered_ms;
    std::uint64_t expected;
  };
  // The expected values follow ceil(ms * 256 / 5000).
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1230, 63}, Case{1231, 64}, Case{5000, 256}, Case{10'000, 512}}) {
    EXPECT_EQ(expected_probe_count(c.covered_ms), c.expected) << c.covered_ms;
  }
}

// The RTT quantiles of a window record against an independent computation
// (testdata/rtt_quantiles_golden.py).
TEST(CqsMatchWindows, RttQuantilesMatchTheGoldenValues) {
  // The golden file is found under TOLV_TEST_SOURCE_DIR, or relative to the working directory when
  // that variable is unset.
  const char* root = std::getenv("TOLV_TEST_SOURCE_DIR");
  const std::filesystem::path path = std::filesystem::path(root != nullptr ? root : ".") /
                                     "components/client/service/src/session_cqs/testdata/rtt_quantiles_golden.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string word;
  std::size_t count = 0;
  in >> word >> count;
  ASSERT_EQ(word, "values");
  std::vector<CqsProbeOutcome> outcomes;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t micros = 0;
    in >> micros;
    outcomes.push_back({CqsOutcomeKind::kDelivered, static_cast<double>(micros) / 1000.0, 20.0});
  }
  Windows ws;
  ws.feed_each(outcomes, 0);
  // Completion closes window 0, which appends its record.
  ASSERT_TRUE(complete_session_cqs(ws.fold, "cs2", 0));
  ASSERT_EQ(ws.w().records.size(), 1u);
  const CqsWindowRecord& r = ws.w().records[0];
  EXPECT_FALSE(ws.fold.missing_endpoint_rtt);
  // The three quantiles are read in p50, p95, p99 order and compared exactly, not within a
  // tolerance.
  for (const auto& field : {&CqsWindowRecord::rtt_p50_ms, &CqsWindowRecord::rtt_p95_ms, &CqsWindowRecord::rtt_p99_ms}) {
    double quantile = 0;
    double expected = 0;
    in >> word >> quantile >> expected;
    ASSERT_EQ(word, "quantile");
    ASSERT_TRUE((r.*field).has_value());
    EXPECT_EQ(*(r.*field), expected) << "quantile " << quantile;
  }
}

}  // namespace
}  // namespace tolv::session_cqs
