/*
 * Checks score_quality end to end against golden cases for both built-in profiles: exact scores,
 * bands, reasons, rounded components and each result's profile metadata. Separate tests pin the
 * label and identifier texts, the raw factors before rounding, and the first-error rule of feature
 * validation with its display text. Others cover how fmt_quality_error appends and how curve_value
 * interpolates. Most cases are built from a clean path through small mutations, so each differs
 * from its baseline in one or two fields.
 */
#include "networking/connection-quality/score.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::connection_quality {

// Declared in the namespace of QualityComponents so gtest finds it by argument-dependent lookup.
// Failed comparisons then print the five fields in declaration order.
void PrintTo(const QualityComponents& c, std::ostream* os) {
  *os << "{" << c.latency_quality << ", " << c.rtt_spread_factor << ", " << c.packet_loss_factor << ", "
      << c.missing_run_penalty_fraction << ", " << c.packet_gap_score_cap << "}";
}

namespace {

// Short names for the two built-in profiles every test runs against.
constexpr auto kCs2 = ProfileCode::kCs2CompetitiveV2;
constexpr auto kDota2 = ProfileCode::kDota2RankedV1;

// A path with the given RTT percentiles and nothing lost, no gaps.
QualityFeatures clean(double p50, double p95, double p99) {
  // Loss is 0, there is no missing run, the worst gap is 40 ms and there is no ongoing gap. In
  // cases built on it, only the RTT percentiles move the score.
  return QualityFeatures{p50, p95, p99, 0.0, 0u, 40.0, 0.0};
}

// Takes the features by value, so the mutation never alters the base case passed in.
template <class Change>
QualityFeatures with(QualityFeatures f, Change change) {
  change(f);
  return f;
}

// components is optional. Cases that only probe the score, band and reason leave it empty and skip
// that comparison.
struct ScoreCase {
  std::string name;
  ProfileCode profile;
  QualityFeatures features;
  double score;
  QualityBand band;
  QualityReason reason;
  std::optional<QualityComponents> components;
};

TEST(ScoreQuality, GoldenScoresBandsAndReasons) {
  // The baseline most golden cases mutate; on CS2 it scores 95.6 with no reason.
  const QualityFeatures golden = clean(20, 25, 30);
  // Boundary cases sit on the latency curve alone. At 46.75 ms, 90 - 6.75 * 40 / 54 = 85 exactly;
  // at 46.831 ms the score 84.94 rounds to 84.9 and falls to Good; 67 ms gives 90 - 27 * 40 / 54 =
  // 70. The outage cases show the CS2 threshold is inclusive at 500 ms, with 499.999 still
  // Excellent, and that Dota 2 still scores 100 at 1499 ms.
  const std::vector<ScoreCase> cases{
      {"clean", kCs2, golden, 95.6, QualityBand::kExcellent, QualityReason::kNone,
       QualityComponents{95.6, 1.0, 1.0, 0.0, 100.0}},
      {"loss_3_percent", kCs2, with(golden, [](auto& f) { f.max_directional_loss_fraction = 0.03; }), 51.6,
       QualityBand::kFairCompromised, QualityReason::kPacketLoss, QualityComponents{95.6, 1.0, 0.54, 0.0, 100.0}},
      {"ongoing_gap_600", kCs2, with(golden, [](auto& f) { f.ongoing_packet_gap_ms = 600.0; }), 0.0,
       QualityBand::kBad, QualityReason::kActiveOutage, QualityComponents{95.6, 1.0, 1.0, 0.0, 100.0}},
      {"ongoing_gap_just_short", kCs2, with(golden, [](auto& f) { f.ongoing_packet_gap_ms = 499.999; }), 95.6,
       QualityBand::kExcellent, QualityReason::kNone, std::nullopt},
      {"jitter", kCs2, clean(20, 40, 60), 41.3, QualityBand::kPoor, QualityReason::kHighJitter,
       QualityComponents{82.3, 0.502, 1.0, 0.0, 100.0}},
      // p95 - p50 = 15 stays under the 15.625 threshold: the p95 curve (0.6 at its start) is not asked.
      {"spread_under_threshold", kCs2, clean(20, 35, 20), 95.0, QualityBand::kExcellent, QualityReason::kNone,
       QualityComponents{95.0, 1.0, 1.0, 0.0, 100.0}},
      {"dota2_gap_capped", kDota2, QualityFeatures{60.0, 90.0, 150.0, 0.02, 10u, 700.0, 0.0}, 58.0,
       QualityBand::kFairCompromised, QualityReason::kHighLatency, QualityComponents{74.2, 1.0, 0.948, 0.027, 58.0}},
      {"missing_run", kCs2, with(clean(10, 10, 10), [](auto& f) { f.max_consecutive_missing_packets = 8u; }), 70.0,
       QualityBand::kGood, QualityReason::kLossBurst, QualityComponents{100.0, 1.0, 1.0, 0.3, 100.0}},
      // Latency alone: 90 - (rtt - 40) * 40 / 54 between the points (40, 90) and (94, 50).
      {"exactly_85", kCs2, clean(46.75, 46.75, 46.75), 85.0, QualityBand::kExcellent, QualityReason::kHighLatency,
       std::nullopt},
      {"rounds_up_to_85", kCs2, clean(46.804, 46.804, 46.804), 85.0, QualityBand::kExcellent,
       QualityReason::kHighLatency, std::nullopt},
      {"rounds_down_to_84_9", kCs2, clean(46.831, 46.831, 46.831), 84.9, QualityBand::kGood,
       QualityReason::kHighLatency, std::nullopt},
      {"exactly_70", kCs2, clean(67, 67, 67), 70.0, QualityBand::kGood, QualityReason::kHighLatency, std::nullopt},
      {"exactly_50", kCs2, clean(94, 94, 94), 50.0, QualityBand::kFairCompromised, QualityReason::kHighLatency,
       std::nullopt},
      {"exactly_30", kCs2, clean(160, 160, 160), 30.0, QualityBand::kPoor, QualityReason::kHighLatency,
       std::nullopt},
      {"beyond_the_last_point", kCs2, clean(1000, 1000, 1000), 12.0, QualityBand::kBad,
       QualityReason::kHighLatency, std::nullopt},
      // Latency 80 loses 20 points, the gap cap of 60 another 20: the later reason wins.
      {"tie_goes_to_the_later_reason", kCs2,
       with(clean(53.5, 53.5, 53.5), [](auto& f) { f.max_packet_gap_ms = 250.0; }), 60.0,
       QualityBand::kFairCompromised, QualityReason::kLongGap, QualityComponents{80.0, 1.0, 1.0, 0.0, 60.0}},
      {"outage_beats_a_perfect_path", kCs2,
       with(clean(0, 0, 0), [](auto& f) { f.ongoing_packet_gap_ms = 500.0; f.max_packet_gap_ms = 0.0; }), 0.0,
       QualityBand::kBad, QualityReason::kActiveOutage, QualityComponents{100.0, 1.0, 1.0, 0.0, 100.0}},
      {"negative_zero_is_zero", kCs2, clean(-0.0, -0.0, -0.0), 100.0, QualityBand::kExcellent,
       QualityReason::kNone, std::nullopt},
      {"dota2_outage_needs_1500", kDota2, with(golden, [](auto& f) { f.ongoing_packet_gap_ms = 1499.0; }), 100.0,
       QualityBand::kExcellent, QualityReason::kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags every failure below with the case name.
    SCOPED_TRACE(c.name);
    const auto scored = score_quality(c.features, c.profile);
    // ASSERT ends the test at the first failing case and prints the error text instead of
    // dereferencing an empty result.
    ASSERT_TRUE(scored.has_value()) << scored.error().display();
    // Exact comparison holds because round_to divides an integer by 10. That division is correctly
    // rounded, so it gives the same double as the decimal literal.
    EXPECT_EQ(scored->score, c.score);
    EXPECT_EQ(scored->band, c.band);
    EXPECT_EQ(scored->band_label, quality_band_label(c.band));
    EXPECT_EQ(scored->dominant_reason, c.reason);
    EXPECT_EQ(scored->reason_label, quality_reason_label(c.reason));
    if (c.components) {
      EXPECT_EQ(scored->components, *c.components);
    }
    EXPECT_EQ(scored->profile, c.profile);
    EXPECT_EQ(scored->profile_name, profile_game_label(c.profile));
    // Both built-in profiles are at version 1. The model and schema versions come from the
    // constants in the header.
    EXPECT_EQ(scored->profile_version, 1u);
    EXPECT_EQ(scored->model_version, "cqs_v1");
    EXPECT_EQ(scored->feature_schema_version, 3u);
    // Calibration is compared with the loaded profile rather than a literal, so the test follows
    // whatever status each profile carries.
    EXPECT_EQ(scored->calibration_status, builtin_profile(c.profile)->calibration_status);
    EXPECT_EQ(scored->calibration_label, calibration_label(scored->calibration_status));
  }
}

// Pins the exact strings that records and users see.
TEST(ScoreQuality, LabelsAndIdentifiers) {
  EXPECT_EQ(quality_band_identifier(QualityBand::kFairCompromised), "fair_compromised");
  EXPECT_EQ(quality_band_label(QualityBand::kFairCompromised), "Fair / Compromised");
  EXPECT_EQ(quality_band_label(QualityBand::kExcellent), "Excellent");
  EXPECT_EQ(quality_band_identifier(QualityBand::kBad), "bad");
  EXPECT_EQ(quality_reason_identifier(QualityReason::kLossBurst), "loss_burst");
  EXPECT_EQ(quality_reason_label(QualityReason::kLossBurst), "Concentrated loss");
  EXPECT_EQ(quality_reason_label(QualityReason::kNone), "Great for gameplay");
  EXPECT_EQ(quality_reason_label(QualityReason::kLongGap), "Long delivery gap");
  EXPECT_EQ(quality_reason_identifier(QualityReason::kActiveOutage), "active_outage");
}

// Reads the unrounded factors directly. Dota 2 has no spread curves, so spread stays 1 and
// uncapped is latency * loss * missing run: 74.246 * 0.9475 * 0.97333 ≈ 68.47. That is above the
// gap cap of 58, so 58 becomes the score.
TEST(QualityFactors, ProductBeforeTheCapAndWithoutSpreadForDota2) {
  const auto factors = quality_factors(*builtin_profile(kDota2), QualityFeatures{60.0, 90.0, 150.0, 0.02, 10u, 700.0, 0.0});
  ASSERT_TRUE(factors.has_value());
  EXPECT_NEAR(factors->latency, 74.246, 0.001);
  EXPECT_EQ(factors->spread, 1.0);
  EXPECT_NEAR(factors->loss, 0.9475, 1e-12);
  EXPECT_NEAR(factors->missing_run, 0.98 - 0.08 / 12, 1e-12);
  EXPECT_NEAR(factors->uncapped, 68.47, 0.005);
  EXPECT_NEAR(factors->gap_cap, 58.0, 1e-9);
  EXPECT_NEAR(factors->score, 58.0, 1e-9);

  // On CS2 the p95 and p99 spreads of 20 and 40 ms give factors 0.502 and 0.816, and the smaller
  // one multiplies the latency.
  const auto jitter = quality_factors(*builtin_profile(kCs2), clean(20, 40, 60));
  ASSERT_TRUE(jitter.has_value());
  EXPECT_NEAR(jitter->latency, 82.26, 0.005);
  EXPECT_NEAR(jitter->spread, 0.502, 1e-12);  // the p95 factor; the p99 one is 0.816
  EXPECT_NEAR(jitter->uncapped, jitter->latency * 0.502, 1e-9);
}

// Each case carries the expected error value and its display text.
struct FeatureErrorCase {
  std::string name;
  QualityFeatures features;
  QualityError error;
  std::string text;
};

// Validation must not depend on the profile, so every case runs on both built-in profiles.
TEST(ScoreQuality, FirstAbsentOrInvalidFeatureIsTheError) {
  using K = QualityError::Kind;
  using F = QualityFeature;
  const QualityFeatures ok = clean(20, 25, 30);
  // NaN and infinity fail the finiteness test and count as out of range, not missing.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The both case shows index order deciding: the absent p95 at index 1 is reported, not the loss
  // of 1.2 at index 3. nothing_measured reports the first feature, p50. A value as close to zero
  // as -0.001 is already out of range.
  const std::vector<FeatureErrorCase> cases{
      {"p95_absent", with(ok, [](auto& f) { f.rtt_p95_ms.reset(); }), {K::kMissingFeature, {}, F::kRttP95Ms},
       "required feature rtt_p95_ms is missing"},
      {"loss_1_2", with(ok, [](auto& f) { f.max_directional_loss_fraction = 1.2; }),
       {K::kFeatureOutOfRange, {}, F::kMaxDirectionalLossFraction},
       "feature max_directional_loss_fraction is outside its valid range"},
      {"both", with(ok, [](auto& f) { f.rtt_p95_ms.reset(); f.max_directional_loss_fraction = 1.2; }),
       {K::kMissingFeature, {}, F::kRttP95Ms}, "required feature rtt_p95_ms is missing"},
      {"nothing_measured", QualityFeatures{}, {K::kMissingFeature, {}, F::kRttP50Ms},
       "required feature rtt_p50_ms is missing"},
      {"nan_p99", with(ok, [&](auto& f) { f.rtt_p99_ms = kNaN; }), {K::kFeatureOutOfRange, {}, F::kRttP99Ms},
       "feature rtt_p99_ms is outside its valid range"},
      {"negative_p50", with(ok, [](auto& f) { f.rtt_p50_ms = -0.001; }), {K::kFeatureOutOfRange, {}, F::kRttP50Ms},
       "feature rtt_p50_ms is outside its valid range"},
      {"negative_loss", with(ok, [](auto& f) { f.max_directional_loss_fraction = -0.1; }),
       {K::kFeatureOutOfRange, {}, F::kMaxDirectionalLossFraction},
       "feature max_directional_loss_fraction is outside its valid range"},
      {"missing_run_absent", with(ok, [](auto& f) { f.max_consecutive_missing_packets.reset(); }),
       {K::kMissingFeature, {}, F::kMaxConsecutiveMissingPackets},
       "required feature max_consecutive_missing_packets is missing"},
      {"infinite_gap", with(ok, [&](auto& f) { f.max_packet_gap_ms = kInf; }),
       {K::kFeatureOutOfRange, {}, F::kMaxPacketGapMs}, "feature max_packet_gap_ms is outside its valid range"},
      {"ongoing_absent", with(ok, [](auto& f) { f.ongoing_packet_gap_ms.reset(); }),
       {K::kMissingFeature, {}, F::kOngoingPacketGapMs}, "required feature ongoing_packet_gap_ms is missing"},
      {"negative_ongoing", with(ok, [](auto& f) { f.ongoing_packet_gap_ms = -1.0; }),
       {K::kFeatureOutOfRange, {}, F::kOngoingPacketGapMs},
       "feature ongoing_packet_gap_ms is outside its valid range"},
  };
  for (const auto& c : cases) {
    for (const ProfileCode profile : {kCs2, kDota2}) {
      const auto scored = score_quality(c.features, profile);
      ASSERT_FALSE(scored.has_value()) << c.name;
      EXPECT_EQ(scored.error(), c.error) << c.name;
      EXPECT_EQ(scored.error().display(), c.text) << c.name;
    }
  }
}

// display() starts from an empty string, while fmt_quality_error keeps what the sink already
// holds.
TEST(QualityErrorText, NamesTheProfileAndAppendsToTheSink) {
  using K = QualityError::Kind;
  EXPECT_EQ((QualityError{K::kEmbeddedProfileInvalid, kCs2, {}}).display(),
            "embedded profile cs2_competitive_v2 failed validation");
  std::string sink = "score failed: ";
  fmt_quality_error(QualityError{K::kEmbeddedProfileInvalid, kDota2, {}}, sink);
  EXPECT_EQ(sink, "score failed: embedded profile dota2_ranked_v1 failed validation");
}

// Covers the three regions of curve_value: the flat start, the linear segments and the flat end.
TEST(CurveValue, LinearBetweenPointsFlatBeyond) {
  const Curve curve{{10, 100}, {30, 90}, {40, 50}};
  // 20 lies halfway between (10, 100) and (30, 90), giving 95. NaN lands on the last y and minus
  // infinity on the first.
  const std::vector<std::pair<double, double>> cases{
      {-5, 100}, {10, 100}, {20, 95}, {30, 90}, {35, 70}, {40, 50}, {1e9, 50},
      {std::numeric_limits<double>::quiet_NaN(), 50}, {-std::numeric_limits<double>::infinity(), 100},
  };
  // Exact equality works because each chosen x lands on a value the interpolation computes without
  // rounding error.
  for (const auto& [x, y] : cases) EXPECT_EQ(curve_value(curve, x), y) << x;
  // Checked profiles never hold an empty curve; one made by hand answers NaN rather than stopping.
  EXPECT_TRUE(std::isnan(curve_value(Curve{}, 1.0)));
}

}  // namespace
}  // namespace tolv::connection_quality
