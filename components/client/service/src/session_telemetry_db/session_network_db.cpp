#include "session_telemetry_db/session_network_db.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/own_file.hpp"
#include "session_telemetry_db/log_target.hpp"
#include "util/ascii.hpp"

namespace tolv::session_telemetry_db {
namespace {

namespace fs = std::filesystem;

// Passed as the busy timeout, so a lock held by another connection is waited on for up to one
// second before the call fails.
constexpr auto kBusyTimeout = std::chrono::milliseconds(1000);

// Version 1 tables. Samples and analytics batches point at their session with ON DELETE CASCADE,
// so with foreign_keys on, deleting a session removes them. game_sessions has no outcome_proto
// column here; add_outcome_column adds it on every open.
constexpr std::string_view kVersionOneSchema = R"sql(
CREATE TABLE game_sessions (
  user_id TEXT NOT NULL,
  traffic_session_id TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  snapshot_proto BLOB,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (user_id, traffic_session_id)
) STRICT;
CREATE INDEX game_sessions_user_ended ON game_sessions (user_id, ended_at_ms DESC);
CREATE TABLE network_samples (
  id INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  traffic_session_id TEXT NOT NULL,
  sampled_at_ms INTEGER NOT NULL,
  record_proto BLOB NOT NULL,
  created_at_ms INTEGER NOT NULL,
  FOREIGN KEY (user_id, traffic_session_id) REFERENCES game_sessions (user_id, traffic_session_id)
    ON DELETE CASCADE
) STRICT;
CREATE INDEX network_samples_event ON network_samples (event_id, id);
CREATE INDEX network_samples_session_time ON network_samples (user_id, traffic_session_id, sampled_at_ms);
CREATE TABLE analytics_outbox (
  event_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  traffic_session_id TEXT NOT NULL,
  flush_reason INTEGER NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (0, 1, 2)),
  last_error TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  FOREIGN KEY (user_id, traffic_session_id) REFERENCES game_sessions (user_id, traffic_session_id)
    ON DELETE CASCADE
) STRICT;
CREATE INDEX analytics_outbox_user_state_created ON analytics_outbox (user_id, state, created_at_ms);
)sql";

// The version-2 queued-event table, at most one row per user, session and kind. The upgrade
// creates it only so kCarryQueuedEvents can copy it and drop it.
constexpr std::string_view kSessionAnalyticsOutbox = R"sql(
CREATE TABLE session_analytics_outbox (
  event_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  traffic_session_id TEXT NOT NULL,
  event_kind INTEGER NOT NULL CHECK (event_kind IN (1, 2)),
  event_proto BLOB NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (0, 1, 2)),
  last_error TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (user_id, traffic_session_id, event_kind),
  FOREIGN KEY (user_id, traffic_session_id) REFERENCES game_sessions (user_id, traffic_session_id)
    ON DELETE CASCADE
) STRICT;
CREATE INDEX session_analytics_outbox_user_state_created
  ON session_analytics_outbox (user_id, state, created_at_ms, event_kind);
)sql";

// The session is optional, and the CHECK ties it to event_kind: both NULL, or a session with kind
// 1 or 2. SQLite treats NULLs as distinct in UNIQUE, so one user can queue any number of events
// without a session.
constexpr std::string_view kClientEventOutbox = R"sql(
CREATE TABLE client_event_outbox (
  event_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  traffic_session_id TEXT,
  event_kind INTEGER,
  event_proto BLOB NOT NULL,
  state INTEGER NOT NULL CHECK (state IN (0, 1, 2)),
  last_error TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  CHECK ((traffic_session_id IS NULL AND event_kind IS NULL)
      OR (traffic_session_id IS NOT NULL AND event_kind IN (1, 2))),
  UNIQUE (user_id, traffic_session_id, event_kind),
  FOREIGN KEY (user_id, traffic_session_id) REFERENCES game_sessions (user_id, traffic_session_id)
    ON DELETE CASCADE
) STRICT;
CREATE INDEX client_event_outbox_user_state_created
  ON client_event_outbox (user_id, state, created_at_ms, event_kind);
)sql";

// Copies every queued row, then drops the old table. If any row breaks a constraint of the new
// table, the whole upgrade fails inside its transaction.
constexpr std::string_view kCarryQueuedEvents = R"sql(
INSERT INTO client_event_outbox (event_id, user_id, traffic_session_id, event_kind, event_proto, state,
                                 last_error, created_at_ms, updated_at_ms)
  SELECT event_id, user_id, traffic_session_id, event_kind, event_proto, state, last_error, created_at_ms,
         updated_at_ms
  FROM session_analytics_outbox;
DROP TABLE session_analytics_outbox;
)sql";

