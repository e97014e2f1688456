/*
 * Turns the measured quality features of a probe path into a scored result message.
 * quality_features_of copies whichever fields a ProbeCqsInputs message has set;
 * score_probe_quality looks up the quality profile for the game or process name and, only when
 * every required feature is present, runs the scorer under it; probe_cqs_result copies the score's
 * figures, identifiers and display labels into a ProbeCqsResult. score_probe_features chains the
 * last two. Its result keeps three cases apart: an empty optional (no profile, or a required
 * feature missing), the scorer's error passed through unchanged, or the result.
 */
#include "session_cqs/probe_cqs.hpp"

#include "util/ascii.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_cqs {

namespace cq = connection_quality;

std::string game_key(std::string_view game_or_process) {
  // Trimming and lower-casing come first, so "  D:\Games\Dota2.EXE \t" is reduced as
  // "d:\games\dota2.exe".
  const std::string lowered = util::ascii_lower(util::trim_white_space(game_or_process));
  // The substring test runs before any path handling, so "mycs2launcher.exe" and "cs2_beta.exe"
  // both give "cs2".
  if (lowered.find("cs2") != std::string::npos) return "cs2";
  std::string_view component = lowered;
  // Both separators are cut, so Windows and POSIX paths reduce alike. A trailing separator leaves
  // an empty component, and that falls through to "unknown".
  if (const auto cut = component.find_last_of("/\\"); cut != std::string_view::npos) component.remove_prefix(cut + 1);
  // Works because the text is already lower case, so ".EXE" matches too. ".exe" alone leaves
  // nothing.
  if (component.ends_with(".exe")) component.remove_suffix(4);
  // Trimmed again because a space before the extension survives the cut: "game .exe" becomes "game
  // " and then "game".
  component = util::trim_white_space(component);
  return component.empty() ? "unknown" : std::string(component);
}

std::string_view calibration_status_identifier(cq::CalibrationStatus status) {
  // Any status other than the provisional prior maps to "engineering_prior".
  return status == cq::CalibrationStatus::kProvisionalCalibrationPrior ? "provisional_calibration_prior"
                                                                       : "engineering_prior";
}

// Only fields set on the message are copied; the others stay empty, so an empty message gives
// default features.
cq::QualityFeatures quality_features_of(const pb::ProbeCqsInputs& inputs) {
  cq::QualityFeatures f;
  if (inputs.has_rtt_p50_ms()) f.rtt_p50_ms = inputs.rtt_p50_ms();
  if (inputs.has_rtt_p95_ms()) f.rtt_p95_ms = inputs.rtt_p95_ms();
  if (inputs.has_rtt_p99_ms()) f.rtt_p99_ms = inputs.rtt_p99_ms();
  // The logical round-trip loss fills the directional-loss feature; this is the basis
  // probe_cqs_result reports. The reference interval has no feature.
  if (inputs.has_logical_round_trip_loss_fraction()) f.max_directional_loss_fraction = inputs.logical_round_trip_loss_fraction();
  if (inputs.has_max_consecutive_missing_probes()) f.max_consecutive_missing_packets = inputs.max_consecutive_missing_probes();
  if (inputs.has_max_completed_delivery_gap_ms()) f.max_packet_gap_ms = inputs.max_completed_delivery_gap_ms();
  if (inputs.has_ongoing_delivery_gap_ms()) f.ongoing_packet_gap_ms = inputs.ongoing_delivery_gap_ms();
  return f;
}

std::expected<std::optional<cq::QualityScore>, cq::QualityError> score_probe_quality(
    std::string_view game_or_process, const cq::QualityFeatures& features) {
  // The profile is found by the raw name, not by game_key, so a name whose key is "cs2" can still
  // have no profile.
  const auto profile = cq::quality_profile_for_process(game_or_process).profile;
  if (!profile) return std::optional<cq::QualityScore>();
  // Loss fraction and missing-run count are not checked here. A missing loss fraction reaches the
  // scorer and comes back as its error, not as an empty result.
  if (!features.rtt_p50_ms || !features.rtt_p95_ms || !features.rtt_p99_ms || !features.max_packet_gap_ms ||
      !features.ongoing_packet_gap_ms) {
    return std::optional<cq::QualityScore>();
  }
  auto scored = cq::score_quality(features, *profile);
  // The error is returned as is; callers log it.
  if (!scored) return std::unexpected(scored.error());
  return std::optional<cq::QualityScore>(*scored);
}

pb::ProbeCqsResult probe_cqs_result(const cq::QualityScore& scored) {
  pb::ProbeCqsResult result;
  pb::ScoreResult& score = *result.mutable_score();
  score.set_score(scored.score);
  score.set_band(std::string(cq::quality_band_identifier(scored.band)));
  score.set_band_label(std::string(scored.band_label));
  score.set_dominant_reason(std::string(cq::quality_reason_identifier(scored.dominant_reason)));
  score.set_reason_label(std::string(scored.reason_label));
  pb::ComponentBreakdown& components = *score.mutable_components();
  components.set_latency_quality(scored.components.latency_quality);
  components.set_rtt_spread_factor(scored.components.rtt_spread_factor);
  components.set_packet_loss_factor(scored.components.packet_loss_factor);
  components.set_missing_run_penalty_fraction(scored.components.missing_run_penalty_fraction);
  components.set_packet_gap_score_cap(scored.components.packet_gap_score_cap);
  score.set_profile_name(std::string(scored.profile_name));
  score.set_profile_version(scored.profile_version);
  score.set_model_version(std::string(scored.model_version));
  score.set_feature_schema_version(scored.feature_schema_version);
  score.set_calibration_status(std::string(calibration_status_identifier(scored.calibration_status)));
  score.set_calibration_label(std::string(scored.calibration_label));
  // The profile code is stored one above its enum value: the Counter-Strike 2 competitive profile
  // is written as 1.
  score.set_profile(static_cast<std::int32_t>(scored.profile) + 1);
  // Every result carries the logical round-trip basis, matching the loss field that
  // quality_features_of maps.
  result.set_loss_basis(kLossBasisLogicalRoundTrip);
  return result;
}

std::expected<std::optional<pb::ProbeCqsResult>, cq::QualityError> score_probe_features(
    std::string_view game_or_process, const cq::QualityFeatures& features) {
  const auto scored = score_probe_quality(game_or_process, features);
  if (!scored) return std::unexpected(scored.error());
  // An absent score stays absent and is not turned into an error.
  if (!*scored) return std::optional<pb::ProbeCqsResult>();
  return std::optional<pb::ProbeCqsResult>(probe_cqs_result(**scored));
}

}  // namespace tolv::session_cqs
