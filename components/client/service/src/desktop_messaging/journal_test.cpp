/*
 * Exercises the delivery journal on a real SQLite file in a fresh temporary folder per test. SetUp
 * opens the journal, and each test drives it through its public methods. Results are checked both
 * through those methods and through separate connections that read what was committed. Some tests
 * also write through such a connection to plant rows the journal never produces itself (thousands
 * of expired rows, a negative epoch, a non-integer outcome) and then check how the journal reads
 * them.
 */
#include "desktop_messaging/journal.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "util/temp_dir.hpp"

namespace tolv::desktop_messaging {
namespace {

using namespace std::chrono_literals;

// Shared by most tests. The release test copies it and changes only user_uuid, which is enough for
// a separate row because all three fields belong to the deliveries primary key.
const DeliveryKey kKey{"prod", "0b7a1c2e-6f5d-4c3b-9a8e-7d6c5b4a3f21", "000000000000002A"};

// The journal on a real file, and a second connection that reads what it committed.
class JournalTest : public ::testing::Test {
 protected:
  // A failed open is a fatal assertion here, so gtest skips the test body and no test runs with a
  // null journal_.
  void SetUp() override {
    auto opened = DeliveryJournal::open(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    journal_ = std::move(*opened);
  }

  // Opens a new connection on every call, so it sees only committed rows. A query with no row
  // gives nullopt, and a prepare error is recorded as a non-fatal failure and also gives nullopt.
  std::optional<std::int64_t> read_int(const std::string& sql) {
    auto db = sqlite::Database::open(path_.string());
    auto stmt = db->prepare(sql);
    if (!stmt) ADD_FAILURE() << stmt.error().message;
    if (!stmt || stmt->step().value() != sqlite::StepResult::kRow) return std::nullopt;
    return stmt->column_int64(0);
  }
  std::int64_t rows() { return read_int("SELECT count(*) FROM deliveries").value(); }
  std::optional<std::int64_t> retain_until(std::string_view send_id) {
    return read_int("SELECT retain_until FROM deliveries WHERE send_id='" + std::string(send_id) + "'");
  }

  util::TempDir dir_{"tolv-journal"};
  std::filesystem::path path_ = dir_ / "journal.sqlite";
  std::unique_ptr<DeliveryJournal> journal_;
};

TEST_F(JournalTest, OpensInWalWithTheTablesAsWritten) {
  auto db = sqlite::Database::open(path_.string());
  EXPECT_EQ(db->journal_mode().value(), "wal");
  // Ordered by name, so deliveries comes first. The exact text pins the column order, both primary
  // keys and the default outcome 3, the kFailed a reserved row carries until it is decided.
  auto stmt = db->prepare("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name").value();
  ASSERT_EQ(stmt.step().value(), sqlite::StepResult::kRow);
  EXPECT_EQ(stmt.column_text(0),
            "CREATE TABLE deliveries(environment TEXT NOT NULL, user_uuid TEXT NOT NULL, client_instance_id TEXT NOT "
            "NULL, send_id TEXT NOT NULL, retain_until INTEGER NOT NULL, outcome INTEGER NOT NULL DEFAULT 3, PRIMARY "
            "KEY(environment,user_uuid,client_instance_id,send_id))");
  ASSERT_EQ(stmt.step().value(), sqlite::StepResult::kRow);
  EXPECT_EQ(stmt.column_text(0),
            "CREATE TABLE opt_out_receipts(scope TEXT NOT NULL, auth_subject TEXT NOT NULL, client_instance_id TEXT "
            "NOT NULL, epoch INTEGER NOT NULL, PRIMARY KEY(scope,auth_subject,client_instance_id))");
  // Opening again over the existing tables works.
  EXPECT_TRUE(DeliveryJournal::open(path_));
}

TEST_F(JournalTest, ReserveDecideAndRelease) {
  EXPECT_TRUE(journal_->reserve_delivery(kKey, "send-1", 1'700'000'000'999).value());
  EXPECT_FALSE(journal_->reserve_delivery(kKey, "send-1", 1'800'000'000'000).value());
  // Only the first reservation's expiry counts: 1,700,000,000,999 ms truncates to 1,700,000,000 s,
  // and adding 2,592,000 s of retention gives 1,702,592,000. The later expiry of the refused call
  // changed nothing.
  EXPECT_EQ(retain_until("send-1"), 1'702'592'000);
  EXPECT_EQ(journal_->delivery_outcome(kKey, "send-1").value(), 3);

  ASSERT_TRUE(journal_->set_delivery_outcome(kKey, "send-1", DesktopNotificationOutcome::kSuppressed));
  EXPECT_EQ(journal_->delivery_outcome(kKey, "send-1").value(), 2);
  // The outcome is already decided, so release keeps the row and the count stays 1.
  ASSERT_TRUE(journal_->release_delivery(kKey, "send-1"));
  EXPECT_EQ(rows(), 1);

  // A row still only reserved goes; another user's row of the same send id is another row.
  DeliveryKey other = kKey;
  other.user_uuid = "someone-else";
  EXPECT_TRUE(journal_->reserve_delivery(other, "send-1", 0).value());
  EXPECT_EQ(journal_->delivery_outcome(other, "send-2").value(), std::nullopt);
  // This row is still only reserved, so release deletes it and the count returns to the one
  // decided row.
  ASSERT_TRUE(journal_->release_delivery(other, "send-1"));
  EXPECT_EQ(journal_->delivery_outcome(other, "send-1").value(), std::nullopt);
  EXPECT_EQ(rows(), 1);
}

TEST_F(JournalTest, RetentionIsThirtyDaysPastTheExpiry) {
  // Milliseconds are truncated to whole seconds before the 2,592,000 s are added, so 999 ms gives
  // 0 + 2,592,000. The largest uint64 becomes about 1.8e16 seconds, which still fits the signed
  // 64-bit column once the retention is added.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {1'700'000'000'999, 1'702'592'000},
      {0, 2'592'000},
      {999, 2'592'000},
      {std::numeric_limits<std::uint64_t>::max(),
       static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1000) + 2'592'000},
  };
  for (const auto& [expires, retained] : cases) {
    const std::string send_id = "s" + std::to_string(expires);
    ASSERT_TRUE(journal_->reserve_delivery(kKey, send_id, expires));
    EXPECT_EQ(retain_until(send_id), retained) << expires;
  }
}

TEST_F(JournalTest, PurgeRemovesAThousandExpiredRowsPerCall) {
  {
    auto db = sqlite::Database::open(path_.string()).value();
    // The 2,500 expired rows go in through a second connection in one statement. Their
    // retain_until of 100 lies far before now, and outcome takes its default.
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2500) "
        "INSERT INTO deliveries(environment,user_uuid,client_instance_id,send_id,retain_until) "
        "SELECT 'prod','u','d','old-'||i,100 FROM n"));
  }
  ASSERT_TRUE(journal_->reserve_delivery(kKey, "at-now", 0));  // retain_until 2,592,000
  const auto now = std::chrono::system_clock::time_point(2'592'000s);
  // There are 2,501 rows at the start, and each purge removes at most 1,000, leaving 1,501, 501,
  // then 1. The survivor is at-now, whose retention ends exactly at now and so not before it.
  for (const std::int64_t left : {1501, 501, 1}) {
    ASSERT_TRUE(journal_->purge_delivery_journal(now));
    EXPECT_EQ(rows(), left);
  }
  ASSERT_TRUE(journal_->purge_delivery_journal(now));
  EXPECT_EQ(rows(), 1);
  // Before the epoch reads as 0: nothing is older.
  ASSERT_TRUE(journal_->purge_delivery_journal(std::chrono::system_clock::time_point(-5s)));
  EXPECT_EQ(rows(), 1);
}

