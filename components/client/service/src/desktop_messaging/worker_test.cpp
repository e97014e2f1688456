#include "desktop_messaging/worker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_messaging/campaign_notifier.hpp"
#include "desktop_messaging/deactivation_store.hpp"
#include "desktop_messaging/messaging_test_support.hpp"
#include "logging/capture.hpp"
#include "platform/toast_notifier.hpp"
#include "sqlite/kept_aside_test_support.hpp"
#include "state/client_core_state.hpp"
#include "util/deployment_env.hpp"

namespace tolv::desktop_messaging {
namespace {

using control_plane::testing::ScriptedReply;
using namespace std::chrono_literals;

constexpr std::string_view kRegistration = "/v1/client/messaging/registration";
constexpr std::string_view kList = "/v1/client/messaging/deliveries";

TEST(MessagingPollPeriod, FollowsTheInstanceId) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {{0, 300}, {30, 270}, {31, 300}, {62 + 15, 285}};
  for (const auto& [id, seconds] : cases) EXPECT_EQ(messaging_poll_period(id).count(), seconds) << id;
}

class WorkerFixture : public test::MessagingFixture {
 protected:
  void SetUp() override {
    auth = make_auth(signed_in());
    context = MessagingTaskContext{
        .config = DesktopMessagingConfig{.environment = "prod",
                                         .project_app_key = std::string(test::kProject),
                                         .notification_app_id = "lumisk.desktop",
                                         .journal_path = home.path() / "dm" / "lumisk.desktop" / "journal.sqlite",
                                         .ui_executable = std::nullopt},
        .state = state,
        .auth = auth,
        .preferences = preferences,
        .deactivation_store = DeactivationStore{},
        .notifier = std::make_shared<CampaignNotifier>(toasts, "lumisk.desktop", std::nullopt,
                                                       std::make_shared<CampaignLogThrottle>(clock)),
        .http = http,
        .request_timeout = request_timeout};
    context.deactivation_store = {context.config.deactivation_store_path(), context.config.messaging_scope()};
    issuer.script("PUT", std::string(kRegistration), ScriptedReply{.body = registration_answer()});
    issuer.script("DELETE", std::string(kRegistration), ScriptedReply{.body = "{}"});
    issuer.script("GET", std::string(kList), ScriptedReply{.body = "{\"deliveries\":[]}"});
  }

  // Until `count` passes have failed and logged so.
  static void wait_deferred(const logging::CaptureSink& capture, std::size_t count) {
    state::test::wait_until([&] { return capture.find("desktop messaging synchronization deferred").size() >= count; },
                            "a deferred pass");
  }
  std::unique_ptr<DeliveryJournal> open_journal() { return open_delivery_journal(context.config, *context.notifier); }
  PassIdentity who() const { return PassIdentity{auth->messaging_watch().borrow(), auth->identity_generation().load()}; }
  std::vector<std::string> puts() const {
    std::vector<std::string> bodies;
    for (const auto& request : issuer.requests_to("PUT", kRegistration)) bodies.push_back(request.body);
    return bodies;
  }
  std::string registration_body(bool enabled) const {
    return "{\"project\":\"" + std::string(test::kProject) + "\"," + (enabled ? "\"enabled\":true," : "") +
           "\"appVersion\":\"" + util::desktop_version() + "\"," +
           (client_locale.empty() ? "" : "\"locale\":\"" + client_locale + "\",") + "\"environment\":\"prod\"}";
  }

