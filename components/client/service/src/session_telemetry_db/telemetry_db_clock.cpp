/*
 * Converts wall-clock time to signed 64-bit Unix milliseconds for the database.
 * telemetry_db_now_ms reads the clock in nanoseconds and splits the value into a magnitude and a
 * side of 1970. telemetry_db_ms then refuses any nonzero time before 1970 and any count past the
 * int64 maximum.
 */
#include "session_telemetry_db/telemetry_db_clock.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "rt/clock.hpp"

namespace tolv::session_telemetry_db {

TelemetryDbResult<std::int64_t> telemetry_db_ms(const WallClockOffset& offset) {
  // A zero span marked before the epoch is accepted as 1970 itself and gives 0.
  if (offset.before_epoch && !offset.span.is_zero()) {
    return std::unexpected(
        TelemetryDbError(TelemetryDbErrorKind::kOther, fmt::format("system clock before epoch: {}", offset.span)));
  }
  // 128-bit arithmetic keeps secs * 1000 from wrapping before the range check. Sub-millisecond
  // nanoseconds are truncated, e.g. 1 s and 999,999,999 ns give 1999.
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(offset.span.secs) * 1000 + offset.span.nanos / 1'000'000;
  if (ms > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, "system time exceeds SQLite integer range"));
  }
  return static_cast<std::int64_t>(ms);
}

TelemetryDbResult<std::int64_t> telemetry_db_now_ms(const rt::Clock& clock) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  if (ns < 0) {
    // -(ns + 1) + 1: the magnitude even of the smallest value.
    const auto magnitude = static_cast<std::uint64_t>(-(ns + 1)) + 1;
    return telemetry_db_ms({.span = util::Duration::from_nanos(magnitude), .before_epoch = true});
  }
  return telemetry_db_ms({.span = util::Duration::from_nanos(static_cast<std::uint64_t>(ns))});
}

}  // namespace tolv::session_telemetry_db