TEST_F(JournalTest, OptOutEpochOnlyGrows) {
  EXPECT_EQ(journal_->opt_out_receipt_epoch("prod:key", "user", "dev").value(), 0u);
  ASSERT_TRUE(journal_->record_opt_out_receipt("prod:key", "user", "dev", 5));
  ASSERT_TRUE(journal_->record_opt_out_receipt("prod:key", "user", "dev", 3));
  EXPECT_EQ(journal_->opt_out_receipt_epoch("prod:key", "user", "dev").value(), 5u);
  EXPECT_EQ(journal_->opt_out_receipt_epoch("dev:key", "user", "dev").value(), 0u);

  // 2^63 is one past the largest signed 64-bit value. It comes back as kUnavailable, not a storage
  // error, and 2^63 - 1 is then stored and read back exactly.
  const std::uint64_t too_large = std::uint64_t{1} << 63;
  const auto refused = journal_->record_opt_out_receipt("prod:key", "user", "dev", too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, JournalError::Kind::kUnavailable);
  ASSERT_TRUE(journal_->record_opt_out_receipt("prod:key", "user", "dev", too_large - 1));
  EXPECT_EQ(read_int("SELECT epoch FROM opt_out_receipts"), static_cast<std::int64_t>(too_large - 1));

  // A negative value written by someone else reads as none.
  auto db = sqlite::Database::open(path_.string()).value();
  ASSERT_TRUE(db.exec("UPDATE opt_out_receipts SET epoch=-4"));
  EXPECT_EQ(journal_->opt_out_receipt_epoch("prod:key", "user", "dev").value(), 0u);
}

