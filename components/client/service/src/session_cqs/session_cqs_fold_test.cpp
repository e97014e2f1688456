/*
 * Drives the session CQS fold through its public functions with scripted probe outcomes and checks
 * the fields it exposes. fold_of builds a fold and hands in each Step as generation, sequence and
 * outcome under the name "cs2", always in window 0; run makes a contiguous stretch of sequences
 * that share one outcome. An outcome waits in the fold's reorder buffer until a sequence 768
 * higher arrives, so most tests call flush_cqs_fold before they read results that only processed
 * outcomes produce. Table tests cover sequence order, endpoint-value limits and round-trip limits;
 * the rest cover gaps, completion timing, scoring, logging and counter saturation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "logging/capture.hpp"
#include "session_cqs/probe_cqs.hpp"
#include "session_cqs/session_cqs.hpp"

namespace tolv::session_cqs {
namespace {

namespace cq = connection_quality;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The endpoint value and the round trip are both the given RTT, so one number feeds both the
// histogram and the delivery-time checks.
CqsProbeOutcome delivered(double rtt_ms) { return {CqsOutcomeKind::kDelivered, rtt_ms, rtt_ms}; }
// The second field carries the age at which the probe was declared lost; the round trip is zero.
CqsProbeOutcome timed_out(double age_ms = 200.0) { return {CqsOutcomeKind::kTimedOut, age_ms, 0.0}; }

struct Step {
  std::uint64_t sequence;
  // With these defaults, {n} is a 20 ms delivery of sequence n in generation 1.
  CqsProbeOutcome outcome = delivered(20.0);
  std::uint64_t generation = 1;
};

// with_windows is passed straight to new_session_cqs_fold; every test here leaves it off.
SessionCqsFold fold_of(const std::vector<Step>& steps, bool with_windows = false) {
  SessionCqsFold fold = new_session_cqs_fold(kSessionReferenceIntervalMs, with_windows);
  for (const Step& s : steps) fold_cqs_outcome(fold, s.generation, s.sequence, 0, "cs2", s.outcome);
  return fold;
}

std::vector<Step> run(std::uint64_t from, std::uint64_t to, CqsProbeOutcome outcome = delivered(20.0)) {
  std::vector<Step> steps;
  for (std::uint64_t s = from; s <= to; ++s) steps.push_back({s, outcome});
  return steps;
}

TEST(SessionCqsFold, SequenceOrderTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ordering_lost;
    std::uint64_t block_start;
    std::uint64_t last_sequence;
    std::uint32_t max_missing;
  };
  // Sequence 771 is 768 above 3, so it releases 1 and 3; sequence 2 then arrives behind an already
  // processed sequence, ordering is lost, and both the block start and the last sequence are
  // expected to be 771.
  auto late_after_higher = std::vector<Step>{{1}, {3}, {771}, {2}};
  // The timed-out repeat of sequence 2 replaces the earlier delivery, which is why one missing
  // probe is expected.
  auto repeat = std::vector<Step>{{1}, {2, delivered(20.0)}, {2, timed_out()}};
  std::vector<Case> cases = {
      {"1, 3, 2: put back in order, one block", {{1}, {3}, {2}}, false, 1, 3, 0},
      {"late but before anything higher was processed", {{1}, {2}, {5}, {4}, {3}}, false, 1, 5, 0},
      {"late after a sequence 768 above was handed in", late_after_higher, true, 771, 771, 0},
      {"the same sequence twice: the later one kept", repeat, true, 1, 2, 1},
      {"sequence 0", {{0}}, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCqsFold fold = fold_of(c.steps);
    flush_cqs_fold(fold);
    EXPECT_EQ(fold.ordering_lost, c.ordering_lost);
    EXPECT_EQ(fold.block_start.value_or(0), c.block_start);
    EXPECT_EQ(fold.last_sequence.value_or(0), c.last_sequence);
    EXPECT_EQ(fold.max_consecutive_missing, c.max_missing);
    EXPECT_EQ(fold.finalized, c.steps.size()) << "every outcome handed in counts";
    EXPECT_EQ(fold.reorder.held, 0u);
  }
}

TEST(SessionCqsFold, OutcomesWaitForStragglersUntil768Above) {
  SessionCqsFold fold = fold_of(run(1, 768));
  EXPECT_EQ(fold.reorder.held, 768u) << "nothing is 768 below the highest yet";
  EXPECT_FALSE(fold.last_sequence);
  // Sequence 769 puts 1 exactly 768 below the highest, which releases it; the held count stays at
  // 768 because 769 itself now waits.
  fold_cqs_outcome(fold, 1, 769, 0, "cs2", delivered(20.0));
  EXPECT_EQ(fold.last_sequence, 1u);
  EXPECT_EQ(fold.reorder.held, 768u);
  // A jump far ahead releases all that it leaves 768 behind, in order.
  fold_cqs_outcome(fold, 1, 1'000'000, 0, "cs2", delivered(20.0));
  // 1,000,000 minus 768 lies above every held sequence, so 2 through 769 are all released and only
  // 1,000,000 remains; a jump forward is not an ordering loss.
  EXPECT_EQ(fold.last_sequence, 769u);
  EXPECT_EQ(fold.reorder.held, 1u);
  EXPECT_FALSE(fold.ordering_lost);
}

TEST(SessionCqsFold, ABreakInTheSequenceStartsABlockWithoutAGap) {
  // Sequences 1 to 11 form one block ending in a single timeout; 12 to 19 are never handed in, and
  // 20 to 30 form a second block.
  std::vector<Step> steps = run(1, 10);
  steps.push_back({11, timed_out()});
  for (const Step& s : run(20, 30)) steps.push_back(s);
  SessionCqsFold fold = fold_of(steps);
  flush_cqs_fold(fold);
  EXPECT_FALSE(fold.ordering_lost);
  EXPECT_EQ(fold.block_start, 20u);
  EXPECT_EQ(fold.consecutive_missing, 0u) << "restarts at the new block";
  EXPECT_EQ(fold.max_consecutive_missing, 1u);
  // Deliveries one interval apart in each block; the silence between is no gap.
  EXPECT_EQ(fold.max_completed_gap, kSessionReferenceIntervalMs);
}

TEST(SessionCqsFold, ANewGenerationFirstReleasesWhatTheOldOneHeld) {
  // The third step reuses sequence 1 under generation 2; the generation change processes both
  // generation 1 timeouts before the new outcome is buffered.
  SessionCqsFold fold = fold_of({{1, timed_out(), 1}, {2, timed_out(), 1}, {1, delivered(20.0), 2}});
  EXPECT_EQ(fold.max_consecutive_missing, 2u) << "the old generation's outcomes were processed";
  EXPECT_EQ(fold.reorder.held, 1u) << "only the new one waits";
  EXPECT_EQ(fold.generation, 2u);
  flush_cqs_fold(fold);
  EXPECT_FALSE(fold.ordering_lost) << "sequence 1 again is no regression in a new generation";
  EXPECT_EQ(fold.finalized, 3u);
}

TEST(SessionCqsFold, EndpointValuesTable) {
  struct Case {
    const char* name;
    CqsProbeOutcome outcome;
    bool missing;
    std::uint64_t recorded_us;  // 0: nothing recorded
  };
  // Endpoint values are kept in whole microseconds, rounded to nearest: 0.0004 ms is 0.4 us and
  // becomes 0, which counts as missing, while 0.0005 ms is 0.5 us and becomes 1. 10,000.0006 ms
  // rounds to 10,000,001 us, one past the last recordable value of 10,000,000 us.
  const Case cases[] = {
      {"0.0004 ms rounds to 0 us", {CqsOutcomeKind::kDelivered, 0.0004, 20.0}, true, 0},
      {"0.0005 ms rounds to 1 us", {CqsOutcomeKind::kDelivered, 0.0005, 20.0}, false, 1},
      {"10,000 ms", {CqsOutcomeKind::kDelivered, 10'000.0, 20.0}, false, 10'000'000},
      {"10,000.0006 ms is beyond the histogram", {CqsOutcomeKind::kDelivered, 10'000.0006, 20.0}, true, 0},
      {"zero", {CqsOutcomeKind::kDelivered, 0.0, 20.0}, true, 0},
      {"negative", {CqsOutcomeKind::kDelivered, -3.0, 20.0}, true, 0},
      {"NaN", {CqsOutcomeKind::kDelivered, kNaN, 20.0}, true, 0},
      {"+inf", {CqsOutcomeKind::kDelivered, kInf, 20.0}, true, 0},
      {"-inf", {CqsOutcomeKind::kDelivered, -kInf, 20.0}, true, 0},
      {"1e300", {CqsOutcomeKind::kDelivered, 1e300, 20.0}, true, 0},
      {"delivered without an endpoint value", {CqsOutcomeKind::kDeliveredWithoutEndpointRtt, 20.0, 20.0}, true, 0},
      {"a timeout has none to miss", timed_out(1e300), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCqsFold fold = fold_of({{1, c.outcome}});
    EXPECT_EQ(fold.missing_endpoint_rtt, c.missing);
    EXPECT_EQ(fold.rtt_histogram.total_count(), c.recorded_us != 0 ? 1u : 0u);
    if (c.recorded_us != 0) {
      // The histogram reports values at bucket resolution, so the expected maximum is the highest
      // value that shares a bucket with the recorded one.
      EXPECT_EQ(fold.rtt_histogram.max(), fold.rtt_histogram.layout().highest_equivalent(c.recorded_us));
    }
    // A delivery counts as successful even when its endpoint value is rejected.
    EXPECT_EQ(fold.successful, c.outcome.kind == CqsOutcomeKind::kTimedOut ? 0u : 1u);
  }
}

TEST(SessionCqsFold, RoundTripsAreCheckedBeforeTheyArePlaced) {
  struct Case {
    double round_trip_ms;
    bool ordering_lost;
  };
  // A round trip outside 0 to 10,000 ms, or one that is not finite, is refused; the fold then
  // reports lost ordering and keeps no completed delivery.
  for (const Case c : {Case{10'000.0, false}, Case{10'000.1, true}, Case{-0.5, true}, Case{kNaN, true},
                       Case{kInf, true}, Case{0.0, false}}) {
    SCOPED_TRACE(c.round_trip_ms);
    SessionCqsFold fold = fold_of({{1, {CqsOutcomeKind::kDelivered, 20.0, c.round_trip_ms}}});
    flush_cqs_fold(fold);
    EXPECT_EQ(fold.ordering_lost, c.ordering_lost);
    EXPECT_EQ(fold.last_completed_delivery.has_value(), !c.ordering_lost);
    if (!c.ordering_lost) {
      EXPECT_EQ(*fold.last_completed_delivery, c.round_trip_ms);
    }
  }
}

TEST(SessionCqsFold, OngoingGapSinceTheLastDelivery) {
  // q = 1 delivered in 30 ms; q + 3 declared lost 250 ms after it was sent.
  SessionCqsFold fold = fold_of({{1, delivered(30.0)}, {2, timed_out()}, {3, timed_out()}, {4, timed_out(250.0)}});
  flush_cqs_fold(fold);
  // The expected gap runs from the 30 ms delivery to the moment sequence 4 was declared lost: its
  // virtual send time, three reference intervals after sequence 1, plus 250 ms.
  EXPECT_EQ(fold.ongoing_gap, 266.875);
  EXPECT_EQ(fold.max_consecutive_missing, 3u);

  SessionCqsFold no_delivery = fold_of({{1, timed_out()}});
  flush_cqs_fold(no_delivery);
  EXPECT_FALSE(no_delivery.ongoing_gap) << "no delivery in the block yet";
}

TEST(SessionCqsFold, CompletedGapsFollowTheSortedDeliveryTimes) {
  // Replies of 20 ms, one of 500 ms: it lands among later deliveries and
  // leaves two intervals empty where it was expected.
  std::vector<Step> steps = run(1, 700);
  // Index 99 is sequence 100.
  steps[99].outcome = delivered(500.0);
  SessionCqsFold fold = fold_of(steps);
  EXPECT_FALSE(fold.max_completed_gap) << "still held for stragglers";
  flush_cqs_fold(fold);
  EXPECT_EQ(fold.max_completed_gap, 2 * kSessionReferenceIntervalMs);
  EXPECT_TRUE(fold.delivery_times.empty());
}

TEST(SessionCqsFold, DeliveriesCompleteOnceTheSendTimeIsTenSecondsPast) {
  // 641 probes span 10 s of virtual time: the first delivery (at 20 ms)
  // completes only when the virtual send time passes 10,020 ms.
  SessionCqsFold fold = fold_of(run(1, 2000));
  // Sequence n counts as sent (n - 1) reference intervals after sequence 1; deliveries more than
  // 10,000 ms behind that send time are completed, so the last completed one lies within one
  // interval of the limit.
  const std::uint64_t processed = *fold.last_sequence;
  const double sent = static_cast<double>(processed - 1) * kSessionReferenceIntervalMs;
  const double completed = *fold.last_completed_delivery;
  EXPECT_LT(sent - 10'000.0 - completed, kSessionReferenceIntervalMs + 1e-9);
  EXPECT_GT(sent - 10'000.0, completed);
  EXPECT_GE(fold.delivery_times.front(), sent - 10'000.0) << "the later ones wait";
}

TEST(SessionCqsFold, WholeFoldScoreTakesTheMeasuredFeatures) {
  SessionCqsFold fold = fold_of(run(1, 1000));
  const auto scored = score_completed_session(fold, "C:\\Games\\cs2.exe");
  ASSERT_TRUE(scored);
  // These are the features of 1000 contiguous 20 ms deliveries: no loss, no missing run, gaps of
  // one interval and no ongoing gap.
  cq::QualityFeatures expected;
  // 20 ms is 20,000 us, recorded in a slot of 16 us at three digits.
  expected.rtt_p50_ms = 20.015;
  expected.rtt_p95_ms = 20.015;
  expected.rtt_p99_ms = 20.015;
  expected.max_directional_loss_fraction = 0.0;
  expected.max_consecutive_missing_packets = 0;
  expected.max_packet_gap_ms = kSessionReferenceIntervalMs;
  expected.ongoing_packet_gap_ms = 0.0;
  const auto direct = score_probe_features("cs2", expected);
  ASSERT_TRUE(direct && *direct);
  // Scoring the fold must give the same score as scoring these features directly.
  EXPECT_EQ(scored->cqs.score().score(), (*direct)->score().score());
  EXPECT_EQ(scored->finalized, 1000u);
  EXPECT_EQ(scored->successful, 1000u);

  struct Absent {
    const char* name;
    SessionCqsFold fold;
    const char* game;
  };
  // Each fold lacks one thing the scorer needs, so no score is produced; none of these folds is
  // flushed first.
  Absent absent[] = {
      {"only timeouts: no RTT", fold_of(run(1, 100, timed_out())), "cs2"},
      {"no profile for the name", fold_of(run(1, 100)), "dota2.exe"},
      {"ordering lost", fold_of({{1}, {1}, {2}}), "cs2"},
      {"an endpoint RTT missing", fold_of({{1}, {2, {CqsOutcomeKind::kDeliveredWithoutEndpointRtt, 0, 20}}, {3}}), "cs2"},
  };
  for (Absent& a : absent) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(score_completed_session(a.fold, a.game));
  }
}

TEST(SessionCqsFold, ScoringFailuresAreLoggedAtBothCallsites) {
  // A probe outstanding for ever makes the ongoing gap infinite, which the scorer refuses.
  logging::CaptureSink capture;
  SessionCqsFold whole = fold_of({{1}, {2}, {3, timed_out(kInf)}});
  EXPECT_FALSE(score_completed_session(whole, "cs2.exe"));
  // single_delivery_scores_zero is given a flushed fold, whereas score_completed_session receives
  // an unflushed one.
  SessionCqsFold single = fold_of({{1}, {2, timed_out(kInf)}});
  flush_cqs_fold(single);
  EXPECT_FALSE(single_delivery_scores_zero(single, "cs2.exe"));

  // Both failing calls must log the same warning, carrying the error text and the name exactly as
  // passed in.
  const auto warnings = capture.find("completed session cqs scoring failed");
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, logging::Level::kWarn);
    EXPECT_EQ(w.target, "tolv_service::session_cqs");
    EXPECT_EQ(w.field("error"), "feature ongoing_packet_gap_ms is outside its valid range");
    EXPECT_EQ(w.field("game_or_process"), "cs2.exe");
  }
}

TEST(SessionCqsFold, CountersSaturate) {
  SessionCqsFold fold = fold_of({{1, timed_out()}});
  flush_cqs_fold(fold);
  // The counters are set straight to their maxima, then one more timeout in sequence is folded;
  // they must stay at the maximum instead of wrapping to zero.
  fold.finalized = std::numeric_limits<std::uint64_t>::max();
  fold.consecutive_missing = std::numeric_limits<std::uint32_t>::max();
  fold_cqs_outcome(fold, 1, 2, 0, "cs2", timed_out());
  flush_cqs_fold(fold);
  EXPECT_EQ(fold.finalized, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(fold.consecutive_missing, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(fold.max_consecutive_missing, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace tolv::session_cqs
