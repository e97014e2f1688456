#pragma once
// The user's choice whether the service may show desktop notifications, kept with a
// generation counter in one registry value, "DesktopNotificationsEnabled".

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/registry.hpp"
#include "startup_preferences/startup_registry.hpp"

namespace tolv::startup_preferences {

inline constexpr std::string_view kDesktopNotificationsValue = "DesktopNotificationsEnabled";

struct StoredNotificationPreference {
  std::uint64_t generation = 0;  // at most 2^63 - 1; kept by the caller
  bool enabled = false;

  friend bool operator==(const StoredNotificationPreference&, const StoredNotificationPreference&) = default;
};

// No lock and no state of its own: the caller serialises reads and writes.
class NotificationPreferenceStore {
 public:
  virtual ~NotificationPreferenceStore() = default;
  // None when the value or its key is missing; the store supplies no default.
  [[nodiscard]] virtual Outcome<std::optional<StoredNotificationPreference>> read_notification_preference() const = 0;
  // Stores generation * 2 + enabled as a REG_QWORD. The caller keeps the generation
  // within 2^63 - 1; it is not checked here.
  [[nodiscard]] virtual Outcome<void> write_notification_preference(std::uint64_t generation,
                                                                    bool enabled) const = 0;
};

// The value under `key_path` of the user's registry hive. Reads accept a REG_QWORD
// (bit 0 enabled, bits 1-63 the generation) and the older REG_DWORD (0: generation 1,
// disabled; 1: generation 0, enabled).
class RegistryNotificationPreferenceStore final : public NotificationPreferenceStore {
 public:
  RegistryNotificationPreferenceStore(platform::Registry registry, std::string key_path)
      : registry_(std::move(registry)), key_path_(std::move(key_path)) {}

  [[nodiscard]] const std::string& key_path() const { return key_path_; }

  Outcome<std::optional<StoredNotificationPreference>> read_notification_preference() const override;
  Outcome<void> write_notification_preference(std::uint64_t generation, bool enabled) const override;

 private:
  platform::Registry registry_;
  std::string key_path_;
};

// Success for no status, else "notification registry operation failed: " + the
// system's message + " (os error N)".
[[nodiscard]] Outcome<void> notification_registry_result(const std::error_code& status);

}  // namespace tolv::startup_preferences
