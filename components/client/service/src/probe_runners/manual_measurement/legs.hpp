#pragma once

// The two legs of a measurement job: the direct leg probes the destination's
// representative node with node-echo probes from a socket of its own; the
// overlay leg hands the selected bundle to the overlay destination probe.
// Every problem becomes the leg's outcome; neither fails the job itself.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "networking/probe-runtime/schedule.hpp"
#include "probe_runners/manual_measurement/job_record.hpp"
#include "state/control/measurement_request.hpp"

namespace tolv::probe_observability {
class ProbeOutcomeCounters;
}

namespace tolv::probe_runners {

struct DirectLegInputs {
  std::string reason;                   // the outcome when there is no target
  std::optional<DirectTarget> target;
  JobHandle job;
  state::MeasurementSettings settings;
  probe_runtime::ProbeSchedule schedule;
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters;
  std::shared_ptr<const rt::Clock> clock;
  TickHint hint;
};
boost::asio::awaitable<DirectLegOutcome> run_manual_direct_leg(DirectLegInputs inputs);

struct OverlayLegInputs {
  std::optional<SelectedBundle> bundle;
  std::optional<PlanError> unavailability;
  std::shared_ptr<OverlayDestinationProbe> probe;
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters;
  EgressTexts egress;
  DestinationContext destination;
  JobHandle job;
  probe_runtime::ProbeSchedule schedule;
  TickHint hint;
  std::string destination_pop_id;
  std::string job_id;
  std::shared_ptr<const rt::Clock> clock;
};
boost::asio::awaitable<OverlayLegOutcome> run_manual_overlay_leg(OverlayLegInputs inputs);

// Both legs' schedule: duration and rate of the settings, cadence 1 s / rate,
// the probe timeout, an attempt limit of duration x rate, reports at the
// snapshot interval.
probe_runtime::ProbeSchedule validated_measurement_schedule(const state::MeasurementSettings& settings);

}  // namespace tolv::probe_runners
