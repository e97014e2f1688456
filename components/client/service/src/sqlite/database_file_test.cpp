#include "sqlite/database_file.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlite/kept_aside_test_support.hpp"
#include "util/temp_dir.hpp"

namespace tolv::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DatabaseFileTest : public ::testing::Test {
 protected:
  DatabaseFile<> open() {
    OpenOptions options;
    options.busy_timeout = 20ms;
    auto file = DatabaseFile<>::open(path_, options, [this](Database& db) {
      ++set_ups_;
      return db.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (x UNIQUE)");
    });
    EXPECT_TRUE(file) << file.error().message;
    return std::move(*file);
  }

  util::TempDir dir_{"tolv-database-file"};
  fs::path path_ = dir_ / "store.sqlite3";
  int set_ups_ = 0;
  testing::KeptAsideNotices notices_;
};

// Only damage sends the file aside and runs the work again, and only once: a fresh file
// that fails too answers with its error, and nothing else is moved.
TEST_F(DatabaseFileTest, OnlyDamageRunsTheWorkAgainAndOnlyOnce) {
  auto file = open();
  ASSERT_TRUE(file.run([](Database& db) { return db.exec("INSERT INTO t VALUES (1)"); }));
  auto other = Database::open(path_.string());
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::function<Result<void>(Database&)> work;
    int code;
    int runs;
    std::size_t kept;
  };
  const Case cases[] = {
      {"constraint", [](Database& db) { return db.exec("INSERT INTO t VALUES (1)"); }, SQLITE_CONSTRAINT, 1, 0},
      {"busy",
       [&](Database& db) {
         EXPECT_TRUE(other->exec("BEGIN IMMEDIATE"));
         auto written = db.exec("INSERT INTO t VALUES (2)");
         EXPECT_TRUE(other->exec("ROLLBACK"));
         return written;
       },
       SQLITE_BUSY, 1, 0},
      {"damage every time", [](Database&) -> Result<void> { return std::unexpected(damage("found by the store")); },
       SQLITE_CORRUPT, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    int runs = 0;
    auto done = file.run([&](Database& db) {
      ++runs;
      return c.work(db);
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, c.code);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(notices_.all().size(), c.kept);
  }
  EXPECT_TRUE(file.run([](Database& db) { return db.exec("INSERT INTO t VALUES (3)"); })) << "the fresh file serves";
}

// A file deleted under the open connection is no damage: the next work makes it anew,
// nothing is told, and the set-up runs on the new file.
TEST_F(DatabaseFileTest, AFileDeletedWhileOpenIsMadeAnew) {
  auto file = open();
  ASSERT_TRUE(file.run([](Database& db) { return db.exec("INSERT INTO t VALUES (1)"); }));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  ASSERT_TRUE(file.run([](Database& db) { return db.exec("INSERT INTO t VALUES (1)"); }));
  EXPECT_EQ(set_ups_, 2);
  EXPECT_TRUE(notices_.all().empty());
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace tolv::sqlite
