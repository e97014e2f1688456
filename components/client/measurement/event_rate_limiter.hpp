#pragma once

// Lets at most one event through per interval and counts the ones it held
// back, so that a repeated warning is written once per interval with the
// number of lines it stands for.

#include <chrono>
#include <cstdint>
#include <optional>

#include "util/duration.hpp"

namespace tolv::measurement {

struct EventRateLimiter {
  std::optional<std::chrono::steady_clock::time_point> last_allowed;
  std::uint64_t suppressed = 0;  // saturating
  util::Duration interval;
};

// The number of events held back since the previous allowed one when this one
// may pass; absent when it is held back.
std::optional<std::uint64_t> allow_event_at(EventRateLimiter& limiter, std::chrono::steady_clock::time_point at);
std::optional<std::uint64_t> allow_event_now(EventRateLimiter& limiter);

}  // namespace tolv::measurement
