/*
 * Turns seven measured path features and a profile's curves into a score from 0 to 100, a band and
 * a dominant reason. score_quality loads the built-in profile and calls quality_factors.
 * quality_factors validates the features in index order with check_features, then reads each
 * factor from a profile curve through curve_value. The product of those factors, capped by the
 * packet-gap curve and forced to 0 during an active outage, becomes the score. score_quality then
 * rounds it to a tenth, bands it and picks a reason, and the name and label functions map each
 * enum to the fixed texts that results and errors carry.
 */
#include "networking/connection-quality/score.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>

#include <fmt/format.h>

namespace tolv::connection_quality {
namespace {

// Half away from zero, to 1/scale.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

// The three outcomes of checking one feature; kMissing and kOutOfRange map onto the two feature
// error kinds.
enum class FeatureCheck : std::uint8_t { kValid, kMissing, kOutOfRange };

// Absent is missing. NaN, infinities, negatives and values above `maximum` are out of range. With
// an infinite maximum only finiteness and sign matter, so 1e300 ms still passes.
FeatureCheck check(const std::optional<double>& value, double maximum) {
  if (!value) return FeatureCheck::kMissing;
  // -0.0 passes as 0.
  return std::isfinite(*value) && *value >= 0 && *value <= maximum ? FeatureCheck::kValid : FeatureCheck::kOutOfRange;
}

// Returns the first failing feature in QualityFeature index order, or nullopt when all seven pass.
std::optional<QualityError> check_features(const QualityFeatures& f) {
  // Infinity as the bound makes the upper test true for every finite value, so only the loss
  // fraction has a real ceiling.
  constexpr double kNoMaximum = std::numeric_limits<double>::infinity();
  // The entries must stay in QualityFeature order, because the loop turns each position straight
  // into the enum value it reports. The missing-packet count is an unsigned integer, so only its
  // presence is checked.
  const std::array<FeatureCheck, 7> checks{
      check(f.rtt_p50_ms, kNoMaximum),
      check(f.rtt_p95_ms, kNoMaximum),
      check(f.rtt_p99_ms, kNoMaximum),
      check(f.max_directional_loss_fraction, 1.0),
      f.max_consecutive_missing_packets ? FeatureCheck::kValid : FeatureCheck::kMissing,
      check(f.max_packet_gap_ms, kNoMaximum),
      check(f.ongoing_packet_gap_ms, kNoMaximum),
  };
  // Both outcomes are tested at each position before moving on, so an earlier out-of-range feature
  // wins over a later absent one. For example, an absent p95 (index 1) together with a loss of 1.2
  // (index 3) reports p95 missing.
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto feature = static_cast<QualityFeature>(i);
    if (checks[i] == FeatureCheck::kMissing) return QualityError{QualityError::Kind::kMissingFeature, {}, feature};
    if (checks[i] == FeatureCheck::kOutOfRange) {
      return QualityError{QualityError::Kind::kFeatureOutOfRange, {}, feature};
    }
  }
  return std::nullopt;
}

// Takes the already rounded score so the band matches the number shown. For example, 84.96 rounds
// to 85.0 and is Excellent, while 84.94 rounds to 84.9 and is Good. Each threshold is inclusive.
QualityBand band_of(double rounded) {
  if (rounded >= 85) return QualityBand::kExcellent;
  if (rounded >= 70) return QualityBand::kGood;
  if (rounded >= 50) return QualityBand::kFairCompromised;
  if (rounded >= 30) return QualityBand::kPoor;
  return QualityBand::kBad;
}

// The factor that cost the most points; a later one that costs as much wins.
QualityReason largest_deficit(const QualityFactors& q) {
  // Each entry is the points one factor removed, in the order the product applies them. Latency
  // costs 100 - latency, spread then costs latency * (1 - spread), loss costs what remains after
  // that, and so on. The gap cap costs only what it cut from the uncapped product, and 0 when it
  // did not bind. Without spread curves spread stays 1, so jitter costs 0.
  const std::array<std::pair<QualityReason, double>, 5> deficits{{
      {QualityReason::kHighLatency, std::max(100 - q.latency, 0.0)},
      {QualityReason::kHighJitter, q.latency * (1 - q.spread)},
      {QualityReason::kPacketLoss, q.latency * q.spread * (1 - q.loss)},
      {QualityReason::kLossBurst, q.latency * q.spread * q.loss * (1 - q.missing_run)},
      {QualityReason::kLongGap, std::max(q.uncapped - q.gap_cap, 0.0)},
  }};
  // Starting from the first entry and comparing it with itself leaves it in place.
  // std::strong_order gives doubles a total order, so the comparison is defined even for NaN.
  auto best = deficits.front();
  for (const auto& d : deficits) {
    // Using >= 0 lets an equal later entry replace the current one. For example, latency 80 costs
    // 20 points, and a gap cap of 60 on an uncapped 80 also costs 20, so kLongGap is chosen.
    if (std::strong_order(d.second, best.second) >= 0) best = d;
  }
  return best.first;
}

}  // namespace

