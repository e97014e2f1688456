/*
 * Tests the delivery step against scripted HTTP replies, a SQLite journal in the fixture's home
 * directory and a notifier that records titles. Each test scripts the deliveries list, runs one or
 * two steps, then checks the titles shown, the acknowledgement bodies posted and the rows in the
 * journal. The fixture signs in, stores an enabled preference and scripts the acknowledgement
 * reply, so every test starts from a state where deliveries can be displayed. The ack helper
 * builds the exact JSON body expected for a list of id and outcome pairs.
 */
#include "desktop_messaging/delivery.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_messaging/campaign_notifier.hpp"
#include "desktop_messaging/messaging_test_support.hpp"
#include "logging/capture.hpp"
#include "platform/toast_notifier.hpp"
#include "state/client_core_state.hpp"

namespace tolv::desktop_messaging {
namespace {

using control_plane::testing::ScriptedReply;

constexpr std::string_view kList = "/v1/client/messaging/deliveries";
constexpr std::string_view kAck = "/v1/client/messaging/deliveries:acknowledge";

// Builds bodies in the order given, so expectations must list ids in delivery order.
std::string ack(std::initializer_list<std::pair<std::string_view, std::string_view>> outcomes) {
  std::string out = "{\"acknowledgements\":[";
  bool first = true;
  for (const auto& [id, outcome] : outcomes) {
    out += std::string(first ? "" : ",") + "{\"id\":\"" + std::string(id) + "\",\"outcome\":\"DESKTOP_NOTIFICATION_OUTCOME_" +
           std::string(outcome) + "\"}";
    first = false;
  }
  return out + "]}";
}

// The step's view of the notification system, with a hook into the moment of showing.
class RecordingNotifier final : public CampaignNotifications {
 public:
  // Always allows notifications, so outcomes here depend only on the delivery and context.
  std::expected<bool, std::string> campaign_notifications_allowed() override { return true; }
  std::expected<void, std::string> show_campaign_notification(std::string_view title, std::string_view) override {
    shown_.emplace_back(title);
    // The hook runs after the title is recorded, which lets a test change state at the very moment
    // a delivery is shown.
    if (on_show) on_show();
    return {};
  }
  std::expected<void, std::string> clear_campaign_notifications() override { return {}; }
  std::vector<std::string> shown_titles() const { return shown_; }
  std::function<void()> on_show;

 private:
  std::vector<std::string> shown_;
};

class DeliveryStepTest : public test::MessagingFixture {
 protected:
  // The acknowledgement endpoint is scripted once, and every POST of the test gets this reply.
  void SetUp() override {
    auth = make_auth(signed_in());
    ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
    journal = DeliveryJournal::open(home.path() / "journal.sqlite").value();
    issuer.script("POST", std::string(kAck), ScriptedReply{.body = "{\"acknowledgedIds\":[]}"});
  }

  // Generations 0 match a freshly signed-in auth and the first stored preference; a test that
  // bumps either makes the step see a changed identity or a disabled preference.
  DeliverySources sources() const {
    return DeliverySources{.auth = auth,
                           .state = state,
                           .preferences = preferences,
                           .user_id = std::string(test::kUser),
                           .identity_generation = 0,
                           .preference_generation = 0,
                           .project = std::string(test::kProject)};
  }
  MessagingResult sync() { return sync_with(*notifier); }
  MessagingResult sync_with(CampaignNotifications& with) {
    const auto client = client_for(signed_in());
    // Each run uses a new client but the fixture's journal, so repeated syncs share journal rows.
    return run(sync_messaging_deliveries(client, *journal, key, with, sources()));
  }
  std::vector<std::string> acks() const {
    std::vector<std::string> bodies;
    for (const auto& request : issuer.requests_to("POST", kAck)) bodies.push_back(request.body);
    return bodies;
  }
  std::size_t fetches() const { return issuer.requests_to("GET", kList).size(); }
  // A non-empty traffic session id makes classify_delivery skip display candidates.
  void traffic_session(std::string id) {
    state::ActiveRoute route;
    route.set_traffic_session_id(std::move(id));
    state->sessions().active_route().store(std::move(route));
  }

