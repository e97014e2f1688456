#include "probe_runners/manual_measurement/route_plan.hpp"

#include <algorithm>
#include <limits>

namespace tolv::probe_runners {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate_u32(util::Nanos128 v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

}  // namespace

::corvan::client::session_telemetry::v1::ProbeCqsInputs quality_inputs_of(const QualityBlock& q,
                                                                          std::optional<double> reference_interval_ms) {
  ::corvan::client::session_telemetry::v1::ProbeCqsInputs out;
  if (q.rtt_p50_ms) out.set_rtt_p50_ms(*q.rtt_p50_ms);
  if (q.rtt_p95_ms) out.set_rtt_p95_ms(*q.rtt_p95_ms);
  if (q.rtt_p99_ms) out.set_rtt_p99_ms(*q.rtt_p99_ms);
  out.set_logical_round_trip_loss_fraction(q.loss_fraction);
  out.set_max_consecutive_missing_probes(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(q.max_consecutive_missing, kU32Max)));
  if (q.max_packet_gap_ms) out.set_max_completed_delivery_gap_ms(*q.max_packet_gap_ms);
  if (q.ongoing_packet_gap_ms) out.set_ongoing_delivery_gap_ms(*q.ongoing_packet_gap_ms);
  if (reference_interval_ms) out.set_reference_interval_ms(*reference_interval_ms);
  return out;
}

std::string_view insufficient_reason_name(std::optional<InsufficientReason> reason) {
  if (!reason) return "none";
  static constexpr std::string_view kNames[] = {
      "no_targets",          "unsupported_strategy",     "missing_representative_target",
      "invalid_representative_target", "missing_sdr_pop", "steamworks_direct_rtt_unavailable",
      "no_samples",          "transport_bind_failed",    "overlay_provider_timed_out",
      "overlay_route_unavailable", "terminal_leg_unavailable", "budget_elapsed",
      "run_cancelled",       "run_failed"};
  return kNames[static_cast<std::size_t>(*reason)];
}

std::string_view measurement_status_name(MeasurementStatus status) {
  switch (status) {
    case MeasurementStatus::Complete: return "complete";
    case MeasurementStatus::Unavailable: return "unavailable";
    case MeasurementStatus::InsufficientEvidence: return "insufficient_evidence";
  }
  return "unavailable";
}

std::uint64_t whole_millis(const util::Duration& d) {
  const util::Nanos128 ms = d.total_nanos() / 1'000'000;
  return ms > static_cast<util::Nanos128>(kU64Max) ? kU64Max : static_cast<std::uint64_t>(ms);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

ScheduleSummary schedule_summary(const probe_runtime::ProbeSchedule& schedule) {
  ScheduleSummary out;
  out.cadence = schedule.cadence;
  out.response_timeout = schedule.response_timeout;
  out.duration_ms = whole_millis(schedule.duration);
  out.attempts = probe_runtime::finite_attempt_count(schedule).value_or(0);
  out.attempts_u32 = saturate_u32(out.attempts);
  const util::Nanos128 per = util::Nanos128{out.attempts} * 1000;
  const util::Nanos128 span = std::max<std::uint64_t>(out.duration_ms, 1);
  out.effective_rate = std::max<std::uint32_t>(1, saturate_u32((per + span - 1) / span));
  out.configured_rate = schedule.rate_limit_pps;
  return out;
}

LegResult probe_leg_result(const ScheduleSummary& schedule, const measurement::ProbeMeasurementStore& store,
                           const TickHint& hint, RunEnd end) {
  const measurement::ProbeCounterSummary counters = measurement::summarize_counters(store);
  const measurement::RttPercentiles percentiles = measurement::rtt_percentiles(store);
  LegResult out;
  out.schedule = schedule;
  out.rtt_ewma_ms = counters.rtt_ewma_ms;
  out.jitter_ewma_ms = counters.jitter_ewma_ms;
  out.round_trip_loss_pct = counters.round_trip_loss_pct;
  out.sample_count = counters.received;
  out.transport_rtt_ms = percentiles.p95_ms;
  switch (end) {
    case RunEnd::Completed:
      if (percentiles.sample_count > 0) {
        out.status = MeasurementStatus::Complete;
      } else {
        out.status = MeasurementStatus::InsufficientEvidence;
        out.reason = InsufficientReason::NoSamples;
      }
      if (hint.has_profile) out.quality = measurement::leg_quality_features(store, hint.tick_interval_ms);
      break;
    case RunEnd::Cancelled:
      out.status = MeasurementStatus::InsufficientEvidence;
      out.reason = InsufficientReason::RunCancelled;
      break;
    case RunEnd::Failed:
      out.status = MeasurementStatus::InsufficientEvidence;
      out.reason = InsufficientReason::RunFailed;
      break;
  }
  if (const auto& latest = store.latest_reply(); latest && latest->terminal && latest->terminal->value != 0) {
    out.terminal_rtt_tenths = latest->terminal->value;
    out.terminal_expiry = latest->terminal->at;
  }
  return out;
}

}  // namespace tolv::probe_runners
