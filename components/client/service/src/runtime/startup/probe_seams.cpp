/*
 * Builds the real destination probe and first-mile services that the run's seams call. A
 * decision's DestinationProbeRequest is turned into DestinationProbeInputs by
 * destination_probe_inputs, run through run_destination_probe, and the outcome is turned back into
 * a DestinationProbeResult by destination_probe_result; probe_destination chains these three
 * steps, and destination_probe_seam hands it out. destination_probe_for_decision wraps any probe
 * so each request carries one decision's id, budget deadline and overlay handles.
 * first_mile_services binds the control plane's first-mile bootstrap and the run's state into
 * discovery and refresh closures, and always adds the metrics report.
 */
#include "runtime/startup/probe_seams.hpp"

#include "runtime/decisions/destination_probe_compare.hpp"

#include <chrono>
#include <utility>

#include "control_plane/control_plane.hpp"
#include "probe_runners/first_mile/first_mile_report.hpp"
#include "runtime/decisions/decision_acceptance.hpp"
#include "runtime/controller/supervisor.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {

namespace {

namespace asio = boost::asio;
namespace api = tolv::api::v1;

// The candidate's strategy in the route answer's numbering.
api::DirectMeasurementStrategy answered_strategy(DirectMeasurementStrategy strategy) {
  // Unavailable, and any value not listed in the switch, ends at the UNAVAILABLE return below.
  switch (strategy) {
    case DirectMeasurementStrategy::SteamworksSdr: return api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR;
    case DirectMeasurementStrategy::PendraRepresentativeNodeEcho:
      return api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
    case DirectMeasurementStrategy::Unavailable: break;
  }
  return api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE;
}

// The data plane sends a packet's copies over the first two paths in the
// route's order; a bundle of more routes is probed one copy per route.
runtime_transport::OverlayCopyMode copy_mode_of(const state::OverlayRouteRecord& route) {
  // Left as constructed for zero paths or more than two; the tests expect Plain mode, active index
  // 0 and no single path in that case.
  runtime_transport::OverlayCopyMode mode;
  if (route.ingress_routes.empty() || route.ingress_routes.size() > 2) return mode;
  mode.mode = runtime_transport::OverlayCopyMode::Mode::Mitigated;
  // Only the low bit is kept, so it is always 0 or 1: a preferred_path of 1 gives index 1, and 2
  // would give 0.
  mode.active_index = route.preferred_path & 1;
  mode.single_path = route.single_route;
  return mode;
}

// The braces fill DestinationProbeTuning by position: duration, per-probe response timeout, target
// sample count, then maximum rate. Reordering either side swaps values silently, so {1500, 200,
// 64, 32} must land in that order.
probe_runners::DestinationProbeTuning tuning_of(const DirectVsOverlaySettings& s) {
  return {s.direct_vs_overlay_measurement_duration_ms, s.direct_vs_overlay_per_probe_timeout_ms,
          s.direct_vs_overlay_target_sample_count, s.direct_vs_overlay_max_probe_rate_pps};
}

// The seam's body: the request's fields become probe inputs, the probe runs to its outcome, and
// the outcome becomes the decision's result.
asio::awaitable<DestinationProbeResult> probe_destination(DestinationProbeRequest request) {
  auto running = run_destination_probe(destination_probe_inputs(request));
  DestinationProbeOutcome outcome = co_await std::move(running);
  co_return destination_probe_result(std::move(outcome));
}

// The frames hold the bootstrap, which the seam's caller may drop first.
asio::awaitable<std::expected<void, std::string>> discover_first_mile(
    std::shared_ptr<control_plane::FirstMileBootstrap> bootstrap, std::shared_ptr<state::ClientCoreState> state) {
  auto discovering = bootstrap->run_startup_first_mile_discovery(std::move(state));
  co_return co_await std::move(discovering);
}

// As with discovery, the bootstrap held by this frame stays alive until the refresh ends.
asio::awaitable<void> refresh_first_mile(std::shared_ptr<control_plane::FirstMileBootstrap> bootstrap,
                                         std::shared_ptr<state::ClientCoreState> state) {
  auto refreshing = bootstrap->refresh_first_mile_targets(std::move(state));
  co_await std::move(refreshing);
}

}  // namespace

