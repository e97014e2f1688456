/*
 * Wraps the SQLite C API in move-only owners that report failure as Result values: a connection, a
 * prepared statement, an open transaction, and a statement lent from a per-connection cache.
 * Database::open checks or makes the file itself before sqlite3_open_v2, then turns on extended
 * result codes. Every error passes through make_error, which keeps SQLite's message only when it
 * belongs to the failing call. A lent statement goes back to the cache reset and unbound when its
 * holder is destroyed, and the least recently used entry beyond capacity is dropped. The cache is
 * always released before the connection closes.
 */
#include "sqlite/sqlite.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/own_file.hpp"

namespace tolv::sqlite {
namespace {

// The error of a call that returned `rc` on `db`. SQLite's message belongs to the
// connection's latest error, so it is used only when that error is this one.
SqliteError make_error(sqlite3* db, int rc) {
  SqliteError error;
  // With no connection, rc is all there is to go on.
  const int latest = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // Only the low byte, the primary code, is compared: an extended SQLITE_IOERR_READ still matches
  // an rc of SQLITE_IOERR, while a message left over from some other error is not used.
  if (db != nullptr && (latest & 0xff) == (rc & 0xff)) {
    error.extended_code = latest;
    error.message = sqlite3_errmsg(db);
  } else {
    error.extended_code = rc;
    error.message = sqlite3_errstr(rc);
  }
  // The primary code is the low byte, e.g. 266 & 0xff gives 10.
  error.code = error.extended_code & 0xff;
  return error;
}

// Whether `name` names a file on disk: not a memory or temporary database, nor a URI
// (whose path SQLite decodes itself).
bool names_a_file(std::string_view name, bool uri) {
  // Without uri, a "file:" name is still a file here; open() then prefixes it with "./".
  return !name.empty() && name != ":memory:" && !(uri && name.starts_with("file:"));
}

// A database file is made here, not by SQLite: its journals take its mode, so all of
// them are the user's alone. Neither a new nor an existing one may be a link, FIFO or
// device: that reads as a file that is no database.
Result<void> check_database_file(const std::string& path, OpenOptions::Mode mode) {
  std::optional<platform::OwnFileError> failed;
  if (mode == OpenOptions::Mode::kReadWriteCreate) {
    if (auto made = platform::ensure_own_file(path); !made) failed = std::move(made.error());
  } else if (auto opened = platform::open_own_file(path); !opened) {
    failed = std::move(opened.error());
  }
  // A missing file is passed on to sqlite3_open_v2, whose flags decide whether that is an error.
  if (!failed || failed->problem == platform::OwnFileProblem::kMissing) return {};
  // A refused file becomes SQLITE_NOTADB, which is_damage counts as damage; any other failure is
  // SQLITE_CANTOPEN.
  const int code = failed->refused() ? SQLITE_NOTADB : SQLITE_CANTOPEN;
  return std::unexpected(SqliteError{code, code, failed->display()});
}

SqliteError misuse(std::string message) {
  return SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, std::move(message)};
}

// Runs a statement that yields one row and reads its first column.
template <class Read>
auto query_single(Database& db, std::string_view sql, Read read)
    -> Result<decltype(read(std::declval<const Statement&>()))> {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  // A statement that finishes without a row is reported as misuse, with the SQL in the message.
  if (*step != StepResult::kRow) {
    return std::unexpected(misuse(fmt::format("no result row from \"{}\"", sql)));
  }
  return read(*stmt);
}

}  // namespace

// Most recently used first.
struct StatementCache {
  struct Entry {
    std::string sql;
    std::unique_ptr<Statement> stmt;
  };
  // Front is the most recently returned entry; a lookup scans the list linearly by SQL text.
  std::list<Entry> entries;
  std::uint64_t misses = 0;

  void give_back(std::string sql, std::unique_ptr<Statement> stmt) {
    // Reset and unbound before it is stored, so the next borrower finds it as if freshly prepared.
    stmt->reset();
    stmt->clear_bindings();
    entries.push_front(Entry{std::move(sql), std::move(stmt)});
    // With a capacity of N, the give-back that makes N+1 entries finalizes the one used longest
    // ago.
    if (entries.size() > Database::kStatementCacheCapacity) entries.pop_back();
  }
};