TEST_F(JournalTest, OutcomesThatAreNoThirtyTwoBitIntegerAreStorageErrors) {
  ASSERT_TRUE(journal_->reserve_delivery(kKey, "a", 0));
  ASSERT_TRUE(journal_->reserve_delivery(kKey, "b", 0));
  auto db = sqlite::Database::open(path_.string()).value();
  // 4294967296 is 2^32, outside int32, and 'x' is text. delivery_outcome answers both with a
  // kStorage error rather than a value.
  ASSERT_TRUE(db.exec("UPDATE deliveries SET outcome=4294967296 WHERE send_id='a';"
                      "UPDATE deliveries SET outcome='x' WHERE send_id='b'"));
  for (const char* send_id : {"a", "b"}) {
    const auto outcome = journal_->delivery_outcome(kKey, send_id);
    ASSERT_FALSE(outcome) << send_id;
    EXPECT_EQ(outcome.error().kind, JournalError::Kind::kStorage);
  }
}

TEST_F(JournalTest, PoisonedLockRefusesEveryOperationAndTouchesNothing) {
  // All four operations called below answer kUnavailable, and rows() of 0 shows the reservation
  // wrote nothing to the file.
  journal_->poison_for_test();
  EXPECT_EQ(journal_->reserve_delivery(kKey, "x", 0).error().kind, JournalError::Kind::kUnavailable);
  EXPECT_EQ(journal_->delivery_outcome(kKey, "x").error().kind, JournalError::Kind::kUnavailable);
  EXPECT_EQ(journal_->purge_delivery_journal(std::chrono::system_clock::now()).error().kind,
            JournalError::Kind::kUnavailable);
  EXPECT_EQ(journal_->record_opt_out_receipt("s", "u", "d", 1).error().kind, JournalError::Kind::kUnavailable);
  EXPECT_EQ(rows(), 0);
}

TEST_F(JournalTest, WarmStatementsArePreparedOnce) {
  for (int i = 0; i < 3; ++i) {
    const std::string send_id = "s" + std::to_string(i);
    ASSERT_TRUE(journal_->reserve_delivery(kKey, send_id, 0));
    ASSERT_TRUE(journal_->set_delivery_outcome(kKey, send_id, DesktopNotificationOutcome::kDisplayed));
    ASSERT_TRUE(journal_->delivery_outcome(kKey, send_id));
  }
  // Nine calls of three kinds expect 3 misses in all, so repeating a call prepares nothing new.
  EXPECT_EQ(journal_->statement_cache_misses(), 3u);
}

}  // namespace
}  // namespace tolv::desktop_messaging
