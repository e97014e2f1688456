#pragma once

// Running statistics of one probe target during a first-mile warm-up: the
// moving average of reply times, a ring of the latest 256 reply/timeout
// marks, the timeout streak and the timeouts beyond it, and each attempt's
// round-trip time. Fixed size: folding an outcome never allocates.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/measurement/ewma.hpp"
#include "networking/probe-runtime/flow.hpp"

namespace tolv::measurement {

// The four cumulative outcome counters of one probe surface, shared with the
// tasks that report them; raised by atomic additions only.
struct ProbeSurfaceCounters {
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> send_failures{0};
  std::atomic<std::uint64_t> unavailable{0};
};

inline constexpr std::size_t kTargetOutcomeRing = 256;

struct TargetProbeStats {
  Ewma rtt = ewma_new(7, 3, 10);
  std::array<std::uint8_t, kTargetOutcomeRing> outcome_ring{};  // 1 reply, 0 timeout
  std::uint64_t ring_position = 0;
  std::uint64_t ring_filled = 0;
  std::uint32_t observed_limit = kTargetOutcomeRing;
  std::uint32_t timeout_threshold = 5;
  std::uint32_t consecutive_timeouts = 0;
  std::uint32_t excess_timeouts = 0;
  std::uint32_t observed_outcomes = 0;
  std::array<std::optional<double>, kTargetOutcomeRing> attempt_rtts{};  // logical sequence n at n - 1
  bool touched = false;
  std::optional<std::chrono::steady_clock::time_point> last_reply_at;
  std::shared_ptr<ProbeSurfaceCounters> counters;
};

TargetProbeStats new_target_probe_stats(std::shared_ptr<ProbeSurfaceCounters> counters);

// Folds one attempt's outcome: a reply with its round-trip time, a reply that
// never came, or a send failure; other events are ignored. `now` is when the
// outcome was handled.
void record_probe_outcome(TargetProbeStats& stats, const probe_runtime::FlowEvent& outcome,
                          std::chrono::steady_clock::time_point now);
void record_rtt_sample(TargetProbeStats& stats, double rtt_ms);

}  // namespace tolv::measurement
