#pragma once
// The real objects behind two seams of a run: the decision task's destination
// probe (run_destination_probe over the run's overlay probe registry and socket)
// and the start-up phase's first-mile services (the control plane's discovery and
// refresh, the periodic first-mile report).
//
//   parts.probe = destination_probe_seam();
//   parts.first_mile = first_mile_services;

#include <memory>

#include "runtime/destination_probe_compare.hpp"
#include "runtime/runtime_seams.hpp"

namespace tolv::runtime {

struct RunResources;

struct OverlayProbeHandles {
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry;
  runtime_transport::SharedUdpSocket socket;
};

// What the probe measures for a decision: the candidate's context (or, without
// one, its strategy alone), the routes of its bundle with their estimate, the
// copies its packets would take, the destination's kind, the run's overlay
// handles and the run's four tuning values.
DestinationProbeInputs destination_probe_inputs(const DestinationProbeRequest& request);

// The decision's share of an outcome.
DestinationProbeResult destination_probe_result(DestinationProbeOutcome outcome);

// run_destination_probe behind the seam; dropping the wait drops the run.
DestinationProbe destination_probe_seam();

// The seam as one decision of a run calls it: its requests carry the decision
// id, the end of its budget (counted from now) and the run's overlay handles.
// Empty when `probe` is.
DestinationProbe destination_probe_for_decision(const DestinationProbe& probe, OverlayProbeHandles overlay,
                                                std::uint64_t decision_id, std::uint64_t budget_ms);

// The run's first-mile services: discovery and refresh through its control
// plane (none without one) and the first-mile report over its state.
FirstMileServices first_mile_services(RunResources& run);

}  // namespace tolv::runtime
