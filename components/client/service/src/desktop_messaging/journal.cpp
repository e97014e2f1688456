/*
 * Keeps a SQLite journal of delivery decisions and opt-out receipts. A row is reserved with a
 * default outcome, then either updated with the decided outcome or released while still at that
 * default; old rows are purged in batches. Opt-out receipts keep the highest epoch seen for each
 * scope, subject and instance. Every operation goes through run, which locks the shared database
 * holder, refuses with kUnavailable when the holder is poisoned, and wraps SQLite failures as
 * kStorage. Statements are prepared through a per-database cache, so repeated calls reuse them.
 */
#include "desktop_messaging/journal.hpp"

#include <limits>
#include <stdexcept>

#include <sqlite3.h>

namespace tolv::desktop_messaging {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Outcome defaults to 3, which marks a reserved row with no decision yet; kRelease deletes only
// rows still at 3. The table's primary key makes a second reservation of the same key and send id
// a no-op.
constexpr std::string_view kOpenBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;\n"
    "            CREATE TABLE IF NOT EXISTS deliveries(environment TEXT NOT NULL, user_uuid TEXT NOT NULL, "
    "client_instance_id TEXT NOT NULL, send_id TEXT NOT NULL, retain_until INTEGER NOT NULL, outcome INTEGER NOT "
    "NULL DEFAULT 3, PRIMARY KEY(environment,user_uuid,client_instance_id,send_id));";
constexpr std::string_view kCreateOptOutReceipts =
    "CREATE TABLE IF NOT EXISTS opt_out_receipts(scope TEXT NOT NULL, auth_subject TEXT NOT NULL, "
    "client_instance_id TEXT NOT NULL, epoch INTEGER NOT NULL, PRIMARY KEY(scope,auth_subject,client_instance_id));";
// OR IGNORE leaves an existing row untouched and changes() at 0, which reserve_delivery reports as
// false.
constexpr std::string_view kReserve =
    "INSERT OR IGNORE INTO deliveries(environment,user_uuid,client_instance_id,send_id,retain_until) "
    "VALUES(?1,?2,?3,?4,?5)";
constexpr std::string_view kOutcome =
    "SELECT outcome FROM deliveries WHERE environment=?1 AND user_uuid=?2 AND client_instance_id=?3 AND send_id=?4";
constexpr std::string_view kSetOutcome =
    "UPDATE deliveries SET outcome=?5 WHERE environment=?1 AND user_uuid=?2 AND client_instance_id=?3 AND send_id=?4";
constexpr std::string_view kRelease =
    "DELETE FROM deliveries WHERE environment=?1 AND user_uuid=?2 AND client_instance_id=?3 AND send_id=?4 AND "
    "outcome=3";
// Deletes at most 1000 expired rows per call, so a large backlog needs repeated purges.
constexpr std::string_view kPurge =
    "DELETE FROM deliveries WHERE rowid IN (SELECT rowid FROM deliveries WHERE retain_until < ?1 LIMIT 1000)";
// The stored epoch only grows: an older epoch leaves a newer receipt in place.
constexpr std::string_view kRecordOptOut =
    "INSERT INTO opt_out_receipts(scope,auth_subject,client_instance_id,epoch) VALUES(?1,?2,?3,?4) ON "
    "CONFLICT(scope,auth_subject,client_instance_id) DO UPDATE SET epoch=MAX(epoch,excluded.epoch)";
constexpr std::string_view kOptOutEpoch =
    "SELECT epoch FROM opt_out_receipts WHERE scope=?1 AND auth_subject=?2 AND client_instance_id=?3";

JournalError storage(sqlite::SqliteError error) { return JournalError{JournalError::Kind::kStorage, std::move(error)}; }
JournalError unavailable() { return JournalError{JournalError::Kind::kUnavailable, {}}; }

// Caps the sum at kI64Max instead of overflowing: a = kI64Max - 5 with b = 10 gives kI64Max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kI64Max - b ? kI64Max : a + b; }

// Binds the key as ?1 ?2 ?3 and the send id as ?4.
sqlite::Result<void> bind_row(sqlite::Statement& stmt, const DeliveryKey& key, std::string_view send_id) {
  // Binds ?1 to ?4 in key order and stops at the first failed bind.
  for (auto [index, text] : {std::pair<int, std::string_view>{1, key.environment},
                             {2, key.user_uuid},
                             {3, key.client_instance_id},
                             {4, send_id}}) {
    if (auto bound = stmt.bind_text(index, text); !bound) return bound;
  }
  return {};
}

// Binds parameters from ?1 upward in the order given.
sqlite::Result<void> bind_texts(sqlite::Statement& stmt, std::initializer_list<std::string_view> texts) {
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt.bind_text(index++, text); !bound) return bound;
  }
  return {};
}

