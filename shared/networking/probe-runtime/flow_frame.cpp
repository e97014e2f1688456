/*
 * Builds the frame a physical transport works in, checking target count, timing and capacity in a
 * fixed order before allocating the per-target start entries.
 */
#include "networking/probe-runtime/flow_frame.hpp"

#include <new>
#include <stdexcept>

namespace tolv::probe_runtime {

std::expected<ProbeFlowFrame, ProbeFlowError> build_flow_frame(std::size_t targets, const ProbeFlowTiming& timing,
                                                               Duration flavour_timeout) {
  if (targets == 0) return std::unexpected(ProbeFlowError::of(ProbeFlowError::Kind::NoTargets));
  if (targets > kMaxFlowTargets) return std::unexpected(ProbeFlowError::too_many_targets(targets));
  // The flow's response timeout is reported first and the flavour's second; the two must be
  // exactly equal.
  if (timing.response_timeout != flavour_timeout) {
    return std::unexpected(ProbeFlowError::timeout_mismatch(timing.response_timeout, flavour_timeout));
  }
  // The slot count comes from the timing, and a schedule error is wrapped so callers see one error
  // type.
  auto slots = correlation_capacity(timing);
  if (!slots) return std::unexpected(ProbeFlowError::schedule_failed(slots.error()));
  auto flow = new_logical_flow(*slots, targets);
  if (!flow) return std::unexpected(flow.error());
  std::vector<FanoutStartEntry> entries;
  try {
    // Creates one Empty start entry per target. If the allocation fails, the result is
    // CapacityUnavailable with the target count rather than an exception.
    entries.resize(targets);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProbeFlowError::capacity_unavailable(targets));
  }
  return ProbeFlowFrame(std::move(*flow), KeptFlowTiming{timing.cadence, timing.response_timeout, timing.rate_limit},
                        std::move(entries));
}

}  // namespace tolv::probe_runtime
