#pragma once

// The connection-quality score: seven measured features of a path or a traffic
// session become a score from 0 to 100 (one decimal), a band, the main reason the
// score is not higher and the factors behind it. A pure function of the features
// and a built-in profile; any thread may call it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "networking/connection-quality/profile.hpp"

namespace tolv::connection_quality {

// Every feature is optional: absent means not measured.
struct QualityFeatures {
  std::optional<double> rtt_p50_ms;                                // finite, >= 0
  std::optional<double> rtt_p95_ms;                                // finite, >= 0
  std::optional<double> rtt_p99_ms;                                // finite, >= 0
  std::optional<double> max_directional_loss_fraction;             // finite, 0..1
  std::optional<std::uint32_t> max_consecutive_missing_packets;    // any
  std::optional<double> max_packet_gap_ms;                         // finite, >= 0
  std::optional<double> ongoing_packet_gap_ms;                     // finite, >= 0
  friend bool operator==(const QualityFeatures&, const QualityFeatures&) = default;
};

// The features in index order; the index names a feature in errors.
enum class QualityFeature : std::uint8_t {
  kRttP50Ms = 0,
  kRttP95Ms = 1,
  kRttP99Ms = 2,
  kMaxDirectionalLossFraction = 3,
  kMaxConsecutiveMissingPackets = 4,
  kMaxPacketGapMs = 5,
  kOngoingPacketGapMs = 6,
};

// "rtt_p50_ms", ..., "ongoing_packet_gap_ms".
[[nodiscard]] std::string_view quality_feature_name(QualityFeature feature);

struct QualityFactors {
  double score = 0;        // 0..100
  double latency = 0;      // 0..100
  double spread = 1;       // 0..1; 1 without spread curves
  double loss = 1;         // 0..1
  double missing_run = 1;  // 0..1
  double gap_cap = 100;    // 0..100
  double uncapped = 0;     // the product before the gap cap and the outage rule
};

enum class QualityBand : std::uint8_t {
  kExcellent = 0,
  kGood = 1,
  kFairCompromised = 2,
  kPoor = 3,
  kBad = 4,
};

// "excellent", "good", "fair_compromised", "poor", "bad": the texts of records.
[[nodiscard]] std::string_view quality_band_identifier(QualityBand band);
// "Excellent", "Good", "Fair / Compromised", "Poor", "Bad": the texts users see.
[[nodiscard]] std::string_view quality_band_label(QualityBand band);

enum class QualityReason : std::uint8_t {
  kNone = 0,
  kActiveOutage = 1,
  kHighLatency = 2,
  kHighJitter = 3,
  kPacketLoss = 4,
  kLossBurst = 5,
  kLongGap = 6,
};

// "none", "active_outage", "high_latency", "high_jitter", "packet_loss", "loss_burst", "long_gap".
[[nodiscard]] std::string_view quality_reason_identifier(QualityReason reason);
// "Great for gameplay", "Active outage", ... "Long delivery gap".
[[nodiscard]] std::string_view quality_reason_label(QualityReason reason);

struct QualityComponents {
  double latency_quality = 0;               // to 0.1
  double rtt_spread_factor = 0;             // to 0.001
  double packet_loss_factor = 0;            // to 0.001
  double missing_run_penalty_fraction = 0;  // 1 - missing-run factor, to 0.001
  double packet_gap_score_cap = 0;          // to 0.1
  friend bool operator==(const QualityComponents&, const QualityComponents&) = default;
};

inline constexpr std::string_view kQualityModelVersion = "cqs_v1";
inline constexpr std::uint32_t kQualityFeatureSchemaVersion = 3;

struct QualityScore {
  double score = 0;  // 0..100, to 0.1
  QualityBand band = QualityBand::kBad;
  std::string_view band_label;
  QualityReason dominant_reason = QualityReason::kNone;
  std::string_view reason_label;
  QualityComponents components;
  std::string_view profile_name;  // the profile's game label
  std::uint32_t profile_version = 0;
  std::string_view model_version = kQualityModelVersion;
  std::uint32_t feature_schema_version = kQualityFeatureSchemaVersion;
  CalibrationStatus calibration_status = CalibrationStatus::kEngineeringPrior;
  std::string_view calibration_label;
  ProfileCode profile = ProfileCode::kCs2CompetitiveV2;
};

struct QualityError {
  enum class Kind : std::uint8_t { kEmbeddedProfileInvalid, kMissingFeature, kFeatureOutOfRange };
  Kind kind = Kind::kMissingFeature;
  ProfileCode profile = ProfileCode::kCs2CompetitiveV2;  // kEmbeddedProfileInvalid
  QualityFeature feature = QualityFeature::kRttP50Ms;     // the other two

  // "embedded profile cs2_competitive_v2 failed validation",
  // "required feature rtt_p95_ms is missing",
  // "feature max_directional_loss_fraction is outside its valid range".
  [[nodiscard]] std::string display() const;
  friend bool operator==(const QualityError&, const QualityError&) = default;
};

// Appends the error's display text to `sink`.
void fmt_quality_error(const QualityError& error, std::string& sink);

// The curve's y at `x`, linear between points and flat beyond either end (and for
// an x that is not a number). A checked curve is never empty; an empty one answers NaN.
[[nodiscard]] double curve_value(const Curve& curve, double x);

// The factors of the score. The first absent or invalid feature in index order is
// the error.
[[nodiscard]] std::expected<QualityFactors, QualityError> quality_factors(const ProfileParameters& profile,
                                                                          const QualityFeatures& features);

[[nodiscard]] std::expected<QualityScore, QualityError> score_quality(const QualityFeatures& features,
                                                                      ProfileCode profile);

}  // namespace tolv::connection_quality
