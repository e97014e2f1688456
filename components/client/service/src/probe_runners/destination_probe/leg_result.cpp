/*
 * Turns four configured numbers into a planned leg schedule, converts plans into checked
 * probe_runtime schedules, and builds leg results from a filled measurement store. A typical path
 * runs plan_destination_schedule, then validated_destination_schedule to drive the run, then
 * probe_leg_result over the store. Overlay legs may then pass through evaluate_terminal_leg and
 * add_terminal_leg before decision_measurement_of reshapes the result for the forwarding policy.
 * validated_finite_attempt_count goes the other way, summarising an existing schedule as a plan.
 * Every failed check throws std::logic_error through broken, as a broken invariant rather than a
 * recoverable error.
 */
#include "probe_runners/destination_probe/leg_result.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "util/number_text.hpp"

namespace tolv::probe_runners {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void broken(const char* invariant) { throw std::logic_error(invariant); }

// Truncates to whole milliseconds in 128-bit arithmetic and saturates at the u64 maximum; 2 s plus
// 999,999,999 ns gives 2,999 ms.
std::uint64_t whole_millis(util::Duration d) {
  const u128 ms = u128{d.secs} * 1000 + d.nanos / 1'000'000;
  return ms > kU64Max ? kU64Max : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string_view measurement_status_text(MeasurementStatus status) {
  switch (status) {
    case MeasurementStatus::Complete: return "complete";
    case MeasurementStatus::Unavailable: return "unavailable";
    case MeasurementStatus::InsufficientEvidence: return "insufficient_evidence";
  }
  // Reached only for a value outside the three enumerators.
  return "unavailable";
}

std::string_view insufficient_reason_text(InsufficientReason reason) {
  // Indexed by value + 1: 255 wraps to "none".
  static constexpr std::array<std::string_view, 15> kTexts = {
      "none",
      "no_targets",
      "unsupported_strategy",
      "missing_representative_target",
      "invalid_representative_target",
      "missing_sdr_pop",
      "steamworks_direct_rtt_unavailable",
      "no_samples",
      "transport_bind_failed",
      "overlay_provider_timed_out",
      "overlay_route_unavailable",
      "terminal_leg_unavailable",
      "budget_elapsed",
      "run_cancelled",
      "run_failed",
  };
  // Enumerator v reads entry (v + 1) mod 256: 255 wraps to 0, and any v from 14 to 254 lands past
  // the 15 entries and also reads "none".
  const std::size_t index = static_cast<std::uint8_t>(static_cast<std::uint8_t>(reason) + 1);
  return index < kTexts.size() ? kTexts[index] : std::string_view("none");
}

std::string_view rtt_basis_text(const ProbeLegResult& result) {
  if (result.rtt_basis == RttBasis::SteamworksSnapshot) return "steamworks_snapshot";
  return result.terminal_addition ? "packet_p95_plus_terminal" : "packet_p95";
}

ProbeLegResult planned_only_result(const PlannedLegSchedule& planned, MeasurementStatus status,
                                   InsufficientReason reason, RttBasis basis) {
  ProbeLegResult result;
  result.planned_schedule = planned;
  result.status = status;
  result.reason = reason;
  result.rtt_basis = basis;
  return result;
}

PlannedLegSchedule plan_destination_schedule(std::uint64_t duration_ms, std::uint32_t packet_rate_pps,
                                             std::uint32_t attempt_limit, std::uint64_t response_timeout_ms) {
  // Zero duration becomes 1 ms and zero rate 1 pps, and the rate is capped at kMaxProbeRatePps;
  // attempts are rate × duration / 1000 floored, then held between 1 and the limit, where a zero
  // limit counts as 1. With 2000 ms, 128 pps and limit 256 that gives 256 attempts, if the cap
  // admits 128.
  const std::uint64_t duration = std::max<std::uint64_t>(duration_ms, 1);
  const std::uint32_t rate = packet_rate_pps == 0 ? 1 : std::min(packet_rate_pps, probe_runtime::kMaxProbeRatePps);
  const u128 by_rate = u128{rate} * duration / 1000;
  const u128 attempts = std::min<u128>(std::max<u128>(by_rate, 1), std::max<std::uint32_t>(attempt_limit, 1));
  const u128 duration_ns = u128{duration} * 1'000'000;
  // Spacing by attempts - 1 puts the first and last probes a full duration apart: 2,000,000,000 ns
  // / 255 = 7,843,137 ns; a single attempt gets the whole duration as cadence.
  const util::Duration cadence = attempts >= 2 ? *util::Duration::from_total_nanos(duration_ns / (attempts - 1))
                                               : util::Duration::from_millis(duration);
  // Effective rate is attempts per second rounded up, never above the rate: (256 × 1000 + 1999) /
  // 2000 gives 128, and 3 attempts over 1000 ms at 10 pps give 3.
  const u128 per_second = (attempts * 1000 + duration - 1) / duration;  // ceiling
  const u128 effective = std::min<u128>(rate, std::max<u128>(per_second, 1));
  return PlannedLegSchedule{
      .cadence = cadence,
      .response_timeout = util::Duration::from_millis(std::max<std::uint64_t>(response_timeout_ms, 1)),
      .duration_ms = duration,
      .attempt_count = static_cast<std::uint64_t>(attempts),
      .attempt_field = attempt_limit,
      .effective_rate_pps = static_cast<std::uint32_t>(effective),
      .rate_limit_pps = rate,
  };
}

probe_runtime::ProbeSchedule validated_destination_schedule(const PlannedLegSchedule& planned) {
  if (planned.rate_limit_pps == 0) broken("maximum destination rate is non-zero");
  if (planned.attempt_count == 0) broken("effective destination attempt count is non-zero");
  auto schedule = probe_runtime::schedule_from_rate(util::Duration::from_millis(planned.duration_ms),
                                                    planned.rate_limit_pps, planned.response_timeout,
                                                    planned.attempt_count);
  if (!schedule) broken("effective destination schedule is valid");
  // One attempt keeps the rate-derived schedule, as the planned cadence is then the whole
  // duration; longer plans take the planned cadence, which with_explicit_cadence checks against
  // the rate limit.
  if (planned.attempt_count == 1) return *schedule;
  auto paced = probe_runtime::with_explicit_cadence(*schedule, planned.cadence);
  if (!paced) broken("destination cadence does not exceed its rate limit");
  return *paced;
}

PlannedLegSchedule validated_finite_attempt_count(const probe_runtime::ProbeSchedule& schedule) {
  const auto attempts = probe_runtime::finite_attempt_count(schedule);
  if (!attempts) broken("validated finite probe schedule has an attempt count");
  // The reverse of planning: duration truncates to whole ms and counts as at least 1 ms when
  // dividing, the effective rate is attempts per second rounded up and clamped to 1..u32 max, and
  // attempt_field saturates at u32 max; unlike planning, the effective rate is not capped at
  // rate_limit_pps.
  const std::uint64_t duration_ms = whole_millis(schedule.duration);
  const u128 per_second = (u128{*attempts} * 1000 + std::max<std::uint64_t>(duration_ms, 1) - 1) /
                          std::max<std::uint64_t>(duration_ms, 1);
  return PlannedLegSchedule{
      .cadence = schedule.cadence,
      .response_timeout = schedule.response_timeout,
      .duration_ms = duration_ms,
      .attempt_count = *attempts,
      .attempt_field = static_cast<std::uint32_t>(std::min<std::uint64_t>(*attempts, kU32Max)),
      .effective_rate_pps = static_cast<std::uint32_t>(std::min<u128>(std::max<u128>(per_second, 1), kU32Max)),
      .rate_limit_pps = schedule.rate_limit_pps,
  };
}

probe_runtime::ProbeSchedule validated_measurement_schedule(std::uint64_t duration_secs, std::uint64_t rate_pps,
                                                            util::Duration response_timeout,
                                                            util::Duration progress_interval) {
  // The rate must fit 1..u32 max before the narrowing cast below.
  if (rate_pps > kU32Max) broken("validated measurement probe rate fits u32");
  if (rate_pps == 0) broken("validated measurement probe rate is non-zero");
  // Duration × rate is the attempt limit, e.g. 30 s at 50 pps gives 1,500; a product above u64 max
  // leaves the limit at u64 max, and a zero product (zero duration) is rejected.
  const u128 product = u128{duration_secs} * rate_pps;
  std::uint64_t attempt_limit = kU64Max;
  if (product <= kU64Max) {
    if (product == 0) broken("validated measurement probe count is non-zero");
    attempt_limit = static_cast<std::uint64_t>(product);
  }
  auto schedule = probe_runtime::schedule_from_rate(util::Duration::from_secs(duration_secs),
                                                    static_cast<std::uint32_t>(rate_pps), response_timeout,
                                                    attempt_limit);
  // The progress interval is attached only after the schedule is built; a zero interval fails the
  // same way as a rejected schedule.
  if (!schedule || progress_interval.is_zero()) broken("validated measurement progress interval is valid");
  schedule->report_interval = progress_interval;
  return *schedule;
}

std::optional<TerminalLegObservation> kept_terminal_leg(const measurement::ProbeMeasurementStore& store) {
  // Only the latest reply is consulted: if it carries no terminal value, an earlier reply's is not
  // used.
  const auto& latest = store.latest_reply();
  if (!latest || !latest->terminal) return std::nullopt;
  return TerminalLegObservation{latest->terminal->value, latest->terminal->at};
}

ProbeLegResult probe_leg_result(const PlannedLegSchedule& planned, const measurement::ProbeMeasurementStore& store,
                                bool quality_features_requested, double profile_tick_ms,
                                std::optional<TerminalLegObservation> terminal_leg, RunEnd run_end) {
  const measurement::ProbeCounterSummary counters = measurement::summarize_counters(store);
  // Only Replied entries feed the p95, so timeouts and other states add no samples; in the
  // benchmark's store 241 of 256 attempts qualify.
  std::vector<double> samples;
  samples.reserve(store.replied_count());
  for (const auto& entry : store.entries()) {
    if (entry.state == measurement::ProbeMeasurementStore::AttemptState::Replied) samples.push_back(entry.rtt_ms);
  }

  ProbeLegResult result;
  result.rtt_ewma_ms = counters.rtt_ewma_ms;
  result.rtt_p95_ms = util::percentile_nearest_rank(std::span<const double>(samples), 95);
  result.jitter_ewma_ms = counters.jitter_ewma_ms;
  // Quality features are computed only for completed runs that asked for them; cancelled or failed
  // runs still keep counters and percentiles.
  if (run_end == RunEnd::Completed && quality_features_requested) {
    result.quality_features = measurement::leg_quality_features(store, profile_tick_ms);
  }
  result.probe_statistics = LegProbeStatistics{
      .rtt = measurement::rtt_percentiles(store),
      .jitter_ms = counters.jitter_ewma_ms,
      .measurement_duration_ms = planned.duration_ms,
      .timeout_ms = whole_millis(planned.response_timeout),
      .probe_rate_pps = planned.effective_rate_pps,
  };
  result.planned_schedule = planned;
  result.terminal_leg = terminal_leg;
  result.loss_percent = counters.round_trip_loss_pct;
  result.sent = counters.sent;
  result.replies = counters.received;
  result.timeouts = counters.timeouts;
  result.duplicate_replies = counters.duplicates;
  result.late_replies = counters.late;
  result.rtt_basis = RttBasis::Packet;
  // A completed run is Complete only when the p95 has a value, otherwise NoSamples; cancelled and
  // failed runs are insufficient evidence whatever samples they hold.
  switch (run_end) {
    case RunEnd::Cancelled:
      result.status = MeasurementStatus::InsufficientEvidence;
      result.reason = InsufficientReason::RunCancelled;
      break;
    case RunEnd::Failed:
      result.status = MeasurementStatus::InsufficientEvidence;
      result.reason = InsufficientReason::RunFailed;
      break;
    case RunEnd::Completed:
      result.status = result.rtt_p95_ms ? MeasurementStatus::Complete : MeasurementStatus::InsufficientEvidence;
      result.reason = result.rtt_p95_ms ? InsufficientReason::None : InsufficientReason::NoSamples;
      break;
  }
  return result;
}

std::string_view terminal_leg_status_text(TerminalLegStatus status) {
  switch (status) {
    case TerminalLegStatus::Missing: return "missing";
    case TerminalLegStatus::Usable: return "usable";
    case TerminalLegStatus::Expired: return "expired";
  }
  return "missing";
}

TerminalLegEvaluation evaluate_terminal_leg(const ProbeLegResult& overlay, std::chrono::steady_clock::time_point now) {
  // No observation yields the default: Missing with no RTT.
  if (!overlay.terminal_leg) return {};
  // An observation is expired at exactly its valid_until instant; a usable one converts tenths to
  // ms, so 123 becomes 12.3.
  if (!(now < overlay.terminal_leg->valid_until)) return {TerminalLegStatus::Expired, std::nullopt};
  return {TerminalLegStatus::Usable, overlay.terminal_leg->terminal_rtt_tenths / 10.0};
}

void add_terminal_leg(ProbeLegResult& overlay, const TerminalLegEvaluation& terminal) {
  // Snapshot legs, incomplete legs and legs without a p95 get no addition but lose their quality
  // features.
  if (overlay.status != MeasurementStatus::Complete || overlay.rtt_basis != RttBasis::Packet || !overlay.rtt_p95_ms) {
    overlay.quality_features.reset();
    return;
  }
  if (!terminal.terminal_rtt_ms) {
    overlay.status = MeasurementStatus::InsufficientEvidence;
    overlay.reason = InsufficientReason::TerminalLegUnavailable;
    overlay.rtt_ewma_ms.reset();
    overlay.rtt_p95_ms.reset();
    overlay.quality_features.reset();
    return;
  }
  const double add = *terminal.terminal_rtt_ms;
  // The pre-addition p95 is recorded before the increment, so terminal_addition holds e.g. (30.0,
  // 12.3) while the p95 becomes 42.3; jitter and probe_statistics stay unadjusted.
  overlay.terminal_addition = std::pair(*overlay.rtt_p95_ms, add);
  *overlay.rtt_p95_ms += add;
  if (overlay.rtt_ewma_ms) *overlay.rtt_ewma_ms += add;
  if (overlay.quality_features) {
    for (auto* p : {&overlay.quality_features->rtt_p50_ms, &overlay.quality_features->rtt_p95_ms,
                    &overlay.quality_features->rtt_p99_ms}) {
      if (*p) **p += add;
    }
  }
}

DecisionMeasurement decision_measurement_of(const ProbeLegResult& leg, double profile_tick_ms) {
  DecisionMeasurement m;
  m.status = leg.status;
  // The policy's labels end at terminal_leg_unavailable; a later reason shows as
  // the missing comparable RTT, as no reason does.
  m.missing_reason = leg.reason > InsufficientReason::TerminalLegUnavailable ? InsufficientReason::None : leg.reason;
  m.snapshot_based = leg.rtt_basis == RttBasis::SteamworksSnapshot;
  // A snapshot leg reports its moving average as the snapshot RTT and leaves the comparable RTT
  // empty; a packet leg does the reverse with its p95.
  if (m.snapshot_based) {
    m.snapshot_rtt_ms = leg.rtt_ewma_ms;
  } else {
    m.comparable_rtt_ms = leg.rtt_p95_ms;
  }
  // terminal_addition supplies the transport-only p95 and the terminal RTT separately from the
  // combined figure.
  if (leg.terminal_addition) {
    m.terminal_leg_present = true;
    m.transport_rtt_p95_ms = leg.terminal_addition->first;
    m.terminal_rtt_ms = leg.terminal_addition->second;
  }
  if (leg.probe_statistics) {
    const auto& s = *leg.probe_statistics;
    // Fields are positional: loss fraction, duration, rate as double, then p50, p95, p99.
    m.probe_statistics = {s.rtt.loss_fraction, s.measurement_duration_ms, static_cast<double>(s.probe_rate_pps),
                          s.rtt.p50_ms,        s.rtt.p95_ms,              s.rtt.p99_ms};
  }
  if (leg.quality_features) {
    const auto& f = *leg.quality_features;
    ::corvan::client::session_telemetry::v1::ProbeCqsInputs inputs;
    // Optional feature values are set only when present, leaving those fields unset in the
    // message; loss, the missing-probe run and the profile tick are always set.
    if (f.rtt_p50_ms) inputs.set_rtt_p50_ms(*f.rtt_p50_ms);
    if (f.rtt_p95_ms) inputs.set_rtt_p95_ms(*f.rtt_p95_ms);
    if (f.rtt_p99_ms) inputs.set_rtt_p99_ms(*f.rtt_p99_ms);
    inputs.set_logical_round_trip_loss_fraction(f.loss_fraction);
    inputs.set_max_consecutive_missing_probes(static_cast<std::uint32_t>(f.max_consecutive_missing));
    if (f.max_packet_gap_ms) inputs.set_max_completed_delivery_gap_ms(*f.max_packet_gap_ms);
    if (f.ongoing_packet_gap_ms) inputs.set_ongoing_delivery_gap_ms(*f.ongoing_packet_gap_ms);
    inputs.set_reference_interval_ms(profile_tick_ms);
    m.cqs_inputs = std::move(inputs);
  }
  m.first_counter = leg.sent;
  m.second_counter = leg.replies;
  return m;
}

}  // namespace tolv::probe_runners
