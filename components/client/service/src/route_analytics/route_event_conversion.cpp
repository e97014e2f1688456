/*
 * Turns a queued route event into an analytics event: a fresh UUID, a timestamp split from the
 * recorded milliseconds, and one payload chosen by the variant alternative the event body holds.
 * Route selections are copied field by field, with their enum codes cast straight across, an
 * optional selected bundle and optional decision evidence. Transport and loss-mitigation changes
 * are copied directly, and wire statistics are copied when present. Decision evidence is rebuilt
 * from the telemetry explanation, then every non-finite double is cleared by reflection. A
 * blocking wrapper runs the same conversion on the blocking pool and awaits it.
 */
#include "route_analytics/route_event_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "route_analytics/route_request_analytics.hpp"
#include "route_analytics/route_topology.hpp"
#include "rt/blocking.hpp"
#include "state/routes/routes.hpp"
#include "state/probing/valve_sdr.hpp"
#include "tolv_api_v1.pb.h"
#include "util/uuid.hpp"

namespace tolv::route_analytics {
namespace {

namespace pb = tolv::api::v1;
namespace st = ::corvan::client::session_telemetry::v1;

// Values above the 32-bit maximum clamp to it: 5,000,000,000 becomes 4,294,967,295.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Absent values, NaN and both infinities all come back as nullopt.
std::optional<double> finite(const std::optional<double>& value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// The selected bundle's routes, each with the hops of the first candidate route
// of the same id. The record keeps no candidate routes, so a route's hops stay
// empty and its hop count is the one stated for its position.
pb::RouteSelectionBundle selection_bundle(const state::OverlayRouteRecord& bundle) {
  pb::RouteSelectionBundle out;
  // An absent egress id becomes an empty view, which the completeness check takes as the last
  // node.
  const std::string_view last = bundle.egress_node_id ? std::string_view(*bundle.egress_node_id) : std::string_view{};
  for (const state::OverlayIngressRoute& route : bundle.ingress_routes) {
    pb::RouteSelectionRoute& r = *out.add_routes();
    r.set_route_id(route.route_id);
    r.set_hop_count(route.hop_count);
    // This reads back r's hop count, so set_hop_count must come first. The hops it checks were
    // never added to r.
    r.set_topology_complete(route_topology_complete(r.hops(), r.hop_count(), route.entry_node_id, last));
    *r.mutable_ingress() = route_node_snapshot(nullptr, route.entry_node_id, route.entry_addr);
  }
  *out.mutable_egress() = route_node_snapshot(bundle.egress_node.get(), bundle.egress_node_id, bundle.egress_addr);
  // A non-finite or absent RTT leaves the field unset.
  if (auto rtt = finite(bundle.estimated_rtt_ms)) out.set_estimated_total_rtt_ms(*rtt);
  // The cost is always set, with 0.0 for absent or non-finite values; the tests' JSON then shows
  // no bundleCost at all.
  out.set_bundle_cost(finite(bundle.route_cost).value_or(0.0));
  return out;
}

// Clears every present double, nested ones included, that is NaN or infinite:
// analytics hold no such measurement.
void drop_non_finite(google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields yields only fields that are present, so absent submessages are never created by the
  // recursion below.
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    // Repeated fields, and any messages inside them, are not visited.
    if (field->is_repeated()) continue;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      if (!std::isfinite(reflection.GetDouble(message, field))) reflection.ClearField(&message, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Recursing into each present submessage clears nested values such as a NaN inside the CQS
      // evidence or the estimate comparison.
      drop_non_finite(*reflection.MutableMessage(&message, field));
    }
  }
}

// Copies only the optional fields that are present. The CQS profile id and the send and receive
// counts are not carried over.
pb::RouteDecisionMeasurement decision_measurement(const st::TransportDecisionMeasurement& m) {
  pb::RouteDecisionMeasurement out;
  out.set_method(m.method());
  out.set_status(m.status());
  if (m.has_missing_reason()) out.set_missing_reason(m.missing_reason());
  if (m.has_comparison_rtt_ms()) out.set_comparison_rtt_ms(m.comparison_rtt_ms());
  if (m.has_comparison_cqs()) out.set_comparison_cqs(m.comparison_cqs());
  if (m.has_transport_rtt_p95_ms()) out.set_transport_rtt_p95_ms(m.transport_rtt_p95_ms());
  if (m.has_terminal_rtt_ms()) out.set_terminal_rtt_ms(m.terminal_rtt_ms());
  if (m.has_probe_statistics()) *out.mutable_probe_statistics() = m.probe_statistics();
  // The telemetry's cqs_evidence lands in the field named cqs.
  if (m.has_cqs_evidence()) *out.mutable_cqs() = m.cqs_evidence();
  return out;
}

pb::RouteSelectionDecided selection_payload(const state::RouteSelectionDecided& d) {
  pb::RouteSelectionDecided out;
  out.set_route_request_id(d.route_request_id);
  // Every enum here is cast by number, so the state codes must equal the API enum values.
  out.set_candidate_source(static_cast<pb::RouteCandidateSource>(d.candidate_source));
  out.set_selected_transport(static_cast<pb::RouteSelectedTransport>(d.selected_transport));
  out.set_selection_mode(static_cast<pb::RouteSelectionMode>(d.selection_mode));
  out.set_destination_addr(d.destination.to_string());
  out.set_destination_pop_id(d.destination_pop_id);
  out.set_destination_kind(static_cast<pb::DestinationKind>(d.destination_kind));
  out.set_decision_source(static_cast<pb::RouteDecisionSource>(d.decision_source));
  out.set_decision_reason(static_cast<pb::RouteDecisionReason>(d.decision_reason));
  out.set_direct_reason(static_cast<pb::DirectRouteReason>(d.direct_reason));
  out.set_route_fallback_reason(static_cast<pb::RouteFallbackReason>(d.route_fallback_reason));
  // Elapsed and budget times saturate rather than wrap: an elapsed time of 5,000,000,000 ms is
  // sent as 4,294,967,295.
  out.set_elapsed_ms(saturate_u32(d.elapsed_ms));
  out.set_budget_ms(saturate_u32(d.budget_ms));
  if (d.selected_bundle) *out.mutable_selected_bundle() = selection_bundle(*d.selected_bundle);
  // Any present decision id is copied, including an empty string, which still appears in the JSON.
  if (d.decision_id) out.set_decision_id(*d.decision_id);
  if (d.evidence) {
    // An explanation without evidence adds no decision evidence.
    if (auto evidence = route_decision_evidence(*d.evidence)) *out.mutable_decision_evidence() = std::move(*evidence);
  }
  return out;
}

pb::SessionTransportApplied transport_payload(const state::TransportRouteEvent& t) {
  pb::SessionTransportApplied out;
  out.set_traffic_session_id(t.traffic_session_id);
  if (t.decision_id) out.set_decision_id(*t.decision_id);
  out.set_transport(static_cast<pb::RouteSelectedTransport>(t.transport));
  return out;
}

// Manual-delay tag 1 (not set) is the automatic mode, 2 the manual one.
pb::LossMitigationChanged loss_mitigation_payload(const state::OverlayDetailRouteEvent& o) {
  pb::LossMitigationChanged out;
  out.set_traffic_session_id(o.traffic_session_id);
  out.set_decision_id(o.decision_id);
  pb::LossMitigationConfiguration& c = *out.mutable_configuration();
  c.set_settings_revision(o.settings_revision);
  // The manual-delay tag is cast directly to the mode, so the set tag becomes the manual mode.
  c.set_mode(static_cast<pb::LossMitigationMode>(o.manual_delay_tag));
  c.set_effective_delay_ms(o.effective_delay_ms);
  // The previous delay is copied whenever it is present, even when it is 0. The previous
  // manual-delay tag is not carried over.
  if (o.previous_effective_delay_ms) out.set_previous_effective_delay_ms(*o.previous_effective_delay_ms);
  return out;
}

}  // namespace

// Negative codes are also mapped to 0: for example 3, 11 and -1 all give 0, while 10 stays 10.
std::int32_t analytics_fallback_reason(std::int32_t code) { return code == 3 || code < 0 || code > 10 ? 0 : code; }

pb::RouteNodeSnapshot route_node_snapshot(const state::NodeRecord* node, const std::optional<std::string>& node_id,
                                          const util::SocketAddress& addr) {
  pb::RouteNodeSnapshot out;
  if (node != nullptr) {
    out.set_node_id(node->node_id);
    out.set_city(node->city);
    out.set_datacenter(node->datacenter);
  } else if (node_id) {
    out.set_node_id(*node_id);
  }
  out.set_addr(addr.to_string());
  return out;
}

std::optional<pb::RouteDecisionEvidence> route_decision_evidence(const st::TransportSelectionExplanation& explanation) {
  if (!explanation.has_evidence()) return std::nullopt;
  const st::TransportDecisionEvidence& e = explanation.evidence();
  pb::RouteDecisionEvidence out;
  // decided_at_ms is set without a presence check, so a value of 0 renders as absent.
  // run_started_at_ms below keeps an explicit 0.
  out.set_decided_at_ms(explanation.decided_at_ms());
  out.set_numeric_comparison(e.numeric_comparison());
  if (e.has_run_started_at_ms()) out.set_run_started_at_ms(e.run_started_at_ms());
  if (e.has_overlay_allowance_ms()) out.set_overlay_allowance_ms(e.overlay_allowance_ms());
  if (e.has_overlay_limit_ms()) out.set_overlay_limit_ms(e.overlay_limit_ms());
  if (e.has_direct_snapshot_valid_for_ms()) out.set_direct_snapshot_valid_for_ms(e.direct_snapshot_valid_for_ms());
  if (e.has_overlay_estimate_comparison()) *out.mutable_overlay_estimate_comparison() = e.overlay_estimate_comparison();
  if (e.has_direct()) *out.mutable_direct() = decision_measurement(e.direct());
  if (e.has_overlay()) *out.mutable_overlay() = decision_measurement(e.overlay());
  // One measurement carrying a profile id is enough to pick the CQS policy.
  const bool profiled = (e.has_direct() && e.direct().has_cqs_profile_id()) ||
                        (e.has_overlay() && e.overlay().has_cqs_profile_id());
  const bool measured = e.has_direct() || e.has_overlay();
  // Precedence: a profile gives packet_cqs; failing that, any measurement gives rtt_allowance;
  // with neither, policy_only.
  out.set_comparison_policy(profiled ? "packet_cqs" : measured ? "rtt_allowance" : "policy_only");
  // This runs last, so it also covers the copied measurements and the estimate comparison.
  drop_non_finite(out);
  return out;
}

pb::AnalyticsEvent convert_route_analytics_event(state::RouteEvent event) {
  pb::AnalyticsEvent out;
  // Each call draws a new id, so converting the same event twice yields two different ids.
  out.set_event_id(util::new_uuid_v4());
  // Stamped in Unix milliseconds (0 before 1970): the seconds cannot overflow.
  out.mutable_occurred_at()->set_seconds(static_cast<std::int64_t>(event.recorded_at_ms / 1000));
  out.mutable_occurred_at()->set_nanos(static_cast<std::int32_t>(event.recorded_at_ms % 1000 * 1'000'000));
  // Exactly one payload is set, chosen by the body's alternative. The last branch handles whatever
  // alternative remains.
  std::visit(
      [&out](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, state::RouteRequestRecord>) {
          *out.mutable_route_request_completed() = route_request_completed_payload(body);
        } else if constexpr (std::is_same_v<Body, state::RouteSelectionDecided>) {
          *out.mutable_route_selection_decided() = selection_payload(body);
        } else if constexpr (std::is_same_v<Body, state::TransportRouteEvent>) {
          *out.mutable_session_transport_applied() = transport_payload(body);
        } else if constexpr (std::is_same_v<Body, state::WireStatsRouteEvent>) {
          // A wire-stats event without a stats message leaves the event with no payload.
          if (body.stats) *out.mutable_cs2_gns_wire_stats() = *body.stats;
        } else {
          *out.mutable_loss_mitigation_changed() = loss_mitigation_payload(body);
        }
      },
      event.body);
  return out;
}

boost::asio::awaitable<std::expected<pb::AnalyticsEvent, rt::JoinError>> convert_route_analytics_event_blocking(
    state::RouteEvent event) {
  // The event is moved into the job. The lambda is mutable so the captured event can be moved
  // again into the conversion.
  auto job = rt::spawn_blocking("route analytics event conversion",
                                [event = std::move(event)]() mutable { return convert_route_analytics_event(std::move(event)); });
  // Awaiting the job yields the converted event, or the join error if the conversion threw.
  co_return co_await std::move(job);
}

}  // namespace tolv::route_analytics
