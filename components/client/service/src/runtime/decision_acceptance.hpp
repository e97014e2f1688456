#pragma once
// Turning a decision step's outcome into the destination's installed decision: only
// while the destination still waits for exactly that decision. A void outcome is
// logged and dropped, so a late task never overwrites a newer state.

#include <cstdint>
#include <optional>

#include "probe_runners/destination_prediction/transport_prediction.hpp"
#include "routing/forwarding_policy/forwarding_policy.hpp"
#include "runtime/forwarding_decision.hpp"
#include "runtime/overlay_candidate.hpp"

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

// Route analytics values: `RouteDecisionSource`, `RouteDecisionReason`, `DirectRouteReason`.
std::uint32_t route_decision_source_value(std::uint8_t decision_source);
std::uint32_t route_decision_reason_value(std::uint8_t decision_reason);
std::uint32_t direct_route_reason_value(std::uint8_t direct_reason);

}  // namespace tolv::runtime
