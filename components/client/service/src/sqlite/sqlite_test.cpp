#include "sqlite/sqlite.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "util/temp_dir.hpp"

namespace tolv::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T ok(Result<T> result) {
  // The streamed error() is only evaluated when the expectation fails, so it is never read from a
  // Result that holds a value.
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return std::move(result).value();  // throws on error: gtest reports it
}
// With no value to hand back, an error is only recorded and the test goes on.
void ok(Result<void> result) { EXPECT_TRUE(result.has_value()) << result.error().display(); }

class SqliteTest : public ::testing::Test {
 protected:
  // Tests that reopen the same file rely on the shared default name resolving to the same path
  // inside this fixture's directory.
  std::string path(const char* name = "test.sqlite3") const { return (dir_ / name).string(); }

  static int count(Database& db, const char* table) {
    // The table name is pasted into the SQL text because SQLite can't bind identifiers; callers
    // pass only literal names.
    auto stmt = ok(db.prepare(std::string("SELECT count(*) FROM ") + table));
    EXPECT_EQ(ok(stmt.step()), StepResult::kRow);
    return static_cast<int>(stmt.column_int64(0));
  }

  // Each TEST_F builds a new fixture object, so each test gets its own dir_.
  util::TempDir dir_{"tolv-sqlite"};
};

TEST_F(SqliteTest, BlobRoundTripKeepsEveryByteAndEmptyIsNotNull) {
  auto db = ok(Database::open(path()));
  ok(db.exec("CREATE TABLE kv (id INTEGER PRIMARY KEY, value BLOB NOT NULL)"));

  // The blobs cover an embedded and a trailing zero byte, a leading 0x00 with 0xFF and 0x80, an
  // empty blob and a 70000-byte one.
  const std::vector<std::vector<std::uint8_t>> blobs = {
      {0x0A, 0x00}, {0x00, 0xFF, 0x00, 0x80}, {}, std::vector<std::uint8_t>(70000, 0xAB)};
  auto insert = ok(db.prepare("INSERT INTO kv(id, value) VALUES(?1, ?2)"));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    ok(insert.bind_int64(1, static_cast<std::int64_t>(i)));
    // The empty blob passes the NOT NULL column only if it binds as a zero-length blob rather than
    // NULL.
    ok(insert.bind_blob(2, blobs[i]));
    EXPECT_EQ(ok(insert.step()), StepResult::kDone);
    // reset() keeps bindings, but both parameters are rebound on every pass anyway.
    insert.reset();
  }

  auto select = ok(db.prepare("SELECT value FROM kv WHERE id=?1"));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    ok(select.bind_int64(1, static_cast<std::int64_t>(i)));
    ASSERT_EQ(ok(select.step()), StepResult::kRow);
    // Checked for every row, so the empty blob must come back typed as a blob, not NULL.
    EXPECT_EQ(select.column_type(0), ColumnType::kBlob);
    EXPECT_EQ(select.column_blob(0), blobs[i]);
    // The view is read before the next step() at 311, which would end its validity.
    auto view = select.column_blob_view(0);
    EXPECT_TRUE(std::equal(view.begin(), view.end(), blobs[i].begin(), blobs[i].end()));
    // id is the primary key, so exactly one row matches and the second step finishes.
    EXPECT_EQ(ok(select.step()), StepResult::kDone);
    select.reset();
  }
}

