#include "desktop_messaging/deactivation_store.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <sqlite3.h>

#include "platform/own_file.hpp"
#include "util/uuid.hpp"

namespace tolv::desktop_messaging {
namespace {

// Runs on every open, so each table uses IF NOT EXISTS. The primary keys allow one pending row per
// scope, user and device, and one owner per scope and device.
constexpr std::string_view kOpenBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;\n"
    "        CREATE TABLE IF NOT EXISTS pending_deactivations(scope TEXT NOT NULL,user_id TEXT NOT NULL,device TEXT "
    "NOT NULL,receipt TEXT NOT NULL,PRIMARY KEY(scope,user_id,device));\n"
    "        CREATE TABLE IF NOT EXISTS current_messaging_owners(scope TEXT NOT NULL,device TEXT NOT NULL,user_id TEXT "
    "NOT NULL,PRIMARY KEY(scope,device));";
// A second record for the same scope, user and device replaces the receipt, so a clear using the
// older receipt no longer matches.
constexpr std::string_view kRecordPending =
    "INSERT INTO pending_deactivations(scope,user_id,device,receipt) VALUES(?1,?2,?3,?4) ON "
    "CONFLICT(scope,user_id,device) DO UPDATE SET receipt=excluded.receipt";
constexpr std::string_view kOwner = "SELECT user_id FROM current_messaging_owners WHERE scope=?1 AND device=?2";
// Copies the owner row into pending only when the owner differs from ?3 and no pending row exists.
// Note the order: ?2 is the device and ?3 is the user to exclude.
constexpr std::string_view kQueueOwner =
    "INSERT INTO pending_deactivations(scope,user_id,device,receipt) SELECT scope,user_id,device,?4 FROM "
    "current_messaging_owners WHERE scope=?1 AND device=?2 AND user_id<>?3 ON CONFLICT(scope,user_id,device) DO "
    "NOTHING";
constexpr std::string_view kSetOwner =
    "INSERT INTO current_messaging_owners(scope,device,user_id) VALUES(?1,?2,?3) ON CONFLICT(scope,device) DO "
    "UPDATE SET user_id=excluded.user_id";
constexpr std::string_view kPendingReceipt =
    "SELECT receipt FROM pending_deactivations WHERE scope=?1 AND user_id=?2 AND device=?3";
// The receipt condition makes this a conditional delete: a stale receipt deletes nothing and still
// reports success.
constexpr std::string_view kClearPending =
    "DELETE FROM pending_deactivations WHERE scope=?1 AND user_id=?2 AND device=?3 AND receipt=?4";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kDeactivationStorageUnavailable)); }

// One operation at a time in this process (desktop authentication's and the
// synchronization task's): one that keeps a damaged file aside must never move the
// fresh file another has just written.
std::mutex& one_at_a_time() {
  // A function-local static, initialized once. It is process-wide rather than per path, so
  // operations on different files also run one at a time.
  static std::mutex operations;
  return operations;
}

sqlite::Result<sqlite::DatabaseFile<>> open_file(const DeactivationStore& store) {
  // A bare file name has no folder to create and opens relative to the working directory.
  if (store.path.has_parent_path()) {
    if (const std::error_code ec = platform::create_private_directories(store.path.parent_path())) {
      // A folder failure is reported as an open failure (SQLITE_CANTOPEN), so callers see it
      // through the same error path.
      return std::unexpected(sqlite::SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, ec.message()});
    }
  }
  sqlite::OpenOptions options;
  // Waits up to 1 s for another connection's lock before failing busy.
  // TakeOwnerWaitsForAnotherWriter relies on this.
  options.busy_timeout = std::chrono::milliseconds(1000);
  return sqlite::DatabaseFile<>::open(store.path, options, [](sqlite::Database& db) { return db.exec(kOpenBatch); });
}