// Runs a statement to its end.
sqlite::Result<void> step_through(sqlite::Statement& stmt) {
  // Steps until kDone, skipping any rows, and returns the first step error.
  for (;;) {
    auto step = stmt.step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == sqlite::StepResult::kDone) return {};
  }
}

}  // namespace

std::string JournalError::display() const {
  return kind == Kind::kUnavailable ? std::string("delivery journal unavailable") : storage.message;
}

// A one-second busy timeout lets calls wait on a locked database. The initializer runs the table
// setup batches in order and aborts on the first failure.
JournalResult<std::unique_ptr<DeliveryJournal>> DeliveryJournal::open(const std::filesystem::path& path) {
  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(1000);
  auto file = sqlite::DatabaseFile<>::open(path, options, [](sqlite::Database& db) -> sqlite::Result<void> {
    for (std::string_view batch : {kOpenBatch, kCreateOptOutReceipts}) {
      if (auto made = db.exec(batch); !made) return made;
    }
    return {};
  });
  if (!file) return std::unexpected(storage(std::move(file.error())));
  return std::make_unique<DeliveryJournal>(std::move(*file));
}

// Holds the file lock for the whole unit of work, so every statement of one journal call runs
// without interleaving other calls on this object.
template <class Work>
auto DeliveryJournal::run(Work work)
    -> JournalResult<typename std::invoke_result_t<Work&, sqlite::Database&>::value_type> {
  auto file = file_.lock();
  if (file.poisoned()) return std::unexpected(unavailable());
  auto done = file->run(work);
  if (!done) return std::unexpected(storage(std::move(done.error())));
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// Milliseconds become seconds before the retention is added: 1,800,000,000,000 ms gives
// 1,800,000,000 s, and huge values cap at kI64Max before the saturating add. Returns true only
// when a new row was inserted.
JournalResult<bool> DeliveryJournal::reserve_delivery(const DeliveryKey& key, std::string_view send_id,
                                                      std::uint64_t expires_at_unix_ms) {
  const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(expires_at_unix_ms / 1000, kI64Max));
  const std::int64_t retain_until = saturating_add(seconds, kDeliveryRetentionSeconds);
  return run([&](sqlite::Database& db) -> sqlite::Result<bool> {
    auto stmt = db.prepare_cached(kReserve);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_row(**stmt, key, send_id); !bound) return std::unexpected(std::move(bound.error()));
    if (auto bound = (*stmt)->bind_int64(5, retain_until); !bound) return std::unexpected(std::move(bound.error()));
    if (auto done = step_through(**stmt); !done) return std::unexpected(std::move(done.error()));
    return db.changes() == 1;
  });
}

// No row gives nullopt. A stored value that is not an integer or does not fit 32 bits is reported
// as SQLITE_MISMATCH rather than truncated.
JournalResult<std::optional<std::int32_t>> DeliveryJournal::delivery_outcome(const DeliveryKey& key,
                                                                             std::string_view send_id) {
  return run([&](sqlite::Database& db) -> sqlite::Result<std::optional<std::int32_t>> {
    auto stmt = db.prepare_cached(kOutcome);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_row(**stmt, key, send_id); !bound) return std::unexpected(std::move(bound.error()));
    auto step = (*stmt)->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == sqlite::StepResult::kDone) return std::optional<std::int32_t>();
    const std::int64_t value = (*stmt)->column_int64(0);
    if ((*stmt)->column_type(0) != sqlite::ColumnType::kInteger || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(sqlite::SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, "outcome out of range"});
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(value));
  });
}

