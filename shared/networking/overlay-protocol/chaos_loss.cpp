/*
 * Places one loss window in each period, determined only by the seed and the period's index. The
 * seed and index are hashed through mix into 64 bits, then reduced without bias to one of period -
 * window + 1 start offsets. window_loss_active finds which period a time falls in and tests
 * whether the time lies inside [offset, offset + window). Nothing is stored, so every call
 * recomputes the same offset for the same seed and index.
 */
#include "networking/overlay-protocol/chaos_loss.hpp"

#include <limits>

namespace tolv::overlay_protocol {

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t nanos_u64(std::chrono::nanoseconds d) {
  // Zero or negative durations become 0, so the shape checks reject them.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

std::uint64_t window_loss_offset(std::chrono::nanoseconds period, std::chrono::nanoseconds window,
                                 std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t p = nanos_u64(period);
  const std::uint64_t w = nanos_u64(window);
  if (p == 0 || w == 0 || w > p) return 0;  // never built so; no division by zero
  // For example, a 100 ms period with a 10 ms window gives 90,000,001 starts, at offsets 0 to
  // 90,000,000 ns, so every window ends inside its period.
  const std::uint64_t n = p - w + 1;          // possible window starts
  std::uint64_t x = mix((seed ^ mix(index + kGolden)) + kGolden);
  // Unbiased draw from [0, n): reject the few products whose low half falls
  // below 2^64 mod n.
  const std::uint64_t threshold = (0 - n) % n;
  unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
  while (static_cast<std::uint64_t>(m) < threshold) {
    x = mix(x + kGolden);
    m = static_cast<unsigned __int128>(x) * n;
  }
  // The high half of x * n always lies in [0, n).
  return static_cast<std::uint64_t>(m >> 64);
}

bool window_loss_active(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                        std::chrono::nanoseconds period, std::chrono::nanoseconds window, std::uint64_t seed) {
  // A time before the start is clamped to elapsed 0.
  const std::uint64_t elapsed = now > start ? nanos_u64(now - start) : 0;
  const std::uint64_t p = nanos_u64(period);
  const std::uint64_t w = nanos_u64(window);
  if (p == 0 || w == 0 || w > p) return false;
  const std::uint64_t position = elapsed % p;
  const std::uint64_t offset = window_loss_offset(period, window, seed, elapsed / p);
  // offset <= position is tested first, so position - offset cannot wrap around.
  return offset <= position && position - offset < w;
}

}  // namespace tolv::overlay_protocol
