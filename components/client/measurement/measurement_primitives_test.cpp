/*
 * Tests the event rate limiters and TargetProbeStats outcome recording. Every instant is an offset
 * from one fixed base, so results do not depend on when the test runs. A limiter answer is the
 * count of events held back since the last allowed one, or nullopt when the event itself is held
 * back.
 */
#include <gtest/gtest.h>

#include "client/measurement/event_rate_limiter.hpp"
#include "client/measurement/target_probe_stats.hpp"

namespace tolv::measurement {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Fixed base instant; the test instants are built as offsets from it rather than read from the
// clock.
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(EventRateLimiter, OnePerIntervalWithTheHeldBackCount) {
  struct Offer {
    Clock::duration at;
    std::optional<std::uint64_t> result;
  };
  struct Case {
    const char* name;
    util::Duration interval;
    std::vector<Offer> offers;
  };
  // For example, the first case allows at 0 ms, holds back 200 ms and 400 ms, and then reports
  // those two at 1000 ms. The zero interval is the default Duration. In the last case 1 s lies
  // before the last allowed 5 s, so it is held back, and 6 s is a full interval after 5 s.
  const Case cases[] = {
      {"1 s interval", util::Duration::from_secs(1), {{0ms, 0}, {200ms, {}}, {400ms, {}}, {1000ms, 2}}},
      {"exactly one interval later", util::Duration::from_millis(500), {{0ms, 0}, {500ms, 0}, {999ms, {}}, {1s, 1}}},
      {"zero interval lets everything through", {}, {{0ms, 0}, {0ms, 0}, {1ms, 0}}},
      {"an earlier instant counts as no time", util::Duration::from_secs(1), {{5s, 0}, {1s, {}}, {6s, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No last allowed instant and nothing held back yet, so the first offer is always allowed with
    // a count of 0.
    EventRateLimiter limiter{std::nullopt, 0, c.interval};
    for (const auto& offer : c.offers) EXPECT_EQ(allow_event_at(limiter, t0 + offer.at), offer.result);
  }
  // Already holding back UINT64_MAX, so one more held-back event must leave the count at the
  // maximum rather than wrap it.
  EventRateLimiter saturated{t0, UINT64_MAX, util::Duration::from_secs(1)};
  EXPECT_EQ(allow_event_at(saturated, t0), std::nullopt);
  EXPECT_EQ(saturated.suppressed, UINT64_MAX);
  // allow_event_now reads the real clock. The hour-long interval makes sure the immediate second
  // call is held back.
  EventRateLimiter now{std::nullopt, 0, util::Duration::from_secs(3600)};
  EXPECT_EQ(allow_event_now(now), 0u);
  EXPECT_EQ(allow_event_now(now), std::nullopt);
}

TEST(KeyedEventRateLimiter, EachKindHasItsOwnIntervalAndExtraKindsShareOne) {
  // The second argument allows two kinds with their own limiters; every later kind shares a single
  // extra limiter.
  KeyedEventRateLimiter limiter(util::Duration::from_secs(10), 2);
  EXPECT_EQ(limiter.allow_event_at("timeout", t0), 0u);
  EXPECT_EQ(limiter.allow_event_at("timeout", t0 + 1s), std::nullopt);
  EXPECT_EQ(limiter.allow_event_at("503", t0 + 2s), 0u) << "another kind's first line is not held back";
  EXPECT_EQ(limiter.allow_event_at("timeout", t0 + 3s), std::nullopt);
  // Ten seconds after the first allowed "timeout", so the two held back at 1 s and 3 s are
  // reported.
  EXPECT_EQ(limiter.allow_event_at("timeout", t0 + 10s), 2u);
  // Past two kinds every new text shares one limiter.
  EXPECT_EQ(limiter.allow_event_at("x1", t0), 0u);
  EXPECT_EQ(limiter.allow_event_at("x2", t0 + 1s), std::nullopt);
  // The shared limiter last allowed "x1" at t0, so 11 s later "x3" passes and reports "x2" as one
  // held back.
  EXPECT_EQ(limiter.allow_event_at("x3", t0 + 11s), 1u);
  // "503" was allowed at t0 + 2 s by its own limiter, so an offer one second later is still inside
  // its interval.
  EXPECT_EQ(limiter.allow_event_at("503", t0 + 3s), std::nullopt) << "the first two kinds keep their own";
}

// Converts a millisecond RTT to whole microseconds for the reply event.
probe_runtime::FlowEvent reply(std::uint64_t s, double ms) {
  return {s, probe_runtime::FlowReply{std::nullopt, util::Duration::from_micros(static_cast<std::uint64_t>(ms * 1000)),
                                      0, false}};
}
probe_runtime::FlowEvent timeout(std::uint64_t s) { return {s, probe_runtime::FlowNoReply{}}; }
probe_runtime::FlowEvent send_failure(std::uint64_t s) {
  return {s, probe_runtime::FlowReport{0, 0, std::nullopt, 0, probe_runtime::ReportSubkind::SendFailure}};
}

// A reply, then seven timeouts in a row, then a reply. The streak of seven leaves an excess of
// two. The second reply resets both counts. It moves the RTT average to 0.7 * 20 + 0.3 * 30 = 23.
// attempt_rtts is indexed by sequence - 1, so a timed-out sequence has no RTT there.
TEST(TargetProbeStats, TimeoutStreaksAndTheirExcess) {
  auto counters = std::make_shared<ProbeSurfaceCounters>();
  TargetProbeStats stats = new_target_probe_stats(counters);
  record_probe_outcome(stats, reply(1, 20), t0);
  for (std::uint64_t s = 2; s <= 8; ++s) record_probe_outcome(stats, timeout(s), t0 + 1s);
  EXPECT_EQ(stats.consecutive_timeouts, 7u);
  EXPECT_EQ(stats.excess_timeouts, 2u);
  EXPECT_EQ(stats.attempt_rtts[0], 20.0);
  EXPECT_FALSE(stats.attempt_rtts[1].has_value());
  record_probe_outcome(stats, reply(9, 30), t0 + 2s);
  EXPECT_EQ(stats.consecutive_timeouts, 0u);
  EXPECT_EQ(stats.excess_timeouts, 0u);
  EXPECT_EQ(stats.last_reply_at, t0 + 2s);
  EXPECT_DOUBLE_EQ(*stats.rtt.value, 23.0);
  EXPECT_EQ(counters->replies.load(), 2u);
  EXPECT_EQ(counters->timeouts.load(), 7u);
  EXPECT_EQ(stats.ring_filled, 9u);
  EXPECT_EQ(stats.outcome_ring[0], 1);
  EXPECT_EQ(stats.outcome_ring[1], 0);
}

// Fills all 256 ring slots (one timeout, then replies). The 257th outcome wraps to slot 0, the
// position moves to 1, and the filled and observed counts stay at 256.
TEST(TargetProbeStats, TheRingKeepsTheLatest256) {
  TargetProbeStats stats = new_target_probe_stats(nullptr);
  record_probe_outcome(stats, timeout(1), t0);
  for (std::uint64_t s = 2; s <= 256; ++s) record_probe_outcome(stats, reply(s, 5), t0);
  EXPECT_EQ(stats.outcome_ring[0], 0);
  record_probe_outcome(stats, reply(257, 5), t0);
  EXPECT_EQ(stats.outcome_ring[0], 1) << "the 257th overwrote the first mark";
  EXPECT_EQ(stats.ring_position, 1u);
  EXPECT_EQ(stats.ring_filled, 256u);
  EXPECT_EQ(stats.observed_outcomes, 256u);
}

// Sequences 300 and 0 fall outside attempt_rtts, yet they still add RTT samples and ring marks. A
// send failure only bumps the shared counter, and a completion does not touch the stats either.
TEST(TargetProbeStats, OutOfTableSequencesAndSendFailures) {
  auto counters = std::make_shared<ProbeSurfaceCounters>();
  TargetProbeStats stats = new_target_probe_stats(counters);
  record_probe_outcome(stats, reply(300, 8), t0);
  record_probe_outcome(stats, reply(0, 8), t0);
  EXPECT_EQ(stats.rtt.sample_count, 2u);
  EXPECT_EQ(stats.ring_filled, 2u);
  for (const auto& rtt : stats.attempt_rtts) EXPECT_FALSE(rtt.has_value());

  TargetProbeStats fresh = new_target_probe_stats(counters);
  record_probe_outcome(fresh, send_failure(1), t0);
  EXPECT_FALSE(fresh.touched);
  EXPECT_EQ(fresh.ring_filled, 0u);
  EXPECT_EQ(fresh.consecutive_timeouts, 0u);
  EXPECT_EQ(fresh.rtt.sample_count, 0u);
  EXPECT_EQ(counters->send_failures.load(), 1u);
  record_probe_outcome(fresh, {1, probe_runtime::FlowCompletion{}}, t0);
  EXPECT_FALSE(fresh.touched);
}

}  // namespace
}  // namespace tolv::measurement
