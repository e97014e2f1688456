#pragma once

// What a destination probe learned about one side (direct or overlay) of a
// forwarding decision. Produced by the destination probe, the waiting
// measurement and the transport prediction; read by the forwarding policy.

#include <cstdint>
#include <optional>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::probe_runners {

enum class MeasurementStatus : std::uint8_t { Complete = 0, Unavailable = 1, InsufficientEvidence = 2 };

// Why a side has no comparison value; -1 when it has one.
enum class MissingReason : std::int8_t {
  None = -1,
  MissingComparableRtt = 0,
  NoTargets = 1,
  UnsupportedStrategy = 2,
  MissingRepresentativeTarget = 3,
  InvalidRepresentativeTarget = 4,
  MissingSdrPop = 5,
  SteamworksDirectRttUnavailable = 6,
  NoSamples = 7,
  TransportBindFailed = 8,
  OverlayProviderTimedOut = 9,
  OverlayRouteUnavailable = 10,
  TerminalLegUnavailable = 11,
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
