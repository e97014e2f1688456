#include "networking/overlay-protocol/chaos_loss.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace tolv::overlay_protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Offsets printed by components/client/service/src/state/testdata/chaos_golden.py,
// which computes them with Python integers, independently of this code.
struct GoldenBursts {
  std::int64_t period_ms;
  std::int64_t window_ms;
  std::uint64_t seed;
  std::array<std::uint64_t, 6> offsets_ns;  // periods 0..5
};

constexpr GoldenBursts kGolden[] = {
    {100, 10, 0x0000000000000000ull, {58720364ull, 33137056ull, 35299482ull, 66376635ull, 56368784ull, 88185724ull}},
    {100, 10, 0x44D3764EBF03DA7Dull, {37316695ull, 69678728ull, 44261031ull, 65220879ull, 21009095ull, 56499137ull}},
    {1000, 1000, 0x0000000000003039ull, {0ull, 0ull, 0ull, 0ull, 0ull, 0ull}},
    {1000, 1, 0xFFFFFFFFFFFFFFFFull,
     {178900723ull, 645393887ull, 983498948ull, 255755663ull, 485375185ull, 713208538ull}},
    {3, 2, 0x0000000000000063ull, {414926ull, 267714ull, 402769ull, 582381ull, 573974ull, 893985ull}},
};

TEST(WindowLoss, FixedSeedsGiveTheGoldenBurstOffsets) {
  for (const auto& g : kGolden) {
    for (std::uint64_t i = 0; i < g.offsets_ns.size(); ++i) {
      EXPECT_EQ(window_loss_offset(std::chrono::milliseconds(g.period_ms), std::chrono::milliseconds(g.window_ms),
                                   g.seed, i),
                g.offsets_ns[i])
          << "period " << g.period_ms << " ms, seed " << g.seed << ", index " << i;
    }
  }
}

// Exactly one burst of the window's length per period, at the golden offset:
// active on [offset, offset + window) and nowhere else in the period.
TEST(WindowLoss, ActiveExactlyInsideEachPeriodsBurst) {
  const Clock::time_point start{std::chrono::hours(1)};
  for (const auto& g : kGolden) {
    const std::chrono::nanoseconds period = std::chrono::milliseconds(g.period_ms);
    const std::chrono::nanoseconds window = std::chrono::milliseconds(g.window_ms);
    for (std::uint64_t i = 0; i < g.offsets_ns.size(); ++i) {
      const auto period_start = start + period * static_cast<std::int64_t>(i);
      const auto burst = period_start + std::chrono::nanoseconds(g.offsets_ns[i]);
      EXPECT_TRUE(window_loss_active(start, burst, period, window, g.seed));
      EXPECT_TRUE(window_loss_active(start, burst + window - 1ns, period, window, g.seed));
      const auto burst_end = g.offsets_ns[i] + static_cast<std::uint64_t>(window.count());
      if (burst_end < static_cast<std::uint64_t>(period.count())) {
        EXPECT_FALSE(window_loss_active(start, burst + window, period, window, g.seed)) << "period " << i;
      }
      if (g.offsets_ns[i] > 0) {
        EXPECT_FALSE(window_loss_active(start, burst - 1ns, period, window, g.seed)) << "period " << i;
      }
    }
  }
}

TEST(WindowLoss, TimeBeforeTheStartCountsAsTheStart) {
  const Clock::time_point start{std::chrono::hours(1)};
  const auto& g = kGolden[3];  // burst of period 0 starts at 178.9 ms
  const auto active_at_start = window_loss_active(start, start, 1000ms, 1ms, g.seed);
  EXPECT_FALSE(active_at_start);
  EXPECT_EQ(window_loss_active(start, start - 10s, 1000ms, 1ms, g.seed), active_at_start);
  // A window as long as the period drops everything, before the start too.
  EXPECT_TRUE(window_loss_active(start, start - 10s, 100ms, 100ms, 1));
}

TEST(WindowLoss, BurstsCoverTheWindowShareOfTime) {
  // 100 ms period, 10 ms window: sampling every millisecond of 50 periods hits
  // exactly 10 active milliseconds per period.
  const Clock::time_point start{};
  for (std::uint64_t seed : {0ull, 1ull, 0xFEDCBA9876543210ull}) {
    for (int period = 0; period < 50; ++period) {
      int active = 0;
      for (int ms = 0; ms < 100; ++ms) {
        active += window_loss_active(start, start + std::chrono::milliseconds(period * 100 + ms), 100ms, 10ms, seed);
      }
      // Any half-open 10 ms interval holds exactly 10 whole milliseconds.
      EXPECT_EQ(active, 10) << "seed " << seed << " period " << period;
    }
  }
}

TEST(WindowLoss, InvalidShapesNeverDrop) {
  const Clock::time_point start{};
  EXPECT_FALSE(window_loss_active(start, start + 5ms, 0ms, 0ms, 1));
  EXPECT_FALSE(window_loss_active(start, start + 5ms, 10ms, 0ms, 1));
  EXPECT_FALSE(window_loss_active(start, start + 5ms, 10ms, 11ms, 1));
}

}  // namespace
}  // namespace tolv::overlay_protocol
