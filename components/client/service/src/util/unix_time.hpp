#pragma once
// Wall-clock stamps as they leave the service (logs, messages, file names): whole
// Unix milliseconds, 0 for a clock before 1970.

#include <chrono>
#include <cstdint>

namespace tolv::util {

// seconds * 1000 + nanoseconds / 1'000'000; 0 before the epoch, saturating at the
// largest value.
[[nodiscard]] std::uint64_t unix_millis(std::int64_t seconds, std::uint32_t nanoseconds);
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point at);

}  // namespace tolv::util
