#pragma once
// Whether the user lets the service show desktop notifications, and how often they
// turned them off (the generation). One object per process, shared by the local control
// API and the messaging task; reads and writes are serialised by its own lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/watch.hpp"

namespace tolv::startup_preferences {
class NotificationPreferenceStore;
}

namespace tolv::desktop_messaging {

struct NotificationPreferenceSnapshot {
  bool stored = false;   // a preference is stored
  bool enabled = false;  // false when none is stored
  std::uint64_t generation = 0;

  friend bool operator==(const NotificationPreferenceSnapshot&, const NotificationPreferenceSnapshot&) = default;
};

class NotificationPreferences;

// 1 to 128 characters, each from A-Z a-z 0-9 . _ -, and neither "." nor "..".
[[nodiscard]] bool validate_notification_app_id(std::string_view app_id);

// "Software\" + app id + "\DesktopMessaging".
[[nodiscard]] std::string desktop_messaging_registry_key(std::string_view app_id);

// The registry store under "Software\" + app id + "\DesktopMessaging" when the app id is
// usable (1 to 128 of A-Z a-z 0-9 . _ -), else no store.
[[nodiscard]] std::shared_ptr<NotificationPreferences> new_notification_preferences(
    std::optional<std::string> app_id);
// Over the given store (null: no store).
[[nodiscard]] std::shared_ptr<NotificationPreferences> new_notification_preferences(
    std::unique_ptr<startup_preferences::NotificationPreferenceStore> store);

// Errors: "notification preferences lock failed", or the store's text.
[[nodiscard]] std::expected<NotificationPreferenceSnapshot, std::string> notification_preferences_snapshot(
    NotificationPreferences& preferences);

// Stores `enabled` (with `initialize_only`, an existing value is kept and answered).
// Storing false raises the generation. The answer has stored = true. Errors: "notification
// preferences lock failed", "notification preferences are unavailable", "notification
// preference generation exhausted", or the store's text.
[[nodiscard]] std::expected<NotificationPreferenceSnapshot, std::string> update_notification_preferences(
    NotificationPreferences& preferences, bool enabled, bool initialize_only);

// Changes after every successful write.
[[nodiscard]] rt::WatchReceiver<std::uint64_t> subscribe_notification_preference_changes(
    NotificationPreferences& preferences);

}  // namespace tolv::desktop_messaging
