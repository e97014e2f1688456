#pragma once
// The telemetry storage start-up and the storage-state watch that tells the rest of
// the service whether the telemetry database can be used.
//
//   auto telemetry = spawn_session_telemetry(...);                  // service.hpp
//   auto db = co_await session_history_request(telemetry.storage);  // waits while starting

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/known_folders.hpp"
#include "rt/cancellation.hpp"
#include "session_telemetry/storage_state.hpp"
#include "session_telemetry_db/telemetry_db_error.hpp"

namespace tolv::rt {
class Clock;
}

namespace tolv::session_telemetry {

using session_telemetry_db::TelemetryDbError;

inline constexpr std::chrono::seconds kStorageAttemptTimeout{10};
inline constexpr std::chrono::seconds kStorageFirstRetryDelay{1};
inline constexpr std::chrono::seconds kStorageMaxRetryDelay{300};

// The data directory joined with "analytics" and "session-network.sqlite3"; none
// without a data directory. Nothing is created.
[[nodiscard]] std::optional<std::filesystem::path> session_telemetry_db_path(
    const platform::EnvLookup& env = platform::process_environment());

using TelemetryDbStart = std::function<boost::asio::awaitable<std::expected<SessionTelemetryDb, TelemetryDbError>>()>;

// Starts the database thread on session_telemetry_db_path(); "session telemetry data
// directory unavailable" (not found) without a data directory. `env` is taken by value:
// the coroutine first runs after the caller's temporaries are gone.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionTelemetryDb, TelemetryDbError>> start_session_telemetry_db(
    platform::EnvLookup env = platform::process_environment(), std::shared_ptr<const rt::Clock> clock = nullptr);

// Keeps calling `start` until the database is ready: each attempt may take 10 s before
// "unavailable" is published (the attempt still counts if it succeeds later); a failed
// attempt is followed by a pause of 1 s, doubling up to 300 s. Publishes every outcome on
// `state`. The handle when ready; none once `token` is cancelled, which always wins.
[[nodiscard]] boost::asio::awaitable<std::optional<SessionTelemetryDb>> init_session_telemetry_storage(
    rt::CancellationToken token, std::shared_ptr<const StorageStateSender> state, TelemetryDbStart start,
    std::shared_ptr<const rt::Clock> clock);

// The database handle once the storage has left `starting` (waiting until then);
// "session history unavailable" (not connected) when it is unavailable or its publisher
// went away while starting.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionTelemetryDb, TelemetryDbError>> session_history_request(
    StorageStateReceiver storage);

}  // namespace tolv::session_telemetry