// Names match the field names of QualityFeatures; the fallback covers values cast from integers
// outside the enum.
std::string_view quality_feature_name(QualityFeature feature) {
  switch (feature) {
    case QualityFeature::kRttP50Ms: return "rtt_p50_ms";
    case QualityFeature::kRttP95Ms: return "rtt_p95_ms";
    case QualityFeature::kRttP99Ms: return "rtt_p99_ms";
    case QualityFeature::kMaxDirectionalLossFraction: return "max_directional_loss_fraction";
    case QualityFeature::kMaxConsecutiveMissingPackets: return "max_consecutive_missing_packets";
    case QualityFeature::kMaxPacketGapMs: return "max_packet_gap_ms";
    case QualityFeature::kOngoingPacketGapMs: return "ongoing_packet_gap_ms";
  }
  return "unknown";
}

// Identifier texts for records; a value outside the enum gives unknown.
std::string_view quality_band_identifier(QualityBand band) {
  switch (band) {
    case QualityBand::kExcellent: return "excellent";
    case QualityBand::kGood: return "good";
    case QualityBand::kFairCompromised: return "fair_compromised";
    case QualityBand::kPoor: return "poor";
    case QualityBand::kBad: return "bad";
  }
  return "unknown";
}

// Texts users see. QualityScore keeps the returned view, which points at a string literal.
std::string_view quality_band_label(QualityBand band) {
  switch (band) {
    case QualityBand::kExcellent: return "Excellent";
    case QualityBand::kGood: return "Good";
    case QualityBand::kFairCompromised: return "Fair / Compromised";
    case QualityBand::kPoor: return "Poor";
    case QualityBand::kBad: return "Bad";
  }
  return "unknown";
}

// Covers every reason, including the two that score_quality chooses outside largest_deficit: none
// and active outage.
std::string_view quality_reason_identifier(QualityReason reason) {
  switch (reason) {
    case QualityReason::kNone: return "none";
    case QualityReason::kActiveOutage: return "active_outage";
    case QualityReason::kHighLatency: return "high_latency";
    case QualityReason::kHighJitter: return "high_jitter";
    case QualityReason::kPacketLoss: return "packet_loss";
    case QualityReason::kLossBurst: return "loss_burst";
    case QualityReason::kLongGap: return "long_gap";
  }
  return "unknown";
}

// kNone reads as a positive message because score_quality only chooses it for scores of 90 and
// above.
std::string_view quality_reason_label(QualityReason reason) {
  switch (reason) {
    case QualityReason::kNone: return "Great for gameplay";
    case QualityReason::kActiveOutage: return "Active outage";
    case QualityReason::kHighLatency: return "High latency";
    case QualityReason::kHighJitter: return "High jitter";
    case QualityReason::kPacketLoss: return "Packet loss";
    case QualityReason::kLossBurst: return "Concentrated loss";
    case QualityReason::kLongGap: return "Long delivery gap";
  }
  return "unknown";
}