// ---- Database ----

Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Result<Database> Database::open(const std::string& path, OpenOptions options) {
  int flags = 0;
  switch (options.mode) {
    case OpenOptions::Mode::kReadOnly:
      flags = SQLITE_OPEN_READONLY;
      break;
    case OpenOptions::Mode::kReadWrite:
      flags = SQLITE_OPEN_READWRITE;
      break;
    case OpenOptions::Mode::kReadWriteCreate:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;

  if (names_a_file(path, options.uri)) {
    // The file is checked or made before SQLite sees it, so SQLite never creates it with its own
    // mode.
    if (auto checked = check_database_file(path, options.mode); !checked) return std::unexpected(checked.error());
  }
  // Only a name that starts with "file:" can be read as a URI.
  const std::string name = !options.uri && path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  // With uri off, "file:data" is opened as "./file:data", a plain file of that name.
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Even a failed open may hand back a connection, which holds the message.
  Database db(raw);
  // db already owns raw, so returning here closes the failed handle.
  if (rc != SQLITE_OK) return std::unexpected(make_error(raw, rc));
  // Extended codes from here on, which make_error and is_damage's SQLITE_READONLY_DBMOVED test
  // rely on.
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout) {
    if (auto set = db.set_busy_timeout(*options.busy_timeout); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The cache goes first, so no cached statement keeps the old connection alive past its close.
    cache_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() {
  cache_.reset();
  // close_v2: a statement still alive keeps the connection until it is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<CachedStatement> Database::prepare_cached(std::string_view sql) {
  // cache_ is null after a move; a new one is made on demand.
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto& entries = cache_->entries;
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.sql == sql; });
  if (found != entries.end()) {
    // The entry leaves the list while it is lent, so asking again for the same SQL before its
    // return prepares a second statement; both are kept when they come back.
    CachedStatement lent(cache_.get(), std::move(found->sql), std::move(found->stmt));
    entries.erase(found);
    return lent;
  }
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Misses count only prepares that succeeded.
  ++cache_->misses;
  return CachedStatement(cache_.get(), std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
}

std::uint64_t Database::statement_cache_misses() const { return cache_ ? cache_->misses : 0; }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {}

CachedStatement::~CachedStatement() {
  // A moved-from holder has no cache and gives nothing back.
  if (cache_ != nullptr && stmt_) cache_->give_back(std::move(sql_), std::move(stmt_));
}

Result<void> Database::exec(std::string_view sql) {
  // Copied to get the terminating NUL that sqlite3_exec needs; every statement in the text is run.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed, so sql need not be NUL-terminated.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  // Empty or comment-only text prepares to a null statement with SQLITE_OK.
  if (raw == nullptr) return std::unexpected(misuse("no SQL statement to prepare"));
  Statement stmt(raw);

  // Whatever follows must compile to nothing (white space, comments, ';').
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    // For example, "SELECT 1; -- done" prepares nothing after the ';' and passes, while "SELECT 1;
    // SELECT 2" yields a second statement and fails.
    if (next != nullptr || rc != SQLITE_OK) {
      // sqlite3_finalize on null does nothing, so both failing cases share this line.
      sqlite3_finalize(next);
      return std::unexpected(misuse("more than one SQL statement to prepare"));
    }
  }
  return stmt;
}

Result<Transaction> Database::begin(TransactionKind kind) {
  // IMMEDIATE takes the write lock at BEGIN, so a busy error shows here rather than at the first
  // write; plain BEGIN is deferred.
  auto begun = exec(kind == TransactionKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(std::move(begun.error()));
  // Transaction keeps the raw handle, so the Database must outlive it.
  return Transaction(db_);
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Clamped to int: a negative timeout becomes 0, which turns off waiting, and anything above
  // INT32_MAX ms is capped.
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX);
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  return {};
}

Result<std::int64_t> Database::user_version() {
  return query_single(*this, "PRAGMA user_version",
                      [](const Statement& s) { return s.column_int64(0); });
}

Result<void> Database::set_user_version(std::int32_t version) {
  // PRAGMA takes no parameters; the text is built from an integer only.
  return exec(fmt::format("PRAGMA user_version = {}", version));
}

Result<std::string> Database::journal_mode() {
  return query_single(*this, "PRAGMA journal_mode",
                      [](const Statement& s) { return s.column_text(0); });
}

Result<std::string> Database::set_journal_mode(JournalMode mode) {
  // Returns the mode SQLite reports after the change, which can differ from the one asked for,
  // e.g. "memory" for an in-memory database.
  return query_single(*this,
                      mode == JournalMode::kWal ? "PRAGMA journal_mode=WAL"
                                                : "PRAGMA journal_mode=DELETE",
                      [](const Statement& s) { return s.column_text(0); });
}

Result<void> Database::set_synchronous(Synchronous level) {
  return exec(level == Synchronous::kFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

Result<std::vector<std::string>> Database::quick_check() {
  // Each row is one finding; a sound database yields the single row "ok", which
  // FileConnection::connect tests for.
  auto stmt = prepare("PRAGMA quick_check");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == StepResult::kDone) return rows;
    rows.push_back(stmt->column_text(0));
  }
}

Result<std::vector<ForeignKeyViolation>> Database::foreign_key_check() {
  auto stmt = prepare("PRAGMA foreign_key_check");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<ForeignKeyViolation> violations;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == StepResult::kDone) return violations;
    ForeignKeyViolation v;
    v.table = stmt->column_text(0);
    // The rowid is NULL for a WITHOUT ROWID child table, and v.rowid then keeps its default.
    if (!stmt->column_is_null(1)) v.rowid = stmt->column_int64(1);
    v.parent = stmt->column_text(2);
    v.fk_index = stmt->column_int64(3);
    violations.push_back(std::move(v));
  }
}

