#pragma once
// The overlay side of a forwarding decision: the candidate a route answer (or the
// stored answer of the destination) gives, and the outcome of looking for one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "routing/route_fallback.hpp"
#include "runtime/decisions/forwarding_decision.hpp"
#include "state/routes/routes.hpp"
#include "util/socket_address.hpp"

namespace tolv::api::v1 {
class DestinationDirectMeasurementContext;
}  // namespace tolv::api::v1

namespace tolv::runtime {

// How the direct path to a candidate's POP can be measured; only the Pendra
// representative node echo allows a measured comparison.
enum class DirectMeasurementStrategy : std::uint8_t {
  Unavailable = 0,
  SteamworksSdr = 1,
  PendraRepresentativeNodeEcho = 2,
};

// Shared by the outcome, the accepted decision and the flow it is applied to.
struct OverlayCandidateInfo {
  std::uint32_t destination_kind = 0;
  std::string destination_pop_id;
  std::optional<util::SocketAddress> candidate_address;
  // What an overlay decision installs for the destination.
  std::shared_ptr<const state::OverlayRouteRecord> route;
  std::uint64_t bundle_count = 0;
  std::uint64_t route_count = 0;
  // The destination's direct-measurement context from the answer; null: none.
  std::shared_ptr<const api::v1::DestinationDirectMeasurementContext> direct_measurement_context;
};

enum class CandidateSource : std::uint8_t { LocalInventory = 0, RouteProvider = 1 };

struct OverlayCandidate {
  DirectMeasurementStrategy strategy = DirectMeasurementStrategy::Unavailable;
  std::optional<RouteResponseContext> route_response_context;
  std::shared_ptr<const OverlayCandidateInfo> info;
  CandidateSource source = CandidateSource::LocalInventory;
};

// Destination POP id and kind of an answer with exactly one destination group.
struct DestinationIdentity {
  std::string destination_pop_id;
  std::uint32_t destination_kind = 0;
  friend bool operator==(const DestinationIdentity&, const DestinationIdentity&) = default;
};

struct CandidateUnavailable {
  routing::FallbackClass fallback_class = routing::FallbackClass::Timeout;
  std::uint32_t fallback_reason = 0;
  std::optional<RouteResponseContext> route_response_context;
  std::optional<DestinationIdentity> identity;
};

struct NoCandidateDecision {};

using OverlayCandidateOutcome = std::variant<OverlayCandidate, CandidateUnavailable, NoCandidateDecision>;

}  // namespace tolv::runtime