// Appends to `sink` without clearing it, so a caller can prefix its own text. An invalid profile
// reads only the profile field, and the other kinds read only the feature field. A kind outside
// the three leaves `sink` unchanged.
void fmt_quality_error(const QualityError& error, std::string& sink) {
  switch (error.kind) {
    case QualityError::Kind::kEmbeddedProfileInvalid:
      fmt::format_to(std::back_inserter(sink), "embedded profile {} failed validation", profile_id_text(error.profile));
      return;
    case QualityError::Kind::kMissingFeature:
      fmt::format_to(std::back_inserter(sink), "required feature {} is missing", quality_feature_name(error.feature));
      return;
    case QualityError::Kind::kFeatureOutOfRange:
      fmt::format_to(std::back_inserter(sink), "feature {} is outside its valid range",
                     quality_feature_name(error.feature));
      return;
  }
}

// Builds the text through fmt_quality_error on an empty string, so the two always agree.
std::string QualityError::display() const {
  std::string text;
  fmt_quality_error(*this, text);
  return text;
}

// Walks the points in stored order, so it expects them sorted by x. An x at or below the first
// point gives that point's y; otherwise the first segment whose right end reaches x is
// interpolated. For example, points (10,100), (30,90), (40,50) at x = 35 give 90 + (50 - 90) * (35
// - 30) / (40 - 30) = 70. NaN fails every comparison and falls through to the last y.
double curve_value(const Curve& curve, double x) {
  if (curve.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (x <= curve.front().x) return curve.front().y;
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const CurvePoint a = curve[i - 1];
    const CurvePoint b = curve[i];
    // A segment whose two ends share an x is never interpolated, because an x at that value has
    // already returned at the earlier point.
    if (x <= b.x) return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
  }
  return curve.back().y;
}

// The features are checked first, so no curve ever sees a missing or invalid value.
std::expected<QualityFactors, QualityError> quality_factors(const ProfileParameters& profile,
                                                            const QualityFeatures& features) {
  if (auto error = check_features(features)) return std::unexpected(*error);
  const double p50 = *features.rtt_p50_ms;
  const double p95 = *features.rtt_p95_ms;
  const double p99 = *features.rtt_p99_ms;
  const ProfileCurves& curves = profile.curves;

  // All three percentiles go through the same latency curve; they are combined below.
  const double lq50 = curve_value(curves.latency_quality, p50);
  const double lq95 = curve_value(curves.latency_quality, p95);
  const double lq99 = curve_value(curves.latency_quality, p99);

  QualityFactors q;
  // The spread factor applies only when the profile supplies the threshold and both spread curves.
  // Otherwise q.spread keeps its default of 1 and is left out of the product.
  const bool spread_curves = profile.p95_rtt_spread_threshold_ms && curves.p95_rtt_spread_factor &&
                             curves.p99_rtt_spread_factor;
  if (spread_curves) {
    // A p95 below p50 counts as zero spread rather than a negative x.
    const double s95 = std::max(p95 - p50, 0.0);
    // Below the threshold the p95 curve is not consulted and contributes 1. For example, a spread
    // of 15 against a threshold of 15.625 gives 1.
    const double f95 =
        s95 >= *profile.p95_rtt_spread_threshold_ms ? curve_value(*curves.p95_rtt_spread_factor, s95) : 1.0;
    // The p99 spread has no threshold. The smaller of the two factors becomes the spread factor,
    // so 0.502 and 0.816 give 0.502.
    const double f99 = curve_value(*curves.p99_rtt_spread_factor, std::max(p99 - p50, 0.0));
    q.spread = std::fmin(f95, f99);  // fmin keeps the number when one side is NaN
  }
  // Latency is the p50 quality unless the geometric mean of the p95 and p99 qualities is lower;
  // negatives are clamped to 0 before the square root. For example, 95.6, 90 and 80 give min(95.6,
  // sqrt(7200) ≈ 84.85) = 84.85.
  q.latency = std::fmin(lq50, std::sqrt(std::max(lq95, 0.0) * std::max(lq99, 0.0)));
  q.loss = curve_value(curves.packet_loss_factor, *features.max_directional_loss_fraction);
  // The unsigned count is converted to double to look up the curve.
  q.missing_run = curve_value(curves.missing_run_factor, *features.max_consecutive_missing_packets);
  q.gap_cap = curve_value(curves.packet_gap_score_cap, *features.max_packet_gap_ms);
  // The product before the cap is kept in the result so largest_deficit can measure what the cap
  // removed.
  q.uncapped = spread_curves ? q.latency * q.spread * q.loss * q.missing_run : q.latency * q.loss * q.missing_run;

  // The gap cap is an upper bound, not a factor: an uncapped 68.47 with a cap of 58 scores 58.
  double score = std::fmin(q.uncapped, q.gap_cap);
  // An ongoing gap at or past the profile's threshold forces 0 whatever the other factors are. The
  // uncapped and cap values stay as computed.
  if (*features.ongoing_packet_gap_ms >= profile.active_outage_threshold_ms) score = 0;
  // The clamp keeps curve values outside 0..100 from reaching the score.
  q.score = std::clamp(score, 0.0, 100.0);
  return q;
}

