/*
 * Table tests drive chaos_loss_should_drop and chaos_delay with a ScriptedRandom that hands out
 * exact draws and counts them in `taken`, so each case checks both the result and how many draws
 * the code consumed. A final test switches to the per-thread generator and checks only the bounds
 * and a rough drop rate.
 */
#include "networking/overlay-protocol/chaos_link.hpp"
#include "networking/overlay-protocol/scripted_random.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tolv::overlay_protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using test::ScriptedRandom;
constexpr auto draw_for = test::percent_draw;
constexpr auto unit = test::unit_draw;

// 0x3ae147af * 100 = 23 * 2^32 + 92: a low half below 96.
constexpr std::uint32_t kLowHalf92 = 0x3ae147af;

// Five hours past the clock's epoch, so the periodic test can also ask about a time 50 ms before
// the start.
const auto kStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);

// One case: the loss rule, the scripted draws, the expected decision and the number of draws the
// decision must consume.
struct DropCase {
  const char* name;
  ChaosLoss loss;
  std::vector<std::uint64_t> draws;
  bool dropped;
  int draws_taken;
};

// Trace of the kLowHalf92 case: the first draw reads as r 23, which would drop at p 24, but its
// low half 92 is below 96, so it is rejected. The second draw reads as r 50, which is not below
// 24, so the datagram is kept after 2 draws. With a window equal to the period there is only one
// possible start, offset 0, so 3 ms is inside the window.
TEST(ChaosLossShouldDrop, IndependentDrawAndWindowTable) {
  // 0 * 100 has low half 0 < 96: drawn again; 1 * 100 = 100 >= 96 gives r 0.
  const DropCase cases[] = {
      {"off", ChaosLossOff{}, {}, false, 0},
      {"p0 never draws", ChaosLossIndependent{0}, {}, false, 0},
      {"p100 drops without a draw", ChaosLossIndependent{100}, {}, true, 0},
      {"p200 counts as 100", ChaosLossIndependent{200}, {}, true, 0},
      {"r 29 below p 30", ChaosLossIndependent{30}, {draw_for(29)}, true, 1},
      {"r 30 not below p 30", ChaosLossIndependent{30}, {draw_for(30)}, false, 1},
      {"r 99 not below p 99", ChaosLossIndependent{99}, {draw_for(99)}, false, 1},
      {"r 98 below p 99", ChaosLossIndependent{99}, {draw_for(98)}, true, 1},
      {"low half 0 drawn again, then r 0", ChaosLossIndependent{1}, {0, draw_for(0)}, true, 2},
      {"low half 92 (r 23) drawn again, then r 50", ChaosLossIndependent{24}, {kLowHalf92, draw_for(50)}, false, 2},
      {"window equal to period", ChaosLossPeriodic{milliseconds(100), milliseconds(100), 7}, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random(c.draws);
    // Every case is decided 3 ms after the start. Only the periodic case depends on the time.
    EXPECT_EQ(chaos_loss_should_drop(c.loss, kStart, kStart + milliseconds(3), random), c.dropped);
    // Off, p 0, p >= 100 and periodic rules must take no draw at all.
    EXPECT_EQ(random.taken, c.draws_taken);
  }
}

TEST(ChaosLossShouldDrop, PeriodicWindowHasOneBurstPerPeriod) {
  const ChaosLoss loss = ChaosLossPeriodic{milliseconds(100), milliseconds(10), 0x1234};
  ScriptedRandom no_draws({});
  // A 10 ms half-open window always holds exactly 10 whole-millisecond samples, wherever the seed
  // places it in the 100 ms period.
  for (int period = 0; period < 5; ++period) {
    int dropped = 0;
    for (int ms = 0; ms < 100; ++ms) {
      dropped += chaos_loss_should_drop(loss, kStart, kStart + milliseconds(period * 100 + ms), no_draws) ? 1 : 0;
    }
    EXPECT_EQ(dropped, 10) << "period " << period;
  }
  // Elapsed time is clamped to zero, so 50 ms before the start gives the same answer as the start
  // itself.
  EXPECT_EQ(chaos_loss_should_drop(loss, kStart, kStart - milliseconds(50), no_draws),
            chaos_loss_should_drop(loss, kStart, kStart, no_draws))
      << "before the start counts as the start";
}

struct DelayCase {
  const char* name;
  std::uint16_t latency_ms;
  std::uint16_t jitter_ms;
  std::vector<std::uint64_t> draws;
  nanoseconds expected;
  int draws_taken;
};

TEST(ChaosDelay, BoundsAndDrawsTable) {
  const DelayCase cases[] = {
      {"nothing", 0, 0, {}, nanoseconds(0), 0},
      {"latency only, no draw", 20, 0, {}, milliseconds(20), 0},
      {"latency 65535 without jitter", 65535, 0, {}, milliseconds(65535), 0},
      // u1 = 0 uses 1e-10: z = |cos(0)| * sqrt(-2 ln 1e-10) = 6.79 -> capped at 3.
      {"capped at three jitters", 0, 10, {0, 0}, milliseconds(30), 2},
      {"65535 both, capped", 65535, 65535, {0, 0}, milliseconds(65535 + 3 * 65535), 2},
      // u2 = 0.25: cos(pi / 2) ~ 6e-17, so only the latency is left.
      {"zero jitter sample keeps the latency", 65535, 65535, {unit(0.5), unit(0.25)}, milliseconds(65535), 2},
      // u1 = e^-0.5 gives sqrt(1) = 1; u2 = 0.5 gives |cos(pi)| = 1: one jitter.
      {"one jitter", 5, 7, {unit(0.6065306597126334), unit(0.5)}, milliseconds(12), 2},
      // An all-ones draw rounds to 1.0 and is drawn again.
      {"a draw that rounds to one is redrawn", 5, 7, {~0ull, unit(0.6065306597126334), unit(0.5)}, milliseconds(12), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random(c.draws);
    // The tolerance is 1000 ns because the delay passes through whole microseconds, so it can
    // differ from the exact millisecond value by less than one microsecond.
    const nanoseconds d = chaos_delay(c.latency_ms, c.jitter_ms, random);
    EXPECT_NEAR(static_cast<double>(d.count()), static_cast<double>(c.expected.count()), 1000.0);
    EXPECT_EQ(d.count() % 1000, 0) << "whole microseconds";
    EXPECT_GE(d, milliseconds(c.latency_ms));
    // The bound is computed in int after promotion, so 65535 + 3 * 65535 = 262140 cannot overflow.
    EXPECT_LE(d, milliseconds(c.latency_ms + 3 * c.jitter_ms));
    EXPECT_EQ(random.taken, c.draws_taken);
  }
}

TEST(ChaosDelay, RealGeneratorStaysWithinBounds) {
  for (int i = 0; i < 10000; ++i) {
    // This uses the default thread_chaos_random, so the draws are real and only the documented
    // bounds are checked.
    const nanoseconds d = chaos_delay(65535, 65535);
    ASSERT_GE(d, milliseconds(65535));
    ASSERT_LE(d, milliseconds(65535 * 4));
  }
  int dropped = 0;
  for (int i = 0; i < 10000; ++i) dropped += chaos_loss_should_drop(ChaosLossIndependent{50}, kStart, kStart) ? 1 : 0;
  EXPECT_GT(dropped, 4000);
  // The expected count is 5000, with a standard deviation of 50, so the band from 4000 to 6000 is
  // about 20 deviations wide.
  EXPECT_LT(dropped, 6000);
}

}  // namespace
}  // namespace tolv::overlay_protocol
