#include "client/measurement/probe_measurement_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace tolv::measurement {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void bump(std::uint32_t& counter) {
  if (counter != kU32Max) ++counter;
}

std::uint32_t saturating_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const std::uint64_t sum = a + b + c;
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

double percent_of_sent(std::uint32_t count, std::uint32_t sent) {
  return sent == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(sent);
}

}  // namespace

ProbeMeasurementStore::ProbeMeasurementStore() : averages_(ewma_new(7, 3, 10)) {}

std::expected<ProbeMeasurementStore, std::string> new_probe_measurement_store(std::size_t attempts) {
  try {
    ProbeMeasurementStore store;
    store.replies_.reserve(attempts);
    store.send_offsets_.reserve(attempts);
    store.expiry_times_.reserve(attempts);
    store.attempts_.reserve(attempts);
    return store;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memory allocation failed"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("capacity overflow"));
  }
}

void ProbeMeasurementStore::grow_to(std::uint64_t sequence) {
  if (replies_.size() >= sequence) return;
  replies_.resize(sequence);
  send_offsets_.resize(sequence);
  expiry_times_.resize(sequence);
}

void ProbeMeasurementStore::record_attempt_sent(std::uint64_t sequence, std::chrono::nanoseconds send_offset) {
  if (!attempts_.try_emplace(sequence, AttemptState::Sent).second) {
    bump(duplicates_);
    return;
  }
  bump(sent_);
  if (sequence >= 1) {
    grow_to(sequence);
    send_offsets_[sequence - 1] = send_offset;
  }
}

void ProbeMeasurementStore::record_reply(std::uint64_t sequence, double rtt_ms, bool reordered) {
  const auto it = attempts_.find(sequence);
  if (it == attempts_.end()) {
    bump(late_);
    return;
  }
  if (it->second == AttemptState::Replied) {
    bump(duplicates_);
    return;
  }
  if (it->second == AttemptState::TimedOut) {
    bump(late_);
    return;
  }
  it->second = AttemptState::Replied;
  if (reordered) bump(reordered_);
  highest_replied_ = highest_replied_ ? std::max(*highest_replied_, sequence) : sequence;
  averages_.fold(rtt_ms);
  if (sequence >= 1 && sequence <= replies_.size()) replies_[sequence - 1] = {true, rtt_ms};
}

void ProbeMeasurementStore::record_timeout(std::uint64_t sequence, std::chrono::nanoseconds expiry_offset) {
  const auto it = attempts_.find(sequence);
  if (it == attempts_.end() || it->second != AttemptState::Sent) return;
  it->second = AttemptState::TimedOut;
  bump(timeouts_);
  if (sequence < 1 || sequence > expiry_times_.size()) return;
  const auto& sent_at = send_offsets_[sequence - 1];
  if (sent_at && expiry_offset >= *sent_at) expiry_times_[sequence - 1] = expiry_offset - *sent_at;
}

ProbeCounterSummary summarize_counters(const ProbeMeasurementStore& store) {
  ProbeCounterSummary out;
  // Jitter in sequence order: only pairs of replied neighbours count.
  const auto& replies = store.replies();
  for (std::size_t i = 1; i < replies.size(); ++i) {
    if (!replies[i].replied || !replies[i - 1].replied) continue;
    const double d = std::fabs(replies[i].rtt_ms - replies[i - 1].rtt_ms);
    out.jitter_ewma_ms = out.jitter_ewma_ms ? (3.0 * d + 7.0 * *out.jitter_ewma_ms) / 10.0 : d;
  }
  out.rtt_ewma_ms = store.moving_averages().value;
  out.sent = store.sent();
  out.received = store.moving_averages().sample_count;
  out.timeouts = store.timeouts();
  out.duplicates = store.duplicates();
  out.late = store.late();
  out.reordered = store.reordered();
  out.anomalies = saturating_sum(out.duplicates, out.late, out.reordered);
  out.round_trip_loss_pct = percent_of_sent(out.timeouts, out.sent);
  out.weird_event_pct = percent_of_sent(out.anomalies, out.sent);
  return out;
}

}  // namespace tolv::measurement
