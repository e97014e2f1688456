#pragma once
// The row operations several requests share: a network sample with the session row
// it names, a stored sample read back, and an analytics event queued for upload. None
// opens a transaction: each runs inside its caller's, or alone where the caller has none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "session_telemetry_db/telemetry_db_context.hpp"
#include "sqlite/sqlite.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry_db {

// Creates the open session row, or moves its start earlier and refreshes its update
// time; its end, snapshot and outcome stay.
[[nodiscard]] TelemetryDbResult<void> upsert_open_session(sqlite::Database& db, std::string_view user_id,
                                                          std::string_view traffic_session_id,
                                                          std::int64_t started_at_ms, std::int64_t now_ms);

// Stores one sample of batch `event_id` after creating or refreshing its session row.
// "telemetry sample has no packet metrics", "... has no active route" (checked in that
// order), "timestamp exceeds SQLite range": all invalid data.
[[nodiscard]] TelemetryDbResult<void> insert_network_sample(sqlite::Database& db, const TelemetryDbContext& context,
                                                            std::string_view user_id, std::string_view event_id,
                                                            const ::corvan::client::session_telemetry::v1::
                                                                SessionNetworkTelemetrySample& sample);

// A stored `record_proto` back as its sample: "decode telemetry sample: " and the
// decoder's text, or "telemetry sample row has an unsupported payload" (invalid data).
[[nodiscard]] TelemetryDbResult<::corvan::client::session_telemetry::v1::SessionNetworkTelemetrySample>
decode_sample_row(std::span<const std::uint8_t> bytes);

// Every row of `statement` (bound, not stepped; one BLOB column of `record_proto`)
// decoded as decode_sample_row does; the first failure is the result.
[[nodiscard]] TelemetryDbResult<std::vector<::corvan::client::session_telemetry::v1::SessionNetworkTelemetrySample>>
decode_sample_rows(sqlite::Statement statement);

// Queues `event` (state queued, created and updated at `now_ms`) unless a row with its
// id, or its session and kind, is there already: then nothing changes and it still
// succeeds. "client event is incomplete" (invalid data) without an id or a payload.
[[nodiscard]] TelemetryDbResult<void> insert_client_event(sqlite::Database& db, std::string_view user_id,
                                                          std::optional<std::string_view> traffic_session_id,
                                                          std::optional<std::int64_t> event_kind,
                                                          const ::tolv::api::v1::AnalyticsEvent& event,
                                                          std::int64_t now_ms);

// Event kinds of session-tied client events.
inline constexpr std::int64_t kSessionStartedKind = 1;
inline constexpr std::int64_t kSessionEndedKind = 2;

}  // namespace tolv::session_telemetry_db
