#pragma once

// The chaos loss model: how a chaos rule drops datagrams. A periodic rule has
// exactly one loss window of `window` in every `period` counted from the
// snapshot's start; where the window sits in a period depends only on the
// rule's seed and the period's index, so bursts are reproducible from the seed.

#include <chrono>
#include <cstdint>
#include <variant>

namespace tolv::overlay_protocol {

struct ChaosLossOff {
  friend bool operator==(const ChaosLossOff&, const ChaosLossOff&) = default;
};

// Each datagram dropped with probability percentage / 100.
struct ChaosLossIndependent {
  std::uint8_t percentage = 0;  // 1..100 when built from a configuration
  friend bool operator==(const ChaosLossIndependent&, const ChaosLossIndependent&) = default;
};

// Dropped while the time falls in this period's window. 0 < window <= period
// is an invariant of every value built from a configuration.
struct ChaosLossPeriodic {
  std::chrono::milliseconds period{0};
  std::chrono::milliseconds window{0};
  std::uint64_t seed = 0;
  friend bool operator==(const ChaosLossPeriodic&, const ChaosLossPeriodic&) = default;
};

using ChaosLoss = std::variant<ChaosLossOff, ChaosLossIndependent, ChaosLossPeriodic>;

// Start of the loss window within period number `index` (nanoseconds from the
// period's start). Needs 0 < window <= period.
std::uint64_t window_loss_offset(std::chrono::nanoseconds period, std::chrono::nanoseconds window,
                                 std::uint64_t seed, std::uint64_t index);

// Whether `now` lies in the loss window of its period; a time before `start`
// counts as the start. Needs 0 < window <= period.
bool window_loss_active(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                        std::chrono::nanoseconds period, std::chrono::nanoseconds window, std::uint64_t seed);

}  // namespace tolv::overlay_protocol
