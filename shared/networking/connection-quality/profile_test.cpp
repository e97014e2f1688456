/*
 * Tests profile loading: the built-in profiles, validation of the embedded texts, and the issues
 * parse_embedded_profile reports. ProfileText rebuilds a built-in profile's JSON from its loaded
 * parameters as editable name/value pairs. A case changes those pairs and renders the text in
 * object or array form. The table-driven ProfileIssues suite compares the resulting issue list in
 * order: read failures by substring of their message, check issues exactly. Other tests cover the
 * single shared built-in load across threads, every truncation of a built-in text, very deep
 * nesting, and choosing a profile from a process name.
 */
#include "networking/connection-quality/profile.hpp"

#include <functional>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolv::connection_quality {

// gtest uses this to print a ProfileIssue in failure messages; the kind is shown as its integer
// value.
void PrintTo(const ProfileIssue& issue, std::ostream* os) {
  *os << "{kind " << static_cast<int>(issue.kind) << ", \"" << issue.detail << "\", " << issue.value << "}";
}

namespace {

using Kind = ProfileIssueKind;
constexpr auto kCs2 = ProfileCode::kCs2CompetitiveV2;
constexpr auto kDota2 = ProfileCode::kDota2RankedV1;

// A profile text as members holding raw JSON values, in the members' array order,
// so that a case can change, drop, add or repeat one member and render the text.
struct ProfileText {
  using Members = std::vector<std::pair<std::string, std::string>>;
  // Top-level members in render order. The `curves` entry holds an empty value as a placeholder
  // that render fills.
  Members members;
  Members curves;
  std::string after;                 // appended after the document
  // When set, render returns this text unchanged and ignores the members and `after`.
  std::optional<std::string> whole;  // the text instead of the members

  // Replaces a value where it stands, so its position stays the same, which decides its meaning in
  // array form. An unknown name is appended last.
  static void set_in(Members& list, const std::string& name, std::string value) {
    for (auto& [n, v] : list) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    list.emplace_back(name, std::move(value));
  }
  // Removes every member of that name, so a repeated member also disappears.
  static void erase_in(Members& list, const std::string& name) {
    std::erase_if(list, [&](const auto& m) { return m.first == name; });
  }

  // Returns *this so that changes can be chained in one statement.
  ProfileText& set(const std::string& name, std::string value) {
    set_in(members, name, std::move(value));
    return *this;
  }
  ProfileText& erase(const std::string& name) {
    erase_in(members, name);
    return *this;
  }
  ProfileText& set_curve(const std::string& name, std::string value) {
    set_in(curves, name, std::move(value));
    return *this;
  }
  ProfileText& erase_curve(const std::string& name) {
    erase_in(curves, name);
    return *this;
  }

  static std::string object(const Members& list) {
    std::string out = "{";
    for (const auto& [name, value] : list) out += fmt::format("{}\n  \"{}\": {}", out.size() > 1 ? "," : "", name, value);
    return out + "\n}";
  }
  // Writes values only and drops the names, so list order alone decides which member each value
  // fills.
  static std::string array(const Members& list) {
    std::string out = "[";
    for (const auto& [name, value] : list) out += fmt::format("{}{}", out.size() > 1 ? ", " : "", value);
    return out + "]";
  }

