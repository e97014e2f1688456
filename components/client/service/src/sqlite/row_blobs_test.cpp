/*
 * Tests collect_row_blobs on an in-memory table whose record_proto column has no declared type, so
 * each value keeps the storage class it was inserted with. insert() splices a SQL literal into an
 * INSERT, and collect() selects one event's rows in id order. The cases cover row order and an
 * empty result, each non-BLOB type failing the whole collection, and a step error.
 */
#include "sqlite/row_blobs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tolv::sqlite {
namespace {

using Blob = std::vector<std::uint8_t>;

class RowBlobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(":memory:");
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::make_unique<Database>(std::move(*opened));
    ASSERT_TRUE(db_->exec("CREATE TABLE network_samples (id INTEGER PRIMARY KEY, event_id INTEGER, record_proto)"));
  }

  void insert(std::int64_t event_id, const char* value_sql) {
    ASSERT_TRUE(db_->exec("INSERT INTO network_samples (event_id, record_proto) VALUES (" +
                          std::to_string(event_id) + ", " + value_sql + ")"));
  }

  Result<std::vector<Blob>> collect(std::int64_t event_id) {
    // ORDER BY id fixes the row order that the expected vectors depend on.
    auto stmt = db_->prepare("SELECT record_proto FROM network_samples WHERE event_id = ?1 ORDER BY id");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_int64(1, event_id));
    return collect_row_blobs(std::move(*stmt));
  }

  std::unique_ptr<Database> db_;
};

TEST_F(RowBlobsTest, GathersBlobsInRowOrder) {
  insert(1, "x'0102'");
  insert(2, "x'ff'");
  // x'' is a zero-length BLOB and is collected as an empty vector in the middle of the result;
  // event 2's row is not selected.
  insert(1, "x''");
  insert(1, "x'03'");

  auto none = collect(9);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto rows = collect(1);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<Blob>{{1, 2}, {}, {3}}));
}

TEST_F(RowBlobsTest, AnyOtherValueTypeFailsTheWholeCollection) {
  struct Case {
    const char* value_sql;
    const char* message;
  };
  for (const Case& c : {Case{"NULL", "invalid column type null at index 0"},
                        Case{"7", "invalid column type integer at index 0"},
                        Case{"1.5", "invalid column type real at index 0"},
                        Case{"'text'", "invalid column type text at index 0"}}) {
    ASSERT_TRUE(db_->exec("DELETE FROM network_samples"));
    insert(1, "x'01'");
    // The bad value sits between two good ones, so the blob already gathered is dropped and the
    // third row is never reached.
    insert(1, c.value_sql);
    insert(1, "x'02'");
    auto rows = collect(1);
    ASSERT_FALSE(rows) << c.value_sql;
    EXPECT_EQ(rows.error().code, SQLITE_MISMATCH);
    EXPECT_EQ(rows.error().message, c.message);
  }
}

TEST_F(RowBlobsTest, AStepErrorIsTheResult) {
  // abs() of the smallest integer overflows when the second row is stepped.
  insert(1, "x'01'");
  ASSERT_TRUE(db_->exec("INSERT INTO network_samples (event_id, record_proto) VALUES (2, -9223372036854775808)"));
  // The CASE passes row 1's BLOB through, so one row is gathered before the failing step, yet the
  // result holds only the error.
  auto stmt = db_->prepare("SELECT CASE WHEN event_id = 1 THEN record_proto ELSE abs(record_proto) END "
                           "FROM network_samples ORDER BY id");
  ASSERT_TRUE(stmt);
  auto rows = collect_row_blobs(std::move(*stmt));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "integer overflow");
}

}  // namespace
}  // namespace tolv::sqlite
