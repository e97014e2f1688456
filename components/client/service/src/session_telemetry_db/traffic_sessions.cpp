/*
 * Handles traffic-session requests on an open SQLite database. The write handlers open a
 * transaction first and return early on any failure without committing, and the tests expect no
 * rows to remain after such a return. A started session is upserted, its location is frozen by the
 * first start event stored, and the event is queued only when its access network is known. The
 * reads return a session's samples in time order and the user's ended sessions newest first.
 */
#include "session_telemetry_db/traffic_sessions.hpp"

#include <string>
#include <utility>

#include "logging/log.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"
#include "proto/analytics_event/analytics_event.hpp"
#include "session_telemetry_db/log_target.hpp"
#include "session_telemetry_db/telemetry_rows.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"

namespace tolv::session_telemetry_db {

namespace {

// Wraps a message as a kOther error.
std::unexpected<TelemetryDbError> other(std::string message) {
  return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, std::move(message)));
}

}  // namespace

TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const NetworkSamples& request) {
  // An empty batch succeeds without opening a transaction.
  if (request.samples.empty()) return {};
  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // The first sample that fails to store returns before commit, so the earlier samples of the same
  // request are not kept.
  for (const pb::SessionNetworkTelemetrySample& sample : request.samples) {
    if (auto stored = insert_network_sample(db, context, request.user_id, request.event_id, sample); !stored) {
      return stored;
    }
  }
  return commit(*transaction);
}

TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const StartedSession& request) {
  // The id is checked before any transaction is opened.
  if (request.traffic_session_id.empty()) return invalid_data("started telemetry session has no traffic session id");
  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  // A start time beyond the signed 64-bit range is refused here, e.g. 1 << 63, as the tests show.
  auto started_at = time_from_unsigned(request.started_at_ms);
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  // The tests show the upsert only ever moves the start earlier. A start at 8'000 after samples at
  // 3'500 leaves 3'500.
  if (auto opened = upsert_open_session(db, request.user_id, request.traffic_session_id, *started_at, *now); !opened) {
    return opened;
  }
  // The event is a modifiable copy, because store_location_snapshot rewrites its location before
  // it is queued.
  api::AnalyticsEvent event = event_of(request.started_event);
  if (auto located = store_location_snapshot(db, request.user_id, request.traffic_session_id, event); !located) {
    return std::unexpected(std::move(located.error()));
  }
  // Without a known access network the ended session queues this event itself.
  if (event.session_started().client_reported_access_network_type() != 0) {
    // The tests show that a second started event of the same session is ignored here without an
    // error.
    if (auto queued = insert_client_event(db, request.user_id, request.traffic_session_id, kSessionStartedKind, event,
                                          *now);
        !queued) {
      return queued;
    }
  }
  return commit(*transaction);
}

void apply_location(api::SessionContext& context, const api::SessionContext& location) {
  context.set_source_city(location.source_city());
  context.set_source_country(location.source_country());
  // A location without a match id clears the target's match id, so the frozen value wins both
  // ways.
  if (location.has_pendra_match_id()) {
    context.set_pendra_match_id(location.pendra_match_id());
  } else {
    context.clear_pendra_match_id();
  }
}

TelemetryDbResult<api::SessionContext> store_location_snapshot(sqlite::Database& db, std::string_view user_id,
                                                               std::string_view traffic_session_id,
                                                               api::AnalyticsEvent& event) {
  // Other events are refused before anything is written.
  if (event.payload_case() != api::AnalyticsEvent::kSessionStarted) return other("expected session start event");
  api::SessionContext& session = *event.mutable_session_started()->mutable_session();
  api::SessionContext location;
  // Only city, country and match id go into the frozen copy. Other fields, such as the game or
  // destination, stay per event.
  apply_location(location, session);
  const std::vector<std::uint8_t> bytes = proto_analytics_event::session_context_encode_to_vec(location);
  // INSERT OR IGNORE keeps the row already stored for the user and session. The first start's
  // location is therefore the one that lasts.
  auto inserted = execute(db,
                          "INSERT OR IGNORE INTO session_location_snapshots (user_id, traffic_session_id, "
                          "context_proto) VALUES (?1, ?2, ?3)",
                          {user_id, traffic_session_id, bytes});
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  // The stored row is read back whether it was just inserted or came from an earlier start.
  auto stored = prepare_bound(db,
                              "SELECT context_proto FROM session_location_snapshots "
                              "WHERE user_id = ?1 AND traffic_session_id = ?2",
                              {user_id, traffic_session_id});
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto row = next_row(*stored);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return other("session location snapshot missing after insert");
  auto frozen = proto_analytics_event::session_context_decode(stored->column_blob_view(0));
  if (!frozen) return other("decode session location snapshot: " + frozen.error().display());

  // Example: the first start came from Berlin with match-1, and a later one comes from Hamburg
  // with none. The event then leaves with Berlin and match-1.
  apply_location(session, *frozen);
  return std::move(*frozen);
}

TelemetryDbResult<SessionSamples::Value> handle_request(sqlite::Database& db, const TelemetryDbContext& /*context*/,
                                                        const SessionSamples& request) {
  auto rows = prepare_bound(db,
                            "SELECT record_proto FROM network_samples WHERE user_id = ?1 AND traffic_session_id = ?2 "
                            "ORDER BY sampled_at_ms, id",
                            {request.user_id, request.traffic_session_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The tests show that one row that does not decode fails the whole read.
  return decode_sample_rows(std::move(*rows));
}

TelemetryDbResult<SessionHistory::Value> handle_request(sqlite::Database& db, const TelemetryDbContext& /*context*/,
                                                        const SessionHistory& request) {
  SessionHistory::Value snapshots;
  // A zero limit returns empty without querying.
  if (request.limit == 0) return snapshots;
  auto rows = prepare_bound(db,
                            "SELECT traffic_session_id, snapshot_proto FROM game_sessions "
                            "WHERE user_id = ?1 AND ended_at_ms IS NOT NULL AND snapshot_proto IS NOT NULL "
                            "ORDER BY ended_at_ms DESC, traffic_session_id DESC",
                            {request.user_id});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Stops at the limit or when rows run out. Skipped rows do not count toward the limit.
  while (snapshots.size() < request.limit) {
    auto row = next_row(*rows);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // The row's id is kept to name it in logs and to check it against the decoded snapshot.
    const std::string session_id = rows->column_text(0);
    auto snapshot = proto_session_telemetry::decode_message<pb::TrafficSessionSnapshot>(rows->column_blob_view(1));
    if (!snapshot) {
      TOLV_WARN(kTarget, "session history record decode failed",
                {{"traffic_session_id", session_id}, {"error", snapshot.error().display()}});
      continue;
    }
    if (snapshot->traffic_session_id() != session_id) {
      TOLV_WARN(kTarget, "session history record identity mismatch", {{"traffic_session_id", session_id}});
      continue;
    }
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

}  // namespace tolv::session_telemetry_db
