#pragma once

// Where a measurement job meets the running client: its route requests go to
// the run's route provider and its plan comes from the routing module's
// destination measurement context; its overlay leg is the destination probe's
// overlay leg, sent over the run's overlay socket with the run's probe
// registry.

#include <memory>

#include "probe_runners/manual_measurement/route_plan.hpp"
#include "routing/measurement_context.hpp"
#include "routing/route_provider.hpp"
#include "transport/probe/runtime_transport/overlay_transport.hpp"

namespace tolv::overlay_probe {
class OverlayProbeRegistry;
}
namespace tolv::state {
class ClientCoreState;
struct FirstMileRouteRequestMetrics;
}

namespace tolv::probe_runners {

inline constexpr std::string_view kZeroRouteId = "selected measurement route contains an unroutable zero route_id";

// A route request by destination POP with the client's first-mile metrics: measurement jobs and
// waiting targets ask the same way.
routing::RouteRequest destination_pop_route_request(std::uint64_t client_instance_id,
                                                    const state::FirstMileRouteRequestMetrics& first_mile,
                                                    const std::string& destination_pop_id, std::uint32_t exact_route_hops);

// The plan's key names the route the job measures: it is the fingerprint.
std::expected<MeasurementRoutePlan, std::string> measurement_route_plan(const routing::DestinationMeasurementPlan& plan);

class ProviderRouteSource final : public MeasurementRouteSource {
 public:
  explicit ProviderRouteSource(std::shared_ptr<const routing::RouteProvider> provider)
      : provider_(std::move(provider)) {}

  boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> route_by_destination_pop(
      MeasurementRouteQuery query) override;
  std::expected<MeasurementRoutePlan, std::string> destination_measurement_context(
      const RouteAnswer& answer, std::string_view destination_pop_id, state::RoutingTestOverrides overrides) override;

 private:
  std::shared_ptr<const routing::RouteProvider> provider_;
};

class RunOverlayDestinationProbe final : public OverlayDestinationProbe {
 public:
  RunOverlayDestinationProbe(std::shared_ptr<state::ClientCoreState> state,
                             std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry,
                             runtime_transport::SharedUdpSocket overlay_socket)
      : state_(std::move(state)), registry_(std::move(registry)), overlay_socket_(std::move(overlay_socket)) {}

  boost::asio::awaitable<ProbeLegResult> run_overlay_destination_probe(const SelectedBundle& bundle, TickHint hint,
                                                                       probe_runtime::ProbeSchedule schedule) override;

 private:
  std::shared_ptr<state::ClientCoreState> state_;
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry_;
  runtime_transport::SharedUdpSocket overlay_socket_;
};

}  // namespace tolv::probe_runners
