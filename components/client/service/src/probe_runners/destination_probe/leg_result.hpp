#pragma once

// What one measurement leg (direct or overlay side of a destination probe, a
// destination prediction, a manual job's leg) plans and reports: the planned
// schedule from four configured numbers, the checks that turn it into a probe
// schedule, and the leg result composed from the leg's measurement store.
// Pure computation: no I/O, no logging, no locks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "client/measurement/probe_measurement_store.hpp"
#include "networking/probe-runtime/schedule.hpp"
#include "probe_runners/decision_measurement.hpp"
#include "util/duration.hpp"

namespace tolv::probe_runners {

// One enumeration with the forwarding policy's missing reason.
using InsufficientReason = MissingReason;

std::string_view measurement_status_text(MeasurementStatus status);
// "none" for 255.
std::string_view insufficient_reason_text(InsufficientReason reason);

enum class RttBasis : std::uint8_t { Packet = 0, SteamworksSnapshot = 1 };

// How a run ended, as the leg sees it.
enum class RunEnd : std::uint8_t { Completed = 0, Cancelled = 1, Failed = 2 };

struct PlannedLegSchedule {
  util::Duration cadence{};
  util::Duration response_timeout{};
  std::uint64_t duration_ms = 0;
  std::uint64_t attempt_count = 0;
  // The configured limit when planned; the saturated attempt count when summarised.
  std::uint32_t attempt_field = 0;
  std::uint32_t effective_rate_pps = 0;
  std::uint32_t rate_limit_pps = 0;
  friend bool operator==(const PlannedLegSchedule&, const PlannedLegSchedule&) = default;
};

// The terminal RTT an overlay reply reported (0.1 ms units) and until when it holds.
struct TerminalLegObservation {
  std::uint16_t terminal_rtt_tenths = 0;
  std::chrono::steady_clock::time_point valid_until{};
  friend bool operator==(const TerminalLegObservation&, const TerminalLegObservation&) = default;
};

struct LegProbeStatistics {
  measurement::RttPercentiles rtt;
  std::optional<double> jitter_ms;
  std::uint64_t measurement_duration_ms = 0;
  std::uint64_t timeout_ms = 0;
  std::uint32_t probe_rate_pps = 0;  // the effective rate
  friend bool operator==(const LegProbeStatistics&, const LegProbeStatistics&) = default;
};

struct ProbeLegResult {
  // Loss-mitigation settings revision at the overlay run's start and end.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> loss_mitigation_revisions;
  // (p95 before the terminal leg was added, terminal RTT added), ms.
  std::optional<std::pair<double, double>> terminal_addition;
  std::optional<double> rtt_ewma_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> jitter_ewma_ms;
  std::optional<LegProbeStatistics> probe_statistics;
  std::optional<measurement::LegQualityFeatures> quality_features;
  PlannedLegSchedule planned_schedule;
  std::optional<TerminalLegObservation> terminal_leg;
  double loss_percent = 0.0;
  std::uint32_t sent = 0;
  std::uint32_t replies = 0;
  std::uint32_t timeouts = 0;
  std::uint32_t duplicate_replies = 0;
  std::uint32_t unmatched_replies = 0;
  std::uint32_t late_replies = 0;
  RttBasis rtt_basis = RttBasis::Packet;
  MeasurementStatus status = MeasurementStatus::Unavailable;
  InsufficientReason reason = InsufficientReason::None;
  // Steamworks snapshot legs: how long the snapshot value stays valid, ms.
  std::optional<std::uint64_t> snapshot_valid_for_ms;
};

// "steamworks_snapshot", "packet_p95_plus_terminal" or "packet_p95".
std::string_view rtt_basis_text(const ProbeLegResult& result);

// A leg result in the form the forwarding policy compares.
DecisionMeasurement decision_measurement_of(const ProbeLegResult& leg, double profile_tick_ms);

// A result that ran no probe: its status, reason and plan only.
ProbeLegResult planned_only_result(const PlannedLegSchedule& planned, MeasurementStatus status,
                                   InsufficientReason reason, RttBasis basis = RttBasis::Packet);

PlannedLegSchedule plan_destination_schedule(std::uint64_t duration_ms, std::uint32_t packet_rate_pps,
                                             std::uint32_t attempt_limit, std::uint64_t response_timeout_ms);
// A planned schedule always passes; a failed check is a broken invariant (std::logic_error).
probe_runtime::ProbeSchedule validated_destination_schedule(const PlannedLegSchedule& planned);
PlannedLegSchedule validated_finite_attempt_count(const probe_runtime::ProbeSchedule& schedule);
probe_runtime::ProbeSchedule validated_measurement_schedule(std::uint64_t duration_secs, std::uint64_t rate_pps,
                                                            util::Duration response_timeout,
                                                            util::Duration progress_interval);

ProbeLegResult probe_leg_result(const PlannedLegSchedule& planned, const measurement::ProbeMeasurementStore& store,
                                bool quality_features_requested, double profile_tick_ms,
                                std::optional<TerminalLegObservation> terminal_leg, RunEnd run_end);

// The terminal-leg observation a store kept from its latest reply.
std::optional<TerminalLegObservation> kept_terminal_leg(const measurement::ProbeMeasurementStore& store);

enum class TerminalLegStatus : std::uint8_t { Missing = 0, Usable = 1, Expired = 2 };
// "missing", "usable", "expired".
std::string_view terminal_leg_status_text(TerminalLegStatus status);

struct TerminalLegEvaluation {
  TerminalLegStatus status = TerminalLegStatus::Missing;
  std::optional<double> terminal_rtt_ms;  // only when usable
};
// Usable only strictly before its valid-until instant.
TerminalLegEvaluation evaluate_terminal_leg(const ProbeLegResult& overlay, std::chrono::steady_clock::time_point now);

// For the Steamworks strategy the overlay figure must reach the game server:
// a complete packet leg with a p95 gets the usable terminal RTT added (p95,
// moving average when present, the features' percentiles) and becomes
// insufficient_evidence/terminal_leg_unavailable without one; any other leg
// only loses its quality features.
void add_terminal_leg(ProbeLegResult& overlay, const TerminalLegEvaluation& terminal);

// A fixed ring of probe outcomes; the oldest entry goes once it is full.
template <std::size_t N>
struct SampleWindow {
  struct Entry {
    std::uint64_t value = 0;
    bool first_flag = false;
    bool second_flag = false;
  };
  std::array<Entry, N> entries{};
  std::size_t next = 0;
  std::size_t filled = 0;
};
// The active route quality prober's window and the waiting measurement's: separate types.
using ActiveRouteSampleWindow = SampleWindow<320>;
using WaitingSampleWindow = SampleWindow<100>;

template <std::size_t N>
void sample_window_push(SampleWindow<N>& window, std::uint64_t value, bool first_flag, bool second_flag) {
  window.entries[window.next] = {value, first_flag, second_flag};
  window.next = (window.next + 1) % N;
  if (window.filled < N) ++window.filled;
}
// The waiting measurement's push answers the new fill count.
inline std::size_t sample_window_push(WaitingSampleWindow& window, std::uint64_t value, bool first_flag,
                                      bool second_flag) {
  sample_window_push<100>(window, value, first_flag, second_flag);
  return window.filled;
}

}  // namespace tolv::probe_runners