// Opens the file, runs `work` (a statement or a whole transaction) and closes it again.
template <class Work>
auto in_store(const DeactivationStore& store, Work work)
    -> std::expected<typename std::invoke_result_t<Work&, sqlite::Database&>::value_type, std::string> {
  // file is declared after lock, so it is destroyed, and the database closed, before the mutex is
  // released.
  std::lock_guard lock(one_at_a_time());
  auto file = open_file(store);
  if (!file) return unavailable();
  auto done = file->run(work);
  if (!done) return unavailable();
  // Lets one template serve both void work (writes) and work that returns a value (reads and the
  // owner take).
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// Prepares `sql`, binds the texts as ?1, ?2, ... and steps once: the first column of a
// row, or none when the statement finished.
sqlite::Result<std::optional<std::string>> run(sqlite::Database& db, std::string_view sql,
                                               std::initializer_list<std::string_view> texts) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite parameters are 1-based, and texts are bound in list order, so each caller's list must
  // follow the ?N numbering of its SQL.
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  auto step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  // kDone means no row. For inserts and deletes this is the normal result.
  if (*step == sqlite::StepResult::kDone) return std::optional<std::string>();
  // Only the first column of the first row is read; any further rows are ignored.
  return std::optional<std::string>(stmt->column_text(0));
}

// A statement whose row, if any, is of no interest.
sqlite::Result<void> write(sqlite::Database& db, std::string_view sql, std::initializer_list<std::string_view> texts) {
  auto done = run(db, sql, texts);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

sqlite::Result<sqlite::DatabaseFile<>> open_deactivation_store(const DeactivationStore& store) {
  std::lock_guard lock(one_at_a_time());
  return open_file(store);
}

std::expected<std::string, std::string> record_pending_deactivation(const DeactivationStore& store,
                                                                    std::string_view user_id, std::string_view device) {
  // The receipt is made before the lock is taken. It is UUID v4 text, 36 characters in the tests.
  std::string receipt = util::new_uuid_v4();
  auto recorded = in_store(store, [&](sqlite::Database& db) {
    return write(db, kRecordPending, {store.messaging_scope, user_id, device, receipt});
  });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return receipt;
}

std::expected<std::optional<PendingDeactivation>, std::string> take_owner_deactivation(const DeactivationStore& store,
                                                                                       std::string_view device) {
  return in_store(store, [&](sqlite::Database& db) -> sqlite::Result<std::optional<PendingDeactivation>> {
    // Immediate: in WAL a read that later turns into a write fails at once with
    // SQLITE_BUSY when another writer came between, and the sign-out would lose its record.
    auto transaction = db.begin(sqlite::TransactionKind::kImmediate);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto owner = run(db, kOwner, {store.messaging_scope, device});
    if (!owner) return std::unexpected(std::move(owner.error()));  // the transaction rolls back
    std::optional<PendingDeactivation> pending;
    if (*owner) {
      // The owner row stays in place. Only a later set_messaging_owner replaces it.
      pending = PendingDeactivation{std::move(**owner), util::new_uuid_v4()};
      auto recorded = write(db, kRecordPending, {store.messaging_scope, pending->user_id, device, pending->receipt});
      if (!recorded) return std::unexpected(std::move(recorded.error()));
    }
    // A failed commit returns an error, and no pending record is kept.
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return pending;
  });
}

StoreResult queue_owner_deactivation(const DeactivationStore& store, std::string_view user_id,
                                     std::string_view device) {
  const std::string receipt = util::new_uuid_v4();
  return in_store(store, [&](sqlite::Database& db) {
    // The device goes before user_id here, to match ?2 and ?3 in kQueueOwner.
    return write(db, kQueueOwner, {store.messaging_scope, device, user_id, receipt});
  });
}

StoreResult set_messaging_owner(const DeactivationStore& store, std::string_view user_id, std::string_view device) {
  return in_store(store,
                  [&](sqlite::Database& db) { return write(db, kSetOwner, {store.messaging_scope, device, user_id}); });
}

std::expected<std::optional<std::string>, std::string> pending_deactivation_receipt(const DeactivationStore& store,
                                                                                    std::string_view user_id,
                                                                                    std::string_view device) {
  return in_store(store, [&](sqlite::Database& db) {
    return run(db, kPendingReceipt, {store.messaging_scope, user_id, device});
  });
}

StoreResult clear_pending_deactivation(const DeactivationStore& store, std::string_view user_id,
                                       std::string_view device, std::string_view receipt) {
  // Success does not mean a row was deleted: a replaced receipt removes nothing.
  return in_store(store, [&](sqlite::Database& db) {
    return write(db, kClearPending, {store.messaging_scope, user_id, device, receipt});
  });
}

}  // namespace tolv::desktop_messaging
