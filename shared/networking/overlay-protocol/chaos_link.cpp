/*
 * Gives a link emulator per-thread random numbers, a drop decision for each packet and a delay for
 * each packet. thread_chaos_random hands each thread its own generator, seeded from
 * std::random_device. chaos_loss_should_drop either draws an unbiased percent for independent loss
 * or defers to a time window for periodic loss. chaos_delay adds a capped half-normal jitter to a
 * fixed latency and returns the result as seconds plus nanoseconds.
 */
#include "networking/overlay-protocol/chaos_link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <variant>

namespace tolv::overlay_protocol {

namespace {

// wyrand: one multiply per draw, good enough for loss and jitter emulation.
class ThreadRandom final : public ChaosRandom {
 public:
  // Seeds 64 bits of state from two 32-bit draws of the system entropy source.
  ThreadRandom() {
    std::random_device entropy;
    state_ = (std::uint64_t{entropy()} << 32) ^ entropy();
  }
  // Each call advances the state by a fixed constant and folds the high and low halves of a
  // 128-bit product into the result.
  std::uint64_t next_u64() override {
    state_ += 0xa0761d6478bd642full;
    const unsigned __int128 m = static_cast<unsigned __int128>(state_) * (state_ ^ 0xe7037ed1a0b428dbull);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
  }
  // Uses the upper 32 bits of a 64-bit draw.
  std::uint32_t next_u32() override { return static_cast<std::uint32_t>(next_u64() >> 32); }

 private:
  std::uint64_t state_ = 0;
};

// Uniform in [0, 100) without bias: the few 32-bit draws whose product's low
// half falls below 2^32 mod 100 = 96 are drawn again.
std::uint32_t draw_percent(ChaosRandom& random) {
  for (;;) {
    // The high 32 bits of draw * 100 are floor(draw * 100 / 2^32), a value in 0..99. For example,
    // draw 2^31 gives 50 with a low half of 0, which is below 96, so it is drawn again.
    const std::uint64_t m = std::uint64_t{random.next_u32()} * 100u;
    if (static_cast<std::uint32_t>(m) >= 96u) return static_cast<std::uint32_t>(m >> 32);
  }
}

// Uniform in [0, 1) from 63 bits; a value that rounds to 1.0 is drawn again.
double draw_unit(ChaosRandom& random) {
  for (;;) {
    // The top 63 bits scaled by 2^-63 lie in [0, 1) as integers. Conversion to double can round
    // values near 2^63 up to 1.0, and the loop rejects those.
    const double u = static_cast<double>(random.next_u64() >> 1) * 0x1p-63;
    if (u < 1.0) return u;
  }
}

// Converts milliseconds to whole microseconds, truncating. Zero, negative and NaN inputs give 0,
// and values at or above the bound saturate to the uint64_t maximum.
std::uint64_t micros_of(double delay_ms) {
  const double us = delay_ms * 1000.0;
  if (!(us > 0.0)) return 0;
  if (us >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(us);
}

}  // namespace

// thread_local gives each thread its own generator and seed, so draws need no locking. The
// reference stays valid for the life of the calling thread.
ChaosRandom& thread_chaos_random() {
  thread_local ThreadRandom random;
  return random;
}

bool chaos_loss_should_drop(const ChaosLoss& loss, std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point now, ChaosRandom& random) {
  // Independent loss drops each packet with the given percentage. Values of 0 and of 100 or more
  // decide without consuming a draw.
  if (const auto* independent = std::get_if<ChaosLossIndependent>(&loss)) {
    if (independent->percentage == 0) return false;
    if (independent->percentage >= 100) return true;
    return draw_percent(random) < independent->percentage;
  }
  if (const auto* periodic = std::get_if<ChaosLossPeriodic>(&loss)) {
    // Periodic loss uses no randomness here: the decision follows from start, now and the
    // configured period, window and seed.
    return window_loss_active(start, now, periodic->period, periodic->window, periodic->seed);
  }
  // Any other alternative of the loss variant never drops.
  return false;
}

// Without jitter the delay is exactly the latency. With jitter, the Box–Muller transform turns two
// uniform draws into |z| of a standard normal, capped at 3. The delay is then latency plus up to
// three times the jitter, in milliseconds.
std::chrono::nanoseconds chaos_delay(std::uint16_t latency_ms, std::uint16_t jitter_ms, ChaosRandom& random) {
  std::uint64_t delay_us = 0;
  if (jitter_ms == 0) {
    // A 16-bit value times 1000 cannot overflow 64 bits.
    delay_us = std::uint64_t{latency_ms} * 1000u;
  } else {
    const double u1 = draw_unit(random);
    const double u2 = draw_unit(random);
    // u1 is floored at 1e-10 because draw_unit can return 0 and log(0) is minus infinity. For
    // example, z = 1.2 with jitter 10 and latency 50 gives 62 ms, which is 62000 µs, returned as 0
    // s plus 62,000,000 ns.
    const double z = std::fabs(std::cos(2.0 * std::numbers::pi * u2) * std::sqrt(-2.0 * std::log(std::max(u1, 1e-10))));
    delay_us = micros_of(std::min(z, 3.0) * jitter_ms + latency_ms);
  }
  // Seconds and nanoseconds apart, as a monotonic instant carries them.
  return std::chrono::seconds(delay_us / 1'000'000) + std::chrono::nanoseconds((delay_us % 1'000'000) * 1000);
}

}  // namespace tolv::overlay_protocol
