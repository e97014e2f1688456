/*
 * Tests CampaignNotifier against a headless toast notifier and a manual clock, reading warnings
 * from a capture sink. The fixture shares one throttle across every notifier in a test, so the
 * clock must be advanced between cases whose warnings are counted. The cases cover the
 * notification setting, per-kind throttling, grouping, tags, XML escaping, and the activation and
 * failure callbacks.
 */
#include "desktop_messaging/campaign_notifier.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/toast_notifier.hpp"
#include "state/clock.hpp"

namespace tolv::desktop_messaging {
namespace {

using platform::ToastSetting;
using namespace std::chrono_literals;

constexpr std::string_view kAppId = "lumisk.desktop";

// Members initialize in declaration order. clock comes before throttle, and both toasts and
// throttle come before notifier, whose initializer passes them to notifier_for.
class CampaignNotifierTest : public ::testing::Test {
 protected:
  // Every notifier built here uses the fixture's toasts and throttle, so all notifiers in a test
  // share warning limits.
  CampaignNotifier notifier_for(std::optional<std::filesystem::path> ui) {
    return CampaignNotifier(toasts, std::string(kAppId), std::move(ui), throttle);
  }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<CampaignLogThrottle> throttle = std::make_shared<CampaignLogThrottle>(clock);
  std::shared_ptr<platform::HeadlessToastNotifier> toasts = std::make_shared<platform::HeadlessToastNotifier>();
  CampaignNotifier notifier = notifier_for(std::nullopt);
  logging::CaptureSink capture;
};

TEST_F(CampaignNotifierTest, OnlyTheEnabledSettingAllows) {
  const std::pair<ToastSetting, bool> cases[] = {
      {ToastSetting::Enabled, true},
      {ToastSetting::DisabledForApplication, false},
      {ToastSetting::DisabledForUser, false},
      {ToastSetting::DisabledByGroupPolicy, false},
      {ToastSetting::DisabledByManifest, false},
  };
  for (const auto& [setting, allowed] : cases) {
    toasts->set_setting(setting);
    // Advancing one full interval per case lets each disabled setting warn once. Without it, only
    // the first disabled setting would be logged.
    clock->advance(kCampaignLogInterval);
    capture.clear();
    EXPECT_EQ(notifier.campaign_notifications_allowed().value(), allowed);
    const auto warned = capture.find("campaign notification suppressed");
    ASSERT_EQ(warned.size(), allowed ? 0u : 1u) << static_cast<int>(setting);
    if (!allowed) {
      EXPECT_EQ(warned[0].field("notification_setting"), std::to_string(static_cast<int>(setting)));
      EXPECT_EQ(warned[0].field("reason"), "os settings block notifications");
    }
  }
}

// One warning of a kind per minute, however often the failure repeats.
TEST_F(CampaignNotifierTest, WarningsAreThrottledPerKind) {
  toasts->set_setting(ToastSetting::DisabledForApplication);
  toasts->set_failure(platform::ToastOperation::Show, platform::ToastFailure{-2147024891, "Access is denied."});
  toasts->set_failure(platform::ToastOperation::RemoveGroup, platform::ToastFailure{-2147467259, "failed"});
  // The three rounds run at 0, 20 and 40 s, all inside one interval. Each kind therefore warns
  // once: one suppressed warning and two operation failures, display before clear_history.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(notifier.campaign_notifications_allowed().value());
    EXPECT_EQ(notifier.show_campaign_notification("t", "b").error(), kCampaignOperationFailed);
    EXPECT_EQ(notifier.clear_campaign_notifications().error(), kCampaignOperationFailed);
    clock->advance(20s);
  }
  EXPECT_EQ(capture.find("campaign notification suppressed").size(), 1u);
  const auto failed = capture.find("campaign notification operation failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].field("operation"), "display");
  EXPECT_EQ(failed[0].field("hresult"), "-2147024891");
  EXPECT_EQ(failed[1].field("operation"), "clear_history");

  // The display kind last warned at 0 s, so at 61 s it may warn again. The clear kind is not tried
  // here.
  clock->advance(1s);  // 61 s after the first
  EXPECT_FALSE(notifier.show_campaign_notification("t", "b"));
  EXPECT_EQ(capture.find("campaign notification operation failed").size(), 3u);
}

TEST_F(CampaignNotifierTest, EachDeliveryIsItsOwnToastInTheCampaignGroup) {
  ASSERT_TRUE(notifier.show_campaign_notification("Sale & more", "Body <1>"));
  ASSERT_TRUE(notifier.show_campaign_notification("Sale & more", "Body <1>"));
  // This toast has no group, so clearing the campaign group must leave it in place.
  toasts->show(kAppId, "<toast/>").value();  // another group of the same app stays
  const auto shown = toasts->shown();
  ASSERT_EQ(shown.size(), 3u);
  // The builder escapes '&', '<' and '>'. Both deliveries land in the campaign group with distinct
  // 16-character tags.
  EXPECT_EQ(shown[0].toast_xml,
            "<toast><visual><binding template=\"ToastGeneric\"><text>Sale &amp; more</text><text>Body &lt;1&gt;</text>"
            "</binding></visual></toast>");
  EXPECT_EQ(shown[0].group, kCampaignGroup);
  EXPECT_EQ(shown[0].tag.size(), 16u);
  EXPECT_NE(shown[0].tag, shown[1].tag);

  ASSERT_TRUE(notifier.clear_campaign_notifications());
  ASSERT_EQ(toasts->shown().size(), 1u);
  EXPECT_EQ(toasts->shown()[0].group, "");
  EXPECT_EQ(toasts->removed_groups(),
            (std::vector<std::pair<std::string, std::string>>{{std::string(kAppId), std::string(kCampaignGroup)}}));
}

TEST_F(CampaignNotifierTest, ActivationOpensTheDesktopUiAndFailuresAreReported) {
  ASSERT_TRUE(notifier.show_campaign_notification("t", "b"));
  // This notifier has no UI executable, so activation only logs that the UI could not be opened.
  EXPECT_TRUE(toasts->activate(0, std::string()));
  const auto open_failed = capture.find("campaign notification ui open failed");
  ASSERT_EQ(open_failed.size(), 1u);
  EXPECT_EQ(open_failed[0].field("error"), "UI executable unavailable");

  // A failure without a code is reported with the kEFail fallback, which reads -2147467259 as a
  // signed 32-bit value.
  EXPECT_TRUE(toasts->fail(0, std::nullopt));
  const auto failed = capture.find("campaign notification operation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("hresult"), "-2147467259");  // E_FAIL without event arguments

  // With a path set, activating the second toast logs the tray's open request instead of a
  // failure.
  auto with_ui = notifier_for(std::filesystem::path("/bin/true"));
  ASSERT_TRUE(with_ui.show_campaign_notification("t", "b"));
  EXPECT_TRUE(toasts->activate(1, std::string()));
  EXPECT_TRUE(capture.contains("tray ui open requested"));
}

}  // namespace
}  // namespace tolv::desktop_messaging