  std::string render(bool array_form = false) const {
    if (whole) return *whole;
    Members top = members;
    const std::string curves_text = array_form ? array(curves) : object(curves);
    for (auto& [name, value] : top) {
      // Only an empty `curves` value is replaced, so a case that sets its own curves text keeps
      // it.
      if (name == "curves" && value.empty()) value = curves_text;
    }
    // `after` follows the closing brace or bracket of the whole document.
    return (array_form ? array(top) : object(top)) + after;
  }
};

// fmt's default formatting of a double gives its shortest round-trip text, so the values read back
// equal the loaded ones.
std::string curve_json(const Curve& curve) {
  std::string out = "[";
  for (const auto& p : curve) out += fmt::format("{}[{}, {}]", out.size() > 1 ? ", " : "", p.x, p.y);
  return out + "]";
}

// The text of a loaded built-in profile, written again member by member. The array
// form holds a null where dota2 has no spread threshold.
ProfileText text_of(ProfileCode code, bool array_form = false) {
  // Version 3 and 2 are written literally, not from the parameters. The round-trip test shows that
  // the built-in texts accept these values.
  const ProfileLoad& load = builtin_profile(code);
  EXPECT_TRUE(load.has_value());
  const ProfileParameters& p = *load;
  ProfileText t;
  t.members = {
      {"feature_schema_version", "3"},
      {"profile_schema_version", "2"},
      {"profile_id", fmt::format("\"{}\"", profile_id_text(code))},
      {"profile_version", fmt::format("{}", p.profile_version)},
      {"calibration_status", code == kCs2 ? "\"engineering_prior\"" : "\"provisional_calibration_prior\""},
      {"active_outage_threshold_ms", fmt::format("{}", p.active_outage_threshold_ms)},
  };
  // The object form leaves out an absent threshold. The array form needs a null there, so that
  // `curves` still lands in the eighth place.
  if (p.p95_rtt_spread_threshold_ms) {
    t.members.emplace_back("p95_rtt_spread_threshold_ms", fmt::format("{}", *p.p95_rtt_spread_threshold_ms));
  } else if (array_form) {
    t.members.emplace_back("p95_rtt_spread_threshold_ms", "null");
  }
  // An empty value marks the placeholder that render fills with the curves text.
  t.members.emplace_back("curves", "");  // filled in by render
  const ProfileCurves& c = p.curves;
  t.curves = {
      {"latency_quality", curve_json(c.latency_quality)},
      {"packet_loss_factor", curve_json(c.packet_loss_factor)},
      {"missing_run_factor", curve_json(c.missing_run_factor)},
      {"packet_gap_score_cap", curve_json(c.packet_gap_score_cap)},
  };
  // Optional curves are written only when present. In array form they are trailing optional
  // values, so dota2's 4-curve array is still accepted.
  if (c.p95_rtt_spread_factor) t.curves.emplace_back("p95_rtt_spread_factor", curve_json(*c.p95_rtt_spread_factor));
  if (c.p99_rtt_spread_factor) t.curves.emplace_back("p99_rtt_spread_factor", curve_json(*c.p99_rtt_spread_factor));
  return t;
}

// validate_embedded_profiles answers nullopt when every embedded text loads. The doubles compared,
// such as 15.625, are exact binary fractions, so exact equality holds.
TEST(BuiltinProfiles, BothLoadWithTheirValues) {
  EXPECT_EQ(validate_embedded_profiles(), std::nullopt);

  const ProfileLoad& cs2 = builtin_profile(kCs2);
  ASSERT_TRUE(cs2.has_value());
  EXPECT_EQ(cs2->profile_id, kCs2);
  EXPECT_EQ(cs2->profile_version, 1u);
  EXPECT_EQ(cs2->calibration_status, CalibrationStatus::kEngineeringPrior);
  EXPECT_EQ(cs2->active_outage_threshold_ms, 500);
  EXPECT_EQ(cs2->p95_rtt_spread_threshold_ms, 15.625);
  const ProfileCurves& c = cs2->curves;
  EXPECT_EQ(c.latency_quality.size(), 8u);
  EXPECT_EQ(c.latency_quality[4], (CurvePoint{94, 50}));
  EXPECT_EQ(c.packet_loss_factor.size(), 11u);
  EXPECT_EQ(c.packet_loss_factor[4], (CurvePoint{0.02, 0.70}));
  EXPECT_EQ(c.missing_run_factor.size(), 8u);
  EXPECT_EQ(c.missing_run_factor.back(), (CurvePoint{64, 0.20}));
  EXPECT_EQ(c.packet_gap_score_cap.size(), 7u);
  EXPECT_EQ(c.packet_gap_score_cap.front(), (CurvePoint{50, 100}));
  ASSERT_TRUE(c.p95_rtt_spread_factor && c.p99_rtt_spread_factor);
  EXPECT_EQ(*c.p95_rtt_spread_factor, (Curve{{15.625, 0.6}, {31.25, 0.25}, {46.875, 0.0}}));
  EXPECT_EQ(c.p99_rtt_spread_factor->size(), 7u);
  EXPECT_EQ(c.p99_rtt_spread_factor->back(), (CurvePoint{125, 0.0}));

  const ProfileLoad& dota2 = builtin_profile(kDota2);
  ASSERT_TRUE(dota2.has_value());
  EXPECT_EQ(dota2->profile_id, kDota2);
  EXPECT_EQ(dota2->calibration_status, CalibrationStatus::kProvisionalCalibrationPrior);
  EXPECT_EQ(dota2->active_outage_threshold_ms, 1500);
  EXPECT_EQ(dota2->p95_rtt_spread_threshold_ms, std::nullopt);
  EXPECT_FALSE(dota2->curves.p95_rtt_spread_factor || dota2->curves.p99_rtt_spread_factor);
  EXPECT_EQ(dota2->curves.latency_quality.back(), (CurvePoint{500, 12}));
  EXPECT_EQ(dota2->curves.packet_gap_score_cap.back(), (CurvePoint{5000, 6}));

  EXPECT_EQ(profile_id_text(kCs2), "cs2_competitive_v2");
  EXPECT_EQ(profile_id_text(kDota2), "dota2_ranked_v1");
  EXPECT_EQ(profile_game_label(kCs2), "Counter-Strike 2");
  EXPECT_EQ(profile_game_label(kDota2), "Dota 2");
  EXPECT_EQ(calibration_label(CalibrationStatus::kEngineeringPrior), "Engineering prior");
  EXPECT_EQ(calibration_label(CalibrationStatus::kProvisionalCalibrationPrior), "Provisional calibration prior");
}

// Sixteen threads alternate between the two codes. Each address must equal the one the main thread
// gets later, so each code has a single load object that is not rebuilt per call.
TEST(BuiltinProfiles, EveryThreadSharesTheOneLoad) {
  std::vector<const ProfileLoad*> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &builtin_profile(i % 2 == 0 ? kCs2 : kDota2); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], &builtin_profile(i % 2 == 0 ? kCs2 : kDota2));
  }
  EXPECT_NE(&builtin_profile(kCs2), &builtin_profile(kDota2));
}

