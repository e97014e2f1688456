/*
 * Shows campaign deliveries as system toasts of one app and turns every failure into the single
 * text kCampaignOperationFailed. CampaignNotifier forwards each operation to a shared
 * platform::ToastNotifier under its app id. Every campaign toast goes into kCampaignGroup, so
 * clearing removes only those. Warnings pass through a CampaignLogThrottle, shared with the toast
 * callbacks, that remembers per kind when it last allowed one.
 */
#include "desktop_messaging/campaign_notifier.hpp"

#include <utility>

#include "desktop_messaging/worker.hpp"
#include "logging/log.hpp"
#include "platform/toast_notifier.hpp"
#include "platform/toast_xml.hpp"
#include "tray/tray_prompt.hpp"
#include "tray/ui_launch.hpp"
#include "util/uuid.hpp"

namespace tolv::desktop_messaging {
namespace {

// The code reported when the failure callback receives no code.
constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
// The code reported when a title or body is not valid XML character data.
constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
constexpr std::size_t kTagLength = 16;

std::string_view operation_name(CampaignLogKind kind) {
  return kind == CampaignLogKind::kClearFailure ? "clear_history" : "display";
}

}  // namespace

// The lock covers both the read and the update of the slot, so two callers cannot both be allowed
// within one interval. The interval counts from the last allowed warning, not the last attempt:
// with attempts at 0, 20 and 40 s only the first is logged, and the next passes at 60 s, once now
// - last is no longer below 60 s.
bool CampaignLogThrottle::allows(CampaignLogKind kind) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  auto& last = last_[static_cast<std::size_t>(kind)];
  // A kind never logged has no instant, so its first warning always passes. A denied call leaves
  // the stored instant unchanged.
  if (last && now - *last < kCampaignLogInterval) return false;
  last = now;
  return true;
}

bool log_throttle_allows(CampaignLogThrottle& throttle, CampaignLogKind kind) { return throttle.allows(kind); }

std::string report_campaign_notification_failure(CampaignLogKind kind, CampaignLogThrottle& throttle,
                                                 std::int32_t hresult) {
  // The level check runs first, so with warnings turned off the throttle is not consumed and the
  // next enabled warning still logs. The returned text is the same whether or not anything was
  // logged.
  if (logging::enabled(logging::Level::kWarn, kWorkerLogTarget) && log_throttle_allows(throttle, kind)) {
    TOLV_WARN(kWorkerLogTarget, "campaign notification operation failed",
              {{"operation", operation_name(kind)}, {"error_class", "windows_api"}, {"hresult", hresult}});
  }
  return std::string(kCampaignOperationFailed);
}

CampaignNotifier::CampaignNotifier(std::shared_ptr<platform::ToastNotifier> toasts, std::string app_id,
                                   std::optional<std::filesystem::path> ui_executable,
                                   std::shared_ptr<CampaignLogThrottle> throttle)
    : toasts_(std::move(toasts)),
      app_id_(std::move(app_id)),
      ui_executable_(std::move(ui_executable)),
      throttle_(std::move(throttle)) {}

// Only ToastSetting::Enabled gives true. Any other setting gives false with a throttled warning
// that carries the setting's numeric value. A failed query gives the failure text instead.
std::expected<bool, std::string> CampaignNotifier::campaign_notifications_allowed() {
  auto setting = toasts_->setting(app_id_);
  if (!setting) {
    return std::unexpected(
        report_campaign_notification_failure(CampaignLogKind::kDisplayFailure, *throttle_, setting.error().hresult));
  }
  if (*setting == platform::ToastSetting::Enabled) return true;
  if (logging::enabled(logging::Level::kWarn, kWorkerLogTarget) &&
      log_throttle_allows(*throttle_, CampaignLogKind::kSuppressed)) {
    TOLV_WARN(kWorkerLogTarget, "campaign notification suppressed",
              {{"feature", "desktop_messaging"},
               {"dependency", "windows_notifications"},
               {"notification_setting", static_cast<std::uint64_t>(*setting)},
               {"reason", "os settings block notifications"}});
  }
  return false;
}

// Builds toast > visual > binding (template ToastGeneric) > two text elements, title first.
// Escaping is left to to_xml, which turns "Sale & more" into "Sale &amp; more".
std::string CampaignNotifier::campaign_toast_xml(std::string_view title, std::string_view body) {
  platform::XmlElement binding{"binding", {{"template", "ToastGeneric"}}, {}, {}};
  binding.children.push_back(platform::XmlElement{"text", {}, std::string(title), {}});
  binding.children.push_back(platform::XmlElement{"text", {}, std::string(body), {}});
  platform::XmlElement visual{"visual", {}, {}, {}};
  visual.children.push_back(std::move(binding));
  platform::XmlElement toast{"toast", {}, {}, {}};
  toast.children.push_back(std::move(visual));
  return toast.to_xml();
}

std::expected<void, std::string> CampaignNotifier::show_campaign_notification(std::string_view title,
                                                                               std::string_view body) {
  // Text a document can't hold fails where the system's text node would.
  if (!platform::xml_character_data(title) || !platform::xml_character_data(body)) {
    return std::unexpected(
        report_campaign_notification_failure(CampaignLogKind::kDisplayFailure, *throttle_, kEInvalidArg));
  }
  platform::ToastOptions options;
  options.group = std::string(kCampaignGroup);
  // Within the system's 16-character tag limit, and different for every toast.
  options.tag = util::new_uuid_v4().substr(0, kTagLength);
  // The handler captures its own copy of the optional path rather than this notifier. A failed
  // open is only logged, since activation has no caller to return an error to.
  options.handlers.on_activated = [ui = ui_executable_](const std::expected<std::string, platform::ToastFailure>&) {
    if (auto opened = tray::open_tray_ui(ui); !opened) {
      TOLV_WARN(kWorkerLogTarget, "campaign notification ui open failed", {{"error", opened.error()}});
    }
  };
  // The shared_ptr copy keeps the throttle alive for as long as the handler is held. When no code
  // arrives, the failure is reported as kEFail.
  options.handlers.on_failed = [throttle = throttle_](std::optional<std::int32_t> code) {
    (void)report_campaign_notification_failure(CampaignLogKind::kDisplayFailure, *throttle, code.value_or(kEFail));
  };
  auto shown = toasts_->show_toast(app_id_, campaign_toast_xml(title, body), std::move(options));
  if (!shown) {
    return std::unexpected(
        report_campaign_notification_failure(CampaignLogKind::kDisplayFailure, *throttle_, shown.error().hresult));
  }
  return {};
}

std::expected<void, std::string> CampaignNotifier::clear_campaign_notifications() {
  // Only kCampaignGroup of this app is removed; the app's other toasts stay.
  auto removed = toasts_->remove_group(app_id_, kCampaignGroup);
  if (!removed) {
    return std::unexpected(
        report_campaign_notification_failure(CampaignLogKind::kClearFailure, *throttle_, removed.error().hresult));
  }
  return {};
}

// Each call creates its own throttle on `clock`, so notifiers built this way do not share warning
// limits.
std::shared_ptr<CampaignNotifications> desktop_campaign_notifier(const DesktopMessagingConfig& config,
                                                                 std::shared_ptr<const rt::Clock> clock) {
  return std::make_shared<CampaignNotifier>(tray::desktop_notifier(), config.notification_app_id, config.ui_executable,
                                            std::make_shared<CampaignLogThrottle>(std::move(clock)));
}

}  // namespace tolv::desktop_messaging