  std::shared_ptr<desktop_auth::DesktopAuth> auth;
  std::shared_ptr<NotificationPreferences> preferences = registry_preferences();
  std::shared_ptr<platform::HeadlessToastNotifier> toasts = std::make_shared<platform::HeadlessToastNotifier>();
  MessagingTaskContext context;
  std::string client_locale = user_default_locale();
  const std::string device = "0000000000000001";
};

TEST_F(WorkerFixture, OptOutIsReportedOnceThenTheRegistrationFollows) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(update_notification_preferences(*preferences, false, false));
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));  // generation 5, enabled
  auto journal = open_journal();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->record_opt_out_receipt(context.config.messaging_scope(), test::kUser, device, 4));
  // A registration equal to the one due: only the opt-out makes it go out again.
  std::optional<RegistrationSnapshot> last = RegistrationSnapshot{
      std::string(test::kUser), client_locale, util::desktop_version(), true, 0, {}};

  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, who(), last)));
  EXPECT_EQ(puts(), (std::vector<std::string>{registration_body(false), registration_body(true)}));
  EXPECT_EQ(journal->opt_out_receipt_epoch(context.config.messaging_scope(), test::kUser, device).value(), 5u);
  EXPECT_EQ(issuer.requests_to("GET", kList).size(), 1u);

  // The same again: nothing to register, deliveries still fetched.
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, who(), last)));
  EXPECT_EQ(puts().size(), 2u);
  EXPECT_EQ(issuer.requests_to("GET", kList).size(), 2u);
}

TEST_F(WorkerFixture, PassesThatStopEarly) {
  auto journal = open_journal();
  ASSERT_TRUE(journal);
  std::optional<RegistrationSnapshot> last;

  // No preference stored yet: campaign toasts cleared, nothing sent.
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, who(), last)));
  EXPECT_EQ(toasts->removed_groups().size(), 2u);  // at the journal's open and now
  ASSERT_TRUE(update_notification_preferences(*preferences, false, false));  // generation 1, off
  ASSERT_TRUE(journal->record_opt_out_receipt(context.config.messaging_scope(), test::kUser, device, 1));

  PassIdentity signed_out = who();
  signed_out.identity.signed_in = false;
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, signed_out, last)));
  PassIdentity someone_else = who();
  someone_else.identity.user_id = test::kOtherUser;
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, someone_else, last)));
  EXPECT_TRUE(issuer.requests().empty());

  // Off and reported: the disabled registration once, no deliveries, no purge.
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, who(), last)));
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, who(), last)));
  EXPECT_EQ(puts(), std::vector<std::string>{registration_body(false)});
  EXPECT_TRUE(issuer.requests_to("GET", kList).empty());
}

// The user turns notifications off again while the pass reports the last opt-out: the
// pass stops before registering anything, and the next one reports the new generation.
TEST_F(WorkerFixture, PreferenceChangedDuringThePassStopsItBeforeRegistering) {
  ASSERT_TRUE(update_notification_preferences(*preferences, false, false));  // generation 1
  auto journal = open_journal();
  ASSERT_TRUE(journal);
  issuer.script("PUT", std::string(kRegistration), ScriptedReply{.body = registration_answer(), .held = true});
  std::optional<RegistrationSnapshot> last;
  const PassIdentity identity = who();  // the pass keeps a reference
  auto pass = spawn(synchronize_desktop_messaging(context, *journal, identity, last));
  ASSERT_TRUE(issuer.wait_for_requests(1));
  ASSERT_TRUE(update_notification_preferences(*preferences, false, false));  // generation 2
  issuer.release_held();
  ASSERT_TRUE(state::test::take(pass));
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_FALSE(last);
  EXPECT_EQ(journal->opt_out_receipt_epoch(context.config.messaging_scope(), test::kUser, device).value(), 1u);
  EXPECT_TRUE(issuer.requests_to("GET", kList).empty());
}

TEST_F(WorkerFixture, PendingDeactivationOfThisUserIsCompletedOncePerPass) {
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
  auto journal = open_journal();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(record_pending_deactivation(context.deactivation_store, test::kUser, device));
  ASSERT_TRUE(record_pending_deactivation(context.deactivation_store, test::kOtherUser, device));
  std::optional<RegistrationSnapshot> last;
  ASSERT_TRUE(run(synchronize_desktop_messaging(context, *journal, who(), last)));
  EXPECT_EQ(issuer.requests_to("DELETE", kRegistration).size(), 1u);
  EXPECT_EQ(pending_deactivation_receipt(context.deactivation_store, test::kUser, device).value(), std::nullopt);
  // Another user's removal waits for that user's own token.
  EXPECT_TRUE(pending_deactivation_receipt(context.deactivation_store, test::kOtherUser, device).value());
  // The pass claimed the device for its user.
  EXPECT_EQ(take_owner_deactivation(context.deactivation_store, device).value()->user_id, test::kUser);
}

