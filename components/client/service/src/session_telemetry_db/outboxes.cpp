/*
 * Request handlers for the telemetry store's three outbox tables. `client_event_outbox` holds
 * whole encoded events, `analytics_outbox` holds one row per sample batch whose samples stay in
 * `network_samples`, and `packet_analysis_outbox` marks each packet-analysis event as held until
 * its capture's final batch arrives. Writers queue rows, readers walk queued rows within a count
 * and byte budget, and `Acknowledge`/`Reject` move a row out of the queued state in whichever
 * outbox holds it. Rows that cannot be decoded are gathered during a read and rejected only after
 * its statement closes. `release_packet_analysis_at_startup` and `recover_unflushed_batches`
 * repair what an interrupted run left behind.
 */
#include "session_telemetry_db/outboxes.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "logging/log.hpp"
#include "proto/codec/codec.hpp"
#include "proto/analytics_event/analytics_event.hpp"
#include "session_telemetry_db/log_target.hpp"
#include "session_telemetry_db/telemetry_rows.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"
#include "util/saturating.hpp"

namespace tolv::session_telemetry_db {
namespace {

using Event = api::AnalyticsEvent;
using Sample = pb::SessionNetworkTelemetrySample;

// GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_APPLICATION_SHUTDOWN
constexpr std::int32_t kApplicationShutdown = 6;
// Read limits above the largest signed 64-bit value are refused as invalid input rather than
// walked.
constexpr std::uint64_t kLargestLimit = std::numeric_limits<std::int64_t>::max();

// Samples of one batch, in insertion order, whoever stored them.
TelemetryDbResult<Samples> load_batch_samples(sqlite::Database& db, std::string_view event_id) {
  // `ORDER BY id` gives insertion order. A decode failure comes back as an error, and
  // `ReadAnalyticsBatches` treats errors of kind `kInvalidData` as an undecodable batch.
  auto statement = prepare_bound(db, "SELECT record_proto FROM network_samples WHERE event_id = ?1 ORDER BY id",
                                 {event_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  return decode_sample_rows(std::move(*statement));
}

// The batch's outbox row after its samples are replaced; without a sample list (the
// start-up recovery) the stored samples stay as they are.
TelemetryDbResult<void> flush_batch(sqlite::Database& db, const TelemetryDbContext& context, std::string_view event_id,
                                    const Samples* samples, std::string_view traffic_session_id,
                                    std::string_view user_id, std::int32_t flush_reason) {
  // Checked before any transaction begins. The start-up recovery passes an empty session id when a
  // batch's first sample has no packet metrics, and this error then makes it discard the batch.
  if (event_id.empty() || traffic_session_id.empty()) return invalid_data("telemetry batch identity is incomplete");
  // The sample replacement and the outbox row are committed together by the single `commit` at the
  // end.
  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (samples != nullptr) {
    // Deleting by user and event id before inserting makes a repeated flush replace the batch's
    // samples rather than append to them.
    auto cleared = execute(db, "DELETE FROM network_samples WHERE user_id = ?1 AND event_id = ?2", {user_id, event_id});
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    for (const Sample& sample : *samples) {
      if (auto stored = insert_network_sample(db, context, user_id, event_id, sample); !stored) return stored;
    }
  }
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  // `ON CONFLICT DO NOTHING` keeps an already queued batch's original state, reason and creation
  // time. `?6` fills both timestamps of a new row.
  auto queued = execute(db,
                        "INSERT INTO analytics_outbox (event_id, user_id, traffic_session_id, flush_reason, state, "
                        "created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
                        "ON CONFLICT (event_id) DO NOTHING",
                        {event_id, user_id, traffic_session_id, std::int64_t{flush_reason}, kQueued, *now});
  if (!queued) return std::unexpected(std::move(queued.error()));
  return commit(*transaction);
}

// `leave_queue` formats the table name into its SQL, so only these two constants are passed there.
constexpr std::string_view kClientEventOutbox = "client_event_outbox";
constexpr std::string_view kAnalyticsOutbox = "analytics_outbox";

// Moves the queued row `event_id` of `table` to `state`; the number of rows changed.
TelemetryDbResult<std::int64_t> leave_queue(sqlite::Database& db, const TelemetryDbContext& context,
                                            std::string_view table, std::string_view event_id, std::int64_t state,
                                            const std::optional<std::string>& error) {
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  const std::string sql = fmt::format(
      "UPDATE {} SET state = ?2, last_error = ?3, updated_at_ms = ?4 WHERE event_id = ?1 AND state = ?5", table);
  return execute(db, sql, {event_id, state, nullable(error), *now, kQueued});
}

// Gathered while a read statement is still open and rejected once it has closed.
struct UndecodableRow {
  std::string event_id;
  std::string error;
};

// A row that can never be read would stop every later read at the same place: it
// leaves the queue as rejected, with the reason.
TelemetryDbResult<void> reject_undecodable(sqlite::Database& db, const TelemetryDbContext& context,
                                           std::string_view table, const std::vector<UndecodableRow>& rows) {
  // Each rejection is its own update. If one fails, the loop stops and the rows already rejected
  // stay rejected.
  for (const UndecodableRow& row : rows) {
    auto rejected = leave_queue(db, context, table, row.event_id, kRejected, row.error);
    if (!rejected) return std::unexpected(std::move(rejected.error()));
    TOLV_WARN(kTarget, "undecodable outbox row rejected", {{"event_id", row.event_id}, {"error", row.error}});
  }
  return {};
}


// Byte count of a protobuf base-128 varint, 7 bits per byte: 0 to 127 take 1 byte, 128 takes 2,
// and 300 takes 2.
std::uint64_t varint_length(std::uint64_t value) {
  std::uint64_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// A length-delimited field: one tag byte (enough for field numbers below 16), the length as a
// varint, then the payload. A 10-byte id therefore takes 1 + 1 + 10 = 12 bytes.
std::uint64_t delimited_length(std::uint64_t length) { return 1 + varint_length(length) + length; }

// The batch as the upload encodes it: event id, flush reason, samples.
std::uint64_t batch_encoded_size(std::string_view event_id, std::int32_t flush_reason, const Samples& samples) {
  // An empty id is left out of the size, as protobuf omits a default-valued field.
  std::uint64_t size = event_id.empty() ? 0 : delimited_length(event_id.size());
  if (flush_reason != 0) {
    // A negative reason is sign-extended to 64 bits before encoding, so -1 costs 1 + 10 bytes.
    // Zero is omitted entirely.
    size += 1 + varint_length(static_cast<std::uint64_t>(static_cast<std::int64_t>(flush_reason)));
  }
  for (const Sample& sample : samples) {
    // Saturating so that a huge batch caps at the largest value instead of wrapping to a small
    // size that would pass the budget.
    size = util::saturating_add(size, delimited_length(proto_codec::encoded_length(sample)));
  }
  return size;
}

// Settlement of a queued item in whichever outbox holds it; exactly one row must change.
TelemetryDbResult<void> settle(sqlite::Database& db, const TelemetryDbContext& context, std::string_view event_id,
                               std::int64_t state, const std::optional<std::string>& error, std::string_view verb) {
  // The id is tried in both outboxes. Zero changed rows (unknown, or already settled) and two
  // (queued in both) are both reported as `kNotFound`.
  std::int64_t changed = 0;
  for (std::string_view table : {kAnalyticsOutbox, kClientEventOutbox}) {
    auto updated = leave_queue(db, context, table, event_id, state, error);
    if (!updated) return std::unexpected(std::move(updated.error()));
    changed += *updated;
  }
  if (changed != 1) {
    return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kNotFound,
                                            fmt::format("cannot {} telemetry outbox event {}", verb, event_id)));
  }
  return {};
}

}  // namespace

// A `SessionEvent` without a session start time is queued alone, outside any transaction. With
// one, it must be a loss-mitigation change. The session row is then upserted and the event queued
// under that session in a single transaction.
TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const SessionEvent& request) {
  const Event& event = event_of(request.event);
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  if (!request.session_started_at_ms) {
    return insert_client_event(db, request.user_id, std::nullopt, std::nullopt, event, *now);
  }
  if (event.payload_case() != Event::kLossMitigationChanged) {
    return invalid_input("session configuration event required");
  }
  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // A start time that cannot be converted ends the request before any write.
  auto started_at = time_from_signed(*request.session_started_at_ms);
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  const std::string& session = event.loss_mitigation_changed().traffic_session_id();
  // A configuration change is no activity of the session: its update time stays.
  auto upserted = execute(db,
                          "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, updated_at_ms) "
                          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (user_id, traffic_session_id) DO UPDATE SET "
                          "started_at_ms = MIN(game_sessions.started_at_ms, excluded.started_at_ms)",
                          {request.user_id, session, *started_at, *now});
  if (!upserted) return std::unexpected(std::move(upserted.error()));
  if (auto queued = insert_client_event(db, request.user_id, session, std::nullopt, event, *now); !queued) {
    return queued;
  }
  return commit(*transaction);
}

// Validates the payload and capture before opening a transaction. New non-final batches are
// counted against `max_bytes`. The event and its companion row are stored, and a final batch
// releases every held batch of the same capture for this user.
TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const PacketAnalysisEvent& request) {
  const Event& event = event_of(request.event);
  if (event.payload_case() != Event::kGameSessionPacketSequenceBatch) {
    return invalid_data("packet analysis event has invalid payload");
  }
  const auto& batch = event.game_session_packet_sequence_batch();
  if (!batch.has_capture()) return invalid_data("packet analysis event has no capture");
  const auto& capture = batch.capture();
  if (capture.capture_id().empty()) return invalid_data("packet analysis capture id is empty");

  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // A batch already in the outbox is not counted against the byte limit again.
  auto lookup = prepare_bound(db, "SELECT 1 FROM client_event_outbox WHERE event_id = ?1", {event.event_id()});
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  auto stored = next_row(*lookup);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool release = capture.final();
  // A final batch completes a capture that is already stored: it is never refused.
  if (!*stored && !release) {
    auto size = content_size(db);
    if (!size) return std::unexpected(std::move(size.error()));
    // The sum saturates, so a huge event cannot wrap around below the limit. For example, 900
    // stored bytes plus a 200-byte event against a 1'000-byte limit is refused.
    if (util::saturating_add(*size, proto_analytics_event::analytics_event_encoded_len(event)) > context.config.max_bytes) {
      return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, "packet analysis outbox byte limit exceeded"));
    }
  }
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto queued = insert_client_event(db, request.user_id, std::nullopt, std::nullopt, event, *now); !queued) {
    return queued;
  }
  // A non-final batch starts held (1) and a final one released (0). `INSERT OR IGNORE` leaves an
  // existing companion row as it is.
  auto companion = execute(db, "INSERT OR IGNORE INTO packet_analysis_outbox (event_id, capture_id, held) VALUES (?1, ?2, ?3)",
                           {event.event_id(), capture.capture_id(), std::int64_t{release ? 0 : 1}});
  if (!companion) return std::unexpected(std::move(companion.error()));
  if (release) {
    // The subquery limits the release to this user's events, so another user's capture with the
    // same id stays held.
    auto released = execute(db,
                            "UPDATE packet_analysis_outbox SET held = 0 WHERE capture_id = ?1 AND event_id IN "
                            "(SELECT event_id FROM client_event_outbox WHERE user_id = ?2)",
                            {capture.capture_id(), request.user_id});
    if (!released) return std::unexpected(std::move(released.error()));
  }
  return commit(*transaction);
}

TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const FlushBatch& request) {
  // Passes its sample list, so the stored samples are replaced, unlike in start-up recovery.
  return flush_batch(db, context, request.event_id, &request.samples, request.traffic_session_id, request.user_id,
                     request.flush_reason);
}

TelemetryDbResult<ReadClientEvents::Value> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                          const ReadClientEvents& request) {
  ReadClientEvents::Value events;
  // A zero count or zero non-packet limit returns an empty result without touching the database.
  if (request.limit == 0 || request.non_packet_limit == std::optional<std::uint64_t>(0)) return events;
  if (request.limit > kLargestLimit) return invalid_input("client event outbox limit is too large");
  SqlValue cutoff = nullptr;
  // The cutoff is bound only when an active session is named; otherwise `?4` stays NULL and the
  // SQL never uses it.
  if (request.active_traffic_session_id) {
    auto checked = time_from_signed(request.cutoff_ms);
    if (!checked) return std::unexpected(std::move(checked.error()));
    cutoff = *checked;
  }
  std::vector<UndecodableRow> undecodable;
  {
    // Rows are filtered and counted while walking, so the statement itself has no limit.
    auto rows = prepare_bound(
        db,
        "SELECT c.event_id, c.event_proto FROM client_event_outbox AS c "
        "LEFT JOIN packet_analysis_outbox AS p ON p.event_id = c.event_id "
        "WHERE c.user_id = ?1 AND c.state = ?2 AND (p.held IS NULL OR p.held = 0) AND ("
        "  p.held = 0 OR ?3 IS NULL"
        "  OR (c.traffic_session_id IS NOT NULL AND c.traffic_session_id <> ?3)"
        "  OR (c.traffic_session_id IS NULL AND c.created_at_ms < MIN(?4, COALESCE("
        "      (SELECT g.started_at_ms FROM game_sessions AS g WHERE g.user_id = ?1 AND g.traffic_session_id = ?3),"
        "      ?4)))) "
        "ORDER BY c.created_at_ms, c.event_kind, c.event_id",
        {request.user_id, kQueued, nullable(request.active_traffic_session_id), cutoff});
    if (!rows) return std::unexpected(std::move(rows.error()));

    std::uint64_t total = 0;
    std::uint64_t non_packet = 0;
    // With limit 10 and non-packet limit 2, the walk stops right after the second non-packet
    // event, even if packet batches follow.
    while (events.size() < request.limit && (!request.non_packet_limit || non_packet < *request.non_packet_limit)) {
      auto row = next_row(*rows);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      std::string event_id = rows->column_text(0);
      // A non-blob column cannot be decoded and is marked for rejection instead of being returned.
      if (rows->column_type(1) != sqlite::ColumnType::kBlob) {
        undecodable.push_back({std::move(event_id), "decode client event: stored event is not a blob"});
        continue;
      }
      const std::span<const std::uint8_t> bytes = rows->column_blob_view(1);
      auto event = proto_analytics_event::analytics_event_decode(bytes);
      if (!event) {
        undecodable.push_back({std::move(event_id), "decode client event: " + event.error().display()});
        continue;
      }
      // Wire-stat events left out by the request stay queued and are counted toward neither the
      // byte budget nor the limits.
      if (!request.include_gns_wire_stats && event->payload_case() == Event::kCs2GnsWireStats) continue;
      total = util::saturating_add(total, bytes.size());
      // The first event is always returned, however large, so one oversized row cannot stall the
      // queue. The event that crosses the budget stays queued for a later read.
      if (total > kOutboxReadBudget && !events.empty()) break;
      if (event->payload_case() != Event::kGameSessionPacketSequenceBatch) ++non_packet;
      events.push_back(OutboxClientEvent{std::move(event_id), std::move(*event)});
    }
  }
  // Runs after the statement's block has ended, so the updates do not run while the read statement
  // is open.
  if (auto rejected = reject_undecodable(db, context, kClientEventOutbox, undecodable); !rejected) {
    return std::unexpected(std::move(rejected.error()));
  }
  return events;
}

