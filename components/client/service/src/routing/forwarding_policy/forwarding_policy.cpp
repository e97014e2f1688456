/*
 * Compares a direct and an overlay measurement of one destination and records the evidence behind
 * the verdict. compare_direct_overlay_cqs chooses between two rules. With a Pendra
 * representative-node source and a known game profile, it scores both sides through
 * forwarding_cqs_for_side. Otherwise it compares round-trip values taken by measured_rtt or
 * snapshot_rtt. Both paths build each side's record with decision_measurement_evidence and the
 * shared labels with forwarding_cqs_evidence.
 */
#include "routing/forwarding_policy/forwarding_policy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "logging/log.hpp"
#include "routing/forwarding_policy/decision_codes.hpp"
#include "networking/connection-quality/profile.hpp"
#include "session_cqs/probe_cqs.hpp"

namespace tolv::forwarding_policy {

namespace {

using probe_runners::DecisionMeasurement;
using probe_runners::MeasurementStatus;
using state::ForwardingDecisionReason;

constexpr std::string_view kTarget = "tolv_service::routing::forwarding_policy";

// The order makes index equal to the underlying MissingReason value plus one, and the lookup below
// relies on that offset.
constexpr std::array<std::string_view, 12> kMissingReasonNames = {
    "missing_comparable_rtt",     "no_targets",         "unsupported_strategy",
    "missing_representative_target", "invalid_representative_target", "missing_sdr_pop",
    "steamworks_direct_rtt_unavailable", "no_samples", "transport_bind_failed",
    "overlay_provider_timed_out", "overlay_route_unavailable", "terminal_leg_unavailable",
};

std::optional<std::string_view> missing_reason_label(probe_runners::MissingReason reason) {
  // An underlying value of -1 lands on index 0 ("missing_comparable_rtt"). Values below -1 or
  // above 10 fall outside the twelve names and give nullopt.
  const int index = static_cast<int>(reason) + 1;
  if (index < 0 || index >= static_cast<int>(kMissingReasonNames.size())) return std::nullopt;
  return kMissingReasonNames[static_cast<std::size_t>(index)];
}

std::string_view status_label(MeasurementStatus status) {
  switch (status) {
    case MeasurementStatus::Complete: return "complete";
    case MeasurementStatus::Unavailable: return "unavailable";
    case MeasurementStatus::InsufficientEvidence: return "insufficient_evidence";
  }
  // Reached only for a value outside the three enumerators, and such a value is reported as
  // unavailable.
  return "unavailable";
}

// The measured comparable RTT, when it counts: complete and not from the snapshot.
std::optional<double> measured_rtt(const DecisionMeasurement& m) {
  if (m.status != MeasurementStatus::Complete || m.snapshot_based) return std::nullopt;
  return m.comparable_rtt_ms;
}

std::optional<double> snapshot_rtt(const DecisionMeasurement& m) {
  if (m.status != MeasurementStatus::Complete || !m.snapshot_based) return std::nullopt;
  return m.snapshot_rtt_ms;
}

// overlay <= limit, or equal to it up to rounding (a few ulps).
bool within_limit(double overlay, double limit) {
  if (overlay <= limit) return true;
  // The 1.0 floor keeps the tolerance from shrinking to nothing near zero. Example: the limit 40.0
  // + 1.49 and the overlay 0.1 * 414.9 both aim at 41.49, and scale is about 41.49, so differences
  // up to about 3.7e-14 count as equal.
  const double scale = std::max({std::fabs(limit), std::fabs(overlay), 1.0});
  return std::fabs(overlay - limit) <= 4.0 * std::numeric_limits<double>::epsilon() * scale;
}

}  // namespace

std::string_view decision_reason_name(std::uint8_t outcome) {
  // Outcome codes 1 to 6 share their numbers with the reason table, so outcome 3 gives
  // "overlay_within_allowance". Codes outside the table give "none".
  return decision_reason_label(outcome).value_or("none");
}

SideEvidence decision_measurement_evidence(const DecisionMeasurement& m, std::optional<double> comparison_rtt_ms) {
  SideEvidence e;
  e.comparison_rtt_ms = comparison_rtt_ms;
  // Transport and terminal values are copied only when a terminal leg was measured, and the same
  // flag selects the "packet_p95_plus_terminal" basis.
  if (m.terminal_leg_present) {
    e.transport_rtt_p95_ms = m.transport_rtt_p95_ms;
    e.terminal_rtt_ms = m.terminal_rtt_ms;
  }
  e.probe_statistics = m.probe_statistics;
  e.basis = m.snapshot_based        ? "steamworks_snapshot"
            : m.terminal_leg_present ? "packet_p95_plus_terminal"
                                     : "packet_p95";
  e.status = status_label(m.status);
  // A missing reason is reported only for a side without a comparison value.
  if (!comparison_rtt_ms) e.missing_reason = missing_reason_label(m.missing_reason);
  // Snapshot values carry no probe counters.
  if (!m.snapshot_based) {
    e.first_counter = m.first_counter;
    e.second_counter = m.second_counter;
  }
  return e;
}

SideEvidence forwarding_cqs_for_side(std::string_view game_or_process, std::uint32_t quality_profile,
                                     const DecisionMeasurement& m) {
  // Starts from the plain record, whose comparison value is present only for a complete,
  // non-snapshot measurement.
  SideEvidence e = decision_measurement_evidence(m, measured_rtt(m));
  e.cqs_metric = "packet_cqs";
  e.quality_profile = quality_profile == 0 ? "cs2_competitive_v2" : "dota2_ranked_v1";
  e.cqs_inputs = m.cqs_inputs;
  // Scoring needs a complete, non-snapshot measurement with inputs. Any other side stays unscored
  // without a warning.
  if (m.status == MeasurementStatus::Complete && !m.snapshot_based && m.cqs_inputs) {
    auto scored = session_cqs::score_probe_features(game_or_process, session_cqs::quality_features_of(*m.cqs_inputs));
    if (!scored) {
      TOLV_WARN(kTarget, "forwarding cqs scoring failed",
                {{"error", scored.error().display()}, {"game", game_or_process}});
    } else if (*scored && (*scored)->has_score()) {
      e.cqs_scored = true;
      e.cqs = (*scored)->score().score();
      e.score = std::move(**scored);
    }
  }
  // Every unscored side gets the missing-reason label, even when a comparison RTT was present.
  if (!e.cqs_scored) e.missing_reason = missing_reason_label(m.missing_reason);
  return e;
}

ForwardingCqsEvidence forwarding_cqs_evidence(std::int32_t selection_mode, std::int32_t availability,
                                              std::int32_t measurement_source) {
  ForwardingCqsEvidence e;
  // Only 1 means automatic; 0, 2 or any other value reads as overlay_preferred.
  e.selection_mode = selection_mode == 1 ? "automatic" : "overlay_preferred";
  switch (availability) {
    case 0: e.availability = "available"; break;
    case 1: e.availability = "unavailable"; break;
    case 2: e.availability = "timed_out"; break;
    default: break;
  }
  // Source -2 leaves the label absent, while 0 and any unlisted value read as "unavailable".
  switch (measurement_source) {
    case 1: e.measurement_source = "steamworks_sdr"; break;
    case 2: e.measurement_source = "pendra_representative_node_echo"; break;
    case -2: break;
    default: e.measurement_source = "unavailable"; break;
  }
  return e;
}

DirectOverlayComparison compare_direct_overlay_cqs(std::string_view game_or_process, std::int32_t measurement_source,
                                                   const DecisionMeasurement& direct,
                                                   const DecisionMeasurement& overlay) {
  DirectOverlayComparison out;
  std::optional<double> direct_value;
  // The score rule needs both a Pendra representative-node source and a quality profile for the
  // process. Without a profile, control falls through to the round-trip rule using the measured
  // direct RTT.
  if (measurement_source == kSourcePendraRepresentativeNodeEcho) {
    const auto profile = connection_quality::quality_profile_for_process(game_or_process).profile;
    if (profile) {
      // The score rule.
      out.direct = forwarding_cqs_for_side(game_or_process, static_cast<std::uint32_t>(*profile), direct);
      out.overlay = forwarding_cqs_for_side(game_or_process, static_cast<std::uint32_t>(*profile), overlay);
      out.cqs_evidence = forwarding_cqs_evidence(1, 0, kSourcePendraRepresentativeNodeEcho);
      out.both_available = out.direct.cqs_scored && out.overlay.cqs_scored;
      if (out.direct.cqs_scored) out.cqs_evidence.direct_cqs = out.direct.cqs;
      if (out.overlay.cqs_scored) out.cqs_evidence.overlay_cqs = out.overlay.cqs;
      // The overlay is checked first, so when neither side scored the outcome is
      // OverlayEvidenceUnavailable.
      if (!out.overlay.cqs_scored) {
        out.outcome = ComparisonOutcome::OverlayEvidenceUnavailable;
        out.decision = ForwardingDecisionReason::DirectVsOverlayMissingOverlayCqs;
      } else if (!out.direct.cqs_scored) {
        out.outcome = ComparisonOutcome::DirectEvidenceUnavailable;
        out.decision = ForwardingDecisionReason::None;
      } else {
        out.cqs_evidence.overlay_cqs_allowance = kOverlayCqsAllowance;
        // Example with direct 80.0: overlay 79.6 gives 80.1 >= 80.0 and keeps the overlay, while
        // overlay 79.4 gives 79.9 and the direct side wins.
        if (out.overlay.cqs + kOverlayCqsAllowance >= out.direct.cqs) {
          out.outcome = ComparisonOutcome::OverlayCqsAtLeastDirect;
          out.decision = ForwardingDecisionReason::None;
        } else {
          out.outcome = ComparisonOutcome::DirectCqsHigher;
          out.decision = ForwardingDecisionReason::DirectVsOverlayDirectCqsHigher;
        }
      }
      return out;
    }
    direct_value = measured_rtt(direct);
  } else if (measurement_source != kSourceNone) {
    // Any source other than none or Pendra, such as Steamworks SDR, takes the direct value only
    // from a snapshot. kSourceNone leaves the direct value empty.
    direct_value = snapshot_rtt(direct);
  }

  // The round-trip rule.
  const std::optional<double> overlay_value = measured_rtt(overlay);
  out.direct = decision_measurement_evidence(direct, direct_value);
  out.overlay = decision_measurement_evidence(overlay, overlay_value);
  // Selection and availability are fixed to automatic and available here; only the source label
  // varies.
  out.cqs_evidence = forwarding_cqs_evidence(1, 0, measurement_source);
  RttComparison numeric;
  numeric.both_present = direct_value && overlay_value;
  // The limit exists only when there is a direct value, though numeric is always set under this
  // rule. For example, direct 40.0 gives a limit of 41.49.
  if (direct_value) numeric.overlay_limit_ms = *direct_value + kOverlayRttAllowanceMs;
  out.numeric = numeric;
  out.both_available = numeric.both_present;
  if (!overlay_value) {
    out.outcome = ComparisonOutcome::OverlayEvidenceUnavailable;
    // An overlay that did not complete reads as unavailable, while one that completed without a
    // usable RTT is a missing-RTT case.
    out.decision = overlay.status != MeasurementStatus::Complete ? ForwardingDecisionReason::OverlayUnavailable
                                                                 : ForwardingDecisionReason::DirectVsOverlayMissingOverlayRtt;
  } else if (!direct_value) {
    out.outcome = ComparisonOutcome::DirectEvidenceUnavailable;
    out.decision = ForwardingDecisionReason::None;
  } else if (within_limit(*overlay_value, *numeric.overlay_limit_ms)) {
    out.outcome = ComparisonOutcome::OverlayWithinAllowance;
    out.decision = ForwardingDecisionReason::None;
  } else {
    out.outcome = ComparisonOutcome::OverlayOutsideAllowance;
    out.decision = ForwardingDecisionReason::DirectVsOverlayDirectRttLower;
  }
  return out;
}

}  // namespace tolv::forwarding_policy
