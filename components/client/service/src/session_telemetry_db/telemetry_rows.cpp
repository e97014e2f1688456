/*
 * Stores and reads back the rows behind session telemetry: a network sample is stored after its
 * session row is created or widened, stored sample records are decoded back into samples, and
 * analytics events are queued in the client event outbox. Every write goes through execute, so
 * values bind to ?1, ?2, ... in the order listed, and each failure comes back as a
 * TelemetryDbError, not an exception. insert_network_sample calls upsert_open_session before its
 * own insert, and neither opens a transaction.
 */
#include "session_telemetry_db/telemetry_rows.hpp"

#include <string>
#include <utility>

#include "proto/session_telemetry/session_telemetry.hpp"
#include "proto/analytics_event/analytics_event.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"
#include "sqlite/row_blobs.hpp"

namespace tolv::session_telemetry_db {

namespace pb = ::corvan::client::session_telemetry::v1;
namespace api = ::tolv::api::v1;

TelemetryDbResult<void> upsert_open_session(sqlite::Database& db, std::string_view user_id,
                                            std::string_view traffic_session_id, std::int64_t started_at_ms,
                                            std::int64_t now_ms) {
  // On a repeat of the same user and traffic session, MIN keeps the earliest start seen: a row
  // started at 5000 that receives 4000 moves to 4000, while 6000 leaves it at 5000. updated_at_ms
  // takes the new time either way.
  auto done = execute(db,
                      "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, updated_at_ms) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (user_id, traffic_session_id) DO UPDATE SET "
                      "started_at_ms = MIN(game_sessions.started_at_ms, excluded.started_at_ms), "
                      "updated_at_ms = excluded.updated_at_ms",
                      {user_id, traffic_session_id, started_at_ms, now_ms});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

TelemetryDbResult<void> insert_network_sample(sqlite::Database& db, const TelemetryDbContext& context,
                                              std::string_view user_id, std::string_view event_id,
                                              const pb::SessionNetworkTelemetrySample& sample) {
  // Both checks come before any write, so a refused sample leaves no session row behind.
  if (!sample.has_packet_metrics()) return invalid_data("telemetry sample has no packet metrics");
  if (!sample.has_active_route()) return invalid_data("telemetry sample has no active route");
  const pb::PacketMetrics& metrics = sample.packet_metrics();
  // The session start is the earlier of the sample time and the route's selection time, with 0
  // meaning no selection time: sampled at 9000 and selected at 8500 gives 8500, while selected at
  // 0 or 9500 keeps 9000.
  std::uint64_t candidate = metrics.sampled_at_ms();
  const std::uint64_t selected_at = sample.active_route().selected_at_ms();
  if (selected_at != 0 && selected_at < candidate) candidate = selected_at;

  // One clock reading stamps both the session's update time and the sample's created_at_ms.
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  auto started_at = time_from_unsigned(candidate);
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  // The session row is written first; if the sample insert then fails, that row stays unless a
  // caller's transaction rolls back.
  if (auto upserted = upsert_open_session(db, user_id, metrics.traffic_session_id(), *started_at, *now); !upserted) {
    return upserted;
  }

  // The sample is wrapped in a record message, so decode_sample_row can tell a sample payload from
  // a record without one.
  pb::SessionNetworkTelemetryRecord record;
  *record.mutable_sample() = sample;
  // The start may be the route's earlier time: the sample's own time is checked apart.
  auto sampled_at = time_from_unsigned(metrics.sampled_at_ms());
  if (!sampled_at) return std::unexpected(std::move(sampled_at.error()));
  // These bytes must outlive the execute call, because the SqlValue list only holds a span over
  // them.
  const std::vector<std::uint8_t> bytes = proto_session_telemetry::encode_message(record);
  auto inserted = execute(db,
                          "INSERT INTO network_samples (event_id, user_id, traffic_session_id, sampled_at_ms, "
                          "record_proto, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          {event_id, user_id, metrics.traffic_session_id(), *sampled_at, bytes, *now});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

TelemetryDbResult<pb::SessionNetworkTelemetrySample> decode_sample_row(std::span<const std::uint8_t> bytes) {
  auto record = proto_session_telemetry::decode_message<pb::SessionNetworkTelemetryRecord>(bytes);
  if (!record) return invalid_data("decode telemetry sample: " + record.error().display());
  // A record with no sample set is refused instead of being returned as an empty sample.
  if (!record->has_sample()) return invalid_data("telemetry sample row has an unsupported payload");
  return std::move(*record->mutable_sample());
}

TelemetryDbResult<std::vector<pb::SessionNetworkTelemetrySample>> decode_sample_rows(sqlite::Statement statement) {
  // All blobs are collected before any decoding, so a SQLite error while stepping is reported
  // first; decoding then stops at the first bad row and drops the samples already decoded.
  auto blobs = sqlite::collect_row_blobs(std::move(statement));
  if (!blobs) return sqlite_failure(std::move(blobs.error()));
  std::vector<pb::SessionNetworkTelemetrySample> samples;
  samples.reserve(blobs->size());
  for (const auto& blob : *blobs) {
    auto sample = decode_sample_row(blob);
    if (!sample) return std::unexpected(std::move(sample.error()));
    samples.push_back(std::move(*sample));
  }
  return samples;
}

TelemetryDbResult<void> insert_client_event(sqlite::Database& db, std::string_view user_id,
                                            std::optional<std::string_view> traffic_session_id,
                                            std::optional<std::int64_t> event_kind, const api::AnalyticsEvent& event,
                                            std::int64_t now_ms) {
  // Checked before encoding, so an incomplete event is never written.
  if (event.event_id().empty() || event.payload_case() == api::AnalyticsEvent::PAYLOAD_NOT_SET) {
    return invalid_data("client event is incomplete");
  }
  const std::vector<std::uint8_t> bytes = proto_analytics_event::analytics_event_encode_to_vec(event);
  // OR IGNORE turns a conflicting row into zero changed rows without an error, and the count
  // execute returns is dropped, so a duplicate reads as success. ?7 is used twice so created and
  // updated time start equal; an absent session or kind binds as NULL.
  auto inserted = execute(db,
                          "INSERT OR IGNORE INTO client_event_outbox (event_id, user_id, traffic_session_id, "
                          "event_kind, event_proto, state, created_at_ms, updated_at_ms) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                          {event.event_id(), user_id,
                           traffic_session_id ? SqlValue(*traffic_session_id) : SqlValue(nullptr),
                           event_kind ? SqlValue(*event_kind) : SqlValue(nullptr), bytes, kQueued, now_ms});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace tolv::session_telemetry_db
