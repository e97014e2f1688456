/*
 * Collects how late delayed sends leave, for two classes per traffic session. Sender threads push
 * small samples into a ring and bump relaxed counters. A summary folds queued samples into one HDR
 * histogram per class under fold_lock_, then turns each histogram into percentiles or into a count
 * only. Once close is called, every record method ignores its input.
 */
#include "delayed_send_lateness/delayed_send_lateness.hpp"

#include <limits>

#include "corvan_client_session_telemetry_v1.pb.h"

namespace tolv::delayed_send_lateness {

namespace {

// Range 1 to kLatenessHighestUs microseconds with 3 significant digits.
measurement::HdrHistogram lateness_histogram() { return measurement::HdrHistogram(1, kLatenessHighestUs, 3); }

ClassLatenessReport class_report(const measurement::HdrHistogram& histogram, bool incomplete) {
  ClassLatenessReport report;
  report.sample_count = histogram.total_count();
  // Percentiles stay absent when there are no samples or any sample was lost; the count is still
  // reported.
  if (report.sample_count != 0 && !incomplete) {
    // Microseconds to milliseconds, for example 2500 gives 2.5.
    report.p50_ms = static_cast<double>(histogram.value_at_quantile(0.5)) / 1000.0;
    report.p95_ms = static_cast<double>(histogram.value_at_quantile(0.95)) / 1000.0;
    report.p99_ms = static_cast<double>(histogram.value_at_quantile(0.99)) / 1000.0;
  }
  return report;
}

void fill(::corvan::client::session_telemetry::v1::SendLatenessSummary& out, const ClassLatenessReport& in) {
  // Cleared so a percentile absent now does not keep a value from an earlier fill.
  out.Clear();
  out.set_sample_count(in.sample_count);
  if (in.p50_ms) out.set_p50_ms(*in.p50_ms);
  if (in.p95_ms) out.set_p95_ms(*in.p95_ms);
  if (in.p99_ms) out.set_p99_ms(*in.p99_ms);
}

}  // namespace

DelayedSendLatenessRecorder::DelayedSendLatenessRecorder(std::string traffic_session_id,
                                                         util::SocketAddress game_server)
    : traffic_session_id_(std::move(traffic_session_id)),
      game_server_(game_server),
      histograms_{lateness_histogram(), lateness_histogram()} {}

void DelayedSendLatenessRecorder::record_send_lateness(LatenessClass cls, std::chrono::nanoseconds lateness) {
  if (is_closed()) return;
  // Masking keeps the index at 0 or 1.
  const auto index = static_cast<std::size_t>(cls) & 1u;
  // Sends never leave before their time; a clock that says so counts as on time.
  const std::uint64_t ns = lateness.count() > 0 ? static_cast<std::uint64_t>(lateness.count()) : 0;
  // Truncates, so 1999 ns becomes 1 us.
  const std::uint64_t micros = ns / 1000;
  // A sample over 60 s is never queued. Either that, or a push whose result is true, marks the
  // class incomplete and hides its percentiles.
  if (micros > kLatenessHighestUs || samples_.push(Sample{static_cast<std::uint8_t>(index), micros})) {
    incomplete_[index].store(true, std::memory_order_relaxed);
  }
}

void DelayedSendLatenessRecorder::record_send_failure() {
  if (!is_closed()) send_failures_.fetch_add(1, std::memory_order_relaxed);
}

void DelayedSendLatenessRecorder::record_schedule_refusal() {
  if (!is_closed()) scheduling_refusals_.fetch_add(1, std::memory_order_relaxed);
}

SendLatenessReport DelayedSendLatenessRecorder::lateness_summary() {
  std::lock_guard lock(fold_lock_);
  // The fold is bounded to one queue's worth, so it ends even while producers keep pushing.
  for (std::size_t i = 0; i < kLatenessQueueCapacity; ++i) {
    const auto sample = samples_.pop();
    if (!sample) break;
    // A value the histogram refuses also marks its class incomplete.
    if (!histograms_[sample->cls].record(sample->micros)) incomplete_[sample->cls].store(true, std::memory_order_relaxed);
  }
  SendLatenessReport report;
  report.send_failures = send_failures_.load(std::memory_order_relaxed);
  report.scheduling_refusals = scheduling_refusals_.load(std::memory_order_relaxed);
  report.data_plane = class_report(histograms_[0], incomplete_[0].load(std::memory_order_relaxed));
  report.probe = class_report(histograms_[1], incomplete_[1].load(std::memory_order_relaxed));
  return report;
}

state::DelayedForwardSendLateness DelayedSendLatenessRecorder::summary() {
  state::DelayedForwardSendLateness out;
  summary_into(out);
  return out;
}

void DelayedSendLatenessRecorder::summary_into(state::DelayedForwardSendLateness& out) {
  // Each call folds the queue first, so the two summary methods share lateness_summary's locking.
  const SendLatenessReport report = lateness_summary();
  fill(*out.mutable_game(), report.data_plane);
  fill(*out.mutable_probe(), report.probe);
  out.set_game_send_failures(report.send_failures);
  // Scheduling refusals are reported in the game queue overflow drops field.
  out.set_game_queue_overflow_drops(report.scheduling_refusals);
}

std::shared_ptr<DelayedSendLatenessRecorder> new_lateness_recorder(std::string traffic_session_id,
                                                                   util::SocketAddress game_server) {
  return std::make_shared<DelayedSendLatenessRecorder>(std::move(traffic_session_id), game_server);
}

state::LatenessRecorderFactory lateness_recorder_factory() {
  // The lambda captures nothing; each call makes a new recorder returned as a
  // state::LatenessRecorderRef.
  return [](const std::string& traffic_session_id, const util::SocketAddress& game_server) -> state::LatenessRecorderRef {
    return new_lateness_recorder(traffic_session_id, game_server);
  };
}

}  // namespace tolv::delayed_send_lateness
