/*
 * Turns the embedded JSON profile texts into checked ProfileParameters and picks the profile for a
 * game process. parse_embedded_profile reads a text with read_profile_document, then runs
 * check_document, which adds check_curve's issues for each curve. Only a document with no issues
 * is moved into parameters. builtin_profile keeps one such result per code in function-local
 * statics, and validate_embedded_profiles reuses those results only when given the very built-in
 * bytes.
 */
#include "networking/connection-quality/profile.hpp"

#include <cmath>
#include <string>

#include "networking/connection-quality/profile_json.hpp"
#include "util/ascii.hpp"
#include "util/text_trim.hpp"

namespace tolv::connection_quality {
namespace {

// The only versions accepted; any other value becomes an issue that carries the version found.
constexpr std::uint32_t kFeatureSchemaVersion = 3;
constexpr std::uint32_t kProfileSchemaVersion = 2;
constexpr std::string_view kCs2Id = "cs2_competitive_v2";
constexpr std::string_view kDota2Id = "dota2_ranked_v1";

// parse_embedded_profile dereferences this result without a test, relying on check_document having
// already refused unknown ids.
std::optional<ProfileCode> profile_code_of(std::string_view id) {
  if (id == kCs2Id) return ProfileCode::kCs2CompetitiveV2;
  if (id == kDota2Id) return ProfileCode::kDota2RankedV1;
  return std::nullopt;
}

std::optional<CalibrationStatus> calibration_of(std::string_view text) {
  if (text == "engineering_prior") return CalibrationStatus::kEngineeringPrior;
  if (text == "provisional_calibration_prior") return CalibrationStatus::kProvisionalCalibrationPrior;
  return std::nullopt;
}

// NaN and infinity fail isfinite; zero and negative values fail the second test.
bool valid_threshold(double value) { return std::isfinite(value) && value > 0; }

// Adds at most one issue of each kind for one curve.
void check_curve(std::string_view name, const Curve& curve, std::uint32_t y_maximum, bool loss,
                 std::vector<ProfileIssue>& issues) {
  auto add = [&](ProfileIssueKind kind, std::uint32_t value = 0) {
    issues.push_back(ProfileIssue{kind, std::string(name), value});
  };
  // A curve shorter than two points gets only kCurveTooShort; its points are not examined.
  if (curve.size() < 2) {
    add(ProfileIssueKind::kCurveTooShort);
    return;
  }
  bool non_finite = false;
  bool x_not_increasing = false;
  bool negative_x = false;
  bool x_above_one = false;
  bool y_out_of_range = false;
  bool y_increasing = false;
  // Each flag is ORed over all points, so several bad points of one kind still give a single
  // issue, added below in a fixed order.
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const auto [x, y] = curve[i];
    non_finite |= !std::isfinite(x) || !std::isfinite(y);
    negative_x |= x < 0;
    x_above_one |= loss && x > 1;
    // Written as a negated range test so that a NaN y, whose comparisons are all false, also
    // counts as out of range.
    y_out_of_range |= !(y >= 0 && y <= y_maximum);
    if (i > 0) {
      const CurvePoint before = curve[i - 1];
      x_not_increasing |= !(x > before.x);
      // Equal neighbouring y values are allowed, as in latency_quality's [0,100],[10,100]; only a
      // rise is flagged.
      y_increasing |= !(y <= before.y);
    }
  }
  if (non_finite) add(ProfileIssueKind::kNonFiniteCurvePoint);
  if (x_not_increasing) add(ProfileIssueKind::kCurveXNotIncreasing);
  if (negative_x) add(ProfileIssueKind::kNegativeCurveX);
  if (x_above_one) add(ProfileIssueKind::kLossCurveXAboveOne);
  if (y_out_of_range) add(ProfileIssueKind::kCurveYOutOfRange, y_maximum);
  if (y_increasing) add(ProfileIssueKind::kCurveYIncreasing);
}

std::vector<ProfileIssue> check_document(const ProfileDocument& doc, ProfileCode expected) {
  std::vector<ProfileIssue> issues;
  auto add = [&](ProfileIssueKind kind, std::string detail = {}, std::uint32_t value = 0) {
    issues.push_back(ProfileIssue{kind, std::move(detail), value});
  };
  // No check stops early, so one text can yield many issues, listed in the order of these checks.
  if (doc.feature_schema_version != kFeatureSchemaVersion) {
    add(ProfileIssueKind::kUnsupportedFeatureSchemaVersion, {}, doc.feature_schema_version);
  }
  if (doc.profile_schema_version != kProfileSchemaVersion) {
    add(ProfileIssueKind::kUnsupportedProfileSchemaVersion, {}, doc.profile_schema_version);
  }
  // An unknown id gives kUnknownProfileId. A known id that differs from `expected`, such as
  // dota2_ranked_v1 checked as cs2, gives kProfileIdMismatch instead.
  if (const auto code = profile_code_of(doc.profile_id); !code) {
    add(ProfileIssueKind::kUnknownProfileId, doc.profile_id);
  } else if (*code != expected) {
    add(ProfileIssueKind::kProfileIdMismatch, doc.profile_id);
  }
  if (!calibration_of(doc.calibration_status)) {
    add(ProfileIssueKind::kUnknownCalibrationStatus, doc.calibration_status);
  }
  if (!valid_threshold(doc.active_outage_threshold_ms)) {
    add(ProfileIssueKind::kInvalidThreshold, "active_outage_threshold_ms");
  }
  const auto& threshold = doc.p95_rtt_spread_threshold_ms;
  if (threshold && !valid_threshold(*threshold)) add(ProfileIssueKind::kInvalidThreshold, "p95_rtt_spread_threshold_ms");
  const auto& curves = doc.curves;
  const bool p95 = curves.p95_rtt_spread_factor.has_value();
  const bool p99 = curves.p99_rtt_spread_factor.has_value();
  // Threshold, p95 curve and p99 curve must be all present or all absent. For example, a threshold
  // and a p95 curve without a p99 curve gives this issue.
  if (!(threshold.has_value() == p95 && p95 == p99)) add(ProfileIssueKind::kIncompleteSpreadConfiguration);
  // Compared only when the curve has points; an empty curve is reported by check_curve as too
  // short. The comparison uses exact equality, and 15.625 is exactly representable as a double.
  if (threshold && p95 && !curves.p95_rtt_spread_factor->empty() &&
      !(*threshold == curves.p95_rtt_spread_factor->front().x)) {
    add(ProfileIssueKind::kSpreadThresholdMismatch);
  }
  // Score curves are bounded by 100 and multiplier curves by 1. Only packet_loss_factor also has
  // its x limited to 1.
  check_curve("latency_quality", curves.latency_quality, 100, false, issues);
  check_curve("packet_loss_factor", curves.packet_loss_factor, 1, true, issues);
  check_curve("missing_run_factor", curves.missing_run_factor, 1, false, issues);
  check_curve("packet_gap_score_cap", curves.packet_gap_score_cap, 100, false, issues);
  if (p95) check_curve("p95_rtt_spread_factor", *curves.p95_rtt_spread_factor, 1, false, issues);
  if (p99) check_curve("p99_rtt_spread_factor", *curves.p99_rtt_spread_factor, 1, false, issues);
  return issues;
}

std::string_view builtin_text(const EmbeddedProfileTexts& texts, ProfileCode code) {
  // Any code other than cs2 selects dota2's text.
  return code == ProfileCode::kCs2CompetitiveV2 ? texts.cs2_competitive_v2 : texts.dota2_ranked_v1;
}

// The very bytes built into the program, not merely equal ones.
bool is_builtin_text(std::string_view text, ProfileCode code) {
  const std::string_view builtin = builtin_text(embedded_profile_texts(), code);
  // Pointer and length must both match, so an equal copy of the bytes returns false and is parsed
  // afresh.
  return text.data() == builtin.data() && text.size() == builtin.size();
}

}  // namespace

