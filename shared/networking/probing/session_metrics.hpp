#pragma once

// A whole traffic session's probe observations condensed into fixed-size
// histograms and counters: round-trip times, the difference between the
// round-trip times of neighbouring sequences (jitter), loss, and whether any
// observation could not be placed. All memory is taken at creation; recording
// is constant time and allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/duration.hpp"

namespace tolv::probing {

inline constexpr std::size_t kRttBuckets = 1502;
inline constexpr std::size_t kJitterBuckets = 502;
inline constexpr std::uint64_t kBucketWidthMicros = 200;
inline constexpr std::uint64_t kRttLimitMicros = 300'000;
inline constexpr std::uint64_t kJitterLimitMicros = 100'000;
inline constexpr std::size_t kSessionWindow = 1024;

struct SessionProbeOutcome {
  enum class Kind { RoundTrip, Lost, ReceivedUntimed };
  Kind kind = Kind::Lost;
  util::Duration rtt{};  // RoundTrip

  static SessionProbeOutcome round_trip(util::Duration rtt) { return {Kind::RoundTrip, rtt}; }
  static SessionProbeOutcome lost() { return {Kind::Lost, {}}; }
  static SessionProbeOutcome received_untimed() { return {Kind::ReceivedUntimed, {}}; }
};

// A value in milliseconds, or a lower bound when the true value lies in the
// overflow bucket.
struct SessionPercentile {
  double ms = 0.0;
  bool at_least = false;
  friend bool operator==(const SessionPercentile&, const SessionPercentile&) = default;
};

struct SessionPercentiles {
  std::optional<SessionPercentile> median;
  std::optional<SessionPercentile> p95;
  std::optional<SessionPercentile> p99;
  friend bool operator==(const SessionPercentiles&, const SessionPercentiles&) = default;
};

struct SessionMetricsSummary {
  std::optional<double> loss_pct;
  std::uint64_t observations = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t timed = 0;
  std::uint64_t pairs = 0;
  std::uint64_t rtt_overflow = 0;
  std::uint64_t jitter_overflow = 0;
  bool percentiles_available = false;
  SessionPercentiles rtt;
  SessionPercentiles jitter;
};

class ProbeSessionMetrics {
 public:
  struct Histogram {
    std::vector<std::uint64_t> buckets;  // the last one is the overflow bucket
    std::uint64_t limit_micros = 0;
    std::uint64_t count = 0;
  };
  struct WindowEntry {
    std::uint64_t sequence = 0;  // 0: empty
    std::uint64_t path_tag = 0;
    bool timed = false;
    util::Duration rtt{};
  };
  struct Source {
    bool has_epoch = false;
    std::uint64_t epoch = 0;
    std::uint64_t highest = 0;
    std::array<WindowEntry, kSessionWindow> window{};
  };

  const Histogram& rtt_histogram() const { return rtt_; }
  const Histogram& jitter_histogram() const { return jitter_; }
  bool rejected() const { return rejected_; }
  bool untimed_reply() const { return untimed_reply_; }

 private:
  friend std::expected<ProbeSessionMetrics, std::string> session_metrics_new(std::size_t);
  friend bool record_session_probe(ProbeSessionMetrics&, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                   SessionProbeOutcome);
  friend SessionMetricsSummary session_metrics_summary(const ProbeSessionMetrics&);
  ProbeSessionMetrics() = default;

  Histogram rtt_;
  Histogram jitter_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::uint64_t observations_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t timed_ = 0;
  std::uint64_t pairs_ = 0;
  bool untimed_reply_ = false;
  bool rejected_ = false;
};

// For 1 or 2 sources; any other count, or memory that cannot be had, is an error.
std::expected<ProbeSessionMetrics, std::string> session_metrics_new(std::size_t source_count);

// True when the observation was accepted. Sequence 0, an unknown source or a
// sequence 1024 or more below the source's highest is rejected (and spoils
// the session's percentiles); an older epoch or a repeat is ignored.
bool record_session_probe(ProbeSessionMetrics& metrics, std::size_t source, std::uint64_t epoch,
                          std::uint64_t sequence, std::uint64_t path_tag, SessionProbeOutcome outcome);

SessionMetricsSummary session_metrics_summary(const ProbeSessionMetrics& metrics);

}  // namespace tolv::probing