TEST_F(SqliteTest, TypedBindsAndColumns) {
  auto db = ok(Database::open(":memory:"));
  ok(db.exec("CREATE TABLE v (i INTEGER, d REAL, t TEXT, n)"));
  auto insert = ok(db.prepare("INSERT INTO v VALUES(?1, ?2, ?3, ?4)"));

  // Outside text goes in verbatim, whatever it looks like.
  const std::string hostile = "x'); DROP TABLE v; --";
  // The length argument keeps the middle NUL; constructing from the literal alone would stop at
  // it.
  const std::string with_nul("a\0b", 3);
  struct Row {
    std::int64_t i;
    double d;
    std::string t;
  };
  // Rows hit both int64 limits and doubles such as 0.1 that aren't exact in binary; REAL is stored
  // as a double, so exact equality on read still holds.
  const std::vector<Row> rows = {{std::numeric_limits<std::int64_t>::min(), -0.5, hostile},
                                 {std::numeric_limits<std::int64_t>::max(), 1e300, with_nul},
                                 {0, 0.1, ""}};
  for (const auto& r : rows) {
    ok(insert.bind_int64(1, r.i));
    ok(insert.bind_double(2, r.d));
    ok(insert.bind_text(3, r.t));
    ok(insert.bind_null(4));
    EXPECT_EQ(ok(insert.step()), StepResult::kDone);
    EXPECT_EQ(db.changes(), 1);
    insert.reset();
  }
  // v has no INTEGER PRIMARY KEY and starts empty, so the three inserts get rowids 1, 2 and 3.
  EXPECT_EQ(db.last_insert_rowid(), 3);

  // ORDER BY rowid makes the rows come back in insert order, matching the loop over `rows`.
  auto select = ok(db.prepare("SELECT i, d, t, n FROM v ORDER BY rowid"));
  // column_count() is read before the first step; it needs only the prepared statement.
  ASSERT_EQ(select.column_count(), 4);
  for (const auto& r : rows) {
    ASSERT_EQ(ok(select.step()), StepResult::kRow);
    EXPECT_EQ(select.column_type(0), ColumnType::kInteger);
    EXPECT_EQ(select.column_type(1), ColumnType::kFloat);
    EXPECT_EQ(select.column_type(2), ColumnType::kText);  // "" is text, not NULL
    EXPECT_EQ(select.column_type(3), ColumnType::kNull);
    EXPECT_TRUE(select.column_is_null(3));
    EXPECT_FALSE(select.column_is_null(2));
    EXPECT_EQ(select.column_int64(0), r.i);
    EXPECT_EQ(select.column_double(1), r.d);
    EXPECT_EQ(select.column_text(2), r.t);
  }
  EXPECT_EQ(ok(select.step()), StepResult::kDone);

  // Empty values without storage behind them are still empty text and blob, not NULL.
  auto type_of = ok(db.prepare("SELECT typeof(?1), typeof(?2)"));
  // A default string_view and an empty span carry no storage; typeof must still report "text" and
  // "blob".
  ok(type_of.bind_text(1, std::string_view{}));
  ok(type_of.bind_blob(2, std::span<const std::uint8_t>{}));
  ASSERT_EQ(ok(type_of.step()), StepResult::kRow);
  EXPECT_EQ(type_of.column_text(0), "text");
  EXPECT_EQ(type_of.column_text(1), "blob");
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodesAndMessages) {
  auto db = ok(Database::open(":memory:"));
  ok(db.exec("CREATE TABLE p (id INTEGER PRIMARY KEY CHECK(id = 1), value BLOB NOT NULL);"
             "CREATE TABLE u (name TEXT UNIQUE);"
             "INSERT INTO p VALUES(1, x'00'); INSERT INTO u VALUES('a');"));
  struct Case {
    const char* sql;
    int code;
    int extended;
    const char* message;
  };
  // Messages are compared verbatim in SQLite's wording: the duplicate INTEGER PRIMARY KEY is
  // reported as "UNIQUE constraint failed" while its extended code is PRIMARYKEY.
  const Case cases[] = {
      {"INSERT INTO p VALUES(1, x'01')", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY,
       "UNIQUE constraint failed: p.id"},
      {"INSERT INTO p VALUES(2, x'01')", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_CHECK,
       "CHECK constraint failed: id = 1"},
      {"UPDATE p SET value = NULL", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_NOTNULL,
       "NOT NULL constraint failed: p.value"},
      {"INSERT INTO u VALUES('a')", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE,
       "UNIQUE constraint failed: u.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = ok(db.prepare(c.sql));
    auto step = stmt.step();
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().code, c.code);
    EXPECT_EQ(step.error().extended_code, c.extended);
    EXPECT_EQ(step.error().display(), c.message);
    // exec reports the same.
    auto exec = db.exec(c.sql);
    ASSERT_FALSE(exec.has_value());
    EXPECT_EQ(exec.error().display(), c.message);
  }

  // A syntax error is reported by prepare(), before any step.
  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_EQ(syntax.error().display(), "near \"SELEC\": syntax error");

  auto stmt = ok(db.prepare("SELECT ?1"));
  // "SELECT ?1" has one parameter, so index 2 is out of range; SQLite's message says "column" even
  // for a parameter.
  auto range = stmt.bind_int64(2, 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().code, SQLITE_RANGE);
  EXPECT_EQ(range.error().display(), "column index out of range");
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
  auto db = ok(Database::open(":memory:"));
  ok(db.exec("CREATE TABLE t (x); CREATE TABLE u (y);"));  // exec runs several
  // Trailing white space and a comment after the single statement are accepted.
  EXPECT_TRUE(db.prepare("SELECT 1;  -- trailing comment\n").has_value());

  auto two = db.prepare("DELETE FROM t; DROP TABLE u");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().code, SQLITE_MISUSE);
  EXPECT_EQ(two.error().display(), "more than one SQL statement to prepare");
  // If DROP TABLE u had run, count() would fail to prepare, so a clean 0 proves neither statement
  // executed.
  EXPECT_EQ(count(db, "u"), 0);  // still there

  // Text with no statement at all is refused the same way as two statements.
  auto none = db.prepare("  -- nothing");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, SQLITE_MISUSE);
}