std::string_view profile_id_text(ProfileCode code) {
  switch (code) {
    case ProfileCode::kCs2CompetitiveV2: return kCs2Id;
    case ProfileCode::kDota2RankedV1: return kDota2Id;
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

std::string_view profile_game_label(ProfileCode code) {
  switch (code) {
    case ProfileCode::kCs2CompetitiveV2: return "Counter-Strike 2";
    case ProfileCode::kDota2RankedV1: return "Dota 2";
  }
  return "unknown";
}

std::string_view calibration_label(CalibrationStatus status) {
  switch (status) {
    case CalibrationStatus::kEngineeringPrior: return "Engineering prior";
    case CalibrationStatus::kProvisionalCalibrationPrior: return "Provisional calibration prior";
  }
  return "unknown";
}

ProfileLoad parse_embedded_profile(std::string_view text, ProfileCode expected) {
  auto document = read_profile_document(text);
  if (!document) {
    // A read failure gives this one issue, carrying the reader's message, and no checks run.
    return std::unexpected(std::vector<ProfileIssue>{{ProfileIssueKind::kParseFailed, std::move(document.error())}});
  }
  std::vector<ProfileIssue> issues = check_document(*document, expected);
  if (!issues.empty()) return std::unexpected(std::move(issues));
  ProfileDocument& doc = *document;
  // Curves are moved out of the document, which is not used afterwards.
  return ProfileParameters{
      .p95_rtt_spread_threshold_ms = doc.p95_rtt_spread_threshold_ms,
      .curves = std::move(doc.curves),
      .active_outage_threshold_ms = doc.active_outage_threshold_ms,
      .profile_version = doc.profile_version,
      .profile_id = *profile_code_of(doc.profile_id),
      .calibration_status = *calibration_of(doc.calibration_status),
  };
}

const ProfileLoad& builtin_profile(ProfileCode code) {
  // Function-local statics: filled once by the first caller, under the
  // compiler's initialisation guard, and read-only afterwards.
  if (code == ProfileCode::kCs2CompetitiveV2) {
    static const ProfileLoad cs2 =
        parse_embedded_profile(embedded_profile_texts().cs2_competitive_v2, ProfileCode::kCs2CompetitiveV2);
    return cs2;
  }
  if (code == ProfileCode::kDota2RankedV1) {
    static const ProfileLoad dota2 =
        parse_embedded_profile(embedded_profile_texts().dota2_ranked_v1, ProfileCode::kDota2RankedV1);
    return dota2;
  }
  // Built once, for whichever code outside the two enumerators arrives first; its number is
  // printed, as in "code 7".
  static const ProfileLoad unknown = std::unexpected(std::vector<ProfileIssue>{
      {ProfileIssueKind::kUnknownProfileId, "code " + std::to_string(static_cast<unsigned>(code))}});
  return unknown;
}

std::optional<ProfileCode> validate_embedded_profiles(const EmbeddedProfileTexts& texts) {
  // Returns at the first failure, so dota2 is not tried when cs2 fails.
  for (const ProfileCode code : {ProfileCode::kCs2CompetitiveV2, ProfileCode::kDota2RankedV1}) {
    const std::string_view text = builtin_text(texts, code);
    const bool loaded = is_builtin_text(text, code) ? builtin_profile(code).has_value()
                                                    : parse_embedded_profile(text, code).has_value();
    if (!loaded) return code;
  }
  return std::nullopt;
}

ProcessQualityProfile quality_profile_for_process(std::string_view name) {
  // Example: " C:\Games\CS2.EXE " is trimmed and lowered to "c:\games\cs2.exe". Cutting after the
  // last slash or backslash gives "cs2.exe", and stripping ".exe" leaves "cs2".
  const std::string lowered = util::ascii_lower(util::trim_white_space(name));
  std::string_view base = lowered;
  if (const auto cut = base.find_last_of("/\\"); cut != std::string_view::npos) base.remove_prefix(cut + 1);
  // Trimmed again after removing ".exe", so "cs2 .exe" still matches "cs2".
  if (base.ends_with(".exe")) base = util::trim_white_space(base.substr(0, base.size() - 4));
  ProcessQualityProfile result;
  // Any other name, "dota2" included, returns no profile with the default tick interval.
  if (base == "cs2") result.profile = ProfileCode::kCs2CompetitiveV2;
  return result;
}

}  // namespace tolv::connection_quality