  const DeliveryKey key{"prod", std::string(test::kUser), "0000000000000001"};
  std::shared_ptr<desktop_auth::DesktopAuth> auth;
  std::shared_ptr<NotificationPreferences> preferences = registry_preferences();
  std::unique_ptr<DeliveryJournal> journal;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

// The first sync shows a, suppresses b (expiry 0) and skips c (other project). The second sync
// finds a and b already in the journal and re-acknowledges them unchanged without showing a again.
TEST_F(DeliveryStepTest, ShownOnceThenAcknowledgedFromTheJournal) {
  issuer.script("GET", std::string(kList),
                ScriptedReply{.body = page_json({delivery_json("a"), delivery_json("b", 0),
                                                 delivery_json("c", 1'800'000'000'000, "AnotherProjectKey00000")})});
  ASSERT_TRUE(sync());
  ASSERT_TRUE(sync());
  EXPECT_EQ(notifier->shown_titles(), std::vector<std::string>{"Title a"});
  const std::string expected = ack({{"a", "DISPLAYED"}, {"b", "SUPPRESSED"}});
  EXPECT_EQ(acks(), (std::vector<std::string>{expected, expected}));
  // Another project's delivery is neither journaled nor acknowledged.
  EXPECT_EQ(journal->delivery_outcome(key, "send-c").value(), std::nullopt);
}

// The pre-made row blocks the reservation, so the step acknowledges the row's untouched default
// outcome and shows nothing.
TEST_F(DeliveryStepTest, ARowLeftReservedIsAcknowledgedFailedWithoutShowing) {
  ASSERT_TRUE(journal->reserve_delivery(key, "send-a", 1'800'000'000'000));
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_json({delivery_json("a")})});
  ASSERT_TRUE(sync());
  EXPECT_TRUE(notifier->shown_titles().empty());
  EXPECT_EQ(acks(), std::vector<std::string>{ack({{"a", "FAILED"}})});
}

// Every delivery is skipped, so the page yields no acknowledgements and the step stops despite the
// full page.
TEST_F(DeliveryStepTest, FullPageSkippedDuringATrafficSessionFetchesNoMore) {
  traffic_session("session-1");
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_of(50)});
  ASSERT_TRUE(sync());
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(acks().empty());
  EXPECT_TRUE(notifier->shown_titles().empty());
}

// Eleven distinct full pages are scripted, but the page cap stops after ten: 500 deliveries shown
// and one acknowledgement per page.
TEST_F(DeliveryStepTest, TenFullPagesEndTheStep) {
  std::vector<ScriptedReply> pages;
  for (int page = 0; page < 11; ++page) pages.push_back(ScriptedReply{.body = page_of(50, page * 50)});
  issuer.script("GET", std::string(kList), pages);
  ASSERT_TRUE(sync());
  EXPECT_EQ(fetches(), 10u);
  EXPECT_EQ(acks().size(), 10u);
  EXPECT_EQ(notifier->shown_titles().size(), 500u);
}

// A 51-delivery page fails the whole step before anything is decided.
TEST_F(DeliveryStepTest, BatchOverTheLimitShowsNothing) {
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_of(51)});
  EXPECT_EQ(sync().error(), kBatchExceedsLimit);
  EXPECT_TRUE(notifier->shown_titles().empty());
  EXPECT_TRUE(acks().empty());
}

// A fresh preferences object with its store removed gives no stored preference, so every delivery
// is skipped and nothing is journaled.
TEST_F(DeliveryStepTest, NothingBeforeThePreferenceIsStored) {
  preferences = registry_preferences();
  std::filesystem::remove(home.path() / "hive");
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_of(3)});
  ASSERT_TRUE(sync());
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(journal->delivery_outcome(key, "send-d0").value(), std::nullopt);
}

// Turning preferences off also moves their generation away from the sources' 0, and either change
// alone makes the delivery suppressed rather than shown.
TEST_F(DeliveryStepTest, PreferenceTurnedOffSuppresses) {
  ASSERT_TRUE(update_notification_preferences(*preferences, false, false));  // generation 1
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_of(1)});
  ASSERT_TRUE(sync());
  EXPECT_EQ(acks(), std::vector<std::string>{ack({{"d0", "SUPPRESSED"}})});
}

// Windows turned notifications off for the app: every displayable delivery is suppressed,
// with one warning for the lot.
TEST_F(DeliveryStepTest, NotificationsBlockedBySettingsAreSuppressed) {
  // Uses the real CampaignNotifier over headless toasts with notifications disabled, so it refuses
  // permission and each delivery is suppressed. The shared log throttle is why only one warning
  // appears.
  auto toasts = std::make_shared<platform::HeadlessToastNotifier>();
  toasts->set_setting(platform::ToastSetting::DisabledForApplication);
  CampaignNotifier campaign(toasts, "lumisk.desktop", std::nullopt, std::make_shared<CampaignLogThrottle>(clock));
  logging::CaptureSink capture;
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_of(2)});
  ASSERT_TRUE(sync_with(campaign));
  EXPECT_EQ(acks(), std::vector<std::string>{ack({{"d0", "SUPPRESSED"}, {"d1", "SUPPRESSED"}})});
  EXPECT_TRUE(toasts->shown().empty());
  const auto warned = capture.find("campaign notification suppressed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("notification_setting"), "1");
}

TEST_F(DeliveryStepTest, SignOutMidPageSendsNoAcknowledgement) {
  // Bumping the generation during the first show makes the next identity check fail, so the step
  // stops before d1 and sends nothing.
  notifier->on_show = [&] {
    // What the sign-out does first: the generation moves.
    auth->identity_generation().fetch_add(1);
  };
  issuer.script("GET", std::string(kList), ScriptedReply{.body = page_of(3)});
  ASSERT_TRUE(sync());
  EXPECT_EQ(notifier->shown_titles(), std::vector<std::string>{"Title d0"});
  EXPECT_TRUE(acks().empty());
  // The decision stays journaled for a later acknowledgement.
  EXPECT_EQ(journal->delivery_outcome(key, "send-d0").value(), 1);
}

}  // namespace
}  // namespace tolv::desktop_messaging
