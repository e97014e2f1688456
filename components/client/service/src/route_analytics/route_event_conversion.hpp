#pragma once
// The analytics event of a queued route event: what the route event outbox
// stores for a route request, a route selection, a transport change or a
// loss-mitigation change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/spawn.hpp"
#include "state/sessions/route_events.hpp"
#include "util/socket_address.hpp"

namespace tolv::api::v1 {
class AnalyticsEvent;
class RouteDecisionEvidence;
class RouteNodeSnapshot;
}  // namespace tolv::api::v1

namespace corvan::client::session_telemetry::v1 {
class TransportSelectionExplanation;
}  // namespace corvan::client::session_telemetry::v1

namespace tolv::state {
struct NodeRecord;
}  // namespace tolv::state

namespace tolv::route_analytics {

// A route answer's `RouteFallbackReason` as the payload carries it: 3 and any
// code above 10 have no name and become 0.
[[nodiscard]] std::int32_t analytics_fallback_reason(std::int32_t code);

// With a node record: its node id, city and datacenter (the id text is then
// unused); without one: the id text (empty when absent). addr is always the
// address as text.
[[nodiscard]] tolv::api::v1::RouteNodeSnapshot route_node_snapshot(const state::NodeRecord* node,
                                                                   const std::optional<std::string>& node_id,
                                                                   const util::SocketAddress& addr);

// The evidence of a decision's explanation as analytics carry it; none when the
// explanation holds no evidence. The selection mode, candidate, strategy,
// settings window, send and receive counts and CQS profile stay behind (the
// profile only decides the comparison policy); a measured value that is not
// finite is left out.
[[nodiscard]] std::optional<tolv::api::v1::RouteDecisionEvidence> route_decision_evidence(
    const ::corvan::client::session_telemetry::v1::TransportSelectionExplanation& explanation);

// A fresh lower-case UUID v4, the stamped time, and the payload of the event's
// kind. The user id does not enter the result. Never fails.
[[nodiscard]] tolv::api::v1::AnalyticsEvent convert_route_analytics_event(state::RouteEvent event);

// The conversion on the blocking pool, awaited: one that throws comes back as
// the job's error.
boost::asio::awaitable<std::expected<tolv::api::v1::AnalyticsEvent, rt::JoinError>>
convert_route_analytics_event_blocking(state::RouteEvent event);

}  // namespace tolv::route_analytics
