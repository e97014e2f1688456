#pragma once

// Lets at most one event through per interval and counts the ones it held
// back, so that a repeated warning is written once per interval with the
// number of lines it stands for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// One limiter per kind of event (a failure's text, say), all with one interval, so one
// kind repeating never hides the first line of another. Kinds past `max_kinds` share
// one limiter: texts from outside can't grow it. Safe from any thread.
class KeyedEventRateLimiter {
 public:
  explicit KeyedEventRateLimiter(util::Duration interval, std::size_t max_kinds = 16);

  std::optional<std::uint64_t> allow_event_at(std::string_view kind, std::chrono::steady_clock::time_point at);
  std::optional<std::uint64_t> allow_event_now(std::string_view kind);

 private:
  std::mutex mutex_;
  util::Duration interval_;
  std::size_t max_kinds_;
  std::map<std::string, EventRateLimiter, std::less<>> kinds_;
  EventRateLimiter others_;
};

}  // namespace tolv::measurement