TelemetryDbResult<ReadAnalyticsBatches::Value> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                                              const ReadAnalyticsBatches& request) {
  ReadAnalyticsBatches::Value batches;
  if (request.limit > kLargestLimit) return invalid_input("telemetry outbox limit is too large");
  if (request.limit == 0) return batches;
  std::vector<UndecodableRow> undecodable;
  {
    auto rows = prepare_bound(db,
                              "SELECT event_id, flush_reason FROM analytics_outbox "
                              "WHERE user_id = ?1 AND state = ?2 AND (?3 IS NULL OR traffic_session_id <> ?3) "
                              "ORDER BY created_at_ms, event_id",
                              {request.user_id, kQueued, nullable(request.excluded_traffic_session_id)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::uint64_t total = 0;
    while (batches.size() < request.limit) {
      auto row = next_row(*rows);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      std::string event_id = rows->column_text(0);
      const auto flush_reason = static_cast<std::int32_t>(rows->column_int64(1));
      // Loaded through a second statement while the outer one is still walking.
      auto samples = load_batch_samples(db, event_id);
      if (!samples) {
        // Only invalid-data failures mark the batch undecodable; any other error aborts the read.
        if (samples.error().kind() != TelemetryDbErrorKind::kInvalidData) return std::unexpected(std::move(samples.error()));
        undecodable.push_back({std::move(event_id), samples.error().display()});
        continue;
      }
      total = util::saturating_add(total, batch_encoded_size(event_id, flush_reason, *samples));
      // The same rule as for client events: the first batch is always returned, and a batch that
      // would exceed the budget waits.
      if (!batches.empty() && total > kOutboxReadBudget) break;
      batches.push_back(OutboxSampleBatch{std::move(event_id), flush_reason, std::move(*samples)});
    }
  }
  if (auto rejected = reject_undecodable(db, context, kAnalyticsOutbox, undecodable); !rejected) {
    return std::unexpected(std::move(rejected.error()));
  }
  return batches;
}

// A queued packet-analysis event is deleted outright. Any other event, or one already gone, falls
// through to `settle`, which marks it delivered or reports it as not found.
TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const Acknowledge& request) {
  // A delivered packet-analysis batch is of no further use: it goes at once.
  auto deleted = execute(db,
                         "DELETE FROM client_event_outbox WHERE event_id = ?1 AND state = ?2 AND EXISTS "
                         "(SELECT 1 FROM packet_analysis_outbox WHERE event_id = ?1)",
                         {request.event_id, kQueued});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted == 1) return {};
  return settle(db, context, request.event_id, kDelivered, std::nullopt, "deliver");
}

TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context,
                                       const Reject& request) {
  return settle(db, context, request.event_id, kRejected, request.error, "reject");
}

// Total bytes of every stored blob column. `length(NULL)` is NULL and `SUM` skips it, and
// `COALESCE` turns an empty table's NULL sum into 0.
TelemetryDbResult<std::uint64_t> content_size(sqlite::Database& db) {
  auto sum = prepare_bound(db,
                           "SELECT (SELECT COALESCE(SUM(length(record_proto)), 0) FROM network_samples)"
                           " + (SELECT COALESCE(SUM(length(snapshot_proto)), 0) FROM game_sessions)"
                           " + (SELECT COALESCE(SUM(length(outcome_proto)), 0) FROM game_sessions)"
                           " + (SELECT COALESCE(SUM(length(event_proto)), 0) FROM client_event_outbox)"
                           " + (SELECT COALESCE(SUM(length(context_proto)), 0) FROM session_location_snapshots)");
  if (!sum) return std::unexpected(std::move(sum.error()));
  auto row = next_row(*sum);
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t size = sum->column_int64(0);
  if (size < 0) return invalid_data("negative telemetry database size");
  return static_cast<std::uint64_t>(size);
}

// Deletes packet-analysis events that were marked delivered and releases every held batch, so
// nothing stays held from an earlier run.
TelemetryDbResult<void> release_packet_analysis_at_startup(sqlite::Database& db) {
  auto deleted = execute(db,
                         "DELETE FROM client_event_outbox WHERE state = ?1 AND event_id IN "
                         "(SELECT event_id FROM packet_analysis_outbox)",
                         {kDelivered});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  auto released = execute(db, "UPDATE packet_analysis_outbox SET held = 0 WHERE held = 1");
  if (!released) return std::unexpected(std::move(released.error()));
  return {};
}

