#pragma once
// The run's start-up routing phase, configuration watches and forwarding decisions,
// as slots of the data-plane services.
//
//   parts.data_plane = runtime_data_plane(routing_service_slots(executor, {}), build);

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/data_plane/data_plane_services.hpp"
#include "runtime/startup/runtime_seams.hpp"

namespace tolv::runtime {

// What the modules built beside the runtime lend a run; an empty member leaves the
// behaviour named beside it.
struct RoutingSlotParts {
  // Empty or null: no overlay candidate exists and every destination goes direct.
  std::function<std::shared_ptr<RouteCandidateBackend>(RunResources&)> route_candidates;
  // Empty or null: the SDR mode's bulk request fails with "route provider unavailable".
  std::function<std::shared_ptr<ValveSdrRouteBackend>(RunResources&)> valve_sdr_routes;
  // Empty: no first-mile discovery, refresh or metrics report.
  std::function<FirstMileServices(RunResources&)> first_mile;
  // Empty: the candidate policy decides where a measurement would.
  DestinationProbe probe;
};

DataPlaneServiceSlots routing_service_slots(boost::asio::any_io_executor ex, RoutingSlotParts parts);

}  // namespace tolv::runtime
