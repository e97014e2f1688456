#pragma once
// Desktop notifications (Windows toasts) shown under an application identity.
//
// Windows shows a toast XML document through ToastNotificationManager; this machine has
// no notification host, so the stand-in is headless: it keeps the toasts it was asked to
// show so that tests (and a debugging session) can look at them.
//
//   auto notifier = std::make_shared<HeadlessToastNotifier>();
//   notifier->show("Corvan.Desktop", "<toast>...</toast>");
//   notifier->last_shown()->toast_xml;

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::platform {

class ToastNotifier {
 public:
  virtual ~ToastNotifier() = default;
  // Shows the toast document under the application identity `app_id`. Errors are the
  // system's text: the message and, in parentheses, the HRESULT as "0x" + 8 hex digits.
  [[nodiscard]] virtual std::expected<void, std::string> show(std::string_view app_id,
                                                              std::string_view toast_xml) = 0;
};

struct ShownToast {
  std::string app_id;
  std::string toast_xml;

  friend bool operator==(const ShownToast&, const ShownToast&) = default;
};

// Records what it shows. Safe from any thread. Only the latest toasts are kept, so a
// long-running service doesn't accumulate them.
class HeadlessToastNotifier final : public ToastNotifier {
 public:
  static constexpr std::size_t kKeptToasts = 16;

  // An empty identity is refused as Windows refuses it (E_INVALIDARG).
  std::expected<void, std::string> show(std::string_view app_id, std::string_view toast_xml) override;

  // Oldest first.
  [[nodiscard]] std::vector<ShownToast> shown() const;
  [[nodiscard]] std::optional<ShownToast> last_shown() const;

 private:
  mutable std::mutex mu_;
  std::deque<ShownToast> shown_;
};

}  // namespace tolv::platform
