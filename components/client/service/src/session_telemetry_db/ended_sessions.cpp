/*
 * Records the end of a traffic session and reads back the latest outcome. The EndedSession handler
 * runs one transaction: it upserts the session row with its final times and queues the started and
 * ended events, with the stored location applied. It then stores or clears the history snapshot
 * and queues any extra event; for an outcome record it also queues CQS evidence and stores the
 * outcome blob. Finally clear_older_outcomes leaves an outcome only on the most recently ended
 * session. The LatestOutcome handler picks that row with the same ordering, so a read after an end
 * sees what the write kept.
 */
#include "session_telemetry_db/ended_sessions.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>

#include "proto/session_telemetry/session_telemetry.hpp"
#include "session_report/completed_outcome.hpp"
#include "session_cqs/probe_cqs.hpp"
#include "session_telemetry_db/telemetry_rows.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"
#include "session_telemetry_db/traffic_sessions.hpp"

namespace tolv::session_telemetry_db {
namespace {

// TrafficSessionSnapshot transport and ActiveRoute state.
constexpr int kSnapshotOverlay = 1;
// Direct is a snapshot transport value; the same number 2 means overlay for the route state, so
// the two constants are not interchangeable.
constexpr int kSnapshotDirect = 2;
constexpr int kRouteOverlay = 2;
// GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_TRAFFIC_SESSION_END
constexpr int kTrafficSessionEnd = 5;

// Splits epoch milliseconds into seconds and nanos, e.g. 1234567 ms becomes 1234 s and 567000000
// ns.
void set_timestamp(google::protobuf::Timestamp& at, std::uint64_t ms) {
  at.set_seconds(static_cast<std::int64_t>(ms / 1000));
  at.set_nanos(static_cast<std::int32_t>(ms % 1000 * 1'000'000));
}

// The column name is formatted into the SQL text, so callers pass only fixed column names; an
// empty optional writes NULL and clears the column.
TelemetryDbResult<void> set_blob(sqlite::Database& db, std::string_view column, std::string_view user_id,
                                 std::string_view traffic_session_id, const std::optional<std::vector<std::uint8_t>>& bytes) {
  const std::string sql =
      fmt::format("UPDATE game_sessions SET {} = ?3 WHERE user_id = ?1 AND traffic_session_id = ?2", column);
  auto updated = execute(db, sql,
                         {user_id, traffic_session_id,
                          bytes ? SqlValue(std::span<const std::uint8_t>(*bytes)) : SqlValue(nullptr)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

}  // namespace

// Checks are ordered from cheapest to the sample scan; the first match returns true.
bool has_overlay_activity(const pb::TrafficSessionSnapshot& snapshot) {
  if (snapshot.transport() == kSnapshotOverlay) return true;
  if (snapshot.has_route() && snapshot.route().state() == kRouteOverlay) return true;
  if (snapshot.has_packet_accounting() && snapshot.packet_accounting().window_started_at_ms() != 0) return true;
  for (const pb::ActiveRouteQuality& sample : snapshot.quality_samples()) {
    // A sample counts only if it belongs to this session, was on the overlay, is not stale and
    // falls inside the session's start and end, both bounds inclusive.
    if (sample.traffic_session_id() == snapshot.traffic_session_id() && sample.route_state() == kRouteOverlay &&
        !sample.stale() && sample.sampled_at_ms() >= snapshot.started_at_ms() &&
        sample.sampled_at_ms() <= snapshot.ended_at_ms()) {
      return true;
    }
  }
  return false;
}

std::vector<std::uint8_t> encode_history_snapshot(const pb::TrafficSessionSnapshot& snapshot,
                                                  const std::optional<std::string>& match_id) {
  // Works on a copy so the caller's snapshot keeps its own match id; with no match id the field is
  // cleared rather than left as it was.
  pb::TrafficSessionSnapshot copy = snapshot;
  if (match_id) {
    copy.set_pendra_match_id(*match_id);
  } else {
    copy.clear_pendra_match_id();
  }
  return proto_session_telemetry::encode_message(copy);
}

TelemetryDbResult<void> store_cqs_evidence(sqlite::Database& db, std::string_view user_id,
                                           const pb::TrafficSessionSnapshot& snapshot,
                                           std::span<const api::SessionCqsWindow> windows, std::int64_t now_ms) {
  // No windows means no events and no route check, so a direct session without a route still
  // succeeds.
  if (windows.empty()) return {};
  if (!snapshot.has_route()) {
    return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, "CQS evidence has no session route"));
  }
  const pb::ActiveRoute& route = snapshot.route();
  std::vector<api::AnalyticsEvent> events;
  // Splits the windows into chunks of kCqsWindowsPerEvent, e.g. 130 windows give chunks 0, 1 and 2
  // holding 64, 64 and 2 windows.
  for (std::size_t first = 0, chunk = 0; first < windows.size(); first += kCqsWindowsPerEvent, ++chunk) {
    api::AnalyticsEvent& event = events.emplace_back();
    // The id depends only on user, session and chunk index, so the same windows stored again
    // produce the same ids.
    event.set_event_id(fmt::format("session-cqs-v1:{}:{}:{}", user_id, snapshot.traffic_session_id(), chunk));
    set_timestamp(*event.mutable_occurred_at(), snapshot.ended_at_ms());
    api::GameSessionNetworkSampleBatch& batch = *event.mutable_game_session_network_sample_batch();
    batch.set_traffic_session_id(snapshot.traffic_session_id());
    if (!route.session_id().empty()) batch.set_overlay_session_id(route.session_id());
    batch.set_game(session_cqs::game_key(route.target_process()));
    batch.set_route_fingerprint("session-cqs");
    set_timestamp(*batch.mutable_window_started_at(), snapshot.started_at_ms());
    set_timestamp(*batch.mutable_window_ended_at(), snapshot.ended_at_ms());
    batch.set_flush_reason(static_cast<api::GameSessionNetworkBatchFlushReason>(kTrafficSessionEnd));
    const std::size_t end = std::min(windows.size(), first + kCqsWindowsPerEvent);
    for (std::size_t i = first; i < end; ++i) *batch.add_cqs_windows() = windows[i];
  }
  for (const api::AnalyticsEvent& event : events) {
    // All events are built before any insert; the first failed insert is returned and later events
    // are not queued.
    if (auto queued = insert_client_event(db, user_id, std::nullopt, std::nullopt, event, now_ms); !queued) {
      return queued;
    }
  }
  return {};
}

TelemetryDbResult<void> clear_older_outcomes(sqlite::Database& db, std::string_view user_id) {
  // The subquery selects the same row as the LatestOutcome read. With no ended session it yields
  // NULL, the comparison is never true, and nothing is cleared.
  auto cleared = execute(db,
                         "UPDATE game_sessions SET outcome_proto = NULL WHERE user_id = ?1 AND outcome_proto IS NOT "
                         "NULL AND traffic_session_id <> (SELECT traffic_session_id FROM game_sessions WHERE "
                         "user_id = ?1 AND ended_at_ms IS NOT NULL "
                         "ORDER BY ended_at_ms DESC, traffic_session_id DESC LIMIT 1)",
                         {user_id});
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const EndedSession& request) {
  // A missing snapshot becomes an empty one, whose empty session id is rejected just below before
  // any transaction starts.
  static const pb::TrafficSessionSnapshot kNoSnapshot;
  const pb::TrafficSessionSnapshot& snapshot = request.snapshot ? *request.snapshot : kNoSnapshot;
  const std::string& session = snapshot.traffic_session_id();
  if (session.empty()) return invalid_data("ended telemetry session has no traffic session id");

  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  auto started_at = time_from_unsigned(snapshot.started_at_ms());
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto ended_at = time_from_unsigned(snapshot.ended_at_ms());
  if (!ended_at) return std::unexpected(std::move(ended_at.error()));
  // The snapshot's start replaces the earliest one kept while the session was open.
  auto closed = execute(db,
                        "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, ended_at_ms, "
                        "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (user_id, traffic_session_id) DO "
                        "UPDATE SET started_at_ms = excluded.started_at_ms, ended_at_ms = excluded.ended_at_ms, "
                        "updated_at_ms = excluded.updated_at_ms",
                        {request.user_id, session, *started_at, *ended_at, *now});
  if (!closed) return std::unexpected(std::move(closed.error()));

  api::AnalyticsEvent started = event_of(request.started_event);
  // The location read for the started event is later reused for the ended event and the history
  // match id.
  auto location = store_location_snapshot(db, request.user_id, session, started);
  if (!location) return std::unexpected(std::move(location.error()));
  if (auto queued = insert_client_event(db, request.user_id, session, kSessionStartedKind, started, *now); !queued) {
    return queued;
  }

  api::AnalyticsEvent ended = event_of(request.ended_event);
  // Only a session-ended payload has a session to carry the location; other payloads are queued
  // unchanged.
  if (ended.payload_case() == api::AnalyticsEvent::kSessionEnded) {
    apply_location(*ended.mutable_session_ended()->mutable_session(), *location);
  }

  // A session that stayed direct and has an outcome record stays out of the history.
  std::optional<std::vector<std::uint8_t>> history;
  // The history is kept for any overlay activity, or when there is no outcome record and the
  // transport is not direct. A direct session with a record gets NULL; an unknown transport
  // without one is kept.
  if (has_overlay_activity(snapshot) || (!request.outcome_record && snapshot.transport() != kSnapshotDirect)) {
    history = encode_history_snapshot(snapshot, location->has_pendra_match_id()
                                                    ? std::optional<std::string>(location->pendra_match_id())
                                                    : std::nullopt);
  }
  // Runs even when history is empty, so a NULL overwrites any snapshot stored earlier for this
  // session.
  if (auto stored = set_blob(db, "snapshot_proto", request.user_id, session, history); !stored) return stored;
  if (auto queued = insert_client_event(db, request.user_id, session, kSessionEndedKind, ended, *now); !queued) {
    return queued;
  }
  if (request.extra_event) {
    // The extra event is queued without a session or kind.
    if (auto queued = insert_client_event(db, request.user_id, std::nullopt, std::nullopt, *request.extra_event, *now);
        !queued) {
      return queued;
    }
  }
  if (request.outcome_record) {
    const session_report::SessionOutcomeRecord& record = *request.outcome_record;
    // Evidence is queued before the outcome blob; either failing returns before commit.
    if (auto evidence = store_cqs_evidence(db, request.user_id, snapshot, record.cqs_windows, *now); !evidence) {
      return evidence;
    }
    const pb::CompletedSessionOutcome outcome = session_report::build_completed_session_outcome(snapshot, record);
    if (auto stored = set_blob(db, "outcome_proto", request.user_id, session,
                               proto_session_telemetry::encode_message(outcome));
        !stored) {
      return stored;
    }
  }
  // Runs after this session's outcome is stored, so it is kept only if this session is now the
  // latest ended one; ending an older session clears its own outcome.
  if (auto cleared = clear_older_outcomes(db, request.user_id); !cleared) return cleared;
  return commit(*transaction);
}

TelemetryDbResult<LatestOutcome::Value> handle_request(sqlite::Database& db, const TelemetryDbContext& /*context*/,
                                                       const LatestOutcome& request) {
  // Same ordering as clear_older_outcomes, with ties on the end time broken by the larger session
  // id.
  auto row = prepare_bound(db,
                           "SELECT traffic_session_id, outcome_proto FROM game_sessions "
                           "WHERE user_id = ?1 AND ended_at_ms IS NOT NULL "
                           "ORDER BY ended_at_ms DESC, traffic_session_id DESC LIMIT 1",
                           {request.user_id});
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = next_row(*row);
  if (!found) return std::unexpected(std::move(found.error()));
  // No ended session, or a latest session with a NULL outcome, both give an empty value rather
  // than an error.
  if (!*found || row->column_is_null(1)) return std::nullopt;
  auto outcome = proto_session_telemetry::decode_message<pb::CompletedSessionOutcome>(row->column_blob_view(1));
  if (!outcome) return invalid_data(outcome.error().display());
  // A stored outcome whose own session id differs from its row is reported as invalid data rather
  // than returned.
  if (outcome->traffic_session_id() != row->column_text(0)) return invalid_data("session outcome identity mismatch");
  return std::move(*outcome);
}

}  // namespace tolv::session_telemetry_db