TEST(ValidateEmbeddedProfiles, AnswersTheFirstBrokenTextCs2First) {
  const EmbeddedProfileTexts& builtin = embedded_profile_texts();
  // Fails only because every required member is missing.
  const std::string broken = "{}";
  // Equal bytes elsewhere in memory are read on the spot and load just the same.
  const std::string cs2_copy(builtin.cs2_competitive_v2);
  const std::string dota2_copy(builtin.dota2_ranked_v1);
  struct Case {
    std::string name;
    EmbeddedProfileTexts texts;
    std::optional<ProfileCode> failed;
  };
  // The answer is the first text that fails, with cs2 checked first. "both_broken" answers kCs2,
  // and "swapped" fails at cs2 because its slot holds the dota2 text.
  const std::vector<Case> cases{
      {"builtin", builtin, std::nullopt},
      {"copies", {cs2_copy, dota2_copy}, std::nullopt},
      {"cs2_broken", {broken, builtin.dota2_ranked_v1}, kCs2},
      {"dota2_broken", {builtin.cs2_competitive_v2, broken}, kDota2},
      {"both_broken", {broken, broken}, kCs2},
      {"swapped", {builtin.dota2_ranked_v1, builtin.cs2_competitive_v2}, kCs2},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_embedded_profiles(c.texts), c.failed) << c.name;
}

TEST(ProfileText, ObjectAndArrayFormsReadAsTheBuiltinText) {
  for (const ProfileCode code : {kCs2, kDota2}) {
    for (const bool array_form : {false, true}) {
      const ProfileText text = text_of(code, array_form);
      const ProfileLoad load = parse_embedded_profile(text.render(array_form), code);
      ASSERT_TRUE(load.has_value()) << text.render(array_form);
      EXPECT_EQ(*load, *builtin_profile(code)) << profile_id_text(code) << (array_form ? " as array" : "");
    }
  }
  // Null is an absent optional member, in either form.
  for (const bool array_form : {false, true}) {
    ProfileText dota2 = text_of(kDota2, array_form);
    // dota2's array form already has a null threshold in seventh place, so set replaces it there.
    // The two curve nulls are appended as the fifth and sixth curves.
    dota2.set("p95_rtt_spread_threshold_ms", "null").set_curve("p95_rtt_spread_factor", "null");
    dota2.set_curve("p99_rtt_spread_factor", "null");
    EXPECT_EQ(parse_embedded_profile(dota2.render(array_form), kDota2), builtin_profile(kDota2)) << array_form;
  }
}

