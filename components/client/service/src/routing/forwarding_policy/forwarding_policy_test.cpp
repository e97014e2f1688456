/*
 * Tests the direct-versus-overlay comparison, its per-side scoring and label helpers, and the
 * session CQS labelling reached through the policy header. Small builders make measured, snapshot
 * and unavailable measurements. The scoring helper searches for an RTT whose real cs2 score hits a
 * target, so the score-rule cases run against the live scoring model rather than fixed numbers.
 * Tables of cases drive each rule path and check both the outcome code and the decision reason.
 */
#include "routing/forwarding_policy/forwarding_policy.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "session_cqs/probe_cqs.hpp"

namespace tolv::forwarding_policy {
namespace {

using probe_runners::DecisionMeasurement;
using probe_runners::MeasurementStatus;
using probe_runners::MissingReason;
using state::ForwardingDecisionReason;

DecisionMeasurement measured(double rtt) {
  DecisionMeasurement m;
  m.status = MeasurementStatus::Complete;
  m.comparable_rtt_ms = rtt;
  // Distinct counter values let tests see that counters are copied for probe-based sides and
  // dropped for snapshots.
  m.first_counter = 10;
  m.second_counter = 9;
  return m;
}

DecisionMeasurement snapshot(double rtt) {
  DecisionMeasurement m;
  m.status = MeasurementStatus::Complete;
  m.snapshot_based = true;
  m.snapshot_rtt_ms = rtt;
  return m;
}

DecisionMeasurement unavailable(MissingReason reason) {
  DecisionMeasurement m;
  m.status = MeasurementStatus::Unavailable;
  m.missing_reason = reason;
  return m;
}

// All percentiles are equal and there is no loss or missing probe, so the score varies with the
// RTT argument alone.
pb::ProbeCqsInputs inputs_for_rtt(double rtt) {
  pb::ProbeCqsInputs in;
  in.set_rtt_p50_ms(rtt);
  in.set_rtt_p95_ms(rtt);
  in.set_rtt_p99_ms(rtt);
  in.set_logical_round_trip_loss_fraction(0.0);
  in.set_max_consecutive_missing_probes(0);
  in.set_max_completed_delivery_gap_ms(20.0);
  in.set_ongoing_delivery_gap_ms(5.0);
  return in;
}

double cqs_of(const pb::ProbeCqsInputs& in) {
  const auto r = session_cqs::score_probe_features("cs2", session_cqs::quality_features_of(in));
  // Returns NaN on a scoring error or an empty result, so the search below never matches it.
  return r && *r ? (*r)->score().score() : std::nan("");
}

// A measurement whose CQS under the cs2 profile is exactly `target`: the
// latency curve falls steadily, so a fine RTT walk meets every 0.1 step.
DecisionMeasurement scoring(double target) {
  // Walks from 0.00 to 999.99 ms in 0.01 ms steps and returns the first RTT whose score lies
  // within 1e-9 of the target.
  for (int centi = 0; centi < 100'000; ++centi) {
    const auto in = inputs_for_rtt(centi / 100.0);
    if (std::fabs(cqs_of(in) - target) < 1e-9) {
      DecisionMeasurement m = measured(centi / 100.0);
      m.cqs_inputs = in;
      return m;
    }
  }
  ADD_FAILURE() << "no RTT scores " << target;
  return {};
}

struct RttCase {
  const char* name;
  std::string_view game;
  std::int32_t source;
  DecisionMeasurement direct;
  DecisionMeasurement overlay;
  ComparisonOutcome outcome;
  ForwardingDecisionReason decision;
};

TEST(CompareDirectOverlay, RoundTripRuleTable) {
  // 0.1 * 414.9 may differ from the literal 41.49 by rounding, which exercises the ulp tolerance
  // in the limit check.
  const double computed_41_49 = 0.1 * 414.9;  // 41.49 reached another way
  // The SDR cases use a snapshot direct side at 40.0 ms, so the limit is 41.49: 41.4 and both
  // forms of 41.49 stay within it, and 41.6 is outside. A measured direct side under SDR, or no
  // source at all, leaves the direct value empty. The dota2.exe case expects no quality profile,
  // so the Pendra source falls back to comparing measured RTTs.
  const RttCase cases[] = {
      {"overlay 41.4 within", "cs2", kSourceSteamworksSdr, snapshot(40.0), measured(41.4),
       ComparisonOutcome::OverlayWithinAllowance, ForwardingDecisionReason::None},
      {"overlay 41.49 at the limit", "cs2", kSourceSteamworksSdr, snapshot(40.0), measured(41.49),
       ComparisonOutcome::OverlayWithinAllowance, ForwardingDecisionReason::None},
      {"overlay 41.49 computed differently", "cs2", kSourceSteamworksSdr, snapshot(40.0), measured(computed_41_49),
       ComparisonOutcome::OverlayWithinAllowance, ForwardingDecisionReason::None},
      {"overlay 41.6 outside", "cs2", kSourceSteamworksSdr, snapshot(40.0), measured(41.6),
       ComparisonOutcome::OverlayOutsideAllowance, ForwardingDecisionReason::DirectVsOverlayDirectRttLower},
      {"SDR direct not from the snapshot", "cs2", kSourceSteamworksSdr, measured(40.0), measured(41.6),
       ComparisonOutcome::DirectEvidenceUnavailable, ForwardingDecisionReason::None},
      {"no source: no direct value", "cs2", kSourceNone, snapshot(40.0), measured(90.0),
       ComparisonOutcome::DirectEvidenceUnavailable, ForwardingDecisionReason::None},
      {"Pendra without a profile uses comparable RTTs", "dota2.exe", kSourcePendraRepresentativeNodeEcho,
       measured(40.0), measured(41.6), ComparisonOutcome::OverlayOutsideAllowance,
       ForwardingDecisionReason::DirectVsOverlayDirectRttLower},
      {"overlay complete without a value", "cs2", kSourceSteamworksSdr, snapshot(40.0),
       [] { auto m = measured(0); m.comparable_rtt_ms.reset(); return m; }(),
       ComparisonOutcome::OverlayEvidenceUnavailable, ForwardingDecisionReason::DirectVsOverlayMissingOverlayRtt},
      {"overlay unavailable", "cs2", kSourceSteamworksSdr, snapshot(40.0),
       unavailable(MissingReason::OverlayRouteUnavailable), ComparisonOutcome::OverlayEvidenceUnavailable,
       ForwardingDecisionReason::OverlayUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = compare_direct_overlay_cqs(c.game, c.source, c.direct, c.overlay);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.decision, c.decision);
    // Under the round-trip rule, numeric is present even when a side lacks a value, and no CQS is
    // ever recorded.
    ASSERT_TRUE(r.numeric);
    EXPECT_EQ(r.numeric->overlay_allowance_ms, 1.49);
    EXPECT_FALSE(r.cqs_evidence.direct_cqs);
  }
  const auto within = compare_direct_overlay_cqs("cs2", kSourceSteamworksSdr, snapshot(40.0), measured(41.4));
  // OverlayWithinAllowance has code 3, which maps to overlay_within_allowance in the shared reason
  // table.
  EXPECT_EQ(decision_reason_name(static_cast<std::uint8_t>(within.outcome)), "overlay_within_allowance");
  EXPECT_DOUBLE_EQ(*within.numeric->overlay_limit_ms, 41.49);
  EXPECT_TRUE(within.both_available);
  EXPECT_EQ(within.direct.basis, "steamworks_snapshot");
  EXPECT_FALSE(within.direct.first_counter) << "no probe counters for snapshot values";
  // The overlay was probed without a terminal leg, hence the plain packet_p95 basis and its copied
  // counters.
  EXPECT_EQ(within.overlay.basis, "packet_p95");
  EXPECT_EQ(within.overlay.first_counter, 10u);
  EXPECT_EQ(*within.cqs_evidence.measurement_source, "steamworks_sdr");
  const auto missing = compare_direct_overlay_cqs("cs2", kSourceSteamworksSdr, snapshot(40.0),
                                                  unavailable(MissingReason::OverlayRouteUnavailable));
  // Without an overlay comparison value, the side carries the label of its MissingReason.
  EXPECT_EQ(missing.overlay.missing_reason, "overlay_route_unavailable");
  EXPECT_EQ(missing.overlay.status, "unavailable");
}

TEST(CompareDirectOverlay, ScoreRuleTable) {
  // Built once and reused as the direct side of most cases, so those cases differ only in their
  // overlay.
  const DecisionMeasurement direct80 = scoring(80.0);
  const struct {
    const char* name;
    DecisionMeasurement direct;
    DecisionMeasurement overlay;
    ComparisonOutcome outcome;
    ForwardingDecisionReason decision;
  } cases[] = {
      {"79.6 is within 0.5 of 80.0", direct80, scoring(79.6), ComparisonOutcome::OverlayCqsAtLeastDirect,
       ForwardingDecisionReason::None},
      {"79.4 is not", direct80, scoring(79.4), ComparisonOutcome::DirectCqsHigher,
       ForwardingDecisionReason::DirectVsOverlayDirectCqsHigher},
      {"overlay without inputs", direct80, measured(30.0), ComparisonOutcome::OverlayEvidenceUnavailable,
       ForwardingDecisionReason::DirectVsOverlayMissingOverlayCqs},
      {"direct without inputs", measured(30.0), scoring(79.4), ComparisonOutcome::DirectEvidenceUnavailable,
       ForwardingDecisionReason::None},
  };
  // 79.6 + 0.5 = 80.1 reaches 80.0 while 79.4 + 0.5 = 79.9 does not. measured(30.0) carries no CQS
  // inputs, so that side is never scored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A full Windows path is expected to resolve to the cs2 profile, which selects the score rule
    // and the cs2_competitive_v2 label.
    const auto r = compare_direct_overlay_cqs("C:\\Games\\cs2.exe", kSourcePendraRepresentativeNodeEcho, c.direct, c.overlay);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_FALSE(r.numeric) << "no RTT comparison under the score rule";
    EXPECT_EQ(*r.cqs_evidence.measurement_source, "pendra_representative_node_echo");
    EXPECT_EQ(r.overlay.quality_profile, "cs2_competitive_v2");
  }
  // The short process name cs2 is used here, and the same score rule applies.
  const auto higher = compare_direct_overlay_cqs("cs2", kSourcePendraRepresentativeNodeEcho, direct80, scoring(79.4));
  EXPECT_EQ(decision_reason_name(static_cast<std::uint8_t>(higher.outcome)), "direct_cqs_higher");
  // Direct and overlay scores are copied into the shared evidence only when the side was scored.
  EXPECT_DOUBLE_EQ(*higher.cqs_evidence.direct_cqs, 80.0);
  EXPECT_DOUBLE_EQ(*higher.cqs_evidence.overlay_cqs, 79.4);
  EXPECT_EQ(higher.direct.cqs_metric, "packet_cqs");
  EXPECT_EQ(higher.direct.score->score().profile(), 1);
}

TEST(CompareDirectOverlay, AScoringErrorIsLoggedAndCountsAsNotScored) {
  // Captures log records so the warning can be inspected.
  logging::CaptureSink capture;
  DecisionMeasurement broken = scoring(80.0);
  // A loss fraction of 1.5 is expected to make scoring return an error rather than a score.
  broken.cqs_inputs->set_logical_round_trip_loss_fraction(1.5);
  // The missing reason is set so the test can see it labelled on the unscored side.
  broken.missing_reason = MissingReason::NoSamples;
  const SideEvidence side = forwarding_cqs_for_side("cs2", 0, broken);
  EXPECT_FALSE(side.cqs_scored);
  EXPECT_EQ(side.missing_reason, "no_samples");
  const auto warned = capture.find("forwarding cqs scoring failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "tolv_service::routing::forwarding_policy");
  EXPECT_EQ(*warned[0].field("game"), "cs2");
  // The profile label is chosen before scoring, so it appears even when scoring fails.
  EXPECT_EQ(forwarding_cqs_for_side("dota2", 1, broken).quality_profile, "dota2_ranked_v1");
}

TEST(ForwardingCqsEvidence, LabelsTable) {
  EXPECT_EQ(forwarding_cqs_evidence(1, 0, 1).selection_mode, "automatic");
  EXPECT_EQ(forwarding_cqs_evidence(0, 0, 1).selection_mode, "overlay_preferred");
  // Every selection mode other than 1, here 2, reads as overlay_preferred.
  EXPECT_EQ(forwarding_cqs_evidence(2, 0, 1).selection_mode, "overlay_preferred");
  EXPECT_EQ(forwarding_cqs_evidence(1, 1, 1).availability, "unavailable");
  EXPECT_EQ(forwarding_cqs_evidence(1, 2, 1).availability, "timed_out");
  // Availability codes past 2 and measurement source -2 leave their labels absent, while an
  // unknown source such as 7 reads as unavailable.
  EXPECT_FALSE(forwarding_cqs_evidence(1, 3, 1).availability);
  EXPECT_FALSE(forwarding_cqs_evidence(1, 0, -2).measurement_source);
  EXPECT_EQ(forwarding_cqs_evidence(1, 0, 7).measurement_source, "unavailable");
  // Scores are filled only by the score rule, never by this helper.
  EXPECT_FALSE(forwarding_cqs_evidence(1, 0, 1).direct_cqs);
}

TEST(SessionOutcomeCqsLabels, EnumerationsBecomeValueNames) {
  pb::CompletedSessionMatchCqs cqs;
  cqs.set_score(71.5);
  cqs.set_scored_window_count(40);
  cqs.set_method(pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
  cqs.set_loss_basis(pb::SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP);
  cqs.set_profile_id("cs2_competitive_v2");
  cqs.set_model_version("cqs_v1");
  auto out = session_outcome_cqs_labels(cqs);
  EXPECT_EQ(out.aggregation_method(), "SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1");
  EXPECT_EQ(out.loss_basis(), "SESSION_CQS_LOSS_BASIS_LOGICAL_ROUND_TRIP");
  EXPECT_DOUBLE_EQ(out.score(), 71.5);
  EXPECT_EQ(out.scored_window_count(), 40u);
  EXPECT_EQ(out.profile_id(), "cs2_competitive_v2");
  // An out-of-range method value and an unspecified loss basis both come out as their UNSPECIFIED
  // names, and a cleared score stays absent.
  cqs.set_method(static_cast<pb::SessionCqsAggregationMethod>(7));
  cqs.set_loss_basis(pb::SESSION_CQS_LOSS_BASIS_UNSPECIFIED);
  cqs.clear_score();
  out = session_outcome_cqs_labels(cqs);
  EXPECT_EQ(out.aggregation_method(), "SESSION_CQS_AGGREGATION_METHOD_UNSPECIFIED");
  EXPECT_EQ(out.loss_basis(), "SESSION_CQS_LOSS_BASIS_UNSPECIFIED");
  EXPECT_FALSE(out.has_score());
}

}  // namespace
}  // namespace tolv::forwarding_policy
