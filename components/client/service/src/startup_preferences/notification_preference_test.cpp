/*
 * Checks the registry notification-preference store against a registry held in files under a
 * temporary directory. The fixture makes a fresh store for each call, writes raw typed values with
 * `put`, and reads them back raw with `stored`. So each test can lay down any stored form and
 * compare the decoded result, or the exact bytes written.
 */
#include "startup_preferences/notification_preference.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "util/temp_dir.hpp"

namespace tolv::startup_preferences {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "Software\\Tolv.Desktop\\DesktopMessaging";

class NotificationPreferenceTest : public ::testing::Test {
 protected:
  // Backed by files under the fixture's temporary directory, so tests never touch the real hive.
  platform::Registry registry() const { return platform::Registry(dir_ / "registry" / "HKEY_CURRENT_USER"); }
  // The store keeps no state, so a new one per call sees exactly what is on disk.
  RegistryNotificationPreferenceStore store() const { return {registry(), std::string(kKey)}; }

  // Writes raw bytes of any type, bypassing the store's encoding, to build old and bad forms.
  void put(platform::RegistryType type, Bytes data) {
    auto key = registry().create_key(kKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_value(kDesktopNotificationsValue, type, data));
  }
  // Reads the raw value behind the store's back; value() throws if it is missing or of another
  // type.
  platform::RegistryValue stored() const {
    return registry()
        .get_value(kKey, kDesktopNotificationsValue, platform::RegistryTypes::kDword | platform::RegistryTypes::kQword)
        .value();
  }

  util::TempDir dir_{"tolv-notification-pref"};
};

// Little-endian bytes of the given width. For example, le(5, 8) is {5, 0, 0, 0, 0, 0, 0, 0}, and
// le(1, 3) is {1, 0, 0}.
Bytes le(std::uint64_t value, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

TEST_F(NotificationPreferenceTest, MissingValueOrKeyReadsAsNoPreference) {
  // First there is no key at all; then the key exists holding only an unrelated value.
  EXPECT_EQ(store().read_notification_preference().value(), std::nullopt);
  auto other = registry().create_key(kKey);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_value("Other", platform::RegistryType::kDword, le(1, 4)));
  EXPECT_EQ(store().read_notification_preference().value(), std::nullopt);
}

TEST_F(NotificationPreferenceTest, ReadsBothStoredForms) {
  struct Case {
    platform::RegistryType type;
    std::uint64_t number;
    std::optional<StoredNotificationPreference> expected;  // nullopt: invalid value
  };
  // All 64 bits set decode as generation 2^63 - 1, enabled.
  constexpr std::uint64_t kAllBits = ~std::uint64_t{0};
  // Only 0 and 1 are valid in the old 4-byte form. In the 8-byte form, 5 splits into generation 2,
  // enabled.
  const std::vector<Case> cases = {
      {platform::RegistryType::kDword, 0, StoredNotificationPreference{1, false}},
      {platform::RegistryType::kDword, 1, StoredNotificationPreference{0, true}},
      {platform::RegistryType::kDword, 2, std::nullopt},
      {platform::RegistryType::kDword, 0xffffffff, std::nullopt},
      {platform::RegistryType::kQword, 0, StoredNotificationPreference{0, false}},
      {platform::RegistryType::kQword, 5, StoredNotificationPreference{2, true}},
      {platform::RegistryType::kQword, kAllBits, StoredNotificationPreference{(std::uint64_t{1} << 63) - 1, true}},
  };
  for (const Case& c : cases) {
    // Each case overwrites the previous value under the same key.
    put(c.type, le(c.number, c.type == platform::RegistryType::kDword ? 4 : 8));
    auto read = store().read_notification_preference();
    if (c.expected) {
      ASSERT_TRUE(read) << c.number << ": " << read.error();
      EXPECT_EQ(*read, c.expected) << c.number;
    } else {
      ASSERT_FALSE(read) << c.number;
      EXPECT_EQ(read.error(), "invalid notification preference value");
    }
  }
}

// The typed read rejects a string, binary data, or a 3-byte DWORD before the store sees any bytes.
// The registry's own code text is passed through behind the store's prefix.
TEST_F(NotificationPreferenceTest, OtherTypesAndSizesFailTheTypedRead) {
  struct Case {
    platform::RegistryType type;
    Bytes data;
    const char* message;
  };
  const std::vector<Case> cases = {
      {platform::RegistryType::kString, {'1', 0, 0, 0},
       "notification registry operation failed: Data of this type is not supported. (os error 1630)"},
      {platform::RegistryType::kBinary, le(1, 8),
       "notification registry operation failed: Data of this type is not supported. (os error 1630)"},
      {platform::RegistryType::kDword, le(1, 3),
       "notification registry operation failed: The registry value's size does not match its type. (os error 1629)"},
  };
  for (const Case& c : cases) {
    put(c.type, c.data);
    auto read = store().read_notification_preference();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST_F(NotificationPreferenceTest, WritesAlwaysLeaveAQword) {
  // Starts from the older DWORD form, to show that a write replaces it.
  put(platform::RegistryType::kDword, le(1, 4));
  struct Case {
    std::uint64_t generation;
    bool enabled;
    std::uint64_t number;
  };
  // For example, generation 3 disabled gives 3 << 1 = 6, and the largest generation enabled gives
  // all bits set.
  for (const Case& c : {Case{3, false, 6}, Case{0, true, 1}, Case{(std::uint64_t{1} << 63) - 1, true, ~std::uint64_t{0}}}) {
    ASSERT_TRUE(store().write_notification_preference(c.generation, c.enabled));
    const auto value = stored();
    EXPECT_EQ(value.type, platform::RegistryType::kQword);
    EXPECT_EQ(value.data, le(c.number, 8));
    EXPECT_EQ(store().read_notification_preference().value(), (StoredNotificationPreference{c.generation, c.enabled}));
  }
}

TEST_F(NotificationPreferenceTest, KeyThatCannotBeOpenedWritesNothing) {
  // A ".." component is refused by the registry.
  RegistryNotificationPreferenceStore bad(registry(), "Software\\..\\DesktopMessaging");
  auto written = bad.write_notification_preference(1, true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "notification registry operation failed: The parameter is incorrect. (os error 87)");
  // The backing file was never created, so the failed write left nothing behind.
  EXPECT_FALSE(fs::exists(registry().file()));
  // An empty status code is success.
  EXPECT_TRUE(notification_registry_result({}));
}

}  // namespace
}  // namespace tolv::startup_preferences
