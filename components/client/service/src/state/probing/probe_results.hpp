#pragma once

// The record one probe leg of a measurement job ends with: what was probed,
// how the probes fared, and the leg's error text if it failed.

#include <cstdint>
#include <optional>
#include <string>

#include "client/measurement/probe_measurement_store.hpp"

namespace tolv::state {

// What a leg probed, as the measurement runner describes its probe target.
struct ProbeTargetDescription {
  std::string node_id;
  std::string node_addr;
  std::string node_role;
  std::string egress_node_id;  // the node id when the role is "egress"
  std::string egress_addr;     // the node address when the role is "egress"
  friend bool operator==(const ProbeTargetDescription&, const ProbeTargetDescription&) = default;
};

// The description of a target; the egress texts repeat the node's only for
// the role "egress".
ProbeTargetDescription describe_probe_target(std::string node_id, std::string node_addr, std::string node_role);

struct ProbeResultRecord {
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;
  std::optional<measurement::RttSampleSummary> rtt_summary;  // the leg fills it when it has samples
  std::string node_id;
  std::string node_addr;
  std::string node_role;
  std::string egress_node_id;
  std::string egress_addr;
  std::string error;
  double round_trip_loss_pct = 0.0;
  double weird_event_pct = 0.0;
  std::uint32_t sample_count = 0;
  std::uint32_t timeout_count = 0;
  std::uint32_t duplicate_count = 0;
  std::uint32_t late_count = 0;
  std::uint32_t reordered_count = 0;
  // The quality-score inputs; only a completed leg with samples has them.
  std::optional<measurement::LegQualityFeatures> quality;
  friend bool operator==(const ProbeResultRecord&, const ProbeResultRecord&) = default;
};

// A target without measurements.
ProbeResultRecord new_probe_result(const ProbeTargetDescription& target);

// A leg's result summarised from its store; `error` is the text the leg ends
// with (empty when it succeeded).
ProbeResultRecord probe_result_from_store(const ProbeTargetDescription& target,
                                          const measurement::ProbeMeasurementStore& store, std::string error);

}  // namespace tolv::state