// A candidate without info yields no routes, the default copy mode and default kind and RTT. A
// request without overlay handles leaves the registry and socket unset.
DestinationProbeInputs destination_probe_inputs(const DestinationProbeRequest& request) {
  const OverlayCandidate& candidate = request.candidate;
  DestinationProbeInputs in;
  // Without the answer's context only the strategy is known.
  if (candidate.info && candidate.info->direct_measurement_context) {
    in.context = candidate.info->direct_measurement_context;
  } else {
    auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
    context->set_direct_measurement_strategy(answered_strategy(candidate.strategy));
    in.context = std::move(context);
  }
  in.destination = request.destination;
  in.decision_id = request.decision_id;
  if (candidate.info) {
    in.destination_kind = candidate.info->destination_kind;
    if (const auto& route = candidate.info->route) {
      in.routes.reserve(route->ingress_routes.size());
      for (const auto& path : route->ingress_routes) in.routes.push_back({path.entry_addr, path.route_id});
      // For example, two paths with preferred_path 1 give Mitigated mode with active index 1.
      in.copy_mode = copy_mode_of(*route);
      in.estimated_rtt_ms = route->estimated_rtt_ms;
    }
  }
  if (request.overlay) {
    in.registry = request.overlay->registry;
    in.overlay_socket = request.overlay->socket;
  }
  in.state = request.state;
  in.tuning = tuning_of(request.settings.direct_vs_overlay);
  in.budget_deadline = request.budget_deadline;
  return in;
}

// Overlay selection reports kSelectionOverlay, and the outcome's direct_reason is ignored. A
// direct selection reports direct_reason itself.
DestinationProbeResult destination_probe_result(DestinationProbeOutcome outcome) {
  DestinationProbeResult result;
  result.decision_reason = outcome.selection_reason;
  result.selection = outcome.selection_is_overlay ? kSelectionOverlay : outcome.direct_reason;
  result.cqs_evidence = std::make_shared<const ForwardingCqsEvidence>(ForwardingCqsEvidence{outcome.comparison.cqs_evidence});
  // This must follow the evidence copy above, because the outcome is moved from here.
  result.probe_summary = std::make_shared<const DestinationProbeSummary>(DestinationProbeSummary{std::move(outcome)});
  return result;
}

DestinationProbe destination_probe_seam() { return probe_destination; }

// An empty probe stays empty, so callers can still test whether a probe exists.
DestinationProbe destination_probe_for_decision(const DestinationProbe& probe, OverlayProbeHandles handles,
                                                std::uint64_t decision_id, std::uint64_t budget_ms) {
  if (!probe) return {};
  auto overlay = std::make_shared<const OverlayProbeHandles>(std::move(handles));
  // The deadline is fixed when the probe is wrapped, not when it is called: a budget_ms of 5000
  // gives a deadline 5 s after this line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  // The three fields are overwritten on every request, whatever the caller set. The handles are
  // shared by each call through this wrapper.
  return [probe, overlay, decision_id, deadline](DestinationProbeRequest r) {
    r.decision_id = decision_id;
    r.budget_deadline = deadline;
    r.overlay = overlay;
    return probe(std::move(r));
  };
}

FirstMileServices first_mile_services(RunResources& run) {
  FirstMileServices services;
  std::shared_ptr<state::ClientCoreState> state = run.state;
  // Without a control plane, or without its bootstrap, discovery and refresh stay empty and are
  // not started.
  if (run.control_plane) {
    if (auto bootstrap = run.control_plane->first_mile_bootstrap()) {
      services.run_startup_first_mile_discovery = [bootstrap, state] { return discover_first_mile(bootstrap, state); };
      services.refresh_first_mile_targets = [bootstrap, state] { return refresh_first_mile(bootstrap, state); };
    }
  }
  // The report is set in every case, over the run's state.
  services.report_first_mile_metrics = [state](rt::CancellationToken token) {
    return probe_runners::report_first_mile_metrics(state, std::move(token));
  };
  return services;
}

}  // namespace tolv::runtime
