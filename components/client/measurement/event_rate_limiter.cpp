#include "client/measurement/event_rate_limiter.hpp"

#include <utility>

namespace tolv::measurement {

std::optional<std::uint64_t> allow_event_at(EventRateLimiter& limiter, std::chrono::steady_clock::time_point at) {
  if (limiter.last_allowed) {
    // An instant before the last allowed one counts as no time at all.
    const util::Duration elapsed = util::Duration::from_chrono(at - *limiter.last_allowed);
    if (elapsed < limiter.interval) {
      if (limiter.suppressed != UINT64_MAX) ++limiter.suppressed;
      return std::nullopt;
    }
  }
  limiter.last_allowed = at;
  return std::exchange(limiter.suppressed, 0);
}

std::optional<std::uint64_t> allow_event_now(EventRateLimiter& limiter) {
  return allow_event_at(limiter, std::chrono::steady_clock::now());
}

}  // namespace tolv::measurement
