/*
 * Builds the measurement plan for one destination pop from a route answer. The plan has a direct
 * leg, naming the representative node to echo or a reason it cannot be measured, and an overlay
 * leg, describing the selected bundle or a reason it is unavailable.
 * destination_measurement_context runs these steps in order and reconciles the destination kind
 * between the direct context and the answer's group. It then derives plan_key from the finished
 * plan, so two plans with the same key agree on every input the key encodes.
 */
#include "routing/measurement_context.hpp"

#include <cmath>

#include <fmt/format.h>

#include "util/text_trim.hpp"

namespace tolv::routing {
namespace {

std::variant<RepresentativeTarget, DirectUnavailable> direct_leg(
    const std::expected<DirectMeasurementContext, RouteProviderError>& context) {
  // The context's error text is kept so the reason shows why the lookup failed.
  if (!context) return DirectUnavailable{"destination measurement context unavailable: " + context.error().display()};
  if (direct_strategy(*context) != DirectStrategy::RepresentativeNodeEcho) {
    // Only the representative-node-echo strategy is measured directly. Other strategies yield an
    // unavailable leg with its second field set false.
    return DirectUnavailable{"direct measurement capability unavailable", false};
  }
  // The egress target first; the four probe-target messages share their members.
  std::string role;
  std::string node_id;
  std::string addr;
  // Egress is preferred: an ingress target is used only when no egress target exists, and the role
  // string records which one was taken.
  if (context->has_representative_egress_node_echo_target()) {
    role = "egress";
    node_id = context->representative_egress_node_echo_target().node_id();
    addr = context->representative_egress_node_echo_target().addr();
  } else if (context->has_representative_ingress_node_echo_target()) {
    role = "ingress";
    node_id = context->representative_ingress_node_echo_target().node_id();
    addr = context->representative_ingress_node_echo_target().addr();
  } else {
    return DirectUnavailable{"PENDRA direct measurement has no representative egress target"};
  }
  // A node id that trims to empty is rejected.
  if (util::trim_white_space(node_id).empty()) {
    return DirectUnavailable{"PENDRA direct measurement representative target has no node_id"};
  }
  const auto parsed = util::parse_socket_address(addr);
  if (!parsed) {
    return DirectUnavailable{"PENDRA direct measurement representative target address: " + std::string(parsed.error())};
  }
  return RepresentativeTarget{std::move(role), std::move(node_id), *parsed};
}

OverlayUnavailable from_error(const RouteProviderError& error) {
  // Every provider error becomes a "selected bundle unavailable" reason with its flag set true,
  // unlike the no-routes and override cases below, which set it false.
  return OverlayUnavailable{"selected bundle unavailable: " + error.display(), true};
}

std::string endpoint_label(const pb::CorvanNodeEndpoint& endpoint) {
  return state::route_label({endpoint.node_id(), endpoint.city(), endpoint.datacenter(), endpoint.addr(), {}});
}

std::optional<double> comparable(const std::optional<double>& rtt) {
  // Only finite, positive RTTs are comparable; zero, negatives, NaN and infinity become empty.
  return rtt && std::isfinite(*rtt) && *rtt > 0.0 ? rtt : std::nullopt;
}

OverlayMeasurementPlan overlay_plan(const BundleSelection& selection, std::uint32_t destination_ip) {
  // Precondition: selection.bundle and selection.primary are non-null, since both are
  // dereferenced; alternate may be null.
  const OverlayBundle& bundle = *selection.bundle;
  OverlayMeasurementPlan plan;
  plan.destination_ip = destination_ip;
  plan.bundle = bundle;
  plan.bundle_route_count = bundle.routes.size();
  plan.cost = bundle.cost_f32;
  // Primary comes first, then the alternate when present.
  for (const OverlayRoute* route : {selection.primary, selection.alternate}) {
    if (route != nullptr) plan.selected_routes.push_back(*route);
  }
  plan.route_targets = build_route_measurement_targets(bundle.routes);
  plan.route_entries = selection_route_entries(selection);
  plan.primary_rtt_ms = selection.primary->full_route_rtt_ms;
  if (selection.alternate != nullptr) {
    plan.single_route = false;
    plan.primary_comparable_rtt_ms = comparable(selection.primary->full_route_rtt_ms);
    plan.alternate_comparable_rtt_ms = comparable(selection.alternate->full_route_rtt_ms);
    // Example: primary 30 ms and alternate 25 ms mark the alternate as faster. If either RTT is
    // not comparable, the flag stays false.
    plan.alternate_faster = plan.primary_comparable_rtt_ms && plan.alternate_comparable_rtt_ms &&
                            *plan.primary_comparable_rtt_ms > *plan.alternate_comparable_rtt_ms;
  }
  plan.egress_node_id = bundle.egress_node_id;
  plan.egress_addr_text = bundle.egress.addr();
  plan.egress_socket_text = bundle.egress_addr.to_string();
  plan.egress_label = endpoint_label(bundle.egress);
  plan.egress_city = bundle.egress.city();
  return plan;
}

std::variant<OverlayMeasurementPlan, OverlayUnavailable> overlay_leg(const RouteAnswer& answer,
                                                                     std::string_view pop_id,
                                                                     const state::RoutingTestOverrides& overrides) {
  const std::int32_t reason = answer.fallback_reason;
  switch (reason) {
    // These three fallback reasons produce a no-routes reason, named by its short name, with the
    // flag false. Any other reason that fallback_unavailability maps to an error goes through
    // from_error.
    case kFallbackSingleRouteOnly:
    case kFallbackDestKnownNoEligiblePaths:
    case kFallbackDestExcluded:
      return OverlayUnavailable{
          fmt::format("selected bundle unavailable: no routes ({})", route_fallback_reason_short_name(reason)), false};
    default:
      if (auto error = fallback_unavailability(reason)) return from_error(*error);
  }
  // A pop missing from the destination groups is reported as no routes.
  const auto group = answer.destination_groups.find(std::string(pop_id));
  if (group == answer.destination_groups.end()) return from_error(RouteProviderError::no_routes(0));
  if (group->second.destination_ips_size() == 0) {
    return from_error(RouteProviderError::invalid_response("destination_pop group has no destination_ips"));
  }
  // Only the first destination IP of the group is used, and it must parse as IPv4.
  const std::string& first_ip = group->second.destination_ips(0);
  const auto ip = util::parse_ipv4_bits(first_ip);
  if (!ip) {
    return from_error(RouteProviderError::invalid_response("destination_pop destination_ip: invalid IPv4 address syntax"));
  }
  const auto set = destination_bundle_set(answer, pop_id, group->second);
  if (!set) return from_error(RouteProviderError::no_routes(0));
  const auto selection = select_best_bundle(*set, overrides);
  // An empty selection is attributed to the routing test overrides.
  if (!selection) return OverlayUnavailable{"selected bundle unavailable under routing test overrides", false};
  return overlay_plan(*selection, *ip);
}

// Each text is length-prefixed, so "ams" becomes "3:ams|", and a text holding ':' or '|' cannot
// run into the next field. Numbers are written as, for example, "7|".
void key_text(std::string& key, std::string_view text) { fmt::format_to(std::back_inserter(key), "{}:{}|", text.size(), text); }
void key_number(std::string& key, std::uint64_t number) { fmt::format_to(std::back_inserter(key), "{}|", number); }

std::string plan_key(std::string_view pop_id, const DestinationMeasurementPlan& plan) {
  std::string key = "waiting-route-v2|";
  key_text(key, pop_id);
  key_number(key, static_cast<std::uint64_t>(plan.destination_kind));
  // Without a context, the strategy is encoded as 0.
  key_number(key, plan.context ? static_cast<std::uint64_t>(direct_strategy(*plan.context)) : 0);
  if (const auto* target = std::get_if<RepresentativeTarget>(&plan.direct)) {
    key += "direct|";
    key_text(key, target->role);
    key_text(key, target->node_id);
    key_text(key, target->addr.to_string());
  } else {
    key += "no-direct|";
  }
  if (const auto* overlay = std::get_if<OverlayMeasurementPlan>(&plan.overlay)) {
    key += "overlay|";
    key_text(key, ipv4_text(overlay->destination_ip));
    key_text(key, overlay->egress_node_id);
    key_text(key, overlay->egress_socket_text);
    // The route count precedes the entries so the boundary of the list is unambiguous.
    key_number(key, overlay->route_entries.size());
    for (const RouteEntryRef& entry : overlay->route_entries) {
      key_number(key, entry.route_id);
      key_text(key, entry.entry_node_id);
      key_text(key, entry.entry_addr.to_string());
    }
  } else {
    key += "no-overlay|";
  }
  return key;
}

}  // namespace

// Produces one target per route, in route order; each route's info must be non-null.
std::vector<OverlayRouteTarget> build_route_measurement_targets(std::span<const OverlayRoute> routes) {
  std::vector<OverlayRouteTarget> targets;
  targets.reserve(routes.size());
  for (const OverlayRoute& route : routes) {
    const RouteInfo& info = *route.info;
    // A bundle's entry node is known by its id, city and datacenter alone: its
    // address is not part of its label.
    std::string label = state::route_label({info.entry_node_id, {}, info.entry.city(), info.entry.datacenter(), {}});
    targets.push_back(OverlayRouteTarget{info.route_id, info.entry_node_id, info.entry.addr(),
                                         info.entry_addr.to_string(), std::move(label), info.entry.city(),
                                         route.info});
  }
  return targets;
}

std::expected<DestinationMeasurementPlan, std::string> destination_measurement_context(
    const RouteAnswer& answer, std::string_view pop_id, const state::RoutingTestOverrides& overrides) {
  // A blank pop is the only input rejected outright. Every other problem is carried inside the
  // plan as an unavailable leg.
  if (util::trim_white_space(pop_id).empty()) return std::unexpected(std::string(kBlankDestinationPop));

  DestinationMeasurementPlan plan;
  const auto context = destination_pop_direct_context(answer, pop_id);
  plan.direct = direct_leg(context);
  // The context is copied only when the lookup succeeded; a failure survives only as the direct
  // leg's reason.
  if (context) plan.context = *context;

  const auto group = answer.destination_groups.find(std::string(pop_id));
  const std::int32_t context_kind = plan.context ? valid_destination_kind(plan.context->destination_kind()) : 0;
  if (group != answer.destination_groups.end()) {
    const std::int32_t group_kind = valid_destination_kind(group->second.destination_kind());
    // The group's kind wins unless a context exists and disagrees, so context kind 1 with group
    // kind 2 gives 0. With no group, the context's kind is used, or 0 when there is no context.
    plan.destination_kind = !plan.context || group_kind == context_kind ? group_kind : 0;
  } else {
    plan.destination_kind = context_kind;
  }

  plan.overlay = overlay_leg(answer, pop_id, overrides);
  // The key is computed last because it reads the direct leg, context, kind and overlay leg.
  plan.plan_key = plan_key(pop_id, plan);
  return plan;
}

}  // namespace tolv::routing
