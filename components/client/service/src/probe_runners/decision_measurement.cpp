/*
 * Turns one probe leg's result into the measurement the forwarding policy compares, copying its
 * status, reason, RTTs, terminal leg, statistics, quality inputs and counters. Snapshot-based legs
 * fill the snapshot RTT and every other leg fills the comparable RTT, never both.
 */
#include "probe_runners/decision_measurement.hpp"

#include <utility>

#include "probe_runners/destination_probe/leg_result.hpp"

namespace tolv::probe_runners {

DecisionMeasurement decision_measurement_of(const ProbeLegResult& leg, double profile_tick_ms) {
  DecisionMeasurement m;
  m.status = leg.status;
  // The policy's labels end at terminal_leg_unavailable; a later reason shows as
  // the missing comparable RTT, as no reason does.
  m.missing_reason = leg.reason > InsufficientReason::TerminalLegUnavailable ? InsufficientReason::None : leg.reason;
  // A snapshot leg's RTT is the EWMA; any other leg's is the packet p95.
  m.snapshot_based = leg.rtt_basis == RttBasis::SteamworksSnapshot;
  if (m.snapshot_based) {
    m.snapshot_rtt_ms = leg.rtt_ewma_ms;
  } else {
    m.comparable_rtt_ms = leg.rtt_p95_ms;
  }
  if (leg.terminal_addition) {
    m.terminal_leg_present = true;
    // The pair's first value is the transport p95 and its second is the terminal leg's RTT.
    m.transport_rtt_p95_ms = leg.terminal_addition->first;
    m.terminal_rtt_ms = leg.terminal_addition->second;
  }
  if (leg.probe_statistics) {
    const auto& s = *leg.probe_statistics;
    // Filled by position, in the field order of ProbeStatistics, with the probe rate converted to
    // double.
    m.probe_statistics = {s.rtt.loss_fraction, s.measurement_duration_ms, static_cast<double>(s.probe_rate_pps),
                          s.rtt.p50_ms,        s.rtt.p95_ms,              s.rtt.p99_ms};
  }
  if (leg.quality_features) {
    const auto& f = *leg.quality_features;
    ::corvan::client::session_telemetry::v1::ProbeCqsInputs inputs;
    // Optional features are set only when known, so an absent value stays unset in the message
    // rather than becoming zero.
    if (f.rtt_p50_ms) inputs.set_rtt_p50_ms(*f.rtt_p50_ms);
    if (f.rtt_p95_ms) inputs.set_rtt_p95_ms(*f.rtt_p95_ms);
    if (f.rtt_p99_ms) inputs.set_rtt_p99_ms(*f.rtt_p99_ms);
    inputs.set_logical_round_trip_loss_fraction(f.loss_fraction);
    inputs.set_max_consecutive_missing_probes(static_cast<std::uint32_t>(f.max_consecutive_missing));
    if (f.max_packet_gap_ms) inputs.set_max_completed_delivery_gap_ms(*f.max_packet_gap_ms);
    if (f.ongoing_packet_gap_ms) inputs.set_ongoing_delivery_gap_ms(*f.ongoing_packet_gap_ms);
    // The profile tick is sent as the reference interval that the gap values are read against.
    inputs.set_reference_interval_ms(profile_tick_ms);
    m.cqs_inputs = std::move(inputs);
  }
  // The counters are the leg's sent probes and its replies.
  m.first_counter = leg.sent;
  m.second_counter = leg.replies;
  return m;
}

}  // namespace tolv::probe_runners
