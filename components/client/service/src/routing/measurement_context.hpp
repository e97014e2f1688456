#pragma once
// What a direct-against-overlay measurement of one destination POP needs from a route
// answer: a representative target for the direct path, the overlay route it would use,
// or why either leg cannot be measured, and a key naming everything the plan depends on.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routing/route_answer.hpp"

namespace tolv::routing {

struct RepresentativeTarget {
  std::string role;  // "egress" or "ingress"
  std::string node_id;
  util::SocketAddress addr;
};

struct DirectUnavailable {
  std::string reason;
  bool direct_expected = true;
};

struct OverlayRouteTarget {
  std::uint64_t route_id = 0;
  std::string entry_node_id;
  std::string entry_addr_text;    // as answered
  std::string entry_socket_text;  // parsed, in socket address form
  std::string entry_label;        // node id, then " [city / datacenter]" of the non-empty ones
  std::string entry_city;
  std::shared_ptr<const RouteInfo> info;  // shared with the bundle, not copied
};

// One target per route, in the routes' order.
[[nodiscard]] std::vector<OverlayRouteTarget> build_route_measurement_targets(std::span<const OverlayRoute> routes);

struct OverlayMeasurementPlan {
  std::uint32_t destination_ip = 0;
  OverlayBundle bundle;
  std::uint64_t bundle_route_count = 0;
  float cost = 0.0f;
  std::vector<OverlayRoute> selected_routes;
  std::vector<RouteEntryRef> route_entries;
  // Every route of the bundle, not only the selected ones.
  std::vector<OverlayRouteTarget> route_targets;
  std::optional<double> primary_rtt_ms;
  std::optional<double> primary_comparable_rtt_ms;
  std::optional<double> alternate_comparable_rtt_ms;
  bool alternate_faster = false;
  bool single_route = true;
  std::string egress_node_id;
  std::string egress_addr_text;
  std::string egress_socket_text;
  std::string egress_label;
  std::string egress_city;
};

struct OverlayUnavailable {
  std::string reason;
  bool overlay_from_route_error = false;
};

struct DestinationMeasurementPlan {
  std::optional<DirectMeasurementContext> context;
  std::int32_t destination_kind = 0;
  std::variant<RepresentativeTarget, DirectUnavailable> direct;
  std::variant<OverlayMeasurementPlan, OverlayUnavailable> overlay;
  std::string plan_key;
};

inline constexpr std::string_view kBlankDestinationPop = "destination_pop_id must not be empty";

// Pure. Fails only for a blank POP id ("destination_pop_id must not be empty").
[[nodiscard]] std::expected<DestinationMeasurementPlan, std::string> destination_measurement_context(
    const RouteAnswer& answer, std::string_view pop_id, const state::RoutingTestOverrides& overrides);

}  // namespace tolv::routing
