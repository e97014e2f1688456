/*
 * Keeps the telemetry database within its retention period and byte cap, in one transaction per
 * prune. First, settled items (any state but queued) older than now minus retention are deleted,
 * along with old samples of batches never flushed. If `content_size` still exceeds the cap,
 * settled items are removed oldest first, then sessions nothing refers to, least recently updated
 * first. Both loops read candidate lists that grow, and they track the size by subtracting what
 * each removal frees. Finally, disposable sessions not updated since the cutoff are deleted
 * whatever the size. The optional keep event id is spared from every item removal.
 */
#include "session_telemetry_db/pruning.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "session_telemetry_db/outboxes.hpp"
#include "session_telemetry_db/telemetry_sql.hpp"
#include "util/saturating.hpp"

namespace tolv::session_telemetry_db {
namespace {

// Candidates are read in lists. Removing one never changes which others qualify nor
// their order, so a list read once serves many rounds. Each list costs a pass over all
// settled items, so lists grow: 512 first (one is usually plenty), four times as many
// each time up to 65,536 ids in memory.
constexpr std::int64_t kFirstCandidates = 512;
// The sizes go 512, 2,048, 8,192, 32,768, then 65,536 for every later list.
constexpr std::int64_t kMostCandidates = 65'536;

// A session row `g` that no sample or outbox row refers to and that is neither its
// user's latest ended session nor among its ?1 most recent ended sessions with a
// snapshot.
constexpr std::string_view kDisposableSession =
    "NOT EXISTS (SELECT 1 FROM network_samples AS s"
    "  WHERE s.user_id = g.user_id AND s.traffic_session_id = g.traffic_session_id)"
    " AND NOT EXISTS (SELECT 1 FROM analytics_outbox AS a"
    "  WHERE a.user_id = g.user_id AND a.traffic_session_id = g.traffic_session_id)"
    " AND NOT EXISTS (SELECT 1 FROM client_event_outbox AS c"
    "  WHERE c.user_id = g.user_id AND c.traffic_session_id = g.traffic_session_id)"
    " AND g.traffic_session_id NOT IN (SELECT h.traffic_session_id FROM game_sessions AS h"
    "  WHERE h.user_id = g.user_id AND h.ended_at_ms IS NOT NULL"
    "  ORDER BY h.ended_at_ms DESC, h.traffic_session_id DESC LIMIT 1)"
    " AND g.traffic_session_id NOT IN (SELECT h.traffic_session_id FROM game_sessions AS h"
    "  WHERE h.user_id = g.user_id AND h.ended_at_ms IS NOT NULL AND h.snapshot_proto IS NOT NULL"
    "  ORDER BY h.ended_at_ms DESC, h.traffic_session_id DESC LIMIT ?1)";

// Seconds are widened to 128 bits so that `secs * 1000` cannot overflow, and nanoseconds are cut
// to whole milliseconds: 2 s and 1,999,999 ns give 2,001 ms. A result above the int64 maximum
// cannot be bound to SQLite and is refused.
TelemetryDbResult<std::int64_t> retention_ms(const util::Duration& retention) {
  const unsigned __int128 ms = static_cast<unsigned __int128>(retention.secs) * 1000 + retention.nanos / 1'000'000;
  if (ms > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return invalid_input("duration exceeds SQLite range");
  }
  return static_cast<std::int64_t>(ms);
}

// `span` comes from retention_ms and is never negative. A cutoff that would fall below the int64
// minimum is clamped there, so nothing is old enough to delete.
std::int64_t saturating_minus(std::int64_t now, std::int64_t span) {
  if (span > 0 && now < std::numeric_limits<std::int64_t>::min() + span) return std::numeric_limits<std::int64_t>::min();
  return now - span;
}

// Queued items are never aged out, and neither is the item with the keep id. Samples go first
// because they are found through the analytics_outbox rows that the next statement deletes.
TelemetryDbResult<void> prune_by_age(sqlite::Database& db, std::int64_t cutoff, std::string_view keep) {
  const std::string_view statements[] = {
      "DELETE FROM network_samples WHERE event_id IN (SELECT event_id FROM analytics_outbox "
      "WHERE state <> ?1 AND created_at_ms < ?2 AND event_id <> ?3)",
      "DELETE FROM analytics_outbox WHERE state <> ?1 AND created_at_ms < ?2 AND event_id <> ?3",
      "DELETE FROM client_event_outbox WHERE state <> ?1 AND created_at_ms < ?2 AND event_id <> ?3",
  };
  for (std::string_view sql : statements) {
    if (auto done = execute(db, sql, {kQueued, cutoff, keep}); !done) return std::unexpected(std::move(done.error()));
  }
  // Samples of batches that were never flushed.
  auto strays = execute(db,
                        "DELETE FROM network_samples WHERE created_at_ms < ?1 AND event_id <> ?2 AND NOT EXISTS "
                        "(SELECT 1 FROM analytics_outbox AS a WHERE a.event_id = network_samples.event_id)",
                        {cutoff, keep});
  if (!strays) return std::unexpected(std::move(strays.error()));
  return {};
}

// Every row of a statement, read by `read`.
template <class Read>
auto read_chunk(sqlite::Database& db, std::string_view sql, std::initializer_list<SqlValue> values, Read read)
    -> TelemetryDbResult<std::vector<decltype(read(std::declval<const sqlite::Statement&>()))>> {
  // The element type is whatever `read` returns for one row. A failed prepare or step discards the
  // rows read so far and returns the error.
  std::vector<decltype(read(std::declval<const sqlite::Statement&>()))> out;
  auto rows = prepare_bound(db, sql, values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  while (true) {
    auto row = next_row(*rows);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(read(*rows));
  }
}

// One statement of a removal loop: prepared once per prune, run once per item with ?1
// bound to the item's key. Gives the first column of its row, 0 without one.
class PerItem {
 public:
  static TelemetryDbResult<PerItem> prepare(sqlite::Database& db, std::string_view sql) {
    auto statement = prepare_bound(db, sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return PerItem(std::move(*statement));
  }

  template <class Key>
  TelemetryDbResult<std::int64_t> run(const Key& key) {
    // Reset makes the prepared statement runnable again for the next item. Int64 keys bind as
    // integers and any other key as text.
    statement_.reset();
    sqlite::Result<void> bound;
    if constexpr (std::is_same_v<Key, std::int64_t>) {
      bound = statement_.bind_int64(1, key);
    } else {
      bound = statement_.bind_text(1, key);
    }
    if (!bound) return sqlite_failure(std::move(bound.error()));
    auto row = next_row(statement_);
    if (!row) return std::unexpected(std::move(row.error()));
    // Statements without a result row, such as the deletes, give 0.
    return *row ? statement_.column_int64(0) : 0;
  }

 private:
  explicit PerItem(sqlite::Statement statement) : statement_(std::move(statement)) {}
  sqlite::Statement statement_;
};

// Clamps a SQLite integer that should be a size to zero if it is negative.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Settled items, oldest first (ties by event id), each removed by its event id. The
// size is measured whole before each list and brought down by what each removal frees.
TelemetryDbResult<std::uint64_t> remove_settled_items(sqlite::Database& db, std::uint64_t max_bytes,
                                                      std::string_view keep) {
  // Each round measures the whole size first and returns it, or its error, once the size is within
  // the cap. The candidates are every event id with a non-queued analytics or client event row, or
  // with samples not held by a queued batch, unflushed ones included. An id found in several
  // tables is one candidate, dated by its earliest creation time.
  for (std::int64_t wanted = kFirstCandidates;; wanted = std::min(wanted * 4, kMostCandidates)) {
    auto size = content_size(db);
    if (!size || *size <= max_bytes) return size;
    auto candidates = read_chunk(
        db,
        "SELECT event_id FROM ("
        " SELECT s.event_id AS event_id, MIN(s.created_at_ms) AS created FROM network_samples AS s"
        "  WHERE s.event_id <> ?1 AND NOT EXISTS"
        "   (SELECT 1 FROM analytics_outbox AS a WHERE a.event_id = s.event_id AND a.state = ?2)"
        "  GROUP BY s.event_id"
        " UNION ALL SELECT event_id, created_at_ms FROM analytics_outbox WHERE state <> ?2 AND event_id <> ?1"
        " UNION ALL SELECT event_id, created_at_ms FROM client_event_outbox WHERE state <> ?2 AND event_id <> ?1"
        ") GROUP BY event_id ORDER BY MIN(created), event_id LIMIT ?3",
        {keep, kQueued, wanted}, [](const sqlite::Statement& row) { return row.column_text(0); });
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // The returned size can still exceed the cap; prune then turns to sessions.
    if (candidates->empty()) return size;
    std::vector<PerItem> steps;
    for (std::string_view sql :
         {"SELECT (SELECT COALESCE(SUM(length(record_proto)), 0) FROM network_samples WHERE event_id = ?1)"
          " + (SELECT COALESCE(SUM(length(event_proto)), 0) FROM client_event_outbox WHERE event_id = ?1)",
          "DELETE FROM analytics_outbox WHERE event_id = ?1", "DELETE FROM client_event_outbox WHERE event_id = ?1",
          "DELETE FROM network_samples WHERE event_id = ?1"}) {
      auto step = PerItem::prepare(db, sql);
      if (!step) return std::unexpected(std::move(step.error()));
      steps.push_back(std::move(*step));
    }
    for (const std::string& event_id : *candidates) {
      std::uint64_t freed = 0;
      // Step 0 measures the item's sample and client event bytes before the three deletes remove
      // them. Analytics outbox rows hold no counted blob, so their deletion frees nothing toward
      // the cap.
      for (std::size_t i = 0; i < steps.size(); ++i) {
        auto done = steps[i].run(std::string_view(event_id));
        if (!done) return std::unexpected(std::move(done.error()));
        if (i == 0) freed = non_negative(*done);
      }
      *size = util::saturating_sub(*size, freed);
      if (*size <= max_bytes) break;
    }
  }
}

// Then sessions nothing refers to, least recently updated first.
TelemetryDbResult<void> remove_disposable_sessions(sqlite::Database& db, std::uint64_t max_bytes) {
  struct Session {
    std::int64_t rowid;
    std::uint64_t bytes;
  };
  // In this query, ?1 is the history depth used by kDisposableSession and ?2 is the list size. A
  // session's bytes are its snapshot, its outcome and its location context, each 0 when absent.
  const std::string list = fmt::format(
      "SELECT g.rowid, COALESCE(length(g.snapshot_proto), 0) + COALESCE(length(g.outcome_proto), 0)"
      " + COALESCE((SELECT length(l.context_proto) FROM session_location_snapshots AS l"
      "   WHERE l.user_id = g.user_id AND l.traffic_session_id = g.traffic_session_id), 0)"
      " FROM game_sessions AS g WHERE {} ORDER BY g.updated_at_ms, g.traffic_session_id LIMIT ?2",
      kDisposableSession);
  for (std::int64_t wanted = kFirstCandidates;; wanted = std::min(wanted * 4, kMostCandidates)) {
    auto size = content_size(db);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size <= max_bytes) return {};
    auto sessions = read_chunk(db, list, {kHistoryDepth, wanted}, [](const sqlite::Statement& row) {
      return Session{row.column_int64(0), non_negative(row.column_int64(1))};
    });
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if (sessions->empty()) return {};  // the cap cannot be reached now: not a failure
    auto remove = PerItem::prepare(db, "DELETE FROM game_sessions WHERE rowid = ?1");
    if (!remove) return std::unexpected(std::move(remove.error()));
    for (const Session& session : *sessions) {
      auto removed = remove->run(session.rowid);
      if (!removed) return std::unexpected(std::move(removed.error()));
      *size = util::saturating_sub(*size, session.bytes);
      if (*size <= max_bytes) break;
    }
  }
}

}  // namespace

// Order matters: age pruning, then settled items, and sessions only if items could not reach the
// cap. Session rows go last, so that rows the item deletions freed from references can qualify.
TelemetryDbResult<void> prune(sqlite::Database& db, const TelemetryDbContext& context,
                              const std::optional<std::string>& keep_event_id) {
  auto now = context.now_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  auto retention = retention_ms(context.config.retention);
  if (!retention) return std::unexpected(std::move(retention.error()));
  const std::int64_t cutoff = saturating_minus(*now, *retention);
  // Without a keep id, an empty view stands in.
  const std::string_view keep = keep_event_id ? std::string_view(*keep_event_id) : std::string_view();

  auto transaction = begin_transaction(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto aged = prune_by_age(db, cutoff, keep); !aged) return aged;
  auto size = remove_settled_items(db, context.config.max_bytes, keep);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > context.config.max_bytes) {
    if (auto removed = remove_disposable_sessions(db, context.config.max_bytes); !removed) return removed;
  }
  // Runs whatever the size: ?1 is the history depth and ?2 the cutoff. A disposable session counts
  // as stale when updated_at_ms is before the cutoff.
  auto stale = execute(db,
                       fmt::format("DELETE FROM game_sessions AS g WHERE g.updated_at_ms < ?2 AND {}",
                                   kDisposableSession),
                       {kHistoryDepth, cutoff});
  if (!stale) return std::unexpected(std::move(stale.error()));
  return commit(*transaction);
}

// A Prune request runs `prune` with its keep event id.
TelemetryDbResult<void> handle_request(sqlite::Database& db, const TelemetryDbContext& context, const Prune& request) {
  return prune(db, context, request.keep_event_id);
}

}  // namespace tolv::session_telemetry_db
