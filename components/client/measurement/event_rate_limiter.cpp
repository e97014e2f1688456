/*
 * Rate-limits events by time: the free functions let one event through per interval and count the
 * ones they hold back. KeyedEventRateLimiter keeps one such limiter per kind under a mutex and
 * sends kinds past its cap to one shared limiter.
 */
#include "client/measurement/event_rate_limiter.hpp"

#include <utility>

namespace tolv::measurement {

std::optional<std::uint64_t> allow_event_at(EventRateLimiter& limiter, std::chrono::steady_clock::time_point at) {
  if (limiter.last_allowed) {
    // An instant before the last allowed one counts as no time at all.
    const util::Duration elapsed = util::Duration::from_chrono(at - *limiter.last_allowed);
    // The window restarts at each allowed event. With a 1 s interval, events at 0, 0.3, 0.6 and
    // 1.2 s return 0, nothing, nothing, then 2.
    if (elapsed < limiter.interval) {
      // Saturates at the maximum instead of wrapping back to 0.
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

KeyedEventRateLimiter::KeyedEventRateLimiter(util::Duration interval, std::size_t max_kinds)
    : interval_(interval), max_kinds_(max_kinds), others_{std::nullopt, 0, interval} {}

std::optional<std::uint64_t> KeyedEventRateLimiter::allow_event_at(std::string_view kind,
                                                                   std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Qualified so the free function is called rather than this member, which hides it. Unknown
    // kinds past the cap share others_, so the map never holds more than max_kinds entries.
    if (kinds_.size() >= max_kinds_) return measurement::allow_event_at(others_, at);
    it = kinds_.emplace(std::string(kind), EventRateLimiter{std::nullopt, 0, interval_}).first;
  }
  return measurement::allow_event_at(it->second, at);
}

std::optional<std::uint64_t> KeyedEventRateLimiter::allow_event_now(std::string_view kind) {
  return allow_event_at(kind, std::chrono::steady_clock::now());
}

}  // namespace tolv::measurement
