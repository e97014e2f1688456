/*
 * Folds probe-flow events into a TargetProbeStats. A reply feeds the moving average, its attempt
 * slot and a reply mark, and resets both timeout streaks. A timeout clears the slot, lengthens the
 * streak and writes a timeout mark. A send-failure report only raises the shared counter.
 * record_rtt_sample is also the reply path, so calling it directly leaves attempt slots and
 * counters untouched.
 */
#include "client/measurement/target_probe_stats.hpp"

#include <algorithm>
#include <variant>

namespace tolv::measurement {

namespace {

void write_mark(TargetProbeStats& stats, std::uint8_t mark) {
  stats.outcome_ring[stats.ring_position] = mark;
  // The ring wraps at 256: after position 255 the next mark overwrites slot 0, the oldest one,
  // while ring_filled stops at 256.
  stats.ring_position = (stats.ring_position + 1) % kTargetOutcomeRing;
  stats.ring_filled = std::min<std::uint64_t>(stats.ring_filled + 1, kTargetOutcomeRing);
  // Stops at observed_limit instead of wrapping.
  if (stats.observed_outcomes < stats.observed_limit) ++stats.observed_outcomes;
}

void saturating_increment(std::uint32_t& v) {
  if (v != UINT32_MAX) ++v;
}

std::optional<double>* attempt_slot(TargetProbeStats& stats, std::uint64_t sequence) {
  // Sequence n maps to slot n - 1, so only sequences 1 to 256 have a slot; for 0 or 257 the time
  // is not stored.
  return sequence >= 1 && sequence <= kTargetOutcomeRing ? &stats.attempt_rtts[sequence - 1] : nullptr;
}

}  // namespace

TargetProbeStats new_target_probe_stats(std::shared_ptr<ProbeSurfaceCounters> counters) {
  TargetProbeStats stats;
  stats.counters = std::move(counters);
  return stats;
}

void record_rtt_sample(TargetProbeStats& stats, double rtt_ms) {
  stats.rtt.fold(rtt_ms);
  stats.consecutive_timeouts = 0;
  stats.excess_timeouts = 0;
  write_mark(stats, 1);
}

void record_probe_outcome(TargetProbeStats& stats, const probe_runtime::FlowEvent& outcome,
                          std::chrono::steady_clock::time_point now) {
  using namespace probe_runtime;
  if (const auto* reply = std::get_if<FlowReply>(&outcome.kind)) {
    stats.last_reply_at = now;
    const double rtt_ms = reply->rtt.as_millis_f64();
    stats.touched = true;
    if (auto* slot = attempt_slot(stats, outcome.sequence)) *slot = rtt_ms;
    record_rtt_sample(stats, rtt_ms);
    if (stats.counters) stats.counters->replies.fetch_add(1);
  } else if (std::holds_alternative<FlowNoReply>(outcome.kind)) {
    stats.touched = true;
    if (auto* slot = attempt_slot(stats, outcome.sequence)) slot->reset();
    saturating_increment(stats.consecutive_timeouts);
    // With the default threshold of 5, the sixth consecutive timeout makes excess_timeouts 1.
    if (stats.consecutive_timeouts > stats.timeout_threshold) saturating_increment(stats.excess_timeouts);
    write_mark(stats, 0);
    if (stats.counters) stats.counters->timeouts.fetch_add(1);
  } else if (const auto* report = std::get_if<FlowReport>(&outcome.kind)) {
    if (report->subkind == ReportSubkind::SendFailure && stats.counters) stats.counters->send_failures.fetch_add(1);
  }
}

}  // namespace tolv::measurement
