/*
 * Returns the current delay with up to a fifth added or taken away, then doubles the stored delay,
 * capped at the maximum.
 */
#include "util/backoff.hpp"

#include <algorithm>
#include <limits>

namespace tolv::util {

std::chrono::milliseconds next_backoff_delay_with(BackoffState& state, std::uint64_t random_bits) {
  const std::int64_t ms = state.current.count();
  std::int64_t jitter = 0;
  if (ms >= 5) {
    // For 1000 ms, span is 200 and random_bits % 401 gives 0..400, so jitter is -200..200 and the
    // delay 800..1200.
    const std::int64_t span = ms / 5;
    jitter = static_cast<std::int64_t>(random_bits % static_cast<std::uint64_t>(2 * span + 1)) - span;
  }
  const bool overflows = ms > std::numeric_limits<std::int64_t>::max() / 2;
  state.current = overflows ? state.maximum : std::min(state.current * 2, state.maximum);
  if (jitter > 0 && ms > std::numeric_limits<std::int64_t>::max() - jitter) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(std::max<std::int64_t>(ms + jitter, 0));
}

}  // namespace tolv::util