// IF NOT EXISTS lets this run on every open, independent of user_version. A packet_analysis_outbox
// row is deleted with its client event, and a location snapshot with its session.
constexpr std::string_view kUnversionedTables = R"sql(
CREATE TABLE IF NOT EXISTS session_location_snapshots (
  user_id TEXT NOT NULL,
  traffic_session_id TEXT NOT NULL,
  context_proto BLOB NOT NULL,
  PRIMARY KEY (user_id, traffic_session_id),
  FOREIGN KEY (user_id, traffic_session_id) REFERENCES game_sessions (user_id, traffic_session_id)
    ON DELETE CASCADE
) STRICT;
CREATE TABLE IF NOT EXISTS packet_analysis_outbox (
  event_id TEXT PRIMARY KEY REFERENCES client_event_outbox (event_id) ON DELETE CASCADE,
  capture_id TEXT NOT NULL,
  held INTEGER NOT NULL CHECK (held IN (0, 1))
) STRICT;
)sql";

std::unexpected<TelemetryDbError> failed(sqlite::SqliteError error) {
  return std::unexpected(TelemetryDbError::sqlite(std::move(error)));
}

// kInvalidData marks file content this build will not use: a newer schema, a failed quick check or
// a foreign key violation.
std::unexpected<TelemetryDbError> invalid_data(std::string message) {
  return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kInvalidData, std::move(message)));
}

// Runs a script through db.exec; used for the multi-statement schemas as well as BEGIN, COMMIT and
// the DROPs.
std::expected<void, TelemetryDbError> run(sqlite::Database& db, std::string_view sql) {
  if (auto done = db.exec(sql); !done) return failed(std::move(done.error()));
  return {};
}

// Only a larger version is refused. An equal, older or negative one passes on to the migration.
std::expected<void, TelemetryDbError> refuse_newer_schema(std::int64_t version) {
  if (version > kTelemetrySchemaVersion) {
    return invalid_data(
        fmt::format("telemetry database schema {} is newer than supported {}", version, kTelemetrySchemaVersion));
  }
  return {};
}

// Reads SQLite's user_version header field, where the schema version is kept.
std::expected<std::int64_t, TelemetryDbError> schema_version(sqlite::Database& db) {
  auto version = db.user_version();
  if (!version) return failed(std::move(version.error()));
  return *version;
}

// Ignores the ROLLBACK result because the caller reports the earlier error. If BEGIN itself failed
// there is no transaction and nothing is run.
void roll_back_if_open(sqlite::Database& db) {
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

// The version is written inside the migration transaction, and the foreign key check runs before
// COMMIT. A migration that leaves dangling references returns an error with the transaction still
// open, and the caller rolls it back. user_version is a 32-bit field, hence the cast.
std::expected<void, TelemetryDbError> set_current_version_and_commit(sqlite::Database& db) {
  if (auto set = db.set_user_version(static_cast<std::int32_t>(kTelemetrySchemaVersion)); !set) {
    return failed(std::move(set.error()));
  }
  if (auto checked = check_telemetry_db_foreign_keys(db); !checked) return checked;
  return run(db, "COMMIT");
}

// Steps 1 to 8 of the upgrade to version 3 in one write transaction.
std::expected<void, TelemetryDbError> upgrade(sqlite::Database& db, std::int64_t version) {
  // IMMEDIATE takes the write lock at the start, so no other writer can change the file between
  // the checks and the DDL.
  if (auto begun = run(db, "BEGIN IMMEDIATE"); !begun) return begun;
  // A new file reports version 0 and gets every table. From 1, only the two outboxes are added;
  // from 2, only client_event_outbox. Each path ends by carrying over and dropping
  // session_analytics_outbox.
  if (version == 0) {
    if (auto created = run(db, kVersionOneSchema); !created) return created;
  }
  if (version < 2) {
    if (auto created = run(db, kSessionAnalyticsOutbox); !created) return created;
  }
  if (auto created = run(db, kClientEventOutbox); !created) return created;
  if (auto carried = run(db, kCarryQueuedEvents); !carried) return carried;
  return set_current_version_and_commit(db);
}

// A version-2 file whose queued events cannot be carried over gives them up.
std::expected<void, TelemetryDbError> reset_client_event_outbox(sqlite::Database& db) {
  if (auto begun = run(db, "BEGIN IMMEDIATE"); !begun) return begun;
  // Drops both outboxes, so the queued events of a version-2 file are lost while sessions and
  // samples stay. The client outbox is then recreated empty.
  if (auto dropped = run(db, "DROP TABLE IF EXISTS client_event_outbox; DROP TABLE IF EXISTS session_analytics_outbox;");
      !dropped) {
    return dropped;
  }
  if (auto created = run(db, kClientEventOutbox); !created) return created;
  return set_current_version_and_commit(db);
}

// Runs on every open and does nothing when the column is already there. The ALTER leaves existing
// sessions with a NULL outcome.
std::expected<void, TelemetryDbError> add_outcome_column(sqlite::Database& db) {
  auto has_column =
      db.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('game_sessions') WHERE name = 'outcome_proto')");
  if (!has_column) return failed(std::move(has_column.error()));
  auto step = has_column->step();
  if (!step) return failed(std::move(step.error()));
  if (*step == sqlite::StepResult::kRow && has_column->column_int64(0) != 0) return {};
  return run(db, "ALTER TABLE game_sessions ADD COLUMN outcome_proto BLOB");
}

