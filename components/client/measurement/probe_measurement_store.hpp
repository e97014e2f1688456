#pragma once

// What one measurement leg learns from a finite probe run: which logical
// probes were sent, answered (and how fast) or expired, and the anomalies
// (repeated sends, duplicate or late replies, replies flagged as reordered).
// Counters are unsigned 32-bit and saturate. The run's driver fills it; the
// leg reads RTT percentiles, counters and quality features afterwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/measurement/ewma.hpp"
#include "networking/probe-runtime/run_recorder.hpp"

namespace tolv::measurement {

// Percentiles of a leg's round-trip times (filled by the leg that has samples).
struct RttSampleSummary {
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::uint32_t sample_count = 0;
  friend bool operator==(const RttSampleSummary&, const RttSampleSummary&) = default;
};

// The reply with the highest sequence the run has seen.
struct LatestReplyDetails {
  std::uint64_t sequence = 0;
  std::optional<probe_runtime::TerminalMeasurement> terminal;
  friend bool operator==(const LatestReplyDetails&, const LatestReplyDetails&) = default;
};

class ProbeMeasurementStore final : public probe_runtime::ProbeRunRecorder {
 public:
  enum class AttemptState : std::uint8_t { NotRecorded, Sent, Replied, TimedOut };

  struct Entry {
    AttemptState state = AttemptState::NotRecorded;
    bool replied = false;
    double rtt_ms = 0.0;
    std::optional<std::chrono::nanoseconds> send_offset;
    std::optional<std::chrono::nanoseconds> expiry_time;  // from the send to the recorded expiry
  };

  ProbeMeasurementStore();

  void record_attempt_sent(std::uint64_t sequence, std::chrono::nanoseconds send_offset) override;
  void record_reply(std::uint64_t sequence, double rtt_ms, bool reordered);
  void record_timeout(std::uint64_t sequence, std::chrono::nanoseconds expiry_offset);
  // One event of the run's transport, at `now_offset` from the run start.
  void record_outcome(const probe_runtime::FlowEvent& event, std::chrono::nanoseconds now_offset) override;

  // Send failures of the run are added here (atomically) when set.
  void set_outcome_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) { outcome_counter_ = std::move(counter); }

  std::uint32_t sent() const { return sent_; }
  std::uint32_t timeouts() const { return timeouts_; }
  std::uint32_t duplicates() const { return duplicates_; }
  std::uint32_t late() const { return late_; }
  std::uint32_t reordered() const { return reordered_; }
  std::optional<std::uint64_t> highest_replied() const { return highest_replied_; }
  const Ewma& moving_averages() const { return averages_; }
  const std::optional<LatestReplyDetails>& latest_reply() const { return latest_reply_; }
  // Index = sequence - 1, up to the highest sequence sent.
  const std::vector<Entry>& entries() const { return entries_; }
  // Sequences in state replied (sequence 0 included).
  std::uint32_t replied_count() const { return replied_count_; }

 private:
  friend std::expected<ProbeMeasurementStore, std::string> new_probe_measurement_store(std::size_t attempts);
  AttemptState* state_of(std::uint64_t sequence);
  bool grow_to(std::uint64_t sequence);

  std::optional<std::uint64_t> highest_replied_;
  Ewma averages_;
  std::vector<Entry> entries_;
  AttemptState zero_state_ = AttemptState::NotRecorded;  // sequence 0 has no table entry
  std::uint32_t sent_ = 0;
  std::uint32_t timeouts_ = 0;
  std::uint32_t duplicates_ = 0;
  std::uint32_t late_ = 0;
  std::uint32_t reordered_ = 0;
  std::uint32_t replied_count_ = 0;
  std::optional<LatestReplyDetails> latest_reply_;
  std::shared_ptr<std::atomic<std::uint64_t>> outcome_counter_;
};

// A store with room for `attempts` sequences; fails only when that room
// cannot be reserved.
std::expected<ProbeMeasurementStore, std::string> new_probe_measurement_store(std::size_t attempts);

struct RttPercentiles {
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::uint32_t sample_count = 0;
  double spread_ms = 0.0;  // p99 - p50, never negative
  std::uint32_t replied = 0;
  std::uint32_t expired = 0;
  std::uint32_t resolved = 0;
  std::optional<double> loss_fraction;  // expired / resolved
  friend bool operator==(const RttPercentiles&, const RttPercentiles&) = default;
};
RttPercentiles rtt_percentiles(const ProbeMeasurementStore& store);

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

// The inputs of a connection-quality score from one leg.
struct LegQualityFeatures {
  std::optional<double> rtt_p50_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> rtt_p99_ms;
  std::optional<double> max_packet_gap_ms;
  std::optional<double> ongoing_packet_gap_ms;
  double loss_fraction = 0.0;  // timeouts / sent; 0 when nothing was sent
  std::uint64_t max_consecutive_missing = 0;
  friend bool operator==(const LegQualityFeatures&, const LegQualityFeatures&) = default;
};
LegQualityFeatures leg_quality_features(const ProbeMeasurementStore& store, double cadence_ms);

}  // namespace tolv::measurement
