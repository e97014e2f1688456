#pragma once
// Desktop notifications (Windows toasts) shown under an application identity.
//
// Windows shows a toast XML document through ToastNotificationManager; this machine has
// no notification host, so the stand-in is headless: it keeps the toasts it was asked to
// show so that tests (and a debugging session) can look at them, and lets tests play the
// user's clicks and the system's failures.
//
//   auto notifier = std::make_shared<HeadlessToastNotifier>();
//   notifier->show("Corvan.Desktop", "<toast>...</toast>");
//   notifier->last_shown()->toast_xml;

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::platform {

// Whether the system lets an application show toasts (Windows' NotificationSetting).
enum class ToastSetting : std::uint8_t {
  Enabled = 0,
  DisabledForApplication = 1,
  DisabledForUser = 2,
  DisabledByGroupPolicy = 3,
  DisabledByManifest = 4,
};

// A failed notification call: the system's message and its HRESULT.
struct ToastFailure {
  std::int32_t hresult = 0;
  std::string message;

  // The message and, in parentheses, the HRESULT as "0x" + 8 hex digits.
  [[nodiscard]] std::string display() const;
  friend bool operator==(const ToastFailure&, const ToastFailure&) = default;
};

// Called on the system's threads; they must not throw.
struct ToastHandlers {
  // The activation's arguments, or why they could not be read.
  std::function<void(std::expected<std::string, ToastFailure>)> on_activated;
  // The failure's error code; none when the system passed no event arguments.
  std::function<void(std::optional<std::int32_t>)> on_failed;
};

struct ToastOptions {
  std::string group;  // empty: none
  std::string tag;    // empty: none
  ToastHandlers handlers;
};

class ToastNotifier {
 public:
  virtual ~ToastNotifier() = default;
  // The setting of the notifier for `app_id`.
  [[nodiscard]] virtual std::expected<ToastSetting, ToastFailure> setting(std::string_view app_id) = 0;
  // Shows the toast document under the application identity `app_id`.
  [[nodiscard]] virtual std::expected<void, ToastFailure> show_toast(std::string_view app_id,
                                                                     std::string_view toast_xml,
                                                                     ToastOptions options) = 0;
  // Removes the toasts of `group` of `app_id` from the notification history.
  [[nodiscard]] virtual std::expected<void, ToastFailure> remove_group(std::string_view app_id,
                                                                       std::string_view group) = 0;

  // A toast without group, tag or handlers; the error is the failure's display text.
  [[nodiscard]] std::expected<void, std::string> show(std::string_view app_id, std::string_view toast_xml);
};

struct ShownToast {
  std::string app_id;
  std::string toast_xml;
  std::string group{};
  std::string tag{};

  friend bool operator==(const ShownToast&, const ShownToast&) = default;
};

enum class ToastOperation : std::uint8_t { Setting, Show, RemoveGroup };

// Records what it shows. Safe from any thread. Only the latest toasts are kept, so a
// long-running service doesn't accumulate them.
class HeadlessToastNotifier final : public ToastNotifier {
 public:
  static constexpr std::size_t kKeptToasts = 16;

  // An empty identity is refused as Windows refuses it (E_INVALIDARG).
  std::expected<ToastSetting, ToastFailure> setting(std::string_view app_id) override;
  std::expected<void, ToastFailure> show_toast(std::string_view app_id, std::string_view toast_xml,
                                               ToastOptions options) override;
  std::expected<void, ToastFailure> remove_group(std::string_view app_id, std::string_view group) override;

  // What `setting` answers from now on (Enabled at first).
  void set_setting(ToastSetting setting);
  // Makes every later call of `operation` fail with `failure`, until set back to none.
  void set_failure(ToastOperation operation, std::optional<ToastFailure> failure);

  // The notification history, oldest first: a removed group's toasts leave it.
  [[nodiscard]] std::vector<ShownToast> shown() const;
  [[nodiscard]] std::optional<ShownToast> last_shown() const;
  // Every removal asked for, as (app id, group), oldest first.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> removed_groups() const;

  // Plays the user activating the toast at `index` of `shown()`, or the system failing
  // it, on the calling thread. False when there is no such toast or it has no handler.
  bool activate(std::size_t index, std::expected<std::string, ToastFailure> arguments);
  bool fail(std::size_t index, std::optional<std::int32_t> error_code);

 private:
  struct Entry {
    ShownToast toast;
    ToastHandlers handlers;
  };

  [[nodiscard]] std::optional<ToastFailure> failure_for(ToastOperation operation) const;

  mutable std::mutex mu_;
  std::deque<Entry> shown_;
  std::vector<std::pair<std::string, std::string>> removed_;
  ToastSetting setting_ = ToastSetting::Enabled;
  std::optional<ToastFailure> failures_[3];
};

}  // namespace tolv::platform
