#pragma once
// What the telemetry database's tests and benchmarks, and the local API's history
// benchmark, build their files and threads from.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include <cstdint>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "tolv_api_v1.pb.h"
#include "rt/runtime.hpp"
#include "session_telemetry_db/session_telemetry_db.hpp"

namespace tolv::rt {
class Clock;
}

namespace tolv::session_telemetry_db::testing {

// The snapshot of the `index`th ended session of a long game: about 20 KiB, with 60
// quality samples of both paths.
[[nodiscard]] ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot history_snapshot(int index);

// Opens (creating) the file at `path` and stores `count` ended sessions of `user_id`
// with history_snapshot(0 ... count - 1). Aborts on failure.
void store_history(const std::filesystem::path& path, std::string_view user_id, int count);

// A sample of `session` taken at `sampled_at_ms` on a route selected at `selected_at_ms`.
[[nodiscard]] ::corvan::client::session_telemetry::v1::SessionNetworkTelemetrySample network_sample(
    std::string_view session, std::uint64_t sampled_at_ms, std::uint64_t selected_at_ms = 0);

// A session-started event played from `city` ("DE"), with the client-reported access
// network type (0: unspecified).
[[nodiscard]] ::tolv::api::v1::AnalyticsEvent session_started_event(std::string_view event_id, std::string_view city,
                                                                    int access_network_type = 0);
[[nodiscard]] ::tolv::api::v1::AnalyticsEvent session_ended_event(std::string_view event_id);
// A packet-sequence batch of `capture_id`; the capture's last one when `final`.
[[nodiscard]] ::tolv::api::v1::AnalyticsEvent packet_batch_event(std::string_view event_id, std::string_view capture_id,
                                                                 bool final, std::size_t padding = 0);
// An event tied to no traffic session.
[[nodiscard]] ::tolv::api::v1::AnalyticsEvent console_event(std::string_view event_id);

// An ended session's snapshot on a cs2 route; transport 1 overlay, 2 direct.
[[nodiscard]] ::corvan::client::session_telemetry::v1::TrafficSessionSnapshot ended_snapshot(
    std::string_view session, std::uint64_t started_at_ms, std::uint64_t ended_at_ms, int transport = 1);

// SessionTelemetryDb::start on `runtime`, waited for: the thread as the service starts it.
[[nodiscard]] std::expected<SessionTelemetryDb, TelemetryDbError> start_telemetry_db(
    rt::Runtime& runtime, TelemetryDbConfig config, std::shared_ptr<const rt::Clock> clock = nullptr);

}  // namespace tolv::session_telemetry_db::testing
