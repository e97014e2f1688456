#pragma once
// The tray's one-time prompt flags (DWORD values under the user's
// "Software\Corvan\Desktop\Tray" key) and the close-to-tray notification they guard.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/registry.hpp"
#include "rt/poison_lock.hpp"

namespace tolv::platform {
class ToastNotifier;
}

namespace tolv::tray {

inline constexpr std::string_view kTrayPromptKey = "Software\\Corvan\\Desktop\\Tray";

// The DWORD flag `name` under `key`: set when it is not 0; a missing key or value reads as
// not set. Error: "read prompt state: " + the system error (a value of another type too).
[[nodiscard]] std::expected<bool, std::string> get_registry_dword(const platform::Registry& registry,
                                                                  std::string_view key, std::string_view name);

// Creates `key` if needed and sets the DWORD `name` to 1. Errors: "open prompt state: " or
// "save prompt state: " + the system error.
[[nodiscard]] std::expected<void, std::string> set_registry_dword(const platform::Registry& registry,
                                                                  std::string_view key, std::string_view name);

// The process-wide lock of every prompt-flag operation (close-to-tray notification and
// quit confirmation), created on first use.
[[nodiscard]] rt::PoisonLock<std::monostate>& prompt_state_lock();

// Who the service's notifications are shown as.
struct NotificationIdentity {
  std::string app_id;
  std::string product_name;
};

// The prompt flags of one registry hive and the notifier that shows the toasts. Every
// prompt operation of the process serialises on one lock.
class TrayPrompts {
 public:
  TrayPrompts(platform::Registry registry, std::shared_ptr<platform::ToastNotifier> notifier);

  // The close-to-tray prompt: shows the notification unless "CloseToTrayNotificationShown"
  // or "SkipCloseToTrayNotification" is set under `key`, then sets the first. Answers
  // whether it was shown now, or an error text ("prompt state lock poisoned", "read prompt
  // state: ...", "create close notification: ...", "save prompt state: ...").
  [[nodiscard]] std::expected<bool, std::string> update_tray_prompt_state(std::string_view key,
                                                                         const NotificationIdentity& identity);

 private:
  platform::Registry registry_;
  std::shared_ptr<platform::ToastNotifier> notifier_;
};

// The process's one notifier: the headless stand-in, logging each toast it shows.
[[nodiscard]] std::shared_ptr<platform::ToastNotifier> desktop_notifier();

// Over the current user's hive and the desktop's notifier; null when the hive can't be
// located (no data directory).
[[nodiscard]] std::shared_ptr<TrayPrompts> current_user_tray_prompts();

}  // namespace tolv::tray