// A journal or deactivation store SQLite can't read no longer keeps messaging off: each
// is kept aside with its -wal and replaced when the task starts.
TEST_F(WorkerFixture, UnreadableDatabasesAreKeptAsideAndReplaced) {
  logging::CaptureSink capture;
  sqlite::testing::KeptAsideNotices notices;
  const auto folder = context.config.journal_path.parent_path();
  std::filesystem::create_directories(folder);
  for (const auto& path : {context.config.journal_path, context.deactivation_store.path}) {
    std::ofstream(path) << std::string(4096, '\x5a');
    std::ofstream(path.string() + "-wal") << "garbage";
  }
  rt::CancellationToken shutdown;
  auto task = spawn(run_desktop_messaging_worker(context, shutdown.clone()));
  // Opening clears once, and the first pass (no preference stored) once more.
  state::test::wait_until([&] { return toasts->removed_groups().size() >= 2; }, "the first pass");
  shutdown.cancel();
  state::test::take(task);

  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // SQLite adds a -shm of its own while it looks at the file.
    if (name.find(".unreadable-") != std::string::npos && !name.ends_with("-shm")) kept.push_back(name);
  }
  EXPECT_EQ(kept.size(), 4u) << "both databases with their -wal: " << testing::PrintToString(kept);
  const auto told = notices.all();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].path, context.config.journal_path);
  EXPECT_EQ(told[1].path, context.deactivation_store.path);
  EXPECT_FALSE(capture.contains("airship disabled"));
  EXPECT_TRUE(set_messaging_owner(context.deactivation_store, test::kUser, device));
  EXPECT_TRUE(DeliveryJournal::open(context.config.journal_path));
}

// The task runs a pass at start and again on each trigger: a state change, a preference
// change (which clears campaign toasts first) and the interval; shutdown clears them too.
TEST_F(WorkerFixture, TaskFollowsItsTriggers) {
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
  rt::CancellationToken shutdown;
  auto task = spawn(run_desktop_messaging_worker(context, shutdown.clone()));
  const auto fetched = [&](std::size_t count) {
    state::test::wait_until([&] { return issuer.requests_to("GET", kList).size() >= count; }, "a pass");
  };
  fetched(1);
  EXPECT_EQ(puts().size(), 1u);

  (void)state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  fetched(2);
  const std::size_t cleared = toasts->removed_groups().size();
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
  fetched(3);
  EXPECT_GT(toasts->removed_groups().size(), cleared);
  clock->advance(messaging_poll_period(state->client_instance_id()));
  fetched(4);
  // Registered once: the later passes found nothing to change.
  EXPECT_EQ(puts().size(), 1u);

  const std::size_t before_end = toasts->removed_groups().size();
  shutdown.cancel();
  state::test::take(task);
  EXPECT_EQ(toasts->removed_groups().size(), before_end + 1);
}

// "desktop messaging authentication rejected" forces one token refresh; other failures
// only wait for the next trigger.
TEST_F(WorkerFixture, RejectedTokenForcesOneRefresh) {
  logging::CaptureSink capture(logging::Level::kDebug);
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
  store->set_token("rt");
  issuer.script("POST", "/tenant/oauth/token", ScriptedReply{.status = 500, .body = "{}"});
  issuer.script("GET", std::string(kList), std::vector<ScriptedReply>{{.status = 401}, {.status = 500}});
  rt::CancellationToken shutdown;
  auto task = spawn(run_desktop_messaging_worker(context, shutdown.clone()));
  const auto deferred = [&](std::size_t count) { wait_deferred(capture, count); };
  deferred(1);
  EXPECT_EQ(issuer.requests_to("POST", "/tenant/oauth/token").size(), 1u);
  (void)state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  state::test::wait_until([&] { return clock->sleepers() >= 1; }, "the back-off");
  clock->advance(kFirstRejectionBackoff);  // the pass after a rejection waits for it
  deferred(2);
  EXPECT_EQ(issuer.requests_to("GET", kList).size(), 2u);
  EXPECT_EQ(issuer.requests_to("POST", "/tenant/oauth/token").size(), 1u);
  shutdown.cancel();
  state::test::take(task);
}

