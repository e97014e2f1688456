#pragma once

// Probe schedules: how long a run lasts, how often a logical probe starts, how
// long an attempt waits, the packet-rate limit and an optional attempt cap.
// Pure arithmetic on exact 128-bit nanosecond counts; no clock, no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "util/duration.hpp"

namespace tolv::probe_runtime {

using util::Duration;

enum class ProbeScheduleError {
  ZeroDuration,
  ZeroWindow,
  ZeroResponseTimeout,
  ZeroCadenceInterval,
  BoundedParkedRun,
  ZeroProgressInterval,
  ReportIntervalExceedsWindow,
  RateExceedsClockResolution,
  CadenceExceedsRateLimit,
  ExplicitCadenceRequiresAttemptLimit,
  ExplicitCadenceExceedsDuration,
  AttemptCountOverflow,
  CorrelationCapacityOverflow,
  AttemptLifetimeShorterThanResponseTimeout,
};

std::string_view display_text(ProbeScheduleError e);
std::string_view debug_name(ProbeScheduleError e);

inline constexpr std::uint32_t kMaxProbeRatePps = 1'000'000'000;

struct ProbeSchedule {
  std::optional<Duration> report_interval{};
  std::uint64_t attempt_limit = 0;  // 0: none
  Duration cadence{};
  Duration response_timeout{};
  std::uint32_t rate_limit_pps = 1;  // never 0: callers validate rates before building
  Duration duration{};                 // never zero
  friend bool operator==(const ProbeSchedule&, const ProbeSchedule&) = default;
};

struct FiniteRunPlan {
  std::uint64_t attempts = 1;
  Duration cadence{};
  friend bool operator==(const FiniteRunPlan&, const FiniteRunPlan&) = default;
};

// One second divided by the rate, truncated (exactly 1 s for a rate of 1).
Duration cadence_for_rate(std::uint32_t rate_pps);

std::expected<ProbeSchedule, ProbeScheduleError> schedule_from_rate(Duration duration, std::uint32_t rate_pps,
                                                                    Duration response_timeout,
                                                                    std::uint64_t attempt_limit);
// Also proves that the run's attempt count fits in 64 bits; no attempt limit.
std::expected<ProbeSchedule, ProbeScheduleError> finite_schedule_from_rate(Duration duration, std::uint32_t rate_pps,
                                                                           Duration response_timeout);
// Slows a run with an attempt limit down to `cadence`; never faster than its rate.
std::expected<ProbeSchedule, ProbeScheduleError> with_explicit_cadence(ProbeSchedule schedule, Duration cadence);
std::expected<std::uint64_t, ProbeScheduleError> finite_attempt_count(const ProbeSchedule& schedule);
std::expected<FiniteRunPlan, ProbeScheduleError> finite_run_plan(const ProbeSchedule& schedule);

}  // namespace tolv::probe_runtime