// An UPDATE that matches no row is not an error, so setting an outcome for a missing row succeeds
// without effect.
JournalResult<void> DeliveryJournal::set_delivery_outcome(const DeliveryKey& key, std::string_view send_id,
                                                          DesktopNotificationOutcome outcome) {
  return run([&](sqlite::Database& db) -> sqlite::Result<void> {
    auto stmt = db.prepare_cached(kSetOutcome);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_row(**stmt, key, send_id); !bound) return bound;
    if (auto bound = (*stmt)->bind_int64(5, static_cast<std::int64_t>(outcome)); !bound) return bound;
    return step_through(**stmt);
  });
}

// The outcome=3 condition means a row that already holds a decision survives a release.
JournalResult<void> DeliveryJournal::release_delivery(const DeliveryKey& key, std::string_view send_id) {
  return run([&](sqlite::Database& db) -> sqlite::Result<void> {
    auto stmt = db.prepare_cached(kRelease);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_row(**stmt, key, send_id); !bound) return bound;
    return step_through(**stmt);
  });
}

// Negative times clamp to 0 seconds. Rows whose retain_until is below now in seconds are removed,
// limited by kPurge's batch size.
JournalResult<void> DeliveryJournal::purge_delivery_journal(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t seconds = since_epoch < 0 ? 0 : since_epoch;
  return run([&](sqlite::Database& db) -> sqlite::Result<void> {
    auto stmt = db.prepare_cached(kPurge);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = (*stmt)->bind_int64(1, seconds); !bound) return bound;
    return step_through(**stmt);
  });
}

JournalResult<void> DeliveryJournal::record_opt_out_receipt(std::string_view scope, std::string_view auth_subject,
                                                            std::string_view client_instance_id, std::uint64_t epoch) {
  // Refused before the lock: the column is a signed 64-bit integer.
  if (epoch > static_cast<std::uint64_t>(kI64Max)) return std::unexpected(unavailable());
  return run([&](sqlite::Database& db) -> sqlite::Result<void> {
    auto stmt = db.prepare_cached(kRecordOptOut);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_texts(**stmt, {scope, auth_subject, client_instance_id}); !bound) return bound;
    if (auto bound = (*stmt)->bind_int64(4, static_cast<std::int64_t>(epoch)); !bound) return bound;
    return step_through(**stmt);
  });
}

// A missing row or a stored epoch at or below zero reads as 0.
JournalResult<std::uint64_t> DeliveryJournal::opt_out_receipt_epoch(std::string_view scope,
                                                                    std::string_view auth_subject,
                                                                    std::string_view client_instance_id) {
  return run([&](sqlite::Database& db) -> sqlite::Result<std::uint64_t> {
    auto stmt = db.prepare_cached(kOptOutEpoch);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_texts(**stmt, {scope, auth_subject, client_instance_id}); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    auto step = (*stmt)->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == sqlite::StepResult::kDone) return std::uint64_t{0};
    const std::int64_t epoch = (*stmt)->column_int64(0);
    return epoch > 0 ? static_cast<std::uint64_t>(epoch) : std::uint64_t{0};
  });
}

// Any journal error reads as 0 misses.
std::uint64_t DeliveryJournal::statement_cache_misses() {
  auto misses = run([](sqlite::Database& db) -> sqlite::Result<std::uint64_t> { return db.statement_cache_misses(); });
  return misses.value_or(0);
}

// Throws while file_ is locked and catches the exception after the guard is unwound, so the guard
// is destroyed during an exception; later run calls check poisoned() on the holder.
void DeliveryJournal::poison_for_test() {
  try {
    auto file = file_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tolv::desktop_messaging