// Every token refresh, of this task or any other, republishes the same identity: after
// a rejected token that must not start the next pass before the back-off (1 s, then 2 s)
// has passed, or a refusing API would be asked once per refresh.
TEST_F(WorkerFixture, RejectedTokensBackOffAgainstRepublishedIdentities) {
  logging::CaptureSink capture(logging::Level::kDebug);
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
  store->set_token("rt");
  issuer.script("POST", "/tenant/oauth/token",
                ScriptedReply{.body = R"({"access_token":")" + desktop_auth::test::access_token_for(test::kUser, in(7200)) +
                                      "\"}"});
  issuer.script("GET", std::string(kList), ScriptedReply{.status = 401});
  const auto lists = [&] { return issuer.requests_to("GET", kList).size(); };
  const auto republish = [&] { auth->messaging_watch().send(auth->messaging_watch().borrow()); };
  rt::CancellationToken shutdown;
  auto task = spawn(run_desktop_messaging_worker(context, shutdown.clone()));
  state::test::wait_until([&] { return !capture.find("desktop messaging synchronization deferred").empty(); },
                          "the first rejection and its refresh");
  EXPECT_EQ(issuer.requests_to("POST", "/tenant/oauth/token").size(), 1u);
  // Republished during the back-off: the pass waits for its end, then runs once.
  const auto pass_after = [&](std::chrono::milliseconds backoff, std::size_t passes) {
    state::test::wait_until([&] { return clock->sleepers() >= 1; }, "the back-off");
    for (int i = 0; i < 5; ++i) republish();
    clock->advance(backoff - std::chrono::milliseconds(1));
    EXPECT_EQ(lists(), passes - 1) << "still backing off";
    clock->advance(std::chrono::milliseconds(1));
    state::test::wait_until([&] { return lists() == passes; }, "the pass after the back-off");
    state::test::wait_until(
        [&] { return capture.find("desktop messaging synchronization deferred").size() == passes; }, "its rejection");
  };
  pass_after(std::chrono::seconds(1), 2);
  pass_after(std::chrono::seconds(2), 3);  // doubled
  shutdown.cancel();
  state::test::take(task);
  EXPECT_EQ(lists(), 3u);
}

// A failed pass shows at the default level once per kind of failure and interval; every
// one still logs its DEBUG line.
TEST_F(WorkerFixture, EachKindOfFailedPassWarnsOncePerInterval) {
  logging::CaptureSink capture(logging::Level::kDebug);
  ASSERT_TRUE(update_notification_preferences(*preferences, true, false));
  issuer.script("GET", std::string(kList),
                std::vector<ScriptedReply>{{.status = 500}, {.status = 500}, {.body = "not json"}});
  rt::CancellationToken shutdown;
  auto task = spawn(run_desktop_messaging_worker(context, shutdown.clone()));
  const auto deferred = [&](std::size_t count) { wait_deferred(capture, count); };
  deferred(1);
  (void)state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  deferred(2);
  (void)state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::Automatic);
  deferred(3);
  const auto warned = capture.find("desktop messaging synchronization failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_EQ(warned[0].field("error"), kRequestRejected);
  EXPECT_EQ(warned[0].field("burst"), "1");
  EXPECT_EQ(warned[1].field("error"), kInvalidResponse);
  shutdown.cancel();
  state::test::take(task);
}

}  // namespace
}  // namespace tolv::desktop_messaging
