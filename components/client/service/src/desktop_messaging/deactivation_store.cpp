#include "desktop_messaging/deactivation_store.hpp"

#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "platform/own_file.hpp"
#include "util/uuid.hpp"

namespace tolv::desktop_messaging {
namespace {

constexpr std::string_view kOpenBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;\n"
    "        CREATE TABLE IF NOT EXISTS pending_deactivations(scope TEXT NOT NULL,user_id TEXT NOT NULL,device TEXT "
    "NOT NULL,receipt TEXT NOT NULL,PRIMARY KEY(scope,user_id,device));\n"
    "        CREATE TABLE IF NOT EXISTS current_messaging_owners(scope TEXT NOT NULL,device TEXT NOT NULL,user_id TEXT "
    "NOT NULL,PRIMARY KEY(scope,device));";
constexpr std::string_view kRecordPending =
    "INSERT INTO pending_deactivations(scope,user_id,device,receipt) VALUES(?1,?2,?3,?4) ON "
    "CONFLICT(scope,user_id,device) DO UPDATE SET receipt=excluded.receipt";
constexpr std::string_view kOwner = "SELECT user_id FROM current_messaging_owners WHERE scope=?1 AND device=?2";
constexpr std::string_view kQueueOwner =
    "INSERT INTO pending_deactivations(scope,user_id,device,receipt) SELECT scope,user_id,device,?4 FROM "
    "current_messaging_owners WHERE scope=?1 AND device=?2 AND user_id<>?3 ON CONFLICT(scope,user_id,device) DO "
    "NOTHING";
constexpr std::string_view kSetOwner =
    "INSERT INTO current_messaging_owners(scope,device,user_id) VALUES(?1,?2,?3) ON CONFLICT(scope,device) DO "
    "UPDATE SET user_id=excluded.user_id";
constexpr std::string_view kPendingReceipt =
    "SELECT receipt FROM pending_deactivations WHERE scope=?1 AND user_id=?2 AND device=?3";
constexpr std::string_view kClearPending =
    "DELETE FROM pending_deactivations WHERE scope=?1 AND user_id=?2 AND device=?3 AND receipt=?4";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kDeactivationStorageUnavailable)); }

// Prepares `sql`, binds the texts as ?1, ?2, ... and steps once: the first column of a
// row, or none when the statement finished.
sqlite::Result<std::optional<std::string>> run(sqlite::Database& db, std::string_view sql,
                                               std::initializer_list<std::string_view> texts) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  auto step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == sqlite::StepResult::kDone) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

}  // namespace

sqlite::Result<sqlite::Database> open_deactivation_store(const DeactivationStore& store) {
  if (store.path.has_parent_path()) {
    if (const std::error_code ec = platform::create_private_directories(store.path.parent_path())) return std::unexpected(sqlite::SqliteError{SQLITE_CANTOPEN, SQLITE_CANTOPEN, ec.message()});
  }
  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(1000);
  auto db = sqlite::Database::open(store.path.string(), options);
  if (!db) return db;
  if (auto made = db->exec(kOpenBatch); !made) {
    // A damaged file may be kept aside: its log stays as it was found.
    (void)db->leave_wal_on_close();
    return std::unexpected(std::move(made.error()));
  }
  return db;
}

std::expected<std::string, std::string> record_pending_deactivation(const DeactivationStore& store,
                                                                    std::string_view user_id, std::string_view device) {
  std::string receipt = util::new_uuid_v4();
  auto db = open_deactivation_store(store);
  if (!db) return unavailable();
  if (!run(*db, kRecordPending, {store.messaging_scope, user_id, device, receipt})) return unavailable();
  return receipt;
}

std::expected<std::optional<PendingDeactivation>, std::string> take_owner_deactivation(const DeactivationStore& store,
                                                                                       std::string_view device) {
  auto db = open_deactivation_store(store);
  if (!db) return unavailable();
  // Immediate: in WAL a read that later turns into a write fails at once with SQLITE_BUSY
  // when another writer came between, and the sign-out would lose its record.
  auto transaction = db->begin(sqlite::TransactionKind::kImmediate);
  if (!transaction) return unavailable();
  auto owner = run(*db, kOwner, {store.messaging_scope, device});
  if (!owner) return unavailable();  // the transaction rolls back
  std::optional<PendingDeactivation> pending;
  if (*owner) {
    pending = PendingDeactivation{std::move(**owner), util::new_uuid_v4()};
    if (!run(*db, kRecordPending, {store.messaging_scope, pending->user_id, device, pending->receipt})) {
      return unavailable();
    }
  }
  if (!transaction->commit()) return unavailable();
  return pending;
}

StoreResult queue_owner_deactivation(const DeactivationStore& store, std::string_view user_id,
                                     std::string_view device) {
  const std::string receipt = util::new_uuid_v4();
  auto db = open_deactivation_store(store);
  if (!db) return unavailable();
  if (!run(*db, kQueueOwner, {store.messaging_scope, device, user_id, receipt})) return unavailable();
  return {};
}

StoreResult set_messaging_owner(const DeactivationStore& store, std::string_view user_id, std::string_view device) {
  auto db = open_deactivation_store(store);
  if (!db) return unavailable();
  if (!run(*db, kSetOwner, {store.messaging_scope, device, user_id})) return unavailable();
  return {};
}

std::expected<std::optional<std::string>, std::string> pending_deactivation_receipt(const DeactivationStore& store,
                                                                                    std::string_view user_id,
                                                                                    std::string_view device) {
  auto db = open_deactivation_store(store);
  if (!db) return unavailable();
  auto receipt = run(*db, kPendingReceipt, {store.messaging_scope, user_id, device});
  if (!receipt) return unavailable();
  return std::move(*receipt);
}

StoreResult clear_pending_deactivation(const DeactivationStore& store, std::string_view user_id,
                                       std::string_view device, std::string_view receipt) {
  auto db = open_deactivation_store(store);
  if (!db) return unavailable();
  if (!run(*db, kClearPending, {store.messaging_scope, user_id, device, receipt})) return unavailable();
  return {};
}

}  // namespace tolv::desktop_messaging
