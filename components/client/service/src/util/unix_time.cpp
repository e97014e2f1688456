#include "util/unix_time.hpp"

#include <limits>

namespace tolv::util {

std::uint64_t unix_millis(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(seconds);
  const std::uint64_t extra = nanoseconds / 1'000'000;
  if (s > (kMax - extra) / 1000) return kMax;
  return s * 1000 + extra;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return unix_millis(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace tolv::util
