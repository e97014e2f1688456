/*
 * Table-driven tests of the schedule arithmetic, each case named through SCOPED_TRACE. They pin
 * the order in which the constructors report errors and the truncated cadence for each rate. They
 * also cover attempt counts with and without caps at the 64-bit boundary, the explicit-cadence
 * rules, and the exact text and name of every error.
 */
#include "networking/probe-runtime/schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace tolv::probe_runtime {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The shared response timeout; any nonzero value gets through the timeout check.
const Duration k200ms = Duration::from_millis(200);

using ScheduleResult = std::expected<ProbeSchedule, ProbeScheduleError>;

TEST(ProbeSchedules, ConstructorsCheckInOrderAndDeriveTheCadence) {
  struct Case {
    const char* name;
    Duration duration;
    std::uint32_t rate;
    Duration timeout;
    std::variant<Duration, ProbeScheduleError> expected;  // cadence or error
  };
  // Each error case also has the later inputs bad, which proves which check runs first. The first
  // case has a zero duration, a rate above 10^9 and a zero timeout, yet must report ZeroDuration.
  const Case cases[] = {
      {"zero duration wins over a bad rate and timeout", {}, 2'000'000'000, {}, ProbeScheduleError::ZeroDuration},
      {"rate above 10^9 before the timeout", Duration::from_secs(1), 1'000'000'001, {},
       ProbeScheduleError::RateExceedsClockResolution},
      {"zero timeout", Duration::from_secs(1), 64, {}, ProbeScheduleError::ZeroResponseTimeout},
      {"rate 10^9 gives 1 ns", Duration::from_secs(1), 1'000'000'000, k200ms, Duration::from_nanos(1)},
      {"rate 1 gives exactly 1 s", Duration::from_secs(1), 1, k200ms, Duration::from_secs(1)},
      {"rate 2 gives 500 ms", Duration::from_secs(1), 2, k200ms, Duration::from_millis(500)},
      {"rate 3 truncates", Duration::from_secs(1), 3, k200ms, Duration::from_nanos(333'333'333)},
      {"rate 64 gives 15.625 ms", Duration::from_secs(4), 64, k200ms, Duration::from_nanos(15'625'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both constructors run every case. The durations are short enough that
    // finite_schedule_from_rate never overflows, so both must agree on every field but
    // attempt_limit. The two lines after the loop check that field: 7 as passed, and 0.
    for (const ScheduleResult& got : {schedule_from_rate(c.duration, c.rate, c.timeout, 7),
                                      finite_schedule_from_rate(c.duration, c.rate, c.timeout)}) {
      if (const auto* error = std::get_if<ProbeScheduleError>(&c.expected)) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *error);
        continue;
      }
      // Streaming display_text makes a failed assertion show why the schedule was refused.
      ASSERT_TRUE(got.has_value()) << display_text(got.error());
      EXPECT_EQ(got->cadence, std::get<Duration>(c.expected));
      EXPECT_EQ(got->rate_limit_pps, c.rate);
      EXPECT_EQ(got->response_timeout, c.timeout);
      EXPECT_EQ(got->duration, c.duration);
      EXPECT_FALSE(got->report_interval.has_value());
    }
  }
  EXPECT_EQ(schedule_from_rate(Duration::from_secs(1), 10, k200ms, 7)->attempt_limit, 7u);
  EXPECT_EQ(finite_schedule_from_rate(Duration::from_secs(1), 10, k200ms)->attempt_limit, 0u);
}

TEST(ProbeSchedules, FiniteAttemptCounts) {
  struct Case {
    const char* name;
    Duration duration;
    std::uint32_t rate;
    std::uint64_t limit;
    std::expected<std::uint64_t, ProbeScheduleError> expected;
  };
  // From_secs(kU64Max) at 10^9 pps needs about 1.8 x 10^28 attempts, far past 64 bits, which is
  // what the two overflow cases rely on.
  const Duration longest = Duration::from_secs(kU64Max);
  // Expected counts are ceil(duration x rate) capped by the limit. 1.5 s x 3 = 4.5 rounds up to 5,
  // 1 ns x 1 rounds up to 1, and past 64 bits a limit of 5 becomes the count itself.
  const Case cases[] = {
      {"10 s at 64", Duration::from_secs(10), 64, 0, 640},
      {"10 s at 64, limit 100", Duration::from_secs(10), 64, 100, 100},
      {"10 s at 64, limit 1000", Duration::from_secs(10), 64, 1000, 640},
      {"1.5 s at 3 rounds up", Duration::from_millis(1500), 3, 0, 5},
      {"1 ns at 1 is one attempt", Duration::from_nanos(1), 1, 0, 1},
      {"4 s at 64", Duration::from_secs(4), 64, 0, 256},
      {"past 64 bits", longest, 1'000'000'000, 0, std::unexpected(ProbeScheduleError::AttemptCountOverflow)},
      {"past 64 bits with a limit", longest, 1'000'000'000, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = schedule_from_rate(c.duration, c.rate, k200ms, c.limit);
    ASSERT_TRUE(schedule.has_value());
    EXPECT_EQ(finite_attempt_count(*schedule), c.expected);
    const auto plan = finite_run_plan(*schedule);
    // finite_run_plan must give the same count paired with the schedule's cadence, or the same
    // error.
    if (c.expected) {
      EXPECT_EQ(plan, (FiniteRunPlan{*c.expected, schedule->cadence}));
    } else {
      EXPECT_EQ(plan.error(), c.expected.error());
    }
  }
  // Without a limit, the finite constructor refuses this run up front, while schedule_from_rate
  // accepted it and left the refusal to finite_attempt_count.
  EXPECT_EQ(finite_schedule_from_rate(longest, 1'000'000'000, k200ms).error(), ProbeScheduleError::AttemptCountOverflow);

  // A cadence no constructor produces, set by hand. It reaches finite_run_plan's zero-cadence
  // check only after the count of 10 has been found.
  ProbeSchedule zero_cadence = *schedule_from_rate(Duration::from_secs(1), 10, k200ms, 0);
  zero_cadence.cadence = {};
  EXPECT_EQ(finite_run_plan(zero_cadence).error(), ProbeScheduleError::ZeroCadenceInterval);
}

TEST(ProbeSchedules, ExplicitCadence) {
  // One second at 10 pps with a limit of 5 gives a 100 ms cadence and five attempts, so the last
  // starts after four cadences.
  const ProbeSchedule limited = *schedule_from_rate(Duration::from_secs(1), 10, k200ms, 5);
  struct Case {
    const char* name;
    ProbeSchedule schedule;
    Duration cadence;
    std::optional<ProbeScheduleError> error;
  };
  ProbeSchedule unlimited = limited;
  unlimited.attempt_limit = 0;
  ProbeSchedule single = limited;
  single.attempt_limit = 1;
  // A limit past the count of a run too long for 64 bits: (n - 1) x k passes 128 bits.
  ProbeSchedule vast = *schedule_from_rate(Duration::from_secs(kU64Max), 1'000'000'000, k200ms, kU64Max);
  // The zero cadence passes the duration test (0 x 4 fits) and must fail at its own check, not as
  // faster than the rate. The single attempt has n - 1 = 0, so no cadence can run past the
  // duration.
  const Case cases[] = {
      {"4 x 250 ms is the whole second", limited, Duration::from_millis(250), std::nullopt},
      {"4 x 251 ms runs past it", limited, Duration::from_millis(251), ProbeScheduleError::ExplicitCadenceExceedsDuration},
      {"faster than the rate", limited, Duration::from_millis(50), ProbeScheduleError::CadenceExceedsRateLimit},
      {"zero", limited, {}, ProbeScheduleError::ZeroCadenceInterval},
      {"no attempt limit", unlimited, Duration::from_millis(250), ProbeScheduleError::ExplicitCadenceRequiresAttemptLimit},
      {"one attempt ignores the duration", single, Duration::from_secs(kU64Max), std::nullopt},
      {"128-bit overflow", vast, Duration::from_secs(kU64Max), ProbeScheduleError::ExplicitCadenceExceedsDuration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = with_explicit_cadence(c.schedule, c.cadence);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << display_text(got.error());
      // On success the only change allowed is the cadence; every other field, the limit included,
      // must match the input.
      ProbeSchedule expected = c.schedule;
      expected.cadence = c.cadence;
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(ProbeSchedules, ErrorTextsAndNames) {
  struct Case {
    ProbeScheduleError e;
    const char* name;
    const char* text;
  };
  // The table lists all 14 enumerators once each, so a changed name or sentence, or a switch that
  // stops naming a value, fails here.
  const Case cases[] = {
      {ProbeScheduleError::ZeroDuration, "ZeroDuration", "probe duration must be non-zero"},
      {ProbeScheduleError::ZeroWindow, "ZeroWindow", "continuous probe window must be non-zero"},
      {ProbeScheduleError::ZeroResponseTimeout, "ZeroResponseTimeout", "probe response timeout must be non-zero"},
      {ProbeScheduleError::ZeroCadenceInterval, "ZeroCadenceInterval", "probe cadence interval must be non-zero"},
      {ProbeScheduleError::BoundedParkedRun, "BoundedParkedRun", "a parked probe run cannot have a finite attempt limit"},
      {ProbeScheduleError::ZeroProgressInterval, "ZeroProgressInterval",
       "probe progress/report interval must be non-zero"},
      {ProbeScheduleError::ReportIntervalExceedsWindow, "ReportIntervalExceedsWindow",
       "continuous report interval must not exceed its loss window"},
      {ProbeScheduleError::RateExceedsClockResolution, "RateExceedsClockResolution",
       "probe rate exceeds nanosecond clock resolution"},
      {ProbeScheduleError::CadenceExceedsRateLimit, "CadenceExceedsRateLimit",
       "probe cadence exceeds the configured packet-rate limit"},
      {ProbeScheduleError::ExplicitCadenceRequiresAttemptLimit, "ExplicitCadenceRequiresAttemptLimit",
       "an explicit finite cadence requires an explicit attempt limit"},
      {ProbeScheduleError::ExplicitCadenceExceedsDuration, "ExplicitCadenceExceedsDuration",
       "the explicit finite cadence schedules attempts beyond the probe duration"},
      {ProbeScheduleError::AttemptCountOverflow, "AttemptCountOverflow", "probe attempt count exceeds u64"},
      {ProbeScheduleError::CorrelationCapacityOverflow, "CorrelationCapacityOverflow",
       "probe correlation capacity exceeds u64"},
      {ProbeScheduleError::AttemptLifetimeShorterThanResponseTimeout, "AttemptLifetimeShorterThanResponseTimeout",
       "maximum attempt lifetime cannot be shorter than the response timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_name(c.e), c.name);
    EXPECT_EQ(display_text(c.e), c.text);
  }
}

}  // namespace
}  // namespace tolv::probe_runtime
