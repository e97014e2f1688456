/*
 * Tests the notification preference object in two ways. The first uses an in-memory fake store
 * whose reads and writes each test controls; these tests pin the generation rules, error passing,
 * the change counter and the poisoned lock. The fake records every write, so a case can check both
 * the answer and exactly what reached the store, while a change receiver shows whether the write
 * was announced. The second uses the real registry store of the current user's hive, located
 * through the CORVAN_SERVICE_DATA_DIR variable that each of those tests sets and restores.
 */
#include "desktop_messaging/notification_preferences.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "startup_preferences/notification_preference.hpp"
#include "util/temp_dir.hpp"

namespace tolv::desktop_messaging {
namespace {

namespace fs = std::filesystem;
using startup_preferences::Outcome;
using startup_preferences::StoredNotificationPreference;

// 2^63 - 1, equal to uint64 max shifted right by one: the highest generation a disable can reach
// before update refuses to raise it.
constexpr std::uint64_t kMaxGeneration = 9223372036854775807ULL;

// One recorded write. The defaulted == lets a case compare the whole write list at once.
struct Write {
  std::uint64_t generation;
  bool enabled;
  friend bool operator==(const Write&, const Write&) = default;
};

// Keeps the value in memory; the test sets what reads and writes answer.
struct FakeStoreState {
  // What reads answer, with nullopt meaning no stored preference. Each successful write replaces
  // it.
  std::optional<StoredNotificationPreference> value;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  // Makes the read throw while update holds the store lock, which is how the poisoned-lock test
  // poisons it.
  bool throw_on_read = false;
  std::vector<Write> writes;
};

class FakeStore final : public startup_preferences::NotificationPreferenceStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeStoreState> state) : state_(std::move(state)) {}

  Outcome<std::optional<StoredNotificationPreference>> read_notification_preference() const override {
    if (state_->throw_on_read) throw std::runtime_error("store failed while locked");
    if (state_->read_error) return std::unexpected(*state_->read_error);
    return state_->value;
  }
  Outcome<void> write_notification_preference(std::uint64_t generation, bool enabled) const override {
    // A failing write records nothing and leaves value as it was.
    if (state_->write_error) return std::unexpected(*state_->write_error);
    state_->writes.push_back({generation, enabled});
    state_->value = StoredNotificationPreference{generation, enabled};
    return {};
  }

 private:
  // Shared with the fixture, so a test can change the answers after the store has moved into the
  // preferences object. The const methods change the state through this pointer.
  std::shared_ptr<FakeStoreState> state_;
};

class NotificationPreferencesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeStoreState> state_ = std::make_shared<FakeStoreState>();
  std::shared_ptr<NotificationPreferences> prefs_ = new_notification_preferences(std::make_unique<FakeStore>(state_));
};

TEST(NotificationPreferencesWithoutStore, SnapshotIsEmptyAndUpdateIsRefused) {
  // Both ways of having no store: a null store pointer and no app id.
  for (auto prefs : {new_notification_preferences(std::unique_ptr<startup_preferences::NotificationPreferenceStore>()),
                     new_notification_preferences(std::nullopt)}) {
    auto changes = subscribe_notification_preference_changes(*prefs);
    EXPECT_EQ(notification_preferences_snapshot(*prefs).value(), NotificationPreferenceSnapshot{});
    for (bool initialize_only : {false, true}) {
      auto updated = update_notification_preferences(*prefs, false, initialize_only);
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), "notification preferences are unavailable");
    }
    EXPECT_FALSE(changes.has_changed());
  }
}

TEST_F(NotificationPreferencesTest, SnapshotReportsTheStoredValue) {
  EXPECT_EQ(notification_preferences_snapshot(*prefs_).value(), NotificationPreferenceSnapshot{});
  // The store is read on every snapshot, so changing the fake's value shows up at once.
  state_->value = StoredNotificationPreference{7, true};
  EXPECT_EQ(notification_preferences_snapshot(*prefs_).value(), (NotificationPreferenceSnapshot{true, true, 7}));
  state_->value = StoredNotificationPreference{8, false};
  EXPECT_EQ(notification_preferences_snapshot(*prefs_).value(), (NotificationPreferenceSnapshot{true, false, 8}));
}