TEST_F(SqliteTest, OpenFailsWithSqliteText) {
  OpenOptions no_create;
  no_create.mode = OpenOptions::Mode::kReadWrite;
  // kReadWrite lacks create, so the missing file fails and must not appear afterwards.
  auto missing = Database::open(path("absent.sqlite3"), no_create);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().display(), "unable to open database file");
  EXPECT_FALSE(fs::exists(path("absent.sqlite3")));

  // Even the default create mode fails when the parent folder doesn't exist.
  auto no_dir = Database::open((dir_ / "no" / "such.sqlite3").string());
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().code, SQLITE_CANTOPEN);
}

TEST_F(SqliteTest, FilesAreTheUsersAloneJournalsIncluded) {
  // The umask is restored right after open() so later file creation in the process is unaffected;
  // the journals are created later under the restored mask.
  const auto old_mask = ::umask(022);  // the common one, which would leave them readable
  auto db = ok(Database::open(path()));
  ::umask(old_mask);
  // The -wal and -shm files exist only in WAL mode after a write, hence the mode switch and insert
  // before checking.
  EXPECT_EQ(ok(db.set_journal_mode(JournalMode::kWal)), "wal");
  ok(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Exact equality means no group, other or execute bit may be set.
    EXPECT_EQ(fs::status(path() + suffix).permissions(), fs::perms::owner_read | fs::perms::owner_write) << suffix;
  }
}

