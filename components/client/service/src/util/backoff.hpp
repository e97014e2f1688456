#pragma once
// The one retry-delay step of the service: the current delay with +-20 % jitter,
// then the delay doubles up to its maximum.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace tolv::util {

struct BackoffState {
  std::chrono::milliseconds current{0};
  std::chrono::milliseconds maximum{0};
};

// The delay of this attempt for `random_bits` drawn when jitter applies; advances `state`.
[[nodiscard]] std::chrono::milliseconds next_backoff_delay_with(BackoffState& state, std::uint64_t random_bits);

// Below 5 ms there is no jitter and `random` is not called, so a seeded source
// replays the same sequence whatever the delays.
template <class Random>
  requires std::convertible_to<std::invoke_result_t<Random&>, std::uint64_t>
[[nodiscard]] std::chrono::milliseconds next_backoff_delay(BackoffState& state, Random&& random) {
  return next_backoff_delay_with(state, state.current.count() >= 5 ? static_cast<std::uint64_t>(random()) : 0);
}

}  // namespace tolv::util
