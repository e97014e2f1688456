#pragma once

// Route events of the active route that the route-analytics recorder queues
// for session telemetry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "util/socket_address.hpp"

namespace tolv::routing {
struct RouteAnswer;
}  // namespace tolv::routing

namespace corvan::client::session_telemetry::v1 {
class TransportSelectionExplanation;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::api::v1 {
class Cs2GnsWireStats;
}  // namespace tolv::api::v1

namespace tolv::state {

// Manual-delay tags of an overlay detail.
inline constexpr std::uint8_t kManualDelayNotSet = 1;
inline constexpr std::uint8_t kManualDelaySet = 2;

// The loss-mitigation settings in force for an overlay route.
struct OverlayDetailRouteEvent {
  std::string traffic_session_id;
  std::string decision_id;
  std::uint64_t settings_revision = 0;
  std::uint8_t manual_delay_tag = kManualDelayNotSet;
  std::uint32_t effective_delay_ms = 0;
  // The detail this one replaced in the same session and decision.
  std::optional<std::uint8_t> previous_manual_delay_tag;
  std::optional<std::uint32_t> previous_effective_delay_ms;
  std::uint64_t session_started_at_ms = 0;
  friend bool operator==(const OverlayDetailRouteEvent&, const OverlayDetailRouteEvent&) = default;
};

// The transport a traffic session uses.
struct TransportRouteEvent {
  std::string traffic_session_id;
  std::optional<std::string> decision_id;
  std::uint8_t transport = 0;  // 1 direct, 2 overlay
  friend bool operator==(const TransportRouteEvent&, const TransportRouteEvent&) = default;
};

// What a requesting path knows of its route request when it sends it.
struct RouteRequestAnalyticsContext {
  std::string route_request_id;
  // `RouteResponseRequestKind`: 1 by Valve relay, 2 by destination POP, 3 by destination address.
  std::uint32_t request_kind = 0;
  // IPv4 address and port; requests by destination address only.
  std::optional<util::SocketAddress> destination;
};

// One route request with its answer or failure.
struct RouteRequestRecord {
  // None when the request failed. Held by pointer so that the answer's type, with the
  // generated messages in it, stays out of this widely included header.
  std::shared_ptr<const routing::RouteAnswer> answer;
  RouteRequestAnalyticsContext context;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t outcome = 0;  // `RouteResponseOutcome`
};

struct OverlayRouteRecord;

// One forwarding decision as the runtime accepted it. The enumerations hold the
// analytics values (`RouteCandidateSource`, `RouteSelectedTransport`, ...), not the
// runtime's own codes.
struct RouteSelectionDecided {
  std::string route_request_id;  // empty when the decision rests on no route request
  std::uint32_t candidate_source = 0;
  std::uint32_t selected_transport = 0;  // 1 direct, 2 overlay
  std::uint32_t selection_mode = 0;
  util::SocketAddress destination;
  std::string destination_pop_id;
  std::uint32_t destination_kind = 0;
  std::uint32_t decision_source = 0;
  std::uint32_t decision_reason = 0;
  std::uint32_t direct_reason = 0;
  std::uint32_t route_fallback_reason = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t budget_ms = 0;
  // The chosen bundle's route of an overlay decision; none for a direct one.
  std::shared_ptr<const OverlayRouteRecord> selected_bundle;
  std::optional<std::string> decision_id;  // the selection decision id
  // The explanation with its evidence, shared with the installed decision.
  std::shared_ptr<const ::corvan::client::session_telemetry::v1::TransportSelectionExplanation> evidence;
};

// One chunk of a traffic session's game wire statistics. Game integration stamps the
// user and time itself: the user is the one it captured for the session.
struct WireStatsRouteEvent {
  std::shared_ptr<const ::tolv::api::v1::Cs2GnsWireStats> stats;
};

struct RouteEvent {
  std::variant<OverlayDetailRouteEvent, TransportRouteEvent, RouteRequestRecord, RouteSelectionDecided,
               WireStatsRouteEvent>
      body;
  // Stamped by the recorder when queued.
  std::uint64_t recorded_at_ms = 0;
  std::optional<std::string> user_id;
};

}  // namespace tolv::state