Result<void> Database::leave_wal_on_close() {
  // 1 turns off the checkpoint that a closing connection would do, so the -wal file stays for the
  // next open.
  const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// Autocommit off means a transaction is open on the connection.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // This statement is finalized before the other's is taken over.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
Result<void> check_bind(sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK) return std::unexpected(make_error(sqlite3_db_handle(stmt), rc));
  return {};
}
}  // namespace

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(stmt_, sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL instead of the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may go away after the call.
  return check_bind(stmt_, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // Likewise: an empty span is a zero-length blob, not NULL.
  if (value.empty()) return check_bind(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(stmt_,
                    sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(stmt_, sqlite3_bind_null(stmt_, index));
}

Result<StepResult> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  // Any code other than ROW or DONE is an error, BUSY included.
  if (rc == SQLITE_ROW) return StepResult::kRow;
  if (rc == SQLITE_DONE) return StepResult::kDone;
  return std::unexpected(make_error(sqlite3_db_handle(stmt_), rc));
}

// Reset's return code repeats the last step's error, which was already reported, so it is dropped.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      // SQLITE_NULL and any unknown code both map to kNull.
      return ColumnType::kNull;
  }
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // Text first, then its length: the order SQLite's conversion rules ask for.
  const auto* text = sqlite3_column_text(stmt_, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // NULL gives empty text, the same as ''.
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), size);
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  auto view = column_blob_view(column);
  // A copy, so it outlives the next step, unlike the view.
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

std::span<const std::uint8_t> Statement::column_blob_view(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // A NULL and a zero-length BLOB both come back as an empty span.
  if (data == nullptr) return {};
  return {data, size};
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // Rolls back this holder's open transaction before taking the other's.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  // An error may already have ended the transaction; a ROLLBACK then would only fail.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Transaction::commit() {
  // A second commit or rollback on the same holder is refused as misuse.
  if (db_ == nullptr) return std::unexpected(misuse("transaction already ended"));
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  // A failed COMMIT, e.g. SQLITE_BUSY, can leave the transaction open; db_ is kept then, so
  // rollback or the destructor still ends it.
  if (rc != SQLITE_OK) {
    auto error = make_error(db_, rc);
    if (sqlite3_get_autocommit(db_) != 0) db_ = nullptr;  // SQLite rolled it back itself
    return std::unexpected(std::move(error));
  }
  db_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return std::unexpected(misuse("transaction already ended"));
  // Marked ended up front; restored below only if the ROLLBACK fails and leaves the transaction
  // open.
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db) != 0) return {};  // already rolled back by an error
  const int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    auto error = make_error(db, rc);
    if (sqlite3_get_autocommit(db) == 0) db_ = db;  // still open: the destructor retries
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace tolv::sqlite
