#pragma once
// Whether the telemetry database can be used, as the storage-state watch publishes it.
// Only the storage start-up publishes; the local control API holds a receiver.

#include <cstdint>
#include <optional>

#include "rt/watch.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"

namespace tolv::session_telemetry {

using session_telemetry_db::SessionTelemetryDb;

struct SessionTelemetryStorageState {
  enum class Phase : std::uint8_t {
    kStarting = 0,     // the first attempt has not ended
    kUnavailable = 1,  // the last attempt failed or timed out; another one comes
    kReady = 2,
  };
  Phase phase = Phase::kStarting;
  std::optional<SessionTelemetryDb> db;  // set when ready
};

using StorageStateSender = rt::WatchSender<SessionTelemetryStorageState>;
using StorageStateReceiver = rt::WatchReceiver<SessionTelemetryStorageState>;

}  // namespace tolv::session_telemetry