// Whatever sits at the name instead of a file is refused before SQLite touches it: no
// write lands in a link's target or a device, and callers keep it aside as unreadable.
TEST_F(SqliteTest, ALinkFifoOrFolderAtTheNameIsNoDatabase) {
  // The victim's known content is checked at the end to show that no open wrote through the link.
  std::ofstream(dir_ / "victim") << "victim";
  fs::create_symlink(dir_ / "victim", dir_ / "link.sqlite3");
  // Both links are reported as symbolic links, whatever their target, because the name itself is
  // inspected.
  fs::create_symlink("/dev/zero", dir_ / "zero.sqlite3");
  ASSERT_EQ(::mkfifo(path("fifo.sqlite3").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.sqlite3");
  const struct {
    const char* name;
    const char* what;
  } cases[] = {
      {"link.sqlite3", "a symbolic link"},
      {"zero.sqlite3", "a symbolic link"},
      {"fifo.sqlite3", "a FIFO"},
      {"folder.sqlite3", "a folder"},
  };
  for (const auto& c : cases) {
    // Read-only opening is refused as well, not only opening that may create.
    for (const auto mode : {OpenOptions::Mode::kReadWriteCreate, OpenOptions::Mode::kReadOnly}) {
      OpenOptions options;
      options.mode = mode;
      auto db = Database::open(path(c.name), options);
      ASSERT_FALSE(db.has_value()) << c.name;
      EXPECT_EQ(db.error().code, SQLITE_NOTADB) << c.name;
      EXPECT_EQ(db.error().display(), path(c.name) + " is " + c.what + ", not a regular file");
    }
  }
  std::ifstream victim(dir_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = ok(Database::open(path()));
  ok(db.exec("CREATE TABLE t (x)"));
  {
    // A default begin() is deferred.
    auto tx = ok(db.begin());
    EXPECT_TRUE(db.in_transaction());
    ok(db.exec("INSERT INTO t VALUES(1)"));
  }  // dropped: rolled back
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "t"), 0);

  {
    auto tx = ok(db.begin(TransactionKind::kImmediate));
    ok(db.exec("INSERT INTO t VALUES(1)"));
    ok(tx.rollback());
    // rollback() already ended the transaction, so commit() has nothing left to commit and must
    // fail.
    EXPECT_FALSE(tx.commit().has_value());  // already ended
  }
  EXPECT_EQ(count(db, "t"), 0);

  {
    auto tx = ok(db.begin(TransactionKind::kImmediate));
    ok(db.exec("INSERT INTO t VALUES(1)"));
    ok(tx.commit());
  }
  EXPECT_FALSE(db.in_transaction());
  // A second connection reads the file, showing the committed row reached disk rather than just
  // this connection's view.
  auto reopened = ok(Database::open(path()));
  EXPECT_EQ(count(reopened, "t"), 1);
}

TEST_F(SqliteTest, TransactionEndedBySqliteIsNotRolledBackTwice) {
  auto db = ok(Database::open(":memory:"));
  ok(db.exec("CREATE TABLE t (x)"));
  {
    auto tx = ok(db.begin());
    ok(db.exec("INSERT INTO t VALUES(1)"));
    // The explicit ROLLBACK ends the transaction outside the Transaction object; its destructor
    // then must not roll back the autocommitted insert of 2.
    ok(db.exec("ROLLBACK"));  // ended behind the Transaction's back
    ok(db.exec("INSERT INTO t VALUES(2)"));  // autocommit, must survive the destructor
  }
  EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(SqliteTest, ImmediateTransactionIsBusyWhileAnotherWriterHoldsTheLock) {
  auto holder = ok(Database::open(path()));
  ok(holder.exec("CREATE TABLE t (x)"));
  OpenOptions options;
  // Only `other` waits on a lock: its BEGIN IMMEDIATE retries for about 50ms, then fails with
  // SQLITE_BUSY.
  options.busy_timeout = 50ms;
  auto other = ok(Database::open(path(), options));

  auto held = ok(holder.begin(TransactionKind::kImmediate));
  auto busy = other.begin(TransactionKind::kImmediate);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, SQLITE_BUSY);
  EXPECT_EQ(busy.error().display(), "database is locked");
  // A refused BEGIN IMMEDIATE leaves the connection outside any transaction.
  EXPECT_FALSE(other.in_transaction());

  // A deferred BEGIN takes no lock; its first write is what meets the busy writer.
  auto deferred = ok(other.begin());
  auto write = other.exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().code, SQLITE_BUSY);
  ok(deferred.rollback());

  // Committing releases the holder's write lock, so the next IMMEDIATE begin on `other` succeeds.
  ok(held.commit());
  auto now_free = ok(other.begin(TransactionKind::kImmediate));
  ok(now_free.commit());
}