std::expected<void, TelemetryDbError> quick_check_result(const std::vector<std::string>& rows) {
  // SQLite's quick check returns the single row "ok" when the file is sound. An empty result
  // counts as a failure with an empty message.
  const std::string first = rows.empty() ? std::string() : rows.front();
  if (first != "ok") return invalid_data("telemetry database quick check failed: " + first);
  return {};
}

// Steps 5 to 11 of the open, on a connection to a file that passed its check.
std::expected<void, TelemetryDbError> set_up(sqlite::Database& db) {
  // Cascading deletes between the tables need foreign_keys, which SQLite sets per connection.
  if (auto set = run(db, "PRAGMA foreign_keys = ON"); !set) return set;
  if (auto set = run(db, "PRAGMA trusted_schema = OFF"); !set) return set;
  // Switching to WAL rewrites the file header: a file this build must not touch is
  // refused before that.
  auto version = schema_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto supported = refuse_newer_schema(*version); !supported) return supported;

  auto mode = db.journal_mode();
  if (!mode) return failed(std::move(mode.error()));
  // The reported mode is compared case-insensitively, and the switch is tried only when the mode
  // is not already WAL.
  if (!util::equals_ascii_ignore_case(*mode, "wal")) (void)db.set_journal_mode(sqlite::JournalMode::kWal);
  if (auto set = db.set_synchronous(sqlite::Synchronous::kFull); !set) return failed(std::move(set.error()));

  // Order matters. The migration creates the version-1 game_sessions that add_outcome_column
  // extends, and the client_event_outbox that packet_analysis_outbox references.
  if (auto migrated = telemetry_schema_migration(db); !migrated) return migrated;
  if (auto added = add_outcome_column(db); !added) return added;
  return run(db, kUnversionedTables);
}

}  // namespace

// SQLite's foreign_key_check lists each violating row. An empty list passes; otherwise only the
// first row's table is named.
std::expected<void, TelemetryDbError> check_telemetry_db_foreign_keys(sqlite::Database& db) {
  auto violations = db.foreign_key_check();
  if (!violations) return failed(std::move(violations.error()));
  if (!violations->empty()) {
    return invalid_data("telemetry database foreign key check failed in " + violations->front().table);
  }
  return {};
}

std::expected<void, TelemetryDbError> quick_check_telemetry_db(sqlite::Database& db) {
  auto rows = db.quick_check();
  if (!rows) return failed(std::move(rows.error()));
  return quick_check_result(*rows);
}

std::expected<void, TelemetryDbError> telemetry_schema_migration(sqlite::Database& db) {
  auto version = schema_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto supported = refuse_newer_schema(*version); !supported) return supported;
  // A file already at version 3 needs no transaction.
  if (*version == kTelemetrySchemaVersion) return {};
  // A negative user_version is upgraded as if it were version 1.
  const std::int64_t from = *version < 0 ? 1 : *version;

  auto upgraded = upgrade(db, from);
  if (upgraded) return {};
  // A failed upgrade may leave BEGIN IMMEDIATE open; rolling back discards every step of it before
  // anything else runs.
  roll_back_if_open(db);
  // Only a version-2 file falls back to resetting the outbox. For example, one that already had a
  // client_event_outbox fails the plain CREATE TABLE. Other versions return the upgrade error as
  // is.
  if (from != 2) return upgraded;

  const TelemetryDbError& first = upgraded.error();
  // If the reset fails too, the error carries both messages as kOther.
  if (auto reset = reset_client_event_outbox(db); !reset) {
    roll_back_if_open(db);
    return std::unexpected(TelemetryDbError(
        TelemetryDbErrorKind::kOther,
        fmt::format("migrate client event outbox: {}; reset failed: {}", first.display(), reset.error().display())));
  }
  TOLV_WARN(kTarget, "queued client events discarded after migration failure", {{"error", first.display()}});
  return {};
}

// Returns false for errors without a SQLite cause, such as kInvalidData.
bool is_damage(const TelemetryDbError& error) {
  const auto& cause = error.sqlite_cause();
  return cause && sqlite::is_damage(*cause);
}

std::expected<SessionNetworkFile, TelemetryDbError> open_session_network_db(const fs::path& path) {
  // A bare file name has no parent path and is refused before anything on disk is touched.
  if (!path.has_parent_path()) {
    return std::unexpected(
        TelemetryDbError(TelemetryDbErrorKind::kInvalidInput, "telemetry database path has no parent"));
  }
  if (auto ec = platform::create_private_directories(path.parent_path())) {
    return std::unexpected(TelemetryDbError::from_error_code(ec));
  }
  sqlite::OpenOptions options;
  options.busy_timeout = kBusyTimeout;
  // A plain path: a data folder named "file:..." or holding "?" must not turn into
  // URI parameters that change how the file is opened.
  options.uri = false;
  return SessionNetworkFile::open(path, options, set_up);
}

}  // namespace tolv::session_telemetry_db
