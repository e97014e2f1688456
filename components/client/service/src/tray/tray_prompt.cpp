/*
 * Keeps the tray's one-time prompt flags as DWORD values in a registry hive, and shows the
 * close-to-tray toast until its flag is saved. update_tray_prompt_state holds the process-wide
 * prompt lock while it reads both flags, shows the toast and writes the shown flag, so two closes
 * at once can't both find the flags unset. Registry reads and writes go through get_registry_dword
 * and set_registry_dword, which return their failures as text that names the failed step. Toasts
 * go through one process-wide notifier that forwards to the headless notifier and logs each toast
 * it shows.
 */
#include "tray/tray_prompt.hpp"

#include <utility>

#include "logging/log.hpp"
#include "platform/error.hpp"
#include "platform/toast_notifier.hpp"
#include "tray/tray_texts.hpp"

namespace tolv::tray {
namespace {

constexpr std::string_view kLogTarget = "tolv_service::service_tray";
constexpr std::string_view kCloseToTrayShown = "CloseToTrayNotificationShown";
constexpr std::string_view kSkipCloseToTray = "SkipCloseToTrayNotification";

// Uses the OS message when the failure carries a system code, and otherwise the error's own
// display text; either way the prefix names the step that failed.
std::string prompt_state_failure(std::string_view prefix, const platform::PlatformError& error) {
  std::string out(prefix);
  out += error.code ? error.os_text() : error.display();
  return out;
}

// The headless stand-in only records its toasts; the log line is what makes one visible.
class LoggedToastNotifier final : public platform::ToastNotifier {
 public:
  std::expected<platform::ToastSetting, platform::ToastFailure> setting(std::string_view app_id) override {
    return notifier_.setting(app_id);
  }
  std::expected<void, platform::ToastFailure> show_toast(std::string_view app_id, std::string_view toast_xml,
                                                         platform::ToastOptions options) override {
    auto shown = notifier_.show_toast(app_id, toast_xml, std::move(options));
    // Logged only after the inner notifier accepts the toast, so a failed show leaves no log line.
    if (shown) TOLV_INFO(kLogTarget, "desktop notification shown", {{"app_id", app_id}});
    return shown;
  }
  std::expected<void, platform::ToastFailure> remove_group(std::string_view app_id, std::string_view group) override {
    return notifier_.remove_group(app_id, group);
  }

 private:
  platform::HeadlessToastNotifier notifier_;
};

}  // namespace

// A function-local static is created on the first call under the language's thread-safe
// initialisation, so every caller shares the same notifier.
std::shared_ptr<platform::ToastNotifier> desktop_notifier() {
  static const auto notifier = std::make_shared<LoggedToastNotifier>();
  return notifier;
}

std::expected<bool, std::string> get_registry_dword(const platform::Registry& registry, std::string_view key,
                                                    std::string_view name) {
  // Asking only for the DWORD type makes a value of another type an error rather than a flag; a
  // DWORD of the wrong size is an error too.
  auto value = registry.get_value(key, name, platform::RegistryTypes::kDword);
  if (!value) {
    // A missing key or value only means the flag was never set, so it reads as false instead of
    // failing.
    if (platform::is_registry_not_found(value.error().code)) return false;
    return std::unexpected(prompt_state_failure("read prompt state: ", value.error()));
  }
  // Any non-zero byte counts as set: 0x100 is stored as 00 01 00 00 and reads true, and empty data
  // reads false.
  for (std::uint8_t byte : value->data) {
    if (byte != 0) return true;
  }
  return false;
}

std::expected<void, std::string> set_registry_dword(const platform::Registry& registry, std::string_view key,
                                                    std::string_view name) {
  auto opened = registry.create_key(key);
  if (!opened) return std::unexpected(prompt_state_failure("open prompt state: ", opened.error()));
  // The little-endian bytes of the DWORD 1.
  static constexpr std::uint8_t kOne[4] = {1, 0, 0, 0};
  auto saved = opened->set_value(name, platform::RegistryType::kDword, kOne);
  if (!saved) return std::unexpected(prompt_state_failure("save prompt state: ", saved.error()));
  return {};
}

rt::PoisonLock<std::monostate>& prompt_state_lock() {
  static rt::PoisonLock<std::monostate> lock;
  return lock;
}

TrayPrompts::TrayPrompts(platform::Registry registry, std::shared_ptr<platform::ToastNotifier> notifier)
    : registry_(std::move(registry)), notifier_(std::move(notifier)) {}

std::expected<bool, std::string> TrayPrompts::update_tray_prompt_state(std::string_view key,
                                                                       const NotificationIdentity& identity) {
  // The guard is held until return, so the two reads, the show and the save form one step with
  // respect to every other prompt operation.
  auto guard = prompt_state_lock().lock();
  if (guard.poisoned()) return std::unexpected(std::string("prompt state lock poisoned"));

  // Flags are checked in this order. A read error on the first returns before the second is read,
  // and either flag being set ends the call with false without showing anything.
  for (std::string_view flag : {kCloseToTrayShown, kSkipCloseToTray}) {
    auto set = get_registry_dword(registry_, key, flag);
    if (!set) return std::unexpected(std::move(set.error()));
    if (*set) return false;
  }

  // The toast is built before the notifier check, so a bad text or catalog is reported even when
  // no notifier was given.
  auto toast = show_close_to_tray_toast(identity.product_name);
  if (!toast) return std::unexpected(std::move(toast.error()));
  if (!notifier_) return std::unexpected(std::string("show close notification: no desktop notifier"));
  if (auto shown = notifier_->show(identity.app_id, *toast); !shown) {
    return std::unexpected("show close notification: " + shown.error());
  }

  // The toast is out; if the flag can't be saved the next close shows it again.
  if (auto saved = set_registry_dword(registry_, key, kCloseToTrayShown); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

std::shared_ptr<TrayPrompts> current_user_tray_prompts() {
  auto registry = platform::Registry::current_user();
  if (!registry) return nullptr;
  // Every TrayPrompts made here shares the one process-wide desktop notifier.
  return std::make_shared<TrayPrompts>(std::move(*registry), desktop_notifier());
}

}  // namespace tolv::tray
