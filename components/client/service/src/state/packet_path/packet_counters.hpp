#pragma once

// The data plane's global packet counters: atomic words the loop adds to and
// the local API and telemetry read concurrently. Counts saturate at the top.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolv::state {

enum class PacketCounter : std::uint8_t {
  OverlaySent,
  OverlayLarge,  // overlay packets longer than 1400 bytes
  DirectSent,
  DirectFallbackTotal,
  DirectFallbackFirst,  // six words, one per fallback reason 12..17
  DirectFallbackLast = DirectFallbackFirst + 5,
  ReturnsInjected,
  ReturnsInjectedAtOnce,
  ScheduledReturnsInjected,
  DirectRepliesInjected,
  DuplicateReturns,
  ObsoleteReturns,
  RouteDispatchRefusals,
  RouteDispatchRefusalsThrottled,
  UnstampedReturnsDropped,
  UnconfirmedJumpReturns,  // return frames far ahead of their flow's stream, dropped
  Count,
};
static_assert(static_cast<std::size_t>(PacketCounter::Count) == 20);

class PacketCounters {
 public:
  void add(PacketCounter counter, std::uint64_t n = 1) noexcept {
    if (n == 0) return;
    auto& word = words_[static_cast<std::size_t>(counter)];
    std::uint64_t v = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(v, v > UINT64_MAX - n ? UINT64_MAX : v + n, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t get(PacketCounter counter) const noexcept {
    return words_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
  }
  // Reasons outside 12..17 are ignored.
  void add_direct_fallback(std::uint8_t reason) noexcept {
    if (reason < 12 || reason > 17) return;
    add(static_cast<PacketCounter>(static_cast<std::uint8_t>(PacketCounter::DirectFallbackFirst) + reason - 12));
    add(PacketCounter::DirectFallbackTotal);
  }
  std::uint64_t direct_fallback(std::uint8_t reason) const noexcept {
    if (reason < 12 || reason > 17) return 0;
    return get(static_cast<PacketCounter>(static_cast<std::uint8_t>(PacketCounter::DirectFallbackFirst) + reason - 12));
  }

  void set_last_injection_ms(std::uint64_t ms) noexcept { last_injection_ms_.store(ms, std::memory_order_relaxed); }
  std::uint64_t last_injection_ms() const noexcept { return last_injection_ms_.load(std::memory_order_relaxed); }
  void set_last_outbound_ms(std::uint64_t ms) noexcept { last_outbound_ms_.store(ms, std::memory_order_relaxed); }
  std::uint64_t last_outbound_ms() const noexcept { return last_outbound_ms_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(PacketCounter::Count)> words_{};
  std::atomic<std::uint64_t> last_injection_ms_{0};
  std::atomic<std::uint64_t> last_outbound_ms_{0};
};

}  // namespace tolv::state