// One table case: `change` edits the built-in text of `code`, and an empty `issues` means the load
// must succeed.
struct IssueCase {
  std::string name;
  ProfileCode code;
  std::function<void(ProfileText&)> change;
  std::vector<ProfileIssue> issues;  // kParseFailed: a part of the reader's text
  bool array_form = false;
};

// Check issues without a detail or value compare against an empty string and 0.
ProfileIssue issue(Kind kind, std::string detail = {}, std::uint32_t value = 0) {
  return {kind, std::move(detail), value};
}
// The part only has to occur somewhere in the reader's message, so the case does not depend on the
// rest of the message or on its position.
ProfileIssue parse_failed(std::string part) { return issue(Kind::kParseFailed, std::move(part)); }

// Lets gtest show a failing parameter by its case name.
void PrintTo(const IssueCase& c, std::ostream* os) { *os << c.name; }

// Must list the names in kProfileShape's table order, since the unknown-field message joins them
// that way.
const std::string kProfileMembers =
    "`feature_schema_version`, `profile_schema_version`, `profile_id`, `profile_version`, "
    "`calibration_status`, `active_outage_threshold_ms`, `p95_rtt_spread_threshold_ms`, `curves`";
const std::string kCurveMembers =
    "`latency_quality`, `packet_loss_factor`, `missing_run_factor`, `packet_gap_score_cap`, "
    "`p95_rtt_spread_factor`, `p99_rtt_spread_factor`";

