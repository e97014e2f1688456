/*
 * Connects measurement jobs to the running client. destination_pop_route_request builds the
 * by-destination-POP request from first-mile metrics. ProviderRouteSource forwards that request to
 * the route provider and maps its errors to RoutingError. It then turns the answer into a
 * MeasurementRoutePlan through routing::destination_measurement_context and
 * measurement_route_plan. RunOverlayDestinationProbe takes the plan's selected bundle and runs the
 * overlay destination probe over the run's registry, socket and state. The caller's order is route
 * request, then plan, then probe.
 */
#include "probe_runners/manual_measurement/route_source.hpp"

#include <map>
#include <variant>

#include "probe_runners/destination_probe/destination_legs.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"

namespace tolv::probe_runners {

routing::RouteRequest destination_pop_route_request(std::uint64_t client_instance_id,
                                                    const state::FirstMileRouteRequestMetrics& first_mile,
                                                    const std::string& destination_pop_id, std::uint32_t exact_route_hops) {
  // Each POP's first-mile figures are copied into the routing type, with the last field always
  // given 0 here.
  std::map<std::string, routing::FirstMileMetrics> metrics;
  for (const auto& [pop, m] : first_mile.metrics) {
    metrics[pop] = routing::FirstMileMetrics{m.rtt_ewma_ms, m.jitter_ewma_ms, m.loss_pct, m.samples, 0};
  }
  // The snapshot target keys fill both key arguments of the new request.
  routing::RouteRequest request = routing::new_route_request(client_instance_id, first_mile.snapshot_target_keys,
                                                             first_mile.snapshot_target_keys, std::move(metrics));
  request.exact_route_hops = exact_route_hops;
  // The payload is assigned after construction, so the request is a by-destination-POP request
  // whatever new_route_request placed there.
  request.payload = routing::ByDestinationPop{destination_pop_id};
  return request;
}

std::expected<MeasurementRoutePlan, std::string> measurement_route_plan(const routing::DestinationMeasurementPlan& plan) {
  MeasurementRoutePlan out;
  // The plan key becomes the fingerprint; waiting generations compare it to decide whether to
  // replace their arms.
  out.route_fingerprint = plan.plan_key;
  out.destination_kind = static_cast<std::uint32_t>(plan.destination_kind);
  if (plan.context) {
    const routing::DirectStrategy strategy = routing::direct_strategy(*plan.context);
    // A Steamworks relay figure ends at the game server; the overlay probe ends at
    // the egress, so the overlay side needs the terminal leg added.
    out.destination_context = DestinationContext{static_cast<std::int32_t>(strategy),
                                                 strategy == routing::DirectStrategy::SteamworksRelay ? 1 : 0};
  }
  // plan.direct holds either a representative target or a DirectUnavailable; std::get in the else
  // branch throws bad_variant_access if it holds anything else.
  if (const auto* target = std::get_if<routing::RepresentativeTarget>(&plan.direct)) {
    out.direct_target = DirectTarget{target->node_id, target->addr, target->role};
  } else {
    const auto& unavailable = std::get<routing::DirectUnavailable>(plan.direct);
    // failed carries direct_expected; start_waiting_arm schedules a retry only when it is true,
    // and otherwise leaves the arm idle.
    out.direct_error = PlanError{unavailable.reason, unavailable.direct_expected};
  }
  if (const auto* overlay = std::get_if<routing::OverlayMeasurementPlan>(&plan.overlay)) {
    SelectedBundle bundle;
    bundle.available_route_count = overlay->bundle_route_count;
    bundle.bundle_cost = overlay->cost;
    bundle.target_parameter = overlay->destination_ip;
    // A single zero route_id rejects the whole plan, even when other entries are valid.
    for (std::size_t i = 0; i < overlay->route_entries.size(); ++i) {
      const routing::RouteEntryRef& entry = overlay->route_entries[i];
      // Route 0 addresses no route on the overlay.
      if (entry.route_id == 0) return std::unexpected(std::string(kZeroRouteId));
      MeasurementRoute route{entry.entry_node_id, entry.entry_addr, entry.route_id};
      // The entries and the selected routes are both the primary, then the alternate.
      if (i < overlay->selected_routes.size() && overlay->selected_routes[i].info &&
          overlay->selected_routes[i].info->route_id == entry.route_id) {
        route.route = routing::ingress_route(overlay->selected_routes[i], i);
      }
      bundle.routes.push_back(std::move(route));
    }
    // Summaries come from route_targets, separately from the bundle's entries; only route_id and
    // the texts are filled, text slot 3 is empty, and the other figures keep their defaults.
    for (const routing::OverlayRouteTarget& target : overlay->route_targets) {
      RouteSummary summary;
      summary.route_id = target.route_id;
      summary.texts = {target.entry_label, target.entry_node_id, target.entry_socket_text, std::string(),
                       target.entry_city};
      out.route_summaries.push_back(std::move(summary));
    }
    // transport_candidate_of reads egress[0] as the egress node id, and waiting status reorders
    // these texts as label, node id, socket text, address text, city.
    out.egress = {overlay->egress_node_id, overlay->egress_label, overlay->egress_socket_text,
                  overlay->egress_addr_text, overlay->egress_city};
    out.bundle = std::move(bundle);
  } else {
    // As with the direct side, failed (here overlay_from_route_error) decides whether the waiting
    // overlay arm gets a retry time.
    const auto& unavailable = std::get<routing::OverlayUnavailable>(plan.overlay);
    out.overlay_error = PlanError{unavailable.reason, unavailable.overlay_from_route_error};
  }
  return out;
}

boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> ProviderRouteSource::route_by_destination_pop(
    MeasurementRouteQuery query) {
  // The request and its id stay in this frame while the provider awaits.
  auto asking = provider_->route_by_destination_pop(query.request, query.request_id);
  // The stored awaitable is moved into co_await so the request and its id stay alive for the whole
  // wait.
  auto answer = co_await std::move(asking);
  if (!answer) {
    // The provider's error kind is narrowed to uint8_t and kept together with its display text.
    co_return std::unexpected(RoutingError{static_cast<std::uint8_t>(answer.error().kind()), answer.error().display()});
  }
  co_return std::move(*answer);
}

std::expected<MeasurementRoutePlan, std::string> ProviderRouteSource::destination_measurement_context(
    const RouteAnswer& answer, std::string_view destination_pop_id, state::RoutingTestOverrides overrides) {
  auto plan = routing::destination_measurement_context(answer, destination_pop_id, overrides);
  // A routing failure passes its text through unchanged; a plan can still fail afterwards in
  // measurement_route_plan on a zero route id.
  if (!plan) return std::unexpected(std::move(plan.error()));
  return measurement_route_plan(*plan);
}

boost::asio::awaitable<ProbeLegResult> RunOverlayDestinationProbe::run_overlay_destination_probe(
    const SelectedBundle& bundle, TickHint hint, probe_runtime::ProbeSchedule schedule) {
  std::vector<BundleRoute> routes;
  routes.reserve(bundle.routes.size());
  // Only each route's entry address and route id reach the probe.
  for (const MeasurementRoute& route : bundle.routes) routes.push_back(BundleRoute{route.entry_addr, route.route_id});
  OverlayLegRequest request;
  // The probe target is the bundle's IPv4 target parameter with port 0.
  request.targets = overlay_probe_targets(routes, util::SocketAddress::v4(bundle.target_parameter, 0));
  request.registry = registry_;
  request.overlay_socket = overlay_socket_;
  request.state = state_;
  // Outcomes are counted on the ManualOverlay surface of the state's probe outcome counters.
  request.counting = LegCounting{state_->probing().probe_outcome_counters(),
                                 probe_observability::ProbeSurface::ManualOverlay};
  // Quality features are requested only when the hint has a profile; the tick interval is passed
  // in either case.
  request.quality_features_requested = hint.has_profile;
  request.profile_tick_ms = hint.tick_interval_ms;
  request.clock = state_->shared_clock();
  auto probing = probe_runners::run_overlay_destination_probe(std::move(request), std::move(schedule));
  co_return co_await std::move(probing);
}

}  // namespace tolv::probe_runners