// Fails with kEmbeddedProfileInvalid when the built-in profile did not load, otherwise with the
// first feature error from quality_factors.
std::expected<QualityScore, QualityError> score_quality(const QualityFeatures& features, ProfileCode code) {
  const ProfileLoad& load = builtin_profile(code);
  if (!load) return std::unexpected(QualityError{QualityError::Kind::kEmbeddedProfileInvalid, code, {}});
  const ProfileParameters& profile = *load;
  auto factors = quality_factors(profile, features);
  if (!factors) return std::unexpected(factors.error());
  const QualityFactors& q = *factors;

  QualityScore result;
  // Rounded to one decimal before banding, so the band and reason follow the value shown.
  result.score = round_to(std::clamp(q.score, 0.0, 100.0), 10);
  result.band = band_of(result.score);
  // Tested again on the raw feature, since a score of 0 alone cannot tell an outage from a bad
  // path.
  if (*features.ongoing_packet_gap_ms >= profile.active_outage_threshold_ms) {
    result.dominant_reason = QualityReason::kActiveOutage;
  } else if (result.band == QualityBand::kExcellent && result.score >= 90) {
    result.dominant_reason = QualityReason::kNone;
  } else {
    result.dominant_reason = largest_deficit(q);
  }
  result.band_label = quality_band_label(result.band);
  result.reason_label = quality_reason_label(result.dominant_reason);
  // Points are rounded to 0.1 and fractions to 0.001. The missing-run entry is reported as the
  // fraction lost, 1 - factor, so a factor of 0.7 shows as 0.3.
  result.components = QualityComponents{
      .latency_quality = round_to(q.latency, 10),
      .rtt_spread_factor = round_to(q.spread, 1000),
      .packet_loss_factor = round_to(q.loss, 1000),
      .missing_run_penalty_fraction = round_to(1 - q.missing_run, 1000),
      .packet_gap_score_cap = round_to(q.gap_cap, 10),
  };
  // Profile metadata is copied through so a stored score records which profile and calibration
  // produced it.
  result.profile_name = profile_game_label(profile.profile_id);
  result.profile_version = profile.profile_version;
  result.calibration_status = profile.calibration_status;
  result.calibration_label = calibration_label(profile.calibration_status);
  result.profile = code;
  return result;
}

}  // namespace tolv::connection_quality