std::vector<IssueCase> issue_cases() {
  using T = ProfileText;
  return {
      // The reader.
      {"duplicate_member", kCs2, [](T& t) { t.members.insert(t.members.begin() + 1, {"profile_version", "1"}); },
       {parse_failed("duplicate field `profile_version` at line 6 column 19")}},
      {"duplicate_curve", kCs2, [](T& t) { t.curves.emplace_back("latency_quality", "[[0, 100], [1, 90]]"); },
       {parse_failed("duplicate field `latency_quality`")}},
      {"unknown_member", kCs2, [](T& t) { t.members.insert(t.members.begin(), {"comment", "\"x\""}); },
       {parse_failed("unknown field `comment`, expected one of " + kProfileMembers + " at line 2 column 11")}},
      {"unknown_member_at_end", kDota2, [](T& t) { t.set("comment", "null"); },
       {parse_failed("unknown field `comment`, expected one of " + kProfileMembers)}},
      {"unknown_curve", kCs2, [](T& t) { t.set_curve("jitter_factor", "[[0, 1], [1, 0]]"); },
       {parse_failed("unknown field `jitter_factor`, expected one of " + kCurveMembers)}},
      {"missing_member", kCs2, [](T& t) { t.erase("calibration_status"); },
       {parse_failed("missing field `calibration_status`")}},
      {"missing_curve", kDota2, [](T& t) { t.erase_curve("packet_gap_score_cap"); },
       {parse_failed("missing field `packet_gap_score_cap`")}},
      {"three_number_point", kCs2, [](T& t) { t.set_curve("latency_quality", "[[0, 100, 5], [10, 100]]"); },
       {parse_failed("invalid length 3, expected an array of length 2")}},
      {"one_number_point", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[[0, 1], [4]]"); },
       {parse_failed("invalid length 1, expected an array of length 2")}},
      {"empty_point", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[[], [4, 1]]"); },
       {parse_failed("invalid length 0, expected an array of length 2")}},
      {"point_not_an_array", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[0, 1]"); },
       {parse_failed("invalid type: integer `0`, expected an array of length 2")}},
      {"curve_as_object", kCs2, [](T& t) { t.set_curve("missing_run_factor", "{}"); },
       {parse_failed("invalid type: map, expected a sequence of points")}},
      {"string_in_point", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[[0, \"1\"], [4, 1]]"); },
       {parse_failed("invalid type: string \"1\", expected f64")}},
      {"trailing_text", kCs2, [](T& t) { t.after = "\n x"; },
       {parse_failed("trailing characters")}},
      {"second_document", kDota2, [](T& t) { t.after = "{}"; },
       {parse_failed("trailing characters")}},
      {"white_space_after", kDota2, [](T& t) { t.after = " \r\n\t"; }, {}},
      {"version_beyond_u32", kCs2, [](T& t) { t.set("profile_version", "4294967296"); },
       {parse_failed("invalid value: integer `4294967296`, expected u32")}},
      {"negative_version", kCs2, [](T& t) { t.set("feature_schema_version", "-3"); },
       {parse_failed("invalid value: integer `-3`, expected u32")}},
      {"fractional_version", kCs2, [](T& t) { t.set("profile_schema_version", "2.0"); },
       {parse_failed("invalid type: floating point `2.0`, expected u32")}},
      {"null_required_member", kCs2, [](T& t) { t.set("active_outage_threshold_ms", "null"); },
       {parse_failed("invalid type: null, expected f64")}},
      {"number_as_id", kCs2, [](T& t) { t.set("profile_id", "0"); },
       {parse_failed("invalid type: integer `0`, expected a string")}},
      {"not_an_object", kCs2, [](T& t) { t.whole = "\"cs2\""; },
       {parse_failed("invalid type: string \"cs2\", expected a profile object")}},
      {"empty_text", kCs2, [](T& t) { t.whole = ""; }, {parse_failed("EOF while parsing a value")}},
      {"short_array", kCs2, [](T& t) { t.members.pop_back(); },
       {parse_failed("invalid length 7, expected an array of 8 profile values")}, true},
      {"dota2_array_without_threshold_and_curves", kDota2, [](T& t) { t.members.resize(6); },
       {parse_failed("invalid length 6, expected an array of 8 profile values")}, true},
      {"long_array", kCs2, [](T& t) { t.members.emplace_back("extra", "0"); },
       {parse_failed("invalid length 9, expected an array of 8 profile values")}, true},
      {"short_curve_array", kDota2, [](T& t) { t.curves.pop_back(); },
       {parse_failed("invalid length 3, expected an array of 6 curves")}, true},

      // The checks, each adding its issue.
      {"feature_schema", kCs2, [](T& t) { t.set("feature_schema_version", "4"); },
       {issue(Kind::kUnsupportedFeatureSchemaVersion, "", 4)}},
      {"profile_schema", kCs2, [](T& t) { t.set("profile_schema_version", "1"); },
       {issue(Kind::kUnsupportedProfileSchemaVersion, "", 1)}},
      {"id_letter_case", kCs2, [](T& t) { t.set("profile_id", "\"CS2_competitive_v2\""); },
       {issue(Kind::kUnknownProfileId, "CS2_competitive_v2")}},
      {"dota2_text_as_cs2", kCs2,
       [](T& t) { t = text_of(kDota2); },
       {issue(Kind::kProfileIdMismatch, "dota2_ranked_v1")}},
      {"calibration", kDota2, [](T& t) { t.set("calibration_status", "\"calibrated\""); },
       {issue(Kind::kUnknownCalibrationStatus, "calibrated")}},
      {"zero_outage_threshold", kDota2, [](T& t) { t.set("active_outage_threshold_ms", "0"); },
       {issue(Kind::kInvalidThreshold, "active_outage_threshold_ms")}},
      {"zero_spread_threshold", kCs2, [](T& t) { t.set("p95_rtt_spread_threshold_ms", "-0.0"); },
       {issue(Kind::kInvalidThreshold, "p95_rtt_spread_threshold_ms"), issue(Kind::kSpreadThresholdMismatch)}},
      {"threshold_without_p99_curve", kCs2, [](T& t) { t.erase_curve("p99_rtt_spread_factor"); },
       {issue(Kind::kIncompleteSpreadConfiguration)}},
      {"spread_curves_without_threshold", kCs2, [](T& t) { t.erase("p95_rtt_spread_threshold_ms"); },
       {issue(Kind::kIncompleteSpreadConfiguration)}},
      {"null_threshold", kCs2, [](T& t) { t.set("p95_rtt_spread_threshold_ms", "null"); },
       {issue(Kind::kIncompleteSpreadConfiguration)}},
      {"threshold_off_the_curve", kCs2, [](T& t) { t.set("p95_rtt_spread_threshold_ms", "16"); },
       {issue(Kind::kSpreadThresholdMismatch)}},
      {"x_not_increasing", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[[0, 1.0], [0, 0.5]]"); },
       {issue(Kind::kCurveXNotIncreasing, "missing_run_factor")}},
      {"y_increasing", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[[0, 0.5], [1, 0.6]]"); },
       {issue(Kind::kCurveYIncreasing, "missing_run_factor")}},
      {"latency_y_101", kCs2, [](T& t) { t.set_curve("latency_quality", "[[0, 101], [10, 100]]"); },
       {issue(Kind::kCurveYOutOfRange, "latency_quality", 100)}},
      {"missing_run_y_101", kCs2, [](T& t) { t.set_curve("missing_run_factor", "[[0, 101], [10, 1]]"); },
       {issue(Kind::kCurveYOutOfRange, "missing_run_factor", 1)}},
      {"negative_y", kDota2, [](T& t) { t.set_curve("packet_gap_score_cap", "[[0, 5], [10, -1]]"); },
       {issue(Kind::kCurveYOutOfRange, "packet_gap_score_cap", 100)}},
      {"negative_x", kDota2, [](T& t) { t.set_curve("latency_quality", "[[-1, 100], [10, 90]]"); },
       {issue(Kind::kNegativeCurveX, "latency_quality")}},
      {"loss_x_above_one", kDota2, [](T& t) { t.set_curve("packet_loss_factor", "[[0, 1], [1.5, 0]]"); },
       {issue(Kind::kLossCurveXAboveOne, "packet_loss_factor")}},
      {"gap_x_above_one_is_fine", kDota2, [](T& t) { t.set_curve("packet_gap_score_cap", "[[0, 100], [1.5, 0]]"); },
       {}},
      {"one_point_curve", kCs2, [](T& t) { t.set_curve("latency_quality", "[[-5, 101]]"); },
       {issue(Kind::kCurveTooShort, "latency_quality")}},
      {"empty_curve", kCs2, [](T& t) { t.set_curve("p99_rtt_spread_factor", "[]"); },
       {issue(Kind::kCurveTooShort, "p99_rtt_spread_factor")}},
      {"empty_p95_curve", kCs2, [](T& t) { t.set_curve("p95_rtt_spread_factor", "[]"); },
       {issue(Kind::kCurveTooShort, "p95_rtt_spread_factor")}},
      {"every_curve_check_once", kCs2,
       [](T& t) { t.set_curve("packet_loss_factor", "[[0.5, 0.5], [0.2, 2], [-1, 3], [2, -1], [1e308, 0]]"); },
       {issue(Kind::kCurveXNotIncreasing, "packet_loss_factor"),
        issue(Kind::kNegativeCurveX, "packet_loss_factor"),
        issue(Kind::kLossCurveXAboveOne, "packet_loss_factor"),
        issue(Kind::kCurveYOutOfRange, "packet_loss_factor", 1),
        issue(Kind::kCurveYIncreasing, "packet_loss_factor")}},
      {"all_collected_in_order", kCs2,
       [](T& t) {
         // Each value sets off one check once. The expected list gives the order in which the
         // checks report, ending with the one-point p99 curve being too short.
         t.set("feature_schema_version", "0").set("profile_schema_version", "0");
         t.set("profile_id", "\"dota2_ranked_v1\"").set("calibration_status", "\"\"");
         t.set("active_outage_threshold_ms", "-500").set("p95_rtt_spread_threshold_ms", "16");
         t.set_curve("p99_rtt_spread_factor", "[[0, 1]]").set_curve("latency_quality", "[[0, 100], [0, 100]]");
         t.set_curve("packet_gap_score_cap", "[[50, 100], [100, 101]]");
       },
       {issue(Kind::kUnsupportedFeatureSchemaVersion, "", 0),
        issue(Kind::kUnsupportedProfileSchemaVersion, "", 0),
        issue(Kind::kProfileIdMismatch, "dota2_ranked_v1"),
        issue(Kind::kUnknownCalibrationStatus, ""),
        issue(Kind::kInvalidThreshold, "active_outage_threshold_ms"),
        issue(Kind::kSpreadThresholdMismatch),
        issue(Kind::kCurveXNotIncreasing, "latency_quality"),
        issue(Kind::kCurveYOutOfRange, "packet_gap_score_cap", 100),
        issue(Kind::kCurveYIncreasing, "packet_gap_score_cap"),
        issue(Kind::kCurveTooShort, "p99_rtt_spread_factor")}},
  };
}

