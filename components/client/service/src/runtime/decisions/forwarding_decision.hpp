#pragma once
// What a new game destination's forwarding decision is made of: the run's forwarding
// settings, the codes that explain a decision, the outcome a decision step forms, the
// request that starts a decision task and the record it hands the data-plane loop
// through the decision channel.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation.hpp"
#include "routing/forwarding_policy/decision_codes.hpp"
#include "rt/mpsc.hpp"
#include "state/control/lifecycle.hpp"
#include "state/routes/routes.hpp"
#include "tolv_api_v1.pb.h"
#include "util/socket_address.hpp"

namespace tolv::runtime {

// Built by the route-candidate resolution; shared between the outcome, the decision
// and the flow it is applied to.
struct OverlayCandidateInfo;
// The destination probe's summary, the CQS evidence and the route selection summary
// a decision step may carry.
struct DestinationProbeSummary;
struct ForwardingCqsEvidence;
struct RouteSelectionSummary;

// The direct-against-overlay measurement bounds of a run.
struct DirectVsOverlaySettings {
  std::uint64_t direct_vs_overlay_measurement_duration_ms = 2000;
  std::uint64_t direct_vs_overlay_per_probe_timeout_ms = 200;
  std::uint32_t direct_vs_overlay_target_sample_count = 256;
  std::uint32_t direct_vs_overlay_max_probe_rate_pps = 128;
  friend bool operator==(const DirectVsOverlaySettings&, const DirectVsOverlaySettings&) = default;
};

// A copy of the run's forwarding options, one per decision task.
struct ForwardingDecisionSettings {
  std::uint64_t forwarding_decision_budget_ms = 5000;
  std::uint64_t direct_vs_overlay_idle_reevaluation_ms = 172'800'000;
  std::uint64_t route_provider_vexor_request_timeout_ms = 3000;
  DirectVsOverlaySettings direct_vs_overlay;
  friend bool operator==(const ForwardingDecisionSettings&, const ForwardingDecisionSettings&) = default;
};

DirectVsOverlaySettings direct_vs_overlay_settings(const state::ClientConfig& config);
ForwardingDecisionSettings forwarding_decision_settings(const state::ClientConfig& config);

using state::ForwardingSelectionMode;

using forwarding_policy::DecisionReason;
using forwarding_policy::DecisionSource;
using forwarding_policy::DestinationKind;

// The direct reasons are the state store's forwarding-decision reasons (255: none).
using DirectReason = state::ForwardingDecisionReason;

// Selection byte: this value is the overlay, any other is direct and holds the
// direct reason that made it so.
inline constexpr std::uint8_t kSelectionOverlay = 255;

// Log names of the coded fields; "unknown" outside their tables.
std::string_view destination_kind_name(std::uint32_t code);
std::string_view decision_source_name(std::uint8_t code);
std::string_view decision_reason_name(std::uint8_t code);
// "none" for 255.
std::string_view direct_reason_name(std::uint8_t reason);
std::string_view selection_name(std::uint8_t selection);
// Any byte other than 2 is automatic.
std::string_view selection_mode_name(std::uint8_t mode);

// Which route request stands behind a candidate or its absence.
struct RouteResponseContext {
  std::string client_request_id;
  util::SocketAddress destination;
  std::uint64_t sent_at_ms = 0;
  // By entry node id, how old its first-mile figures were when the request left.
  std::map<std::string, std::uint64_t> first_mile_age_ms{};
};

// A direct choice: straight to the destination, and why.
struct DirectRouteChoice {
  util::SocketAddress destination;
  std::shared_ptr<const std::string> destination_pop_id;  // empty text when unknown
  std::uint32_t route_fallback_reason = 0;
  std::uint32_t destination_kind = 0xFFFF'FFFF;  // all bits: unknown
  std::uint8_t direct_reason = static_cast<std::uint8_t>(DirectReason::None);
};

// Candidate sources, numbered as the route candidate source values.
inline constexpr std::uint32_t kCandidateSourceLocalInventory = 1;
inline constexpr std::uint32_t kCandidateSourceRouteProvider = 2;
inline constexpr std::uint32_t kCandidateSourceNone = 3;

// What a decision step hands to the acceptance of a decision.
struct ForwardingDecisionOutcome {
  std::optional<RouteResponseContext> route_response_context;
  std::shared_ptr<const DestinationProbeSummary> probe_summary;
  std::shared_ptr<const ForwardingCqsEvidence> cqs_evidence;
  std::shared_ptr<const RouteSelectionSummary> route_selection_summary;
  // The route provider's estimate against the measured overlay, with the route request's facts.
  std::optional<::tolv::api::v1::OverlayEstimateComparison> overlay_estimate;
  std::string destination_pop_id;
  // Null candidate: the direct choice holds.
  std::shared_ptr<const OverlayCandidateInfo> overlay_choice;
  DirectRouteChoice direct_choice;
  std::optional<util::SocketAddress> candidate_addr;
  std::shared_ptr<const OverlayCandidateInfo> candidate_info;
  std::uint64_t decided_at_ms = 0;
  std::uint32_t destination_kind = 0;
  std::uint32_t candidate_source = kCandidateSourceNone;
  std::uint32_t route_fallback_reason = 0;
  std::uint8_t selection_mode = static_cast<std::uint8_t>(ForwardingSelectionMode::Automatic);
  std::uint8_t decision_source = 0;
  std::uint8_t decision_reason = 0;
  std::uint8_t selection = kSelectionOverlay;
  std::uint8_t direct_reason = static_cast<std::uint8_t>(DirectReason::None);
};

// An accepted decision, as the data-plane loop receives and applies it.
struct ForwardingDecision {
  state::DecisionRecordRef explanation;
  std::string_view comparison_policy;  // "policy_only", "rtt_allowance" or "packet_cqs"
  std::optional<RouteResponseContext> route_response_context;
  std::string selection_id;  // UUID v4, hyphenated
  std::string destination_pop_id;
  util::SocketAddress destination;
  std::optional<util::SocketAddress> candidate_address;
  std::uint64_t decision_id = 0;
  std::shared_ptr<const OverlayCandidateInfo> candidate_info;
  // Overlay decisions: how the bundle was chosen and ordered.
  std::shared_ptr<const RouteSelectionSummary> route_selection_summary;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t budget_ms = 0;
  std::uint32_t destination_kind = 0;
  std::uint32_t candidate_source = kCandidateSourceNone;
  std::uint32_t route_fallback_reason = 0;
  std::uint8_t selection_mode = static_cast<std::uint8_t>(ForwardingSelectionMode::Automatic);
  std::uint8_t decision_source = 0;
  std::uint8_t decision_reason = 0;
  std::uint8_t selection = kSelectionOverlay;
  std::uint8_t direct_reason = static_cast<std::uint8_t>(DirectReason::None);

  bool selects_overlay() const { return selection == kSelectionOverlay; }
};

using DecisionSender = rt::mpsc::Sender<ForwardingDecision>;
using DecisionReceiver = rt::mpsc::Receiver<ForwardingDecision>;

// What the loop gives a new decision task.
struct ForwardingDecisionRequest {
  util::SocketAddress destination;
  std::uint64_t decision_id = 0;
  std::uint64_t requested_at_ms = 0;
  rt::CancellationToken token;
  DecisionSender decisions;
  ForwardingDecisionSettings settings;
};

// decided_at - requested_at, 0 when the clock went back.
constexpr std::uint64_t decision_elapsed_ms(std::uint64_t requested_at_ms, std::uint64_t decided_at_ms) {
  return decided_at_ms > requested_at_ms ? decided_at_ms - requested_at_ms : 0;
}

}  // namespace tolv::runtime
