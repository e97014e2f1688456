#pragma once

// The two built-in connection-quality profiles: how measured features of a path
// become a quality score for one game. They travel inside the program as JSON
// texts, are read and checked once per process on first use, and are never
// taken from files or the network.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::connection_quality {

enum class ProfileCode : std::uint8_t {
  kCs2CompetitiveV2 = 0,
  kDota2RankedV1 = 1,
};

enum class CalibrationStatus : std::uint8_t {
  kEngineeringPrior = 0,
  kProvisionalCalibrationPrior = 1,
};

// "cs2_competitive_v2" or "dota2_ranked_v1".
[[nodiscard]] std::string_view profile_id_text(ProfileCode code);
// "Counter-Strike 2" or "Dota 2".
[[nodiscard]] std::string_view profile_game_label(ProfileCode code);
// "Engineering prior" or "Provisional calibration prior".
[[nodiscard]] std::string_view calibration_label(CalibrationStatus status);

struct CurvePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

// Points in increasing x; a checked curve has at least two.
using Curve = std::vector<CurvePoint>;

struct ProfileCurves {
  Curve latency_quality;       // RTT ms -> quality 0..100
  Curve packet_loss_factor;    // loss fraction -> multiplier
  Curve missing_run_factor;    // longest missing run -> multiplier
  Curve packet_gap_score_cap;  // longest completed gap ms -> score bound 0..100
  std::optional<Curve> p95_rtt_spread_factor;  // p95 - p50 ms -> multiplier
  std::optional<Curve> p99_rtt_spread_factor;  // p99 - p50 ms -> multiplier
  friend bool operator==(const ProfileCurves&, const ProfileCurves&) = default;
};

struct ProfileParameters {
  // Present exactly when both spread curves are.
  std::optional<double> p95_rtt_spread_threshold_ms;
  ProfileCurves curves;
  double active_outage_threshold_ms = 0;
  std::uint32_t profile_version = 0;
  ProfileCode profile_id = ProfileCode::kCs2CompetitiveV2;
  CalibrationStatus calibration_status = CalibrationStatus::kEngineeringPrior;
  friend bool operator==(const ProfileParameters&, const ProfileParameters&) = default;
};

enum class ProfileIssueKind : std::uint8_t {
  kParseFailed,                      // detail: the reader's error
  kUnsupportedFeatureSchemaVersion,  // value: the version
  kUnsupportedProfileSchemaVersion,  // value: the version
  kUnknownProfileId,                 // detail: the id
  kProfileIdMismatch,                // detail: the id
  kUnknownCalibrationStatus,         // detail: the status
  kInvalidThreshold,                 // detail: the member
  kIncompleteSpreadConfiguration,
  kSpreadThresholdMismatch,
  kCurveTooShort,                    // detail: the curve, likewise below
  kNonFiniteCurvePoint,
  kCurveXNotIncreasing,
  kNegativeCurveX,
  kLossCurveXAboveOne,
  kCurveYOutOfRange,                 // value: the curve's y maximum
  kCurveYIncreasing,
};

// Why a profile text was refused. Never shown to users; only the fact of failure is.
struct ProfileIssue {
  ProfileIssueKind kind = ProfileIssueKind::kParseFailed;
  std::string detail;
  std::uint32_t value = 0;
  friend bool operator==(const ProfileIssue&, const ProfileIssue&) = default;
};

using ProfileLoad = std::expected<ProfileParameters, std::vector<ProfileIssue>>;

// Reads and checks one profile text that should be `expected`. Every failed check
// adds one issue, in check order; a text that cannot be read gives the single
// issue kParseFailed.
[[nodiscard]] ProfileLoad parse_embedded_profile(std::string_view text, ProfileCode expected);

struct EmbeddedProfileTexts {
  std::string_view cs2_competitive_v2;
  std::string_view dota2_ranked_v1;
};

// The texts built into the program.
[[nodiscard]] const EmbeddedProfileTexts& embedded_profile_texts();

// The built-in profile, or the issues that made it fail. The first call for a code
// reads its text; every later one, from any thread, shares that result.
[[nodiscard]] const ProfileLoad& builtin_profile(ProfileCode code);

// The first of cs2, then dota2, that fails to load, or none. With the built-in
// texts this fills the shared cells (dota2's only when cs2 loaded); other texts
// are read on the spot, so a start-up check can be tried with a broken one.
[[nodiscard]] std::optional<ProfileCode> validate_embedded_profiles(
    const EmbeddedProfileTexts& texts = embedded_profile_texts());

inline constexpr double kQualityTickIntervalMs = 15.625;

struct ProcessQualityProfile {
  std::optional<ProfileCode> profile;  // none: this game is not scored
  double tick_interval_ms = kQualityTickIntervalMs;
  friend bool operator==(const ProcessQualityProfile&, const ProcessQualityProfile&) = default;
};

// The profile for a game or process name ("C:\Games\cs2.exe", "cs2"); only
// Counter-Strike 2 has one.
[[nodiscard]] ProcessQualityProfile quality_profile_for_process(std::string_view name);

}  // namespace tolv::connection_quality