class ProfileIssues : public ::testing::TestWithParam<IssueCase> {};

TEST_P(ProfileIssues, AreCollectedInCheckOrder) {
  const IssueCase& c = GetParam();
  ProfileText text = text_of(c.code, c.array_form);
  // Applied after text_of, so a case may also replace the whole text, as dota2_text_as_cs2 does.
  c.change(text);
  const std::string rendered = text.render(c.array_form);
  const ProfileLoad load = parse_embedded_profile(rendered, c.code);
  // An empty expectation means the load must succeed; this also covers text that only appends
  // white space.
  if (c.issues.empty()) {
    EXPECT_TRUE(load.has_value()) << rendered;
    return;
  }
  ASSERT_FALSE(load.has_value()) << rendered;
  const std::vector<ProfileIssue>& got = load.error();
  // The sizes must match before the loop indexes both lists.
  ASSERT_EQ(got.size(), c.issues.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const ProfileIssue& want = c.issues[i];
    // A read failure is matched by substring; any other issue must equal the expected one in kind,
    // detail and value.
    if (want.kind == Kind::kParseFailed) {
      EXPECT_EQ(got[i].kind, Kind::kParseFailed);
      EXPECT_NE(got[i].detail.find(want.detail), std::string::npos) << got[i].detail;
    } else {
      EXPECT_EQ(got[i], want) << "issue " << i;
    }
  }
}

