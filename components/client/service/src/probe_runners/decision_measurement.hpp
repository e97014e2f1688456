#pragma once

// What a destination probe learned about one side (direct or overlay) of a
// forwarding decision. Produced by the destination probe, the waiting
// measurement and the transport prediction; read by the forwarding policy.

#include <cstdint>
#include <optional>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::probe_runners {

enum class MeasurementStatus : std::uint8_t { Complete = 0, Unavailable = 1, InsufficientEvidence = 2 };

// Why a measurement side is not complete: the insufficient reason of a leg
// result (probe_runners/destination_probe names it InsufficientReason), read by
// the forwarding policy as the side's missing reason. As a byte, 255 is none:
// the value + 1 indexes the text tables, whose first entry names the absent reason.
enum class MissingReason : std::int8_t {
  None = -1,
  NoTargets = 0,
  UnsupportedStrategy = 1,
  MissingRepresentativeTarget = 2,
  InvalidRepresentativeTarget = 3,
  MissingSdrPop = 4,
  SteamworksDirectRttUnavailable = 5,
  NoSamples = 6,
  TransportBindFailed = 7,
  OverlayProviderTimedOut = 8,
  OverlayRouteUnavailable = 9,
  TerminalLegUnavailable = 10,
  BudgetElapsed = 11,
  RunCancelled = 12,
  RunFailed = 13,
};

// Copied into the evidence unchanged.
struct ProbeStatistics {
  std::optional<double> loss_fraction;
  std::optional<std::uint64_t> measurement_duration_ms;
  std::optional<double> probe_rate_hz;
  std::optional<double> rtt_p50_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> rtt_p99_ms;
  friend bool operator==(const ProbeStatistics&, const ProbeStatistics&) = default;
};

struct DecisionMeasurement {
  bool terminal_leg_present = false;
  double transport_rtt_p95_ms = 0;  // with the terminal leg
  double terminal_rtt_ms = 0;       // with the terminal leg
  std::optional<double> snapshot_rtt_ms;    // the direct RTT of the SDR snapshot
  std::optional<double> comparable_rtt_ms;  // packet p95, plus the terminal leg when there is one
  ProbeStatistics probe_statistics;
  std::optional<::corvan::client::session_telemetry::v1::ProbeCqsInputs> cqs_inputs;
  std::uint32_t first_counter = 0;
  std::uint32_t second_counter = 0;
  bool snapshot_based = false;
  MeasurementStatus status = MeasurementStatus::Unavailable;
  MissingReason missing_reason = MissingReason::None;
};

}  // namespace tolv::probe_runners
