#pragma once
// Turning a decision step's outcome into the destination's installed decision: only
// while the destination still waits for exactly that decision. A void outcome is
// logged and dropped, so a late task never overwrites a newer state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loss_mitigation/loss_mitigation.hpp"
#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "routing/forwarding_policy/forwarding_policy.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "runtime/decisions/overlay_candidate.hpp"
#include "state/routes/routes.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

// The CQS evidence an outcome carries.
struct ForwardingCqsEvidence {
  forwarding_policy::ForwardingCqsEvidence evidence;
};

// Evidence status codes of `forwarding_cqs_evidence`.
inline constexpr std::int32_t kEvidenceAvailable = 0;
inline constexpr std::int32_t kEvidenceUnavailable = 1;
inline constexpr std::int32_t kEvidenceTimedOut = 2;
inline constexpr std::int32_t kEvidenceNone = -1;
inline constexpr std::int32_t kEvidenceSourceNone = -2;

std::shared_ptr<const ForwardingCqsEvidence> cqs_evidence(std::uint8_t selection_mode, std::int32_t status,
                                                          std::int32_t source);

struct DecisionKey {
  util::SocketAddress destination;
  std::uint64_t decision_id = 0;
  std::uint64_t requested_at_ms = 0;
};

// Installs the outcome when the destination's entry is the pending entry of the key's
// decision id; none otherwise (DEBUG "forwarding decision outcome ignored after
// decision changed").
std::optional<ForwardingDecision> accept_forwarding_decision(const DecisionKey& key, state::ClientCoreState& state,
                                                             ForwardingDecisionOutcome outcome,
                                                             std::uint64_t budget_ms);

// The direct decision of a destination whose overlay side failed. Any class outside
// the table counts as a time-out.
std::optional<ForwardingDecision> direct_decision_for_unavailable_route(
    const DecisionKey& key, state::ClientCoreState& state, std::uint32_t fallback_class, std::uint32_t fallback_reason,
    std::optional<RouteResponseContext> context, std::optional<DestinationIdentity> identity,
    std::uint64_t budget_ms);

// The outcome fields of that decision, without accepting it.
ForwardingDecisionOutcome unavailable_route_outcome(const DecisionKey& key, state::ClientCoreState& state,
                                                    std::uint32_t fallback_class, std::uint32_t fallback_reason,
                                                    std::optional<RouteResponseContext> context,
                                                    std::optional<DestinationIdentity> identity);

using probe_runners::decision_source_of;
using probe_runners::pre_measurement_decision_source;

// The destination kind the store knows for the address: sdr for a Valve relay it has
// routes for or lists in its relay catalogue; 0 otherwise and for IPv6.
std::uint32_t lookup_destination_kind(const state::ClientCoreState& state, const util::SocketAddress& destination);

// ---- route selection summary ------------------------------------------------------

using probe_runners::RouteAnalyticsDescription;

// A chosen route as route analytics describe it; the measurement runners' predictions
// are handed this rule.
RouteAnalyticsDescription describe_route_for_analytics(const state::OverlayIngressRoute& route,
                                                       std::string_view egress);

// What an overlay decision says about how its bundle was chosen and ordered.
struct RouteSelectionSummary {
  std::string destination;
  // The chosen bundle's own fields: its egress, its best (first) route when it has
  // one, the route provider's estimate and the destination kind.
  std::string egress_node;
  std::optional<std::uint64_t> best_route_id;
  std::string best_route_label;
  std::optional<double> estimated_rtt_ms;
  std::int32_t destination_kind = 0;
  std::vector<std::uint64_t> route_ids;  // bundle order
  std::optional<loss_mitigation::MitigationOrdering> ordering;
  std::vector<RouteAnalyticsDescription> routes;  // the ordered routes, in bundle order
};

// The summary of an overlay choice under the loss-mitigation word.
std::shared_ptr<const RouteSelectionSummary> summarize_route_selection(const state::OverlayRouteRecord& bundle,
                                                                       std::uint64_t loss_mitigation_word);

// Route analytics values: `RouteDecisionSource`, `RouteDecisionReason`, `DirectRouteReason`.
std::uint32_t route_decision_source_value(std::uint8_t decision_source);
std::uint32_t route_decision_reason_value(std::uint8_t decision_reason);
std::uint32_t direct_route_reason_value(std::uint8_t direct_reason);

}  // namespace tolv::runtime