// gtest uses each case's name as the test name, so names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ProfileIssues, ::testing::ValuesIn(issue_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ProfileText, EveryCutOfABuiltinTextIsOneReadFailure) {
  const std::string_view text = embedded_profile_texts().cs2_competitive_v2;
  // One past the last '}'. Every shorter prefix lacks the closing brace, so none can be a whole
  // document.
  const std::size_t end = text.rfind('}') + 1;
  for (std::size_t size = 0; size < end; ++size) {
    ProfileLoad load;
    ASSERT_NO_THROW(load = parse_embedded_profile(text.substr(0, size), kCs2));
    ASSERT_FALSE(load.has_value()) << size;
    // Exactly one issue, because a read failure ends the load before any value check runs.
    ASSERT_EQ(load.error().size(), 1u) << size;
    EXPECT_EQ(load.error()[0].kind, Kind::kParseFailed) << size;
  }
  // Nesting far beyond any profile ends in the reader's budget, not the stack.
  const ProfileLoad deep = parse_embedded_profile(std::string(100000, '['), kCs2);
  ASSERT_FALSE(deep.has_value());
  // The message must say that the depth limit stopped the read.
  EXPECT_NE(deep.error()[0].detail.find("recursion limit exceeded"), std::string::npos) << deep.error()[0].detail;
}

TEST(QualityProfileForProcess, OnlyCounterStrikeTwoHasOne) {
  const std::vector<std::pair<std::string, std::optional<ProfileCode>>> cases{
      {"C:\\Games\\CS2.EXE", kCs2},
      {"cs2.exe", kCs2},
      {" cs2 ", kCs2},
      {"\tCS2.exe\n", kCs2},
      {"/x/cs2", kCs2},
      {"/opt/cs2", kCs2},
      {"cs2 .exe", kCs2},
      {"C:\\Games\\ cs2.exe", kCs2},
      {"cs2.exe.bak", std::nullopt},
      {"cs2go", std::nullopt},
      {"cs2_beta.exe", std::nullopt},
      {"dota2.exe", std::nullopt},
      {"dota2", std::nullopt},
      {"C:\\cs2\\game.exe", std::nullopt},
      {".exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, profile] : cases) {
    // The second field is 15.625 in every case, so only the profile code depends on the name. The
    // cases match cs2 through a path, in any letter case, with surrounding white space and with or
    // without ".exe", while "cs2.exe.bak", "cs2go" and a cs2 directory give no profile.
    EXPECT_EQ(quality_profile_for_process(name), (ProcessQualityProfile{profile, 15.625})) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace tolv::connection_quality
