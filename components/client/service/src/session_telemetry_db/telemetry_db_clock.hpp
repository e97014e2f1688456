#pragma once
// The database's clock: the wall clock in signed 64-bit Unix milliseconds, read by
// every request handler and by pruning.

#include <cstdint>

#include "session_telemetry_db/telemetry_db_error.hpp"
#include "util/duration.hpp"

namespace tolv::rt {
class Clock;
}

namespace tolv::session_telemetry_db {

// How far the wall clock is from 1970, and on which side.
struct WallClockOffset {
  util::Duration span;
  bool before_epoch = false;
};

// seconds * 1000 + nanoseconds / 1'000'000. Kind other "system clock before epoch: "
// and the span before 1970, or "system time exceeds SQLite integer range" when the
// milliseconds do not fit a signed 64-bit value.
[[nodiscard]] TelemetryDbResult<std::int64_t> telemetry_db_ms(const WallClockOffset& offset);

// telemetry_db_ms of `clock`'s wall time.
[[nodiscard]] TelemetryDbResult<std::int64_t> telemetry_db_now_ms(const rt::Clock& clock);

}  // namespace tolv::session_telemetry_db
