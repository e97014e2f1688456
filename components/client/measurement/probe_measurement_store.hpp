#pragma once

// What one measurement leg learns from a finite probe run: which logical
// probes were sent, answered (and how fast) or expired, and the anomalies
// (repeated sends, duplicate or late replies, replies flagged as reordered).
// Counters are unsigned 32-bit and saturate.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/measurement/ewma.hpp"

namespace tolv::measurement {

// Percentiles of a leg's round-trip times (filled by the leg that has samples).
struct RttSampleSummary {
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::uint32_t sample_count = 0;
  friend bool operator==(const RttSampleSummary&, const RttSampleSummary&) = default;
};

class ProbeMeasurementStore {
 public:
  enum class AttemptState : std::uint8_t { Sent, Replied, TimedOut };

  struct Reply {
    bool replied = false;
    double rtt_ms = 0.0;
  };

  ProbeMeasurementStore();

  void record_attempt_sent(std::uint64_t sequence, std::chrono::nanoseconds send_offset);
  void record_reply(std::uint64_t sequence, double rtt_ms, bool reordered);
  void record_timeout(std::uint64_t sequence, std::chrono::nanoseconds expiry_offset);

  std::uint32_t sent() const { return sent_; }
  std::uint32_t timeouts() const { return timeouts_; }
  std::uint32_t duplicates() const { return duplicates_; }
  std::uint32_t late() const { return late_; }
  std::uint32_t reordered() const { return reordered_; }
  const Ewma& moving_averages() const { return averages_; }
  const std::vector<Reply>& replies() const { return replies_; }

 private:
  friend std::expected<ProbeMeasurementStore, std::string> new_probe_measurement_store(std::size_t attempts);
  void grow_to(std::uint64_t sequence);

  std::optional<std::uint64_t> highest_replied_;
  Ewma averages_;
  std::vector<Reply> replies_;  // index = sequence - 1
  std::vector<std::optional<std::chrono::nanoseconds>> send_offsets_;
  std::vector<std::optional<std::chrono::nanoseconds>> expiry_times_;
  std::unordered_map<std::uint64_t, AttemptState> attempts_;
  std::uint32_t sent_ = 0;
  std::uint32_t timeouts_ = 0;
  std::uint32_t duplicates_ = 0;
  std::uint32_t late_ = 0;
  std::uint32_t reordered_ = 0;
};

// A store with room for `attempts` sequences; fails only when that room
// cannot be reserved.
std::expected<ProbeMeasurementStore, std::string> new_probe_measurement_store(std::size_t attempts);

struct ProbeCounterSummary {
  std::optional<double> rtt_ewma_ms;
  std::optional<double> jitter_ewma_ms;  // over replies to consecutive sequences
  double round_trip_loss_pct = 0.0;      // timeouts x 100 / sent; 0 when nothing was sent
  double weird_event_pct = 0.0;          // anomalies x 100 / sent; 0 when nothing was sent
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::uint32_t timeouts = 0;
  std::uint32_t anomalies = 0;  // duplicates + late + reordered, saturating
  std::uint32_t duplicates = 0;
  std::uint32_t late = 0;
  std::uint32_t reordered = 0;
};
ProbeCounterSummary summarize_counters(const ProbeMeasurementStore& store);

}  // namespace tolv::measurement