// Finds sample batches that have samples but no `analytics_outbox` row, oldest first by their
// first sample, and queues each with the application-shutdown reason while keeping its stored
// samples. The ids are collected before any flush, so writes do not run under the open statement.
// A batch refused for invalid data or a SQLite constraint has its samples deleted and is logged.
// Any other error stops recovery.
TelemetryDbResult<void> recover_unflushed_batches(sqlite::Database& db, const TelemetryDbContext& context) {
  struct Unflushed {
    std::string event_id;
    std::string user_id;
  };
  std::vector<Unflushed> batches;
  {
    auto rows = prepare_bound(db,
                              "SELECT s.event_id, s.user_id FROM network_samples AS s WHERE NOT EXISTS "
                              "(SELECT 1 FROM analytics_outbox AS a WHERE a.event_id = s.event_id) "
                              "GROUP BY s.event_id, s.user_id ORDER BY MIN(s.id)");
    if (!rows) return std::unexpected(std::move(rows.error()));
    while (true) {
      auto row = next_row(*rows);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      batches.push_back({rows->column_text(0), rows->column_text(1)});
    }
  }
  for (const Unflushed& batch : batches) {
    TelemetryDbResult<void> queued;
    if (auto samples = load_batch_samples(db, batch.event_id); !samples) {
      queued = std::unexpected(std::move(samples.error()));
    } else {
      const Sample* first = samples->empty() ? nullptr : &samples->front();
      // The session id is taken from the first sample's packet metrics. Without them it stays
      // empty, which `flush_batch` refuses and the code below then discards.
      const std::string session = first != nullptr && first->has_packet_metrics()
                                      ? first->packet_metrics().traffic_session_id()
                                      : std::string();
      queued = flush_batch(db, context, batch.event_id, nullptr, session, batch.user_id, kApplicationShutdown);
    }
    if (queued) continue;
    // What the batch holds, not the disk, keeps it from the queue: every later start
    // would stop at it again, so its samples go and the rest is recovered.
    const auto& cause = queued.error().sqlite_cause();
    const bool unqueueable = queued.error().kind() == TelemetryDbErrorKind::kInvalidData ||
                             (cause && cause->code == SQLITE_CONSTRAINT);
    if (!unqueueable) return queued;
    auto transaction = begin_transaction(db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto dropped = execute(db, "DELETE FROM network_samples WHERE event_id = ?1 AND user_id = ?2",
                           {batch.event_id, batch.user_id});
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    if (auto committed = commit(*transaction); !committed) return committed;
    TOLV_WARN(kTarget, "unflushed telemetry batch discarded",
              {{"event_id", batch.event_id}, {"error", queued.error().display()}});
  }
  return {};
}

}  // namespace tolv::session_telemetry_db