TEST_F(SqliteTest, UserVersionPersists) {
  {
    auto db = ok(Database::open(path()));
    // A freshly created file starts at user_version 0.
    EXPECT_EQ(ok(db.user_version()), 0);
    ok(db.set_user_version(3));
    EXPECT_EQ(ok(db.user_version()), 3);
  }
  auto db = ok(Database::open(path()));
  EXPECT_EQ(ok(db.user_version()), 3);
  // The value is a signed 32-bit field, so a negative version round-trips.
  ok(db.set_user_version(-7));
  EXPECT_EQ(ok(db.user_version()), -7);
}

TEST_F(SqliteTest, WalAndSynchronousFull) {
  auto db = ok(Database::open(path()));
  // A newly created file starts in the rollback-journal "delete" mode.
  EXPECT_EQ(ok(db.journal_mode()), "delete");
  EXPECT_EQ(ok(db.set_journal_mode(JournalMode::kWal)), "wal");
  EXPECT_EQ(ok(db.journal_mode()), "wal");
  ok(db.set_synchronous(Synchronous::kFull));
  auto sync = ok(db.prepare("PRAGMA synchronous"));
  ASSERT_EQ(ok(sync.step()), StepResult::kRow);
  // 2 is the number SQLite reports for synchronous FULL.
  EXPECT_EQ(sync.column_int64(0), 2);

  // An in-memory database can't use WAL: SQLite answers with what it kept.
  auto memory = ok(Database::open(":memory:"));
  EXPECT_EQ(ok(memory.set_journal_mode(JournalMode::kWal)), "memory");
}

TEST_F(SqliteTest, QuickCheckOnGoodAndDamagedFiles) {
  {
    auto db = ok(Database::open(path()));
    ok(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t(v)"));
    auto tx = ok(db.begin());
    auto insert = ok(db.prepare("INSERT INTO t(v) VALUES(?1)"));
    for (int i = 0; i < 500; ++i) {
      // 500 rows of about 103-byte text plus an index spread over many pages, so the last page
      // holds table or index data.
      ok(insert.bind_text(1, std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i)));
      ok(insert.step());
      insert.reset();
    }
    ok(tx.commit());
    EXPECT_EQ(ok(db.quick_check()), std::vector<std::string>{"ok"});
  }

  // Scribble over the middle of the last page, as a torn or bad write would.
  fs::copy_file(path(), path("damaged.sqlite3"));
  {
    const auto size = fs::file_size(path("damaged.sqlite3"));
    // The offsets below assume 4096-byte pages; requiring more than eight pages keeps the damaged
    // page well away from the file header.
    ASSERT_GT(size, 8 * 4096u);
    std::fstream f(path("damaged.sqlite3"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 4096 + 100));
    const std::string junk(200, '\xFF');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto damaged = ok(Database::open(path("damaged.sqlite3")));
  auto rows = ok(damaged.quick_check());
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows, std::vector<std::string>{"ok"});
  // Only the leading line of the first report row is pinned; the rest of SQLite's text is not.
  EXPECT_TRUE(rows[0].starts_with("*** in database main ***\n")) << rows[0];

  // A file that isn't a database at all can't even be checked.
  { std::ofstream(path("garbage.sqlite3"), std::ios::binary) << std::string(8192, 'g'); }
  // The garbage file opens without error; it is the check that first reads it and fails.
  auto garbage = ok(Database::open(path("garbage.sqlite3")));
  auto check = garbage.quick_check();
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().code, SQLITE_NOTADB);
  EXPECT_EQ(check.error().display(), "file is not a database");
}

