#include "desktop_messaging/notification_preferences.hpp"

#include <limits>
#include <utility>

#include "platform/registry.hpp"
#include "rt/poison_lock.hpp"
#include "startup_preferences/notification_preference.hpp"

namespace tolv::desktop_messaging {

using startup_preferences::NotificationPreferenceStore;

namespace {

constexpr std::size_t kMaxAppIdLength = 128;
// The generation shares its registry value with the enabled bit.
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max() >> 1;

bool app_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

class NotificationPreferences {
 public:
  explicit NotificationPreferences(std::unique_ptr<NotificationPreferenceStore> store)
      : changes_(rt::watch::channel<std::uint64_t>(0).first), store_(std::move(store)) {}

  // Only the change counter's sender is used outside the lock: it is safe from any
  // thread, and subscribing must work even when the lock is poisoned.
  rt::WatchSender<std::uint64_t> changes_;
  rt::PoisonLock<std::unique_ptr<NotificationPreferenceStore>> store_;
};

bool validate_notification_app_id(std::string_view app_id) {
  if (app_id.empty() || app_id.size() > kMaxAppIdLength) return false;
  // The id names a folder and a registry key: these two would name the parent or the folder itself.
  if (app_id == "." || app_id == "..") return false;
  for (char c : app_id) {
    if (!app_id_char(c)) return false;
  }
  return true;
}

std::string desktop_messaging_registry_key(std::string_view app_id) {
  std::string key = "Software\\";
  key.append(app_id);
  key.append("\\DesktopMessaging");
  return key;
}

std::shared_ptr<NotificationPreferences> new_notification_preferences(std::optional<std::string> app_id) {
  std::unique_ptr<NotificationPreferenceStore> store;
  if (app_id && validate_notification_app_id(*app_id)) {
    // Without a data directory there is no hive to keep the value in; the preferences
    // then behave as without an app id.
    if (auto registry = platform::Registry::current_user()) {
      store = std::make_unique<startup_preferences::RegistryNotificationPreferenceStore>(
          std::move(*registry), desktop_messaging_registry_key(*app_id));
    }
  }
  return new_notification_preferences(std::move(store));
}

std::shared_ptr<NotificationPreferences> new_notification_preferences(
    std::unique_ptr<NotificationPreferenceStore> store) {
  return std::make_shared<NotificationPreferences>(std::move(store));
}

std::expected<NotificationPreferenceSnapshot, std::string> notification_preferences_snapshot(
    NotificationPreferences& preferences) {
  auto guard = preferences.store_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("notification preferences lock failed"));
  const auto& store = *guard;
  if (!store) return NotificationPreferenceSnapshot{};
  auto stored = store->read_notification_preference();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return NotificationPreferenceSnapshot{};
  return NotificationPreferenceSnapshot{true, (*stored)->enabled, (*stored)->generation};
}

std::expected<NotificationPreferenceSnapshot, std::string> update_notification_preferences(
    NotificationPreferences& preferences, bool enabled, bool initialize_only) {
  auto guard = preferences.store_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("notification preferences lock failed"));
  const auto& store = *guard;
  if (!store) return std::unexpected(std::string("notification preferences are unavailable"));
  auto stored = store->read_notification_preference();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (initialize_only && *stored) {
    return NotificationPreferenceSnapshot{true, (*stored)->enabled, (*stored)->generation};
  }
  std::uint64_t generation = *stored ? (*stored)->generation : 0;
  if (!enabled) {
    if (generation >= kMaxGeneration) {
      return std::unexpected(std::string("notification preference generation exhausted"));
    }
    ++generation;
  }
  if (auto written = store->write_notification_preference(generation, enabled); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Still under the lock, so a woken receiver reads the value just written.
  preferences.changes_.send_modify([](std::uint64_t& counter) { ++counter; });
  return NotificationPreferenceSnapshot{true, enabled, generation};
}

rt::WatchReceiver<std::uint64_t> subscribe_notification_preference_changes(NotificationPreferences& preferences) {
  return preferences.changes_.subscribe();
}

}  // namespace tolv::desktop_messaging