TEST_F(NotificationPreferencesTest, UpdateKeepsTheGeneration) {
  struct Case {
    const char* name;
    std::optional<StoredNotificationPreference> stored;
    bool enabled;
    bool initialize_only;
    std::optional<Write> written;  // nullopt: nothing written
    NotificationPreferenceSnapshot answer;
  };
  // Disabling writes the stored generation plus one, or 1 on an empty store, while enabling writes
  // it unchanged. With initialize_only, an existing value is answered as it is and nothing is
  // written, even when it differs from the request. The last two cases show that a disable can
  // reach kMaxGeneration and an enable still works there.
  const Case cases[] = {
      {"enable on empty store", std::nullopt, true, false, Write{0, true}, {true, true, 0}},
      {"disable on empty store", std::nullopt, false, false, Write{1, false}, {true, false, 1}},
      {"initialize empty store", std::nullopt, false, true, Write{1, false}, {true, false, 1}},
      {"initialize keeps disabled", StoredNotificationPreference{1, false}, true, true, std::nullopt,
       {true, false, 1}},
      {"initialize keeps enabled", StoredNotificationPreference{4, true}, false, true, std::nullopt,
       {true, true, 4}},
      {"enable keeps generation", StoredNotificationPreference{1, false}, true, false, Write{1, true},
       {true, true, 1}},
      {"disable raises generation", StoredNotificationPreference{1, true}, false, false, Write{2, false},
       {true, false, 2}},
      {"disable again raises again", StoredNotificationPreference{2, false}, false, false, Write{3, false},
       {true, false, 3}},
      {"last generation reachable", StoredNotificationPreference{kMaxGeneration - 1, true}, false, false,
       Write{kMaxGeneration, false}, {true, false, kMaxGeneration}},
      {"enable at the last generation", StoredNotificationPreference{kMaxGeneration, false}, true, false,
       Write{kMaxGeneration, true}, {true, true, kMaxGeneration}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own stored value and an empty write list.
    state_->value = c.stored;
    state_->writes.clear();
    auto updated = update_notification_preferences(*prefs_, c.enabled, c.initialize_only);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, c.answer);
    if (c.written) {
      EXPECT_EQ(state_->writes, std::vector<Write>{*c.written});
    } else {
      EXPECT_TRUE(state_->writes.empty());
    }
  }
}

TEST_F(NotificationPreferencesTest, EveryDisableRaisesTheGeneration) {
  // From an empty store, three disables give 1, 2, 3; an enable keeps 3, and the next disable
  // gives 4.
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(update_notification_preferences(*prefs_, false, false).value().generation, expected);
  }
  EXPECT_EQ(update_notification_preferences(*prefs_, true, false).value().generation, 3u);
  EXPECT_EQ(update_notification_preferences(*prefs_, false, false).value().generation, 4u);
}

TEST_F(NotificationPreferencesTest, ExhaustedGenerationWritesNothing) {
  auto changes = subscribe_notification_preference_changes(*prefs_);
  // The highest usable generation and a stored value above it are both refused for a disable,
  // since the bound is checked with greater-or-equal. Neither case writes or announces.
  for (std::uint64_t generation : {kMaxGeneration, std::uint64_t{0xFFFF'FFFF'FFFF'FFFF}}) {
    state_->value = StoredNotificationPreference{generation, true};
    auto updated = update_notification_preferences(*prefs_, false, false);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "notification preference generation exhausted");
  }
  EXPECT_TRUE(state_->writes.empty());
  EXPECT_FALSE(changes.has_changed());
}

TEST_F(NotificationPreferencesTest, StoreErrorsArePassedOnUnchanged) {
  auto changes = subscribe_notification_preference_changes(*prefs_);
  state_->read_error = "notification registry operation failed: Access is denied. (os error 5)";
  // Read errors come back word for word, for the snapshot and for both update modes, since
  // initialize_only also reads first.
  EXPECT_EQ(notification_preferences_snapshot(*prefs_).error(), *state_->read_error);
  EXPECT_EQ(update_notification_preferences(*prefs_, true, false).error(), *state_->read_error);
  EXPECT_EQ(update_notification_preferences(*prefs_, false, true).error(), *state_->read_error);

  state_->read_error.reset();
  state_->value = StoredNotificationPreference{3, true};
  state_->write_error = "invalid notification preference value";
  // The write of generation 4 fails, so the fake keeps 3 and no change is announced.
  EXPECT_EQ(update_notification_preferences(*prefs_, false, false).error(), *state_->write_error);
  EXPECT_EQ(state_->value, (StoredNotificationPreference{3, true}));
  EXPECT_FALSE(changes.has_changed());
}

TEST_F(NotificationPreferencesTest, ChangeCounterAdvancesAfterWritesOnly) {
  auto changes = subscribe_notification_preference_changes(*prefs_);
  EXPECT_EQ(changes.borrow(), 0u);

  ASSERT_TRUE(notification_preferences_snapshot(*prefs_));
  EXPECT_FALSE(changes.has_changed());

  ASSERT_TRUE(update_notification_preferences(*prefs_, false, false));
  EXPECT_TRUE(changes.has_changed());
  // borrow_and_update marks the count as seen, so has_changed stays false until the next write.
  EXPECT_EQ(changes.borrow_and_update(), 1u);

  // Kept as it was: nothing written, nothing to wake for.
  ASSERT_TRUE(update_notification_preferences(*prefs_, true, true));
  EXPECT_FALSE(changes.has_changed());

  // Writing the same value again still counts.
  ASSERT_TRUE(update_notification_preferences(*prefs_, true, false));
  ASSERT_TRUE(update_notification_preferences(*prefs_, true, false));
  // One earlier write plus two identical ones gives 3, because the counter counts writes, not
  // changes of value.
  EXPECT_EQ(changes.borrow_and_update(), 3u);

  // A late subscriber sees the current count and no pending change.
  auto late = subscribe_notification_preference_changes(*prefs_);
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 3u);
}

