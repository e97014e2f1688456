#pragma once

// The forwarding policy's comparison of a direct and an overlay measurement
// of one destination, and the evidence every forwarding decision carries.
// With a game quality profile and a direct side measured through a Pendra
// representative node the connection-quality scores decide (the overlay gets
// 0.5 of allowance); otherwise round-trip times do (the overlay gets
// 1.49 ms). The comparison never fails: missing inputs show as outcome
// codes and missing-reason labels.

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "probe_runners/decision_measurement.hpp"
#include "session_report/session_report_store.hpp"
#include "state/routes/routes.hpp"

namespace tolv::forwarding_policy {

namespace pb = ::corvan::client::session_telemetry::v1;

inline constexpr double kOverlayRttAllowanceMs = 1.49;
inline constexpr double kOverlayCqsAllowance = 0.5;

// Measurement sources of the direct side.
inline constexpr std::int32_t kSourceNone = 0;
inline constexpr std::int32_t kSourceSteamworksSdr = 1;
inline constexpr std::int32_t kSourcePendraRepresentativeNodeEcho = 2;

// Outcome codes (the `decision_reason` names of the forwarding decision).
enum class ComparisonOutcome : std::uint8_t {
  OverlayCqsAtLeastDirect = 1,
  DirectCqsHigher = 2,
  OverlayWithinAllowance = 3,
  OverlayOutsideAllowance = 4,
  DirectEvidenceUnavailable = 5,
  OverlayEvidenceUnavailable = 6,
};
// "client_preferences_disabled" (0) ... "forwarding_decision_budget_elapsed" (10).
std::string_view decision_reason_name(std::uint8_t outcome);

struct SideEvidence {
  std::optional<double> comparison_rtt_ms;
  std::optional<double> transport_rtt_p95_ms;
  std::optional<double> terminal_rtt_ms;
  probe_runners::ProbeStatistics probe_statistics;
  std::string_view basis;   // "steamworks_snapshot", "packet_p95_plus_terminal", "packet_p95"
  std::string_view status;  // "complete", "unavailable", "insufficient_evidence"
  std::optional<std::string_view> missing_reason;
  std::optional<std::uint32_t> first_counter;  // when not snapshot based
  std::optional<std::uint32_t> second_counter;
  // Filled by forwarding_cqs_for_side.
  bool cqs_scored = false;
  double cqs = 0;
  std::string_view cqs_metric;       // "packet_cqs"
  std::string_view quality_profile;  // "cs2_competitive_v2" or "dota2_ranked_v1"
  std::optional<pb::ProbeCqsResult> score;
  std::optional<pb::ProbeCqsInputs> cqs_inputs;
};

struct ForwardingCqsEvidence {
  std::string_view selection_mode;  // "automatic" or "overlay_preferred"
  std::optional<std::string_view> availability;
  std::optional<std::string_view> measurement_source;
  // Absent until a comparison by score fills them.
  std::optional<double> direct_cqs;
  std::optional<double> overlay_cqs;
  std::optional<double> overlay_cqs_allowance;
};

struct RttComparison {
  bool both_present = false;
  double overlay_allowance_ms = kOverlayRttAllowanceMs;
  std::optional<double> overlay_limit_ms;  // direct value + allowance
};

struct DirectOverlayComparison {
  // 255: overlay; otherwise the direct reason.
  state::ForwardingDecisionReason decision = state::ForwardingDecisionReason::None;
  ComparisonOutcome outcome = ComparisonOutcome::OverlayEvidenceUnavailable;
  std::optional<RttComparison> numeric;  // the RTT rule only
  SideEvidence direct;
  SideEvidence overlay;
  ForwardingCqsEvidence cqs_evidence;
  bool both_available = false;
};

DirectOverlayComparison compare_direct_overlay_cqs(std::string_view game_or_process, std::int32_t measurement_source,
                                                   const probe_runners::DecisionMeasurement& direct,
                                                   const probe_runners::DecisionMeasurement& overlay);

// Scores one side under the profile (0: cs2_competitive_v2, other:
// dota2_ranked_v1); a scoring error is logged (WARN "forwarding cqs scoring
// failed") and the side counts as not scored.
SideEvidence forwarding_cqs_for_side(std::string_view game_or_process, std::uint32_t quality_profile,
                                     const probe_runners::DecisionMeasurement& measurement);

// The side's record with its labels, without the score part.
SideEvidence decision_measurement_evidence(const probe_runners::DecisionMeasurement& measurement,
                                           std::optional<double> comparison_rtt_ms);

ForwardingCqsEvidence forwarding_cqs_evidence(std::int32_t selection_mode, std::int32_t availability,
                                              std::int32_t measurement_source);

// A finished session's CQS as stored, labelled where the session report converts it.
using session_report::session_outcome_cqs_labels;

}  // namespace tolv::forwarding_policy
