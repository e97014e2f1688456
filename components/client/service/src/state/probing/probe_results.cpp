/*
 * Builds the record that a probe leg ends with, from a target description and optionally from its
 * measurement store. Both builders copy the five target texts through one helper, so the record's
 * description always matches the target. Only the store-based builder fills counters and averages;
 * `rtt_summary` and `quality` are left empty for the leg to set.
 */
#include "state/probing/probe_results.hpp"

namespace tolv::state {

namespace {

// Copies only the texts; measurement fields keep their defaults.
void copy_texts(ProbeResultRecord& record, const ProbeTargetDescription& target) {
  record.node_id = target.node_id;
  record.node_addr = target.node_addr;
  record.node_role = target.node_role;
  record.egress_node_id = target.egress_node_id;
  record.egress_addr = target.egress_addr;
}

}  // namespace

// The role is compared case-sensitively: "Egress" gets empty egress texts. For any other role both
// egress fields stay empty.
ProbeTargetDescription describe_probe_target(std::string node_id, std::string node_addr, std::string node_role) {
  ProbeTargetDescription target{std::move(node_id), std::move(node_addr), std::move(node_role), {}, {}};
  if (target.node_role == "egress") {
    target.egress_node_id = target.node_id;
    target.egress_addr = target.node_addr;
  }
  return target;
}

ProbeResultRecord new_probe_result(const ProbeTargetDescription& target) {
  ProbeResultRecord record;
  copy_texts(record, target);
  return record;
}

// `sample_count` is taken from the store's received count, not from how many were sent.
ProbeResultRecord probe_result_from_store(const ProbeTargetDescription& target,
                                          const measurement::ProbeMeasurementStore& store, std::string error) {
  const measurement::ProbeCounterSummary counters = measurement::summarize_counters(store);
  ProbeResultRecord record;
  copy_texts(record, target);
  record.rtt_ewma_ms = counters.rtt_ewma_ms;
  record.jitter_ewma_ms = counters.jitter_ewma_ms;
  record.round_trip_loss_pct = counters.round_trip_loss_pct;
  record.weird_event_pct = counters.weird_event_pct;
  record.sample_count = counters.received;
  record.timeout_count = counters.timeouts;
  record.duplicate_count = counters.duplicates;
  record.late_count = counters.late;
  record.reordered_count = counters.reordered;
  record.error = std::move(error);
  return record;
}

}  // namespace tolv::state
