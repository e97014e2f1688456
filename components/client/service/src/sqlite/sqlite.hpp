#pragma once
// A small RAII wrapper over the SQLite C interface. Every database of the service goes
// through it.
//
//   OpenOptions options;
//   options.busy_timeout = std::chrono::milliseconds(1000);
//   auto db = Database::open(path, options);
//   auto stmt = db->prepare("SELECT value FROM t WHERE id=?1");
//   stmt->bind_int64(1, id);
//   if (stmt->step() == StepResult::kRow) use(stmt->column_blob(0));
//
// Values from outside always go in through binds, never into SQL text. A Database and
// its Statements belong to one thread at a time (the connection is opened without
// SQLite's own mutex by default); callers serialise use. Errors are values: every
// fallible call returns std::expected<_, SqliteError>.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolv::sqlite {

// A failed SQLite call. `code` is the primary result code (SQLITE_BUSY, ...),
// `extended_code` the extended one (SQLITE_CONSTRAINT_UNIQUE, ...), both as in
// <sqlite3.h>. `message` is SQLite's own text ("UNIQUE constraint failed: t.id",
// "database is locked").
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::string message;

  [[nodiscard]] const std::string& display() const { return message; }
};

template <class T>
using Result = std::expected<T, SqliteError>;

struct OpenOptions {
  enum class Mode { kReadOnly, kReadWrite, kReadWriteCreate };
  Mode mode = Mode::kReadWriteCreate;
  // Accept "file:..." names as URIs. Off, every name is a plain path, also where SQLite
  // was built to read URIs whatever the flags say.
  bool uri = true;
  bool no_mutex = true;   // off: the owner serialises every use
  // How long a statement retries on a locked file before failing with SQLITE_BUSY;
  // nullopt keeps SQLite's default (fail at once).
  std::optional<std::chrono::milliseconds> busy_timeout;
};

enum class StepResult { kRow, kDone };

enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

enum class JournalMode { kDelete, kWal };
enum class Synchronous { kNormal, kFull };

enum class TransactionKind {
  kDeferred,   // BEGIN: locks are taken by the first read or write
  kImmediate,  // BEGIN IMMEDIATE: the write lock is taken at once (or SQLITE_BUSY)
};

// One row of PRAGMA foreign_key_check.
struct ForeignKeyViolation {
  std::string table;                // table holding the violating row
  std::optional<std::int64_t> rowid;  // absent for WITHOUT ROWID tables
  std::string parent;               // the table it refers to
  std::int64_t fk_index = 0;        // which foreign key of `table`
};

class Statement;
class Transaction;
class CachedStatement;
struct StatementCache;

// An open connection; move-only, closed on destruction.
class Database {
 public:
  // Opens (by default creates) the file; ":memory:" gives a private in-memory database.
  // A file it creates has mode 0600, and so have its journals. A name that is a link,
  // FIFO, device or folder fails with SQLITE_NOTADB naming what it is, before SQLite
  // touches it. Extended result codes are switched on.
  [[nodiscard]] static Result<Database> open(const std::string& path, OpenOptions options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more ';'-separated statements that return nothing of interest.
  [[nodiscard]] Result<void> exec(std::string_view sql);

  // Prepares exactly one statement; text after it other than white space or comments
  // is refused (SQLITE_MISUSE), as it would otherwise be dropped silently.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // The statement for `sql` from the connection's cache (prepared on a miss), reset and
  // without bindings; it goes back to the cache when the CachedStatement ends. The cache
  // keeps the kStatementCacheCapacity statements used last. Must not outlive the Database.
  static constexpr std::size_t kStatementCacheCapacity = 16;
  [[nodiscard]] Result<CachedStatement> prepare_cached(std::string_view sql);
  // How often prepare_cached had to prepare.
  [[nodiscard]] std::uint64_t statement_cache_misses() const;

  // BEGIN or BEGIN IMMEDIATE; the Transaction rolls back unless committed.
  [[nodiscard]] Result<Transaction> begin(TransactionKind kind = TransactionKind::kDeferred);

  [[nodiscard]] Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // PRAGMA user_version (a signed 32-bit value in the file).
  [[nodiscard]] Result<std::int64_t> user_version();
  [[nodiscard]] Result<void> set_user_version(std::int32_t version);

  // PRAGMA journal_mode: the current mode, lower-case ("delete", "wal", "memory", ...).
  [[nodiscard]] Result<std::string> journal_mode();
  // Sets it and returns the mode SQLite reports afterwards, which may differ (an
  // in-memory database stays "memory").
  [[nodiscard]] Result<std::string> set_journal_mode(JournalMode mode);
  [[nodiscard]] Result<void> set_synchronous(Synchronous level);

  // PRAGMA quick_check: every result row. A sound database gives exactly {"ok"}. A file
  // too damaged to run the check gives an error instead (e.g. SQLITE_CORRUPT,
  // SQLITE_NOTADB).
  [[nodiscard]] Result<std::vector<std::string>> quick_check();
  // PRAGMA foreign_key_check: every violation; empty when there is none.
  [[nodiscard]] Result<std::vector<ForeignKeyViolation>> foreign_key_check();

  // Closing will neither copy the write-ahead log into the file nor delete it, so a file
  // about to be kept aside stays as it was found.
  [[nodiscard]] Result<void> leave_wal_on_close();

  [[nodiscard]] std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;
  // True between BEGIN and its COMMIT/ROLLBACK (also after an error left it open).
  [[nodiscard]] bool in_transaction() const;

  // For calls this wrapper doesn't cover. Stays owned by the Database.
  [[nodiscard]] sqlite3* native_handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A prepared statement; move-only, finalized on destruction. Must not outlive its
// Database. Parameter and column indexes follow SQLite: parameters from 1 ("?1"),
// columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_double(int index, double value);
  // Text and blobs are copied by SQLite: the argument need not outlive the call.
  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] Result<void> bind_null(int index);

  // kRow: a row is ready for the column getters; kDone: finished (step again after
  // reset()). A constraint failure and the like come back as the error.
  [[nodiscard]] Result<StepResult> step();

  // Back to before the first step; bindings are kept. Never fails: an error of the
  // last step was already reported by step().
  void reset();
  void clear_bindings();

  // Column getters read the current row; SQLite converts between types as its own
  // rules say (NULL reads as 0, "" or an empty blob). Check column_type() first where
  // the stored type matters.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] ColumnType column_type(int column) const;
  [[nodiscard]] bool column_is_null(int column) const;
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] double column_double(int column) const;
  [[nodiscard]] std::string column_text(int column) const;
  [[nodiscard]] std::vector<std::uint8_t> column_blob(int column) const;
  // Valid until the next step, reset or destruction.
  [[nodiscard]] std::span<const std::uint8_t> column_blob_view(int column) const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by the connection's cache; move-only.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_.get(); }

 private:
  friend class Database;
  CachedStatement(StatementCache* cache, std::string sql, std::unique_ptr<Statement> stmt)
      : cache_(cache), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  StatementCache* cache_;
  std::string sql_;
  std::unique_ptr<Statement> stmt_;
};

// A transaction in progress; move-only. Destroying it without commit() rolls back
// (errors of that rollback are dropped: there is nobody to tell). Must not outlive its
// Database.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. On failure the transaction is still this object's: when SQLite kept it
  // open (SQLITE_BUSY) the destructor rolls it back unless commit() is retried.
  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();

 private:
  friend class Database;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace tolv::sqlite
