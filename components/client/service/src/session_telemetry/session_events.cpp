/*
 * Turns an active route record into an analytics session context and a session-started event.
 * session_context_from_route copies the route's session, game, destination and mode fields. It
 * adds one route bundle, for overlay routes only, and clamps each enum-valued integer into the
 * range the analytics enums accept. Each route entry becomes a path in that bundle, with hops
 * copied only when the route's selection explanation decided this same egress, destination, route
 * id and entry node. session_started_event wraps the context with a fresh event id, the start
 * time, and the optional origin and match id.
 */
#include "session_telemetry/session_events.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "route_analytics/route_event_conversion.hpp"
#include "route_analytics/route_topology.hpp"
#include "routing/route_summary.hpp"
#include "session_telemetry/analytics_time.hpp"
#include "session_telemetry/telemetry_ids.hpp"
#include "util/text_trim.hpp"
#include "util/uuid.hpp"

namespace tolv::session_telemetry {
namespace {

namespace pb = ::corvan::client::session_telemetry::v1;
namespace api = ::tolv::api::v1;

constexpr std::int32_t kRouteOverlay = 2;
constexpr std::int32_t kRouteDirect = 3;
constexpr std::int32_t kDestinationPendra = 2;
// Access network values outside 0..6 are reported as this value.
constexpr std::int32_t kAccessNetworkUnknown = 7;

void set_text(google::protobuf::Struct& attributes, const std::string& name, std::string value) {
  (*attributes.mutable_fields())[name].set_string_value(std::move(value));
}

void set_number(google::protobuf::Struct& attributes, const std::string& name, double value) {
  (*attributes.mutable_fields())[name].set_number_value(value);
}

// "sdr", "pendra", "generic", else "unknown".
std::string_view destination_kind_text(std::int32_t kind) {
  // Kinds 1 to 3 use the routing text; 0 and out-of-range values give "unknown".
  return kind >= 1 && kind <= 3 ? routing::destination_kind_text(kind) : "unknown";
}

// An unsigned decimal number, with an optional leading '+'; none for anything else.
std::optional<std::uint64_t> decimal_route_id(std::string_view text) {
  // Example: "+42" gives 42; "42x", "-1", "" and "+" give none, and a value past the uint64 range
  // fails in from_chars.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The decision's own path of an entry, when the decision chose this very route.
const pb::TransportDecisionPath* decision_path(const pb::ActiveRoute& route, const pb::ActiveRouteEntry& entry) {
  // Null unless the explanation's route matches the active route's egress and destination, so an
  // explanation for another route never lends its hops here.
  if (!route.has_selection_explanation() || !route.selection_explanation().has_route()) return nullptr;
  const pb::TransportDecisionRoute& decided = route.selection_explanation().route();
  if (decided.egress_node_id() != route.egress_node_id() || decided.destination() != route.game_server_addr()) {
    return nullptr;
  }
  for (const pb::TransportDecisionPath& path : decided.paths()) {
    // Path route ids are text and are compared after parsing, so "+7" matches entry route id 7
    // while an unparsable id never matches.
    if (decimal_route_id(path.route_id()) == entry.route_id() && path.entry_node_id() == entry.entry_node_id()) {
      return &path;
    }
  }
  return nullptr;
}

void route_paths_from_entries(const pb::ActiveRoute& route, api::RouteBundle& bundle) {
  // Rank is the entry's position in the list, clamped at the uint32 maximum.
  std::uint64_t position = 0;
  for (const pb::ActiveRouteEntry& entry : route.route_entries()) {
    api::RoutePath& path = *bundle.add_paths();
    std::string ingress_label;
    // Ingress fields are set only when both node ids are known and differ; an entry that is the
    // egress itself keeps them, and its ingress label, empty.
    if (!entry.entry_node_id().empty() && !route.egress_node_id().empty() &&
        entry.entry_node_id() != route.egress_node_id()) {
      path.set_ingress_node_id(entry.entry_node_id());
      path.set_ingress_pop_id(entry.entry_pop_id());
      path.set_ingress_addr(entry.entry_addr());
      ingress_label = entry.entry_label();
    }
    path.set_route_id(entry.route_id());
    path.set_rank(static_cast<std::uint32_t>(std::min<std::uint64_t>(position++, std::numeric_limits<std::uint32_t>::max())));
    path.set_hop_count(entry.hop_count());
    path.set_score(0.0);
    set_text(*path.mutable_attributes(), "ingress_label", std::move(ingress_label));
    set_text(*path.mutable_attributes(), "route_label", entry.route_label());

    const pb::TransportDecisionPath* decided = decision_path(route, entry);
    if (decided != nullptr) {
      for (const pb::TransportDecisionHop& hop : decided->hops()) {
        api::RouteHop& copy = *path.add_hops();
        copy.set_node_id(hop.node_id());
        copy.set_pop_id(hop.pop_id());
        copy.set_city(hop.city());
      }
    }
    // Complete only when a matching decided path exists and marks itself complete, and
    // route_topology_complete agrees for the copied hops; an entry with no matching decision is
    // never complete.
    path.set_topology_complete(decided != nullptr && decided->has_topology_complete() && decided->topology_complete() &&
                               route_analytics::route_topology_complete(path.hops(), entry.hop_count(),
                                                                        entry.entry_node_id(), route.egress_node_id()));
  }
}

}  // namespace

api::SessionContext session_context_from_route(const pb::ActiveRoute& route) {
  api::SessionContext context;
  context.set_session_id(std::string(util::trim_white_space(route.traffic_session_id())));
  context.set_game(lowercase_trimmed(route.target_process()));
  if (route.destination_kind() == kDestinationPendra) context.set_game_mode("pendra");
  context.set_relay_mode(route.state() == kRouteDirect ? "direct" : "corvan");
  context.set_destination_addr(route.game_server_addr());
  // The pop code field is used when it holds non-blank text; otherwise the egress pop id is used.
  context.set_destination_pop_id(util::trim_white_space(route.valve_pop_code()).empty() ? route.egress_pop_id()
                                                                                         : route.valve_pop_code());
  context.set_destination_label(route.egress_label());
  // Only overlay routes get a bundle; direct and other states carry none.
  if (route.state() == kRouteOverlay) {
    api::RouteBundle& bundle = *context.add_route_bundles();
    bundle.set_bundle_index(0);
    bundle.set_rank(0);
    // A missing or non-finite route cost scores 0.
    bundle.set_score(route.has_route_cost() && std::isfinite(route.route_cost()) ? route.route_cost() : 0.0);
    bundle.set_egress_node_id(route.egress_node_id());
    bundle.set_egress_pop_id(route.egress_pop_id());
    bundle.set_egress_addr(route.egress_addr());
    set_text(*bundle.mutable_attributes(), "egress_label", route.egress_label());
    route_paths_from_entries(route, bundle);
  }
  const std::int32_t kind = route.destination_kind();
  // Kinds 0..3 pass through and others become unspecified; direct reasons 0..17 pass through and
  // others become 0.
  context.set_destination_kind(kind >= 0 && kind < 4 ? static_cast<api::DestinationKind>(kind)
                                                     : api::DESTINATION_KIND_UNSPECIFIED);
  const std::int32_t reason = route.direct_reason();
  context.set_direct_reason(reason >= 0 && reason < 18 ? static_cast<api::DirectRouteReason>(reason)
                                                       : static_cast<api::DirectRouteReason>(0));
  context.set_route_fallback_reason(
      static_cast<api::RouteFallbackReason>(route_analytics::analytics_fallback_reason(route.route_fallback_reason())));
  google::protobuf::Struct& attributes = *context.mutable_attributes();
  set_text(attributes, "destination_kind", std::string(destination_kind_text(kind)));
  // Milliseconds travel as a double number in the attributes struct.
  set_number(attributes, "selected_at_ms", static_cast<double>(route.selected_at_ms()));
  if (route.has_estimated_rtt_ms() && std::isfinite(route.estimated_rtt_ms())) {
    set_number(attributes, "estimated_rtt_ms", route.estimated_rtt_ms());
  }
  return context;
}

api::AnalyticsEvent session_started_event(const pb::ActiveRoute& route, std::uint64_t started_at_ms,
                                          const std::optional<pb::SessionOriginContext>& origin,
                                          const std::optional<std::string>& match_id) {
  api::AnalyticsEvent event;
  // Each call makes a new event id, so two events built from the same route never share one.
  event.set_event_id(util::new_uuid_v4());
  set_timestamp_ms(*event.mutable_occurred_at(), started_at_ms);
  api::SessionStarted& started = *event.mutable_session_started();
  api::SessionContext& session = *started.mutable_session();
  session = session_context_from_route(route);
  if (origin) {
    session.set_source_city(origin->city());
    session.set_source_country(origin->country());
  }
  if (match_id) session.set_pendra_match_id(*match_id);
  set_timestamp_ms(*started.mutable_started_at(), started_at_ms);
  started.set_reason("active_route");
  const std::int32_t network = route.client_reported_access_network_type();
  // Values 0..6 pass through; negative or larger values become 7, kAccessNetworkUnknown.
  started.set_client_reported_access_network_type(static_cast<api::ClientReportedAccessNetworkType>(
      network >= 0 && network < kAccessNetworkUnknown ? network : kAccessNetworkUnknown));
  return event;
}

}  // namespace tolv::session_telemetry
