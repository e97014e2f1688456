#include "desktop_messaging/deactivation_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/kept_aside_test_support.hpp"
#include "util/temp_dir.hpp"

namespace tolv::desktop_messaging {
namespace {

constexpr std::string_view kDevice = "000000000000002A";

class DeactivationStoreTest : public ::testing::Test {
 protected:
  // Rows as "user receipt", read by a connection of the test's own.
  std::vector<std::pair<std::string, std::string>> pending(const DeactivationStore& of) {
    std::vector<std::pair<std::string, std::string>> rows;
    auto db = sqlite::Database::open(store_.path.string()).value();
    auto stmt = db.prepare("SELECT user_id, receipt FROM pending_deactivations WHERE scope=?1 ORDER BY user_id").value();
    EXPECT_TRUE(stmt.bind_text(1, of.messaging_scope));
    while (stmt.step().value() == sqlite::StepResult::kRow) rows.emplace_back(stmt.column_text(0), stmt.column_text(1));
    return rows;
  }

  util::TempDir dir_{"tolv-deactivations"};
  // The folder does not exist yet: the first operation makes it.
  DeactivationStore store_{dir_ / "desktop-messaging" / "app" / "deactivations.sqlite", "prod:key"};
};

TEST_F(DeactivationStoreTest, PendingRecordsAreKeyedAndClearedByReceipt) {
  const auto first = record_pending_deactivation(store_, "user-a", kDevice);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  const auto second = record_pending_deactivation(store_, "user-a", kDevice);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(pending(store_), (std::vector<std::pair<std::string, std::string>>{{"user-a", *second}}));
  EXPECT_EQ(pending_deactivation_receipt(store_, "user-a", kDevice).value(), *second);

  // The older receipt clears nothing: its record was replaced.
  ASSERT_TRUE(clear_pending_deactivation(store_, "user-a", kDevice, *first));
  EXPECT_EQ(pending(store_).size(), 1u);
  ASSERT_TRUE(clear_pending_deactivation(store_, "user-a", kDevice, *second));
  EXPECT_TRUE(pending(store_).empty());
  EXPECT_EQ(pending_deactivation_receipt(store_, "user-a", kDevice).value(), std::nullopt);
}

TEST_F(DeactivationStoreTest, OwnerDeactivations) {
  EXPECT_EQ(take_owner_deactivation(store_, kDevice).value(), std::nullopt);
  ASSERT_TRUE(queue_owner_deactivation(store_, "user-b", kDevice));
  EXPECT_TRUE(pending(store_).empty());

  ASSERT_TRUE(set_messaging_owner(store_, "user-a", kDevice));
  ASSERT_TRUE(queue_owner_deactivation(store_, "user-a", kDevice));
  EXPECT_TRUE(pending(store_).empty());
  ASSERT_TRUE(queue_owner_deactivation(store_, "user-b", kDevice));
  const auto queued = pending(store_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, "user-a");
  ASSERT_TRUE(queue_owner_deactivation(store_, "user-c", kDevice));
  EXPECT_EQ(pending(store_), queued);

  const auto taken = take_owner_deactivation(store_, kDevice).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->user_id, "user-a");
  EXPECT_EQ(pending(store_), (std::vector<std::pair<std::string, std::string>>{{"user-a", taken->receipt}}));

  // The owner row stays until another user's pass claims the device.
  ASSERT_TRUE(set_messaging_owner(store_, "user-b", kDevice));
  EXPECT_EQ(take_owner_deactivation(store_, kDevice).value()->user_id, "user-b");
}

TEST_F(DeactivationStoreTest, ScopesOfOneFileNeverMix) {
  const DeactivationStore dev{store_.path, "dev:key"};
  ASSERT_TRUE(set_messaging_owner(store_, "user-a", kDevice));
  ASSERT_TRUE(record_pending_deactivation(store_, "user-a", kDevice));
  EXPECT_TRUE(pending(dev).empty());
  EXPECT_EQ(take_owner_deactivation(dev, kDevice).value(), std::nullopt);
  EXPECT_EQ(pending_deactivation_receipt(dev, "user-a", kDevice).value(), std::nullopt);
}

TEST_F(DeactivationStoreTest, FailuresGiveTheOneText) {
  // A file where the folder should be.
  std::filesystem::create_directories(store_.path.parent_path().parent_path());
  std::ofstream(store_.path.parent_path()) << "not a folder";
  EXPECT_EQ(record_pending_deactivation(store_, "u", kDevice).error(), kDeactivationStorageUnavailable);
  EXPECT_EQ(take_owner_deactivation(store_, kDevice).error(), kDeactivationStorageUnavailable);
  EXPECT_EQ(set_messaging_owner(store_, "u", kDevice).error(), kDeactivationStorageUnavailable);
}

// Desktop authentication and the synchronization task at once on a damaged file: it goes
// aside once, and no operation's write goes aside with a fresh file another just made.
TEST_F(DeactivationStoreTest, OperationsAtOnceKeepADamagedFileAsideOnce) {
  std::filesystem::create_directories(store_.path.parent_path());
  std::ofstream(store_.path, std::ios::binary) << std::string(5 * 4096, '\0');
  sqlite::testing::KeptAsideNotices notices;
  constexpr int kOperations = 8;
  std::vector<std::expected<std::string, std::string>> receipts(kOperations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOperations; ++i) {
    threads.emplace_back(
        [&, i] { receipts[i] = record_pending_deactivation(store_, "user-" + std::to_string(i), kDevice); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& receipt : receipts) EXPECT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(pending(store_).size(), static_cast<std::size_t>(kOperations));
  EXPECT_EQ(notices.all().size(), 1u);
}

// The sign-out's claim of the owner's record while another connection writes: it waits
// for the writer instead of failing the moment its read would turn into a write.
TEST_F(DeactivationStoreTest, TakeOwnerWaitsForAnotherWriter) {
  ASSERT_TRUE(set_messaging_owner(store_, "user-a", kDevice));
  auto writer_file = open_deactivation_store(store_).value();
  sqlite::Database& writer = writer_file.database();
  auto transaction = writer.begin(sqlite::TransactionKind::kImmediate).value();
  ASSERT_TRUE(writer.exec("INSERT INTO pending_deactivations VALUES('prod:key','user-z','D','r')"));

  std::expected<std::optional<PendingDeactivation>, std::string> taken;
  std::thread sign_out([&] { taken = take_owner_deactivation(store_, kDevice); });
  // Long enough for the sign-out to be inside its transaction, well within its 1 s busy wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(transaction.commit());
  sign_out.join();
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->user_id, "user-a");
  EXPECT_EQ(pending(store_).size(), 2u);
}

}  // namespace
}  // namespace tolv::desktop_messaging