TEST_F(NotificationPreferencesTest, PoisonedLockFailsEveryLaterCall) {
  // The exception escapes while update holds the store lock, leaving the lock poisoned. Later
  // calls fail even though the store would now answer.
  state_->throw_on_read = true;
  EXPECT_THROW((void)update_notification_preferences(*prefs_, true, false), std::runtime_error);
  state_->throw_on_read = false;

  EXPECT_EQ(notification_preferences_snapshot(*prefs_).error(), "notification preferences lock failed");
  EXPECT_EQ(update_notification_preferences(*prefs_, true, false).error(), "notification preferences lock failed");
  EXPECT_TRUE(state_->writes.empty());
  // Subscribing does not need the lock.
  EXPECT_EQ(subscribe_notification_preference_changes(*prefs_).borrow(), 0u);
}

TEST(NotificationAppId, Validation) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Length and characters are checked per byte: 128 bytes pass and 129 fail. A space, backslash,
  // slash, non-ASCII bytes or an embedded NUL (a 6-byte string, so the NUL is inside the id) fail.
  // Only the whole ids "." and ".." are refused, so "..." and ".a" pass.
  const Case cases[] = {
      {"lumisk.desktop", true},
      {"A-z_0.9", true},
      {"x", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"with space", false},
      {"Corvan\\Desktop", false},
      {"app/id", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0id", 6), false},
      {".", false},
      {"..", false},
      {"...", true},
      {".a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_notification_app_id(c.id), c.valid) << c.id;
  }
  EXPECT_EQ(desktop_messaging_registry_key("lumisk.desktop"), "Software\\lumisk.desktop\\DesktopMessaging");
}

// Over the real registry store of the current user's hive, located by the data directory.
class RegistryPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is kept so TearDown can restore it, as the variable is process-wide.
    if (const char* old = std::getenv("CORVAN_SERVICE_DATA_DIR")) old_data_dir_ = old;
    ::setenv("CORVAN_SERVICE_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_data_dir_) {
      ::setenv("CORVAN_SERVICE_DATA_DIR", old_data_dir_->c_str(), 1);
    } else {
      ::unsetenv("CORVAN_SERVICE_DATA_DIR");
    }
  }

  // value() throws if current_user() finds no hive.
  platform::Registry hive() const { return platform::Registry::current_user().value(); }

  // Reads the preference as either a DWORD or a QWORD; any failure to read gives nullopt.
  std::optional<platform::RegistryValue> stored(std::string_view app_id) const {
    auto value = hive().get_value(desktop_messaging_registry_key(app_id), startup_preferences::kDesktopNotificationsValue,
                                  platform::RegistryTypes::kDword | platform::RegistryTypes::kQword);
    if (!value) return std::nullopt;
    return *value;
  }

  // The low size bytes of value, least significant first: le(3, 8) is 03 followed by seven zero
  // bytes.
  static std::vector<std::uint8_t> le(std::uint64_t value, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
  }

  util::TempDir temp_{"tolv-notification-prefs"};
  fs::path dir_ = temp_ / "data";  // absent until a store writes
  std::optional<std::string> old_data_dir_;
};

TEST_F(RegistryPreferencesTest, UsableAppIdKeepsThePreferenceUnderItsKey) {
  const std::string app_id = "lumisk.desktop";
  auto key = hive().create_key(desktop_messaging_registry_key(app_id));
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value(startup_preferences::kDesktopNotificationsValue, platform::RegistryType::kDword, le(0, 4)));

  auto prefs = new_notification_preferences(app_id);
  // The DWORD 0 written above reads as a stored, disabled preference at generation 1.
  EXPECT_EQ(notification_preferences_snapshot(*prefs).value(), (NotificationPreferenceSnapshot{true, false, 1}));

  ASSERT_TRUE(update_notification_preferences(*prefs, true, false));
  // Enabling rewrites the value as a QWORD. Its bytes match generation × 2 + enabled: 1 × 2 + 1 =
  // 3 here, and 2 × 2 + 0 = 4 after the disable below raises the generation to 2.
  EXPECT_EQ(stored(app_id)->type, platform::RegistryType::kQword);
  EXPECT_EQ(stored(app_id)->data, le(3, 8));

  ASSERT_TRUE(update_notification_preferences(*prefs, false, false));
  EXPECT_EQ(stored(app_id)->data, le(4, 8));
}

TEST_F(RegistryPreferencesTest, UnusableAppIdHasNoStore) {
  for (const auto& app_id : {std::optional<std::string>(), std::optional<std::string>(""),
                             std::optional<std::string>(std::string(129, 'a')),
                             std::optional<std::string>("a\\b"), std::optional<std::string>("..")}) {
    // None of these ids passes validation, so each object has no store.
    auto prefs = new_notification_preferences(app_id);
    EXPECT_EQ(notification_preferences_snapshot(*prefs).value(), NotificationPreferenceSnapshot{});
    EXPECT_EQ(update_notification_preferences(*prefs, true, false).error(),
              "notification preferences are unavailable");
  }
  // The data folder still does not exist, so none of these calls wrote anything there.
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace tolv::desktop_messaging
