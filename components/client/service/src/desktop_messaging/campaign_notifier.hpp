#pragma once
// Campaign deliveries as toasts of the desktop app: whether the system lets the app
// notify, showing one delivery, and clearing every campaign toast from the history.
// Activating a toast opens the desktop UI. Failures become one text, and their warnings
// are throttled to one per kind and minute.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_messaging/config.hpp"
#include "rt/clock.hpp"

namespace tolv::platform {
class ToastNotifier;
}

namespace tolv::desktop_messaging {

inline constexpr std::string_view kCampaignOperationFailed = "campaign notification operation failed";
inline constexpr std::string_view kCampaignGroup = "airship_campaign";
inline constexpr std::chrono::seconds kCampaignLogInterval{60};

enum class CampaignLogKind : std::uint8_t { kDisplayFailure = 0, kClearFailure = 1, kSuppressed = 2 };

// The last warning of each kind, on the monotonic clock.
class CampaignLogThrottle {
 public:
  explicit CampaignLogThrottle(std::shared_ptr<const rt::Clock> clock) : clock_(std::move(clock)) {}
  // Whether a warning of `kind` may be logged now (then it counts as logged).
  [[nodiscard]] bool allows(CampaignLogKind kind);

 private:
  std::shared_ptr<const rt::Clock> clock_;
  std::mutex mu_;
  std::array<std::optional<rt::Clock::Instant>, 3> last_{};
};

[[nodiscard]] bool log_throttle_allows(CampaignLogThrottle& throttle, CampaignLogKind kind);

// WARN "campaign notification operation failed" when the throttle allows; gives the text.
std::string report_campaign_notification_failure(CampaignLogKind kind, CampaignLogThrottle& throttle,
                                                 std::int32_t hresult);

// What the delivery step and the task ask of the notification system.
class CampaignNotifications {
 public:
  virtual ~CampaignNotifications() = default;
  [[nodiscard]] virtual std::expected<bool, std::string> campaign_notifications_allowed() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> show_campaign_notification(std::string_view title,
                                                                                     std::string_view body) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> clear_campaign_notifications() = 0;
};

// The notifier of the app `app_id`; activating a toast starts `ui_executable`.
class CampaignNotifier final : public CampaignNotifications {
 public:
  CampaignNotifier(std::shared_ptr<platform::ToastNotifier> toasts, std::string app_id,
                   std::optional<std::filesystem::path> ui_executable, std::shared_ptr<CampaignLogThrottle> throttle);

  std::expected<bool, std::string> campaign_notifications_allowed() override;
  std::expected<void, std::string> show_campaign_notification(std::string_view title, std::string_view body) override;
  std::expected<void, std::string> clear_campaign_notifications() override;

  // The toast document of one delivery.
  [[nodiscard]] static std::string campaign_toast_xml(std::string_view title, std::string_view body);

 private:
  std::shared_ptr<platform::ToastNotifier> toasts_;
  std::string app_id_;
  std::optional<std::filesystem::path> ui_executable_;
  std::shared_ptr<CampaignLogThrottle> throttle_;
};

// The notifier of the configured app over the desktop's one toast notifier.
[[nodiscard]] std::shared_ptr<CampaignNotifications> desktop_campaign_notifier(const DesktopMessagingConfig& config,
                                                                               std::shared_ptr<const rt::Clock> clock);

}  // namespace tolv::desktop_messaging
