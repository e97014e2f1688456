/*
 * Builds and checks probe schedules from a duration, packet rate, response timeout and optional
 * attempt cap, and turns them into finite run plans. The constructors check their inputs in a
 * fixed order and set the cadence from the rate. with_explicit_cadence can then slow a capped
 * schedule, and finite_attempt_count and finite_run_plan turn a schedule into an exact attempt
 * count. Every count comes from ceiling_count and attempt_count, which work in 128-bit nanoseconds
 * so no step overflows silently.
 */
#include "networking/probe-runtime/schedule.hpp"

#include <algorithm>

namespace tolv::probe_runtime {
namespace {

using util::Nanos128;

constexpr Nanos128 kU64Max = UINT64_MAX;

// ceil(duration x rate / 10^9); may exceed 64 bits.
Nanos128 ceiling_count(const ProbeSchedule& s) {
  const Nanos128 product = s.duration.total_nanos() * s.rate_limit_pps;
  return product / util::kNanosPerSecond + (product % util::kNanosPerSecond != 0 ? 1 : 0);
}

// The attempt count of a finite run, or absent when it needs more than 64
// bits and no limit caps it.
std::optional<std::uint64_t> attempt_count(const ProbeSchedule& s) {
  const Nanos128 c = ceiling_count(s);
  // Past 64 bits, a nonzero limit is the count outright, because the limit is a 64-bit value and
  // so is below the computed count.
  if (c > kU64Max) {
    if (s.attempt_limit != 0) return s.attempt_limit;
    return std::nullopt;
  }
  // The max turns a zero product, as from a rate of 0, into one attempt. A limit then caps the
  // count: 10 s at 64 pps is 640, cut to 100 by a limit of 100 and left at 640 by a limit of 1000.
  const std::uint64_t n = std::max<std::uint64_t>(static_cast<std::uint64_t>(c), 1);
  return s.attempt_limit != 0 ? std::min(s.attempt_limit, n) : n;
}

}  // namespace

// The switch names every enumerator, so the return after it is reached only by a value outside the
// enum.
std::string_view display_text(ProbeScheduleError e) {
  switch (e) {
    case ProbeScheduleError::ZeroDuration: return "probe duration must be non-zero";
    case ProbeScheduleError::ZeroWindow: return "continuous probe window must be non-zero";
    case ProbeScheduleError::ZeroResponseTimeout: return "probe response timeout must be non-zero";
    case ProbeScheduleError::ZeroCadenceInterval: return "probe cadence interval must be non-zero";
    case ProbeScheduleError::BoundedParkedRun: return "a parked probe run cannot have a finite attempt limit";
    case ProbeScheduleError::ZeroProgressInterval: return "probe progress/report interval must be non-zero";
    case ProbeScheduleError::ReportIntervalExceedsWindow:
      return "continuous report interval must not exceed its loss window";
    case ProbeScheduleError::RateExceedsClockResolution: return "probe rate exceeds nanosecond clock resolution";
    case ProbeScheduleError::CadenceExceedsRateLimit: return "probe cadence exceeds the configured packet-rate limit";
    case ProbeScheduleError::ExplicitCadenceRequiresAttemptLimit:
      return "an explicit finite cadence requires an explicit attempt limit";
    case ProbeScheduleError::ExplicitCadenceExceedsDuration:
      return "the explicit finite cadence schedules attempts beyond the probe duration";
    case ProbeScheduleError::AttemptCountOverflow: return "probe attempt count exceeds u64";
    case ProbeScheduleError::CorrelationCapacityOverflow: return "probe correlation capacity exceeds u64";
    case ProbeScheduleError::AttemptLifetimeShorterThanResponseTimeout:
      return "maximum attempt lifetime cannot be shorter than the response timeout";
  }
  return "";
}

std::string_view debug_name(ProbeScheduleError e) {
  switch (e) {
    case ProbeScheduleError::ZeroDuration: return "ZeroDuration";
    case ProbeScheduleError::ZeroWindow: return "ZeroWindow";
    case ProbeScheduleError::ZeroResponseTimeout: return "ZeroResponseTimeout";
    case ProbeScheduleError::ZeroCadenceInterval: return "ZeroCadenceInterval";
    case ProbeScheduleError::BoundedParkedRun: return "BoundedParkedRun";
    case ProbeScheduleError::ZeroProgressInterval: return "ZeroProgressInterval";
    case ProbeScheduleError::ReportIntervalExceedsWindow: return "ReportIntervalExceedsWindow";
    case ProbeScheduleError::RateExceedsClockResolution: return "RateExceedsClockResolution";
    case ProbeScheduleError::CadenceExceedsRateLimit: return "CadenceExceedsRateLimit";
    case ProbeScheduleError::ExplicitCadenceRequiresAttemptLimit: return "ExplicitCadenceRequiresAttemptLimit";
    case ProbeScheduleError::ExplicitCadenceExceedsDuration: return "ExplicitCadenceExceedsDuration";
    case ProbeScheduleError::AttemptCountOverflow: return "AttemptCountOverflow";
    case ProbeScheduleError::CorrelationCapacityOverflow: return "CorrelationCapacityOverflow";
    case ProbeScheduleError::AttemptLifetimeShorterThanResponseTimeout:
      return "AttemptLifetimeShorterThanResponseTimeout";
  }
  return "";
}

Duration cadence_for_rate(std::uint32_t rate_pps) {
  // Rates of 0 and 1 both give one second, so the division below never sees 0. Other rates
  // truncate, e.g. 3 pps gives 333,333,333 ns.
  if (rate_pps <= 1) return Duration::from_secs(1);
  return Duration{0, util::kNanosPerSecond / rate_pps};
}

std::expected<ProbeSchedule, ProbeScheduleError> schedule_from_rate(Duration duration, std::uint32_t rate_pps,
                                                                    Duration response_timeout,
                                                                    std::uint64_t attempt_limit) {
  // The checks run in this order, so a zero duration is reported even when the rate and timeout
  // are bad too. The schedule keeps the caller's limit and has no report interval.
  if (duration.is_zero()) return std::unexpected(ProbeScheduleError::ZeroDuration);
  if (rate_pps > kMaxProbeRatePps) return std::unexpected(ProbeScheduleError::RateExceedsClockResolution);
  if (response_timeout.is_zero()) return std::unexpected(ProbeScheduleError::ZeroResponseTimeout);
  return ProbeSchedule{std::nullopt, attempt_limit, cadence_for_rate(rate_pps), response_timeout, rate_pps, duration};
}

std::expected<ProbeSchedule, ProbeScheduleError> finite_schedule_from_rate(Duration duration, std::uint32_t rate_pps,
                                                                           Duration response_timeout) {
  auto schedule = schedule_from_rate(duration, rate_pps, response_timeout, 0);
  // The limit here is 0, so a count past 64 bits has no cap and is refused now rather than later
  // by finite_attempt_count.
  if (schedule && ceiling_count(*schedule) > kU64Max) return std::unexpected(ProbeScheduleError::AttemptCountOverflow);
  return schedule;
}

std::expected<ProbeSchedule, ProbeScheduleError> with_explicit_cadence(ProbeSchedule schedule, Duration cadence) {
  if (schedule.attempt_limit == 0) return std::unexpected(ProbeScheduleError::ExplicitCadenceRequiresAttemptLimit);
  const std::uint64_t n = *attempt_count(schedule);  // a limit always gives a count
  // The last of n attempts must start within the duration; (n - 1) x k can pass 128 bits.
  const Nanos128 k = cadence.total_nanos();
  // Example: 1 s at 10 pps with limit 5 gives n = 5 and 4 steps. A 250 ms cadence puts the last
  // start at exactly 1 s and passes, while 251 ms puts it at 1.004 s and fails.
  const Nanos128 steps = n - 1;
  // The division test rejects k before steps x k can wrap. A single attempt has 0 steps and skips
  // the check.
  if (steps != 0 && (k > ~Nanos128{0} / steps || steps * k > schedule.duration.total_nanos())) {
    return std::unexpected(ProbeScheduleError::ExplicitCadenceExceedsDuration);
  }
  // A zero cadence always passes the duration test above, so it is caught here and never reaches
  // the rate test.
  if (cadence.is_zero()) return std::unexpected(ProbeScheduleError::ZeroCadenceInterval);
  // schedule.cadence is still the rate-derived interval, so a shorter one, such as 50 ms against
  // the 100 ms of 10 pps, would send faster than the rate.
  if (cadence < schedule.cadence) return std::unexpected(ProbeScheduleError::CadenceExceedsRateLimit);
  schedule.cadence = cadence;
  return schedule;
}

std::expected<std::uint64_t, ProbeScheduleError> finite_attempt_count(const ProbeSchedule& schedule) {
  if (auto n = attempt_count(schedule)) return *n;
  return std::unexpected(ProbeScheduleError::AttemptCountOverflow);
}

std::expected<FiniteRunPlan, ProbeScheduleError> finite_run_plan(const ProbeSchedule& schedule) {
  auto n = finite_attempt_count(schedule);
  if (!n) return std::unexpected(n.error());
  // The count is checked first, so an overflowing schedule reports AttemptCountOverflow even with
  // a zero cadence. No constructor here yields a zero cadence, because 10^9 / rate is at least 1
  // ns.
  if (schedule.cadence.is_zero()) return std::unexpected(ProbeScheduleError::ZeroCadenceInterval);
  return FiniteRunPlan{*n, schedule.cadence};
}

}  // namespace tolv::probe_runtime
