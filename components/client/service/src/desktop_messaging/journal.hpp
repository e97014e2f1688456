#pragma once
// The delivery journal ("journal.sqlite"): which campaign deliveries were already
// decided for a user on this device, with their outcome, so that none is shown twice
// and every outcome can be acknowledged again; and the opt-out generations already
// reported to the control plane. One connection behind a mutex, kept by the
// synchronization task for its life. A damaged file, found at the open or by any
// operation, is kept aside and made anew, and the operation runs on the fresh file
// (sqlite::DatabaseFile): the rows of the damaged file are lost to the journal.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "rt/poison_lock.hpp"
#include "sqlite/database_file.hpp"

namespace tolv::desktop_messaging {

// Whose deliveries: the environment, the desktop user and this installation.
struct DeliveryKey {
  std::string environment;
  std::string user_uuid;
  std::string client_instance_id;

  friend bool operator==(const DeliveryKey&, const DeliveryKey&) = default;
};

// The numbers of DESKTOP_NOTIFICATION_OUTCOME_*; a reserved row carries kFailed until
// it is decided, so an interrupted display never repeats.
enum class DesktopNotificationOutcome : std::int32_t {
  kUnspecified = 0,
  kDisplayed = 1,
  kSuppressed = 2,
  kFailed = 3,
};

struct JournalError {
  enum class Kind { kStorage, kUnavailable };
  Kind kind = Kind::kStorage;
  sqlite::SqliteError storage;  // kStorage only

  [[nodiscard]] std::string display() const;
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

// Rows outlive their delivery's expiry by this much.
inline constexpr std::int64_t kDeliveryRetentionSeconds = 2'592'000;
// Rows removed by one purge at most.
inline constexpr int kJournalPurgeBatch = 1000;

class DeliveryJournal {
 public:
  // Opens or creates the file (the folder must exist), WAL with synchronous FULL.
  [[nodiscard]] static JournalResult<std::unique_ptr<DeliveryJournal>> open(const std::filesystem::path& path);

  // True when the row was new; an existing row is left as it is. Expiry in Unix
  // milliseconds; the row is kept 30 days past it.
  [[nodiscard]] JournalResult<bool> reserve_delivery(const DeliveryKey& key, std::string_view send_id,
                                                     std::uint64_t expires_at_unix_ms);
  [[nodiscard]] JournalResult<std::optional<std::int32_t>> delivery_outcome(const DeliveryKey& key,
                                                                            std::string_view send_id);
  [[nodiscard]] JournalResult<void> set_delivery_outcome(const DeliveryKey& key, std::string_view send_id,
                                                         DesktopNotificationOutcome outcome);
  // Removes the row only while it is still merely reserved.
  [[nodiscard]] JournalResult<void> release_delivery(const DeliveryKey& key, std::string_view send_id);
  // At most kJournalPurgeBatch rows whose retention ended before `now`.
  [[nodiscard]] JournalResult<void> purge_delivery_journal(std::chrono::system_clock::time_point now);

  // Keeps the larger of the stored and the given epoch; an epoch of 2^63 or more is
  // refused (unavailable).
  [[nodiscard]] JournalResult<void> record_opt_out_receipt(std::string_view scope, std::string_view auth_subject,
                                                           std::string_view client_instance_id, std::uint64_t epoch);
  // 0 without a row (or a stored value of 0 or less).
  [[nodiscard]] JournalResult<std::uint64_t> opt_out_receipt_epoch(std::string_view scope,
                                                                   std::string_view auth_subject,
                                                                   std::string_view client_instance_id);

  // For the benchmark: statements the connection had to prepare.
  [[nodiscard]] std::uint64_t statement_cache_misses();
  // Tests: the lock as a failed holder leaves it.
  void poison_for_test();

  explicit DeliveryJournal(sqlite::DatabaseFile<> file) : file_(std::move(file)) {}

 private:
  // Runs `work` on the file under the lock: a storage error, or unavailable when poisoned.
  template <class Work>
  auto run(Work work) -> JournalResult<typename std::invoke_result_t<Work&, sqlite::Database&>::value_type>;

  rt::PoisonLock<sqlite::DatabaseFile<>> file_;
};

}  // namespace tolv::desktop_messaging
