#pragma once
// The real objects behind two seams of a run: the decision task's destination
// probe (run_destination_probe over the run's overlay probe registry and socket)
// and the start-up phase's first-mile services (the control plane's discovery and
// refresh, the periodic first-mile report).
//
//   parts.probe = destination_probe_seam();
//   parts.first_mile = first_mile_services;
//
// Light on purpose: the request's and outcome's forms are in destination_probe_compare.hpp.

#include <memory>

#include "runtime/startup/runtime_seams.hpp"

namespace tolv::runtime {

struct RunResources;

// run_destination_probe behind the seam; dropping the wait drops the run.
DestinationProbe destination_probe_seam();

// The run's first-mile services: discovery and refresh through its control
// plane (none without one) and the first-mile report over its state.
FirstMileServices first_mile_services(RunResources& run);

}  // namespace tolv::runtime
