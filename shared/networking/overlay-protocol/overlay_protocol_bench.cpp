/*
 * Micro-benchmarks for the data path's per-datagram work: heap push and pop on a full deadline
 * scheduler, moving a large frame through DelayedPacketScheduler, and the chaos drop and delay
 * decisions.
 */
#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "networking/overlay-protocol/chaos_link.hpp"
#include "networking/overlay-protocol/delayed_packet.hpp"
#include "networking/overlay-protocol/scheduler.hpp"

namespace tolv::overlay_protocol {
namespace {

using std::chrono::nanoseconds;

const Deadline kT0 = Deadline{} + std::chrono::hours(1);

// A full scheduler (4096 waiting): one push of a fresh deadline and one pop
// of the earliest per iteration, so the heap stays at 4095-4096 entries.
void BM_DeadlineSchedulerPushPopAt4096(benchmark::State& state) {
  DeadlineScheduler<std::uint64_t> s(4096);
  // An inline xorshift generator with a fixed seed, so the delays are pseudo-random but repeat
  // from run to run. Every delay is below 30,000,000 ns.
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return nanoseconds(x % 30'000'000);
  };
  for (int i = 0; i < 4095; ++i) s.push(i, next(), kT0);
  Deadline now = kT0;
  for (auto _ : state) {
    s.push(1, next(), now);
    // One hour ahead is far beyond the sub-30 ms delays, so the earliest entry is due and gets
    // popped.
    auto e = s.pop_due(now + std::chrono::hours(1));
    benchmark::DoNotOptimize(e);
    now += nanoseconds(1000);
  }
}
BENCHMARK(BM_DeadlineSchedulerPushPopAt4096);

// A large payload, so each schedule and pop moves the whole struct into and out of a slot.
struct Frame {
  std::array<std::uint8_t, 2080> bytes;
  std::size_t length;
};

void BM_DelayedPacketScheduleAndPopAt4096(benchmark::State& state) {
  DelayedPacketScheduler<Frame> s(4096);
  Frame frame{};
  frame.length = 300;
  // A stride of 7919 modulo 30 ms spreads the deadlines. The largest product, 4094 * 7919, still
  // fits in int.
  for (int i = 0; i < 4095; ++i) (void)s.schedule(frame, kT0 + nanoseconds(i * 7919 % 30'000'000));
  std::uint64_t i = 0;
  for (auto _ : state) {
    (void)s.schedule(frame, kT0 + nanoseconds(++i * 7919 % 30'000'000));
    // Every deadline is within 30 ms of kT0, so this pops one packet per iteration. That keeps
    // 4095 packets waiting and a slot free for the next schedule.
    auto p = s.pop_due(kT0 + std::chrono::hours(1));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DelayedPacketScheduleAndPopAt4096);

void BM_ChaosDropIndependent(benchmark::State& state) {
  const ChaosLoss loss = ChaosLossIndependent{30};
  for (auto _ : state) benchmark::DoNotOptimize(chaos_loss_should_drop(loss, kT0, kT0));
}
BENCHMARK(BM_ChaosDropIndependent);

void BM_ChaosDropPeriodicWindow(benchmark::State& state) {
  const ChaosLoss loss = ChaosLossPeriodic{std::chrono::milliseconds(100), std::chrono::milliseconds(10), 42};
  Deadline now = kT0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chaos_loss_should_drop(loss, kT0, now));
    // 137 µs steps do not line up with the period, so successive calls land both inside and
    // outside the window.
    now += nanoseconds(137'000);
  }
}
BENCHMARK(BM_ChaosDropPeriodicWindow);

void BM_ChaosDelayWithJitter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(chaos_delay(20, 10));
}
BENCHMARK(BM_ChaosDelayWithJitter);

}  // namespace
}  // namespace tolv::overlay_protocol