TEST_F(SqliteTest, ForeignKeyCheckListsViolations) {
  auto db = ok(Database::open(":memory:"));
  ok(db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
             "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"
             "INSERT INTO parent VALUES(1); INSERT INTO child VALUES(10, 1);"));
  EXPECT_TRUE(ok(db.foreign_key_check()).empty());

  // foreign_keys is off, so the dangling child row is stored, and foreign_key_check must still
  // find it.
  ok(db.exec("INSERT INTO child VALUES(11, 2)"));  // foreign_keys is off by default
  auto violations = ok(db.foreign_key_check());
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].table, "child");
  // id is an INTEGER PRIMARY KEY, so the reported rowid equals the child's id, 11.
  EXPECT_EQ(violations[0].rowid, 11);
  EXPECT_EQ(violations[0].parent, "parent");
  // The child's single foreign key has index 0.
  EXPECT_EQ(violations[0].fk_index, 0);
}

TEST_F(SqliteTest, MovedDatabaseKeepsItsStatementsAndTransactions) {
  auto first = ok(Database::open(":memory:"));
  ok(first.exec("CREATE TABLE t (x)"));
  auto stmt = ok(first.prepare("INSERT INTO t VALUES(7)"));
  auto tx = ok(first.begin());
  // The statement and transaction were made before the move and must keep working through the
  // moved connection.
  Database moved = std::move(first);
  ok(stmt.step());
  ok(tx.commit());
  EXPECT_EQ(count(moved, "t"), 1);
}

TEST_F(SqliteTest, StatementCacheReusesResetsAndKeepsTheLatestSixteen) {
  auto db = ok(Database::open(path()));
  ok(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  ok(db.exec("INSERT INTO t VALUES(1,'a'),(2,'b')"));
  const std::string select = "SELECT v FROM t WHERE id>=?1 ORDER BY id";
  {
    auto stmt = ok(db.prepare_cached(select));
    ok(stmt->bind_int64(1, 1));
    EXPECT_EQ(ok(stmt->step()), StepResult::kRow);
    EXPECT_EQ(stmt->column_text(0), "a");
    // Given back with a row still pending and its binding set.
  }
  {
    auto stmt = ok(db.prepare_cached(select));
    // The count stays 1, so this borrow reused the statement given back above.
    EXPECT_EQ(db.statement_cache_misses(), 1u);
    // Unbound ?1 is NULL: no row matches, so the old binding is gone and the scan starts over.
    EXPECT_EQ(ok(stmt->step()), StepResult::kDone);
    stmt->reset();
    ok(stmt->bind_int64(1, 2));
    EXPECT_EQ(ok(stmt->step()), StepResult::kRow);
    EXPECT_EQ(stmt->column_text(0), "b");
  }
  {
    // Lent twice at once: the second is prepared of its own.
    auto first = ok(db.prepare_cached(select));
    // The first borrow is still out, so this one costs a second prepare; both return to the cache
    // when the block ends.
    auto second = ok(db.prepare_cached(select));
    EXPECT_EQ(db.statement_cache_misses(), 2u);
  }

  // Sixteen others push the least recently used out; the newest stay.
  for (int i = 0; i < 16; ++i) (void)ok(db.prepare_cached("SELECT " + std::to_string(i)));
  const std::uint64_t before = db.statement_cache_misses();
  (void)ok(db.prepare_cached("SELECT 15"));
  EXPECT_EQ(db.statement_cache_misses(), before);
  (void)ok(db.prepare_cached(select));
  EXPECT_EQ(db.statement_cache_misses(), before + 1);

  // A failed prepare yields an error rather than a CachedStatement.
  EXPECT_FALSE(db.prepare_cached("SELECT FROM").has_value());

  // The cache moves with its connection.
  Database moved = std::move(db);
  (void)ok(moved.prepare_cached("SELECT 15"));
  // The miss count and the cached "SELECT 15" moved with the connection, so this borrow is a hit.
  EXPECT_EQ(moved.statement_cache_misses(), before + 1);
}

}  // namespace
}  // namespace tolv::sqlite
