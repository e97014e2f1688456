#pragma once
// What a request handler of the database thread has besides its connection.

#include <cstdint>

#include "session_telemetry_db/session_telemetry_db.hpp"
#include "session_telemetry_db/telemetry_db_clock.hpp"

namespace tolv::session_telemetry_db {

struct TelemetryDbContext {
  const TelemetryDbConfig& config;
  const rt::Clock& clock;

  [[nodiscard]] TelemetryDbResult<std::int64_t> now_ms() const { return telemetry_db_now_ms(clock); }
};

}  // namespace tolv::session_telemetry_db
