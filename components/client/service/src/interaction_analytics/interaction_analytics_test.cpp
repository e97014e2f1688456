// The control-plane delivery loop on a manual clock against a fake control plane:
// retries, the wait for a live traffic session, the shutdown flush and its limit, and
// what enqueue records.

#include "interaction_analytics/interaction_analytics.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "logging/capture.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "session_telemetry/upload_test_support.hpp"
#include "session_telemetry/service.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"

namespace tolv::interaction_analytics {
namespace {

using namespace std::chrono_literals;
using control_plane::testing::ScriptedReply;
// The batch upload path, used both to script the fake server and to count its requests.
constexpr std::string_view kPath = session_telemetry::kAnalyticsBatchPath;

// Runs the real delivery loop on the fixture's manual clock against a fake control plane. The
// handle and the receiver are built from the same channel.
class InteractionLoop : public state::test::ClockedStateFixture {
 protected:
  InteractionLoop() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<QueuedInteraction>();
    handle_.emplace(InteractionAnalytics{.analytics = std::move(tx), .state = state, .mixpanel = std::nullopt,
                                         .status = status_.subscribe()});
    receiver_.emplace(std::move(rx));
  }

  // Fake identity and token readers: the identity is always signed_in_, and the token points at
  // the fake server and carries signed_in_'s user id, so a test that changes signed_in_ simulates
  // a different user signing in.
  ControlPlaneDelivery delivery() {
    return ControlPlaneDelivery{
        .state = state,
        .http = http_,
        .identity = [this]() -> boost::asio::awaitable<desktop_auth::DesktopIdentity> { co_return signed_in_; },
        .fresh_access_token = [this](session_telemetry::AccessTokenQuery)
            -> boost::asio::awaitable<std::expected<std::optional<desktop_auth::DesktopAccessToken>, std::string>> {
          co_return desktop_auth::DesktopAccessToken{
              .access_token = "tok", .api_base_url = server_.base_url(), .user_id = signed_in_.user_id};
        }};
  }

  // Starts the loop without Mixpanel and moves the receiver out, so receiver_ must not be used
  // after this call.
  void start() {
    task_.emplace(spawn(run_interaction_analytics_task(
        delivery(), std::nullopt, InteractionQueues{std::move(*receiver_), std::nullopt}, token_.clone())));
  }

  // Waits (bounded, against a hang) until the loop sleeps on the manual clock.
  void await_sleeper() {
    // Polls real time because the loop runs on other threads. The 30-second wall limit turns a
    // hang into a failure.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (clock->sleepers() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the loop never paused";
      std::this_thread::sleep_for(1ms);
    }
  }

  // Cancels the token, then blocks until the task's join completes and requires that it did so
  // successfully.
  void finish() {
    token_.cancel();
    ASSERT_TRUE(rt::block_on(runtime.executor(), task_->join()).has_value());
  }

  // Collects the retry_ms field of each delivery-failure warning, in the order they were logged.
  std::vector<std::uint64_t> retry_delays() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : capture_.find("interaction analytics delivery failed")) out.push_back(std::stoull(*e.field("retry_ms")));
    return out;
  }

  // Captures warnings and above; several tests assert it stays empty.
  logging::CaptureSink capture_{logging::Level::kWarn};
  control_plane::testing::FakeControlPlane server_;
  std::shared_ptr<const tls::HttpClient> http_ = tls::new_http_client();
  // The watched status has padded spaces to exercise trimming, while signed_in_ is the trimmed
  // "u1", so recorded and current users match by default.
  rt::WatchSender<desktop_auth::DesktopIdentity> status_ =
      rt::watch::channel(desktop_auth::DesktopIdentity{.user_id = " u1 ", .signed_in = true}).first;
  desktop_auth::DesktopIdentity signed_in_{.user_id = "u1", .signed_in = true};
  rt::CancellationToken token_;
  std::optional<InteractionAnalytics> handle_;
  std::optional<InteractionReceiver> receiver_;
  std::optional<rt::JoinHandle<void>> task_;
};

// Each case sets the auth status and the live route, then checks the user and session that enqueue
// records.
TEST_F(InteractionLoop, EnqueueRecordsUserAndLiveSession) {
  const struct {
    const char* name;
    desktop_auth::DesktopIdentity status;
    bool live;
    std::optional<std::string> user;
    std::optional<std::string> session;
  } cases[] = {
      {"signed in, trimmed", {.user_id = " u1 ", .signed_in = true}, false, "u1", std::nullopt},
      {"signed out", {.user_id = "u1", .signed_in = false}, false, std::nullopt, std::nullopt},
      {"blank user", {.user_id = " \t", .signed_in = true}, true, std::nullopt, "s1"},
  };
  for (const auto& c : cases) {
    status_.send(c.status);
    if (c.live) {
      state->sessions().active_route().store(session_telemetry::test::overlay_route("s1"));
    } else {
      state->sessions().active_route().store({});
    }
    const auto before = clock->wall_now();
    enqueue_interaction_event(*handle_, InteractionSucceeded{"enabled"});
    auto item = receiver_->try_recv();
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->status_user_id, c.user) << c.name;
    EXPECT_EQ(item->game_session_id, c.session) << c.name;
    // A UUID's text form is 36 characters, and in version 4 the version digit at index 14 is '4'.
    EXPECT_EQ(item->event_id.size(), 36u);
    EXPECT_EQ(item->event_id[14], '4') << "version 4";
    EXPECT_GE(item->occurred_at, before);
  }
  EXPECT_TRUE(capture_.events().empty());
  // Closing the receiver makes the next enqueue fail; the handle has no Mixpanel sender, so only
  // the control-plane warning appears.
  receiver_->close();
  enqueue_interaction_event(*handle_, InteractionRequested{});
  EXPECT_EQ(capture_.find("interaction analytics enqueue failed").size(), 1u);
  EXPECT_TRUE(capture_.find("mixpanel interaction enqueue failed").empty()) << "no Mixpanel queue";
}

// Every upload returns 503. The delays double from 1000 ms and stop at a 30000 ms ceiling, giving
// seven failed attempts. The clock is advanced after each pause except the last, so the seventh
// pause is still pending when finish cancels.
TEST_F(InteractionLoop, RetriesWithDoublingDelaysThenFlushesOnShutdown) {
  server_.script("POST", std::string(kPath), ScriptedReply{.status = 503});
  start();
  enqueue_interaction_event(*handle_, InteractionRequested{});
  const std::vector<std::uint64_t> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(server_.wait_for_requests(i + 1));
    await_sleeper();
    if (i + 1 < expected.size()) clock->advance(std::chrono::milliseconds(expected[i]));
  }
  EXPECT_EQ(retry_delays(), expected);
  // Shutdown during the pause: the item gets one more attempt, without a retry.
  finish();
  // Seven retried attempts plus the single attempt made during the shutdown flush give eight
  // requests.
  EXPECT_EQ(server_.requests_to("POST", kPath).size(), expected.size() + 1);
  const auto failed = capture_.find("interaction analytics shutdown delivery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "analytics API returned 503 Service Unavailable");
  EXPECT_TRUE(capture_.find("interaction analytics shutdown flush timed out").empty());
  // After the task has ended, its receiver is gone, so this enqueue logs exactly one failure.
  enqueue_interaction_event(*handle_, InteractionRequested{});
  EXPECT_EQ(capture_.find("interaction analytics enqueue failed").size(), 1u);
}

// While session s1 is active, the item is held; the 50 ms check shows nothing was sent. Finalizing
// s1 releases the item, which is then sent.
TEST_F(InteractionLoop, HoldsAnItemWhileItsSessionIsLiveThenSendsItAtOnce) {
  server_.script("POST", std::string(kPath), ScriptedReply{.status = 204});
  state->sessions().active_route().store(session_telemetry::test::overlay_route("s1"));
  start();
  enqueue_interaction_event(*handle_, InteractionRequested{});
  EXPECT_FALSE(server_.wait_for_requests(1, 50ms)) << "held while s1 is live";
  state->sessions().finalize_traffic_session(state::test::ended_session("s1", 9'000));
  ASSERT_TRUE(server_.wait_for_requests(1));
  const auto body = session_telemetry::test::gunzip(server_.requests_to("POST", kPath)[0].body);
  EXPECT_NE(body.find("\"frontendInteraction\":{\"eventName\":\"tolv_home:tolv_toggle_requested\""), std::string::npos)
      << body;
  // The body is JSON, and the padded hex id "0000000000000001" corresponds to a client instance id
  // of 1 formatted as sixteen uppercase hex digits.
  EXPECT_NE(body.find("\"clientIdHex\":\"0000000000000001\""), std::string::npos) << body;
  finish();
  EXPECT_TRUE(capture_.events().empty());
}

// The item records u1, but the fake identity now reports u2, so delivery is rejected with "desktop
// authentication user changed" before any request reaches the server.
TEST_F(InteractionLoop, AnotherUserSignedInRejectsTheItem) {
  server_.script("POST", std::string(kPath), ScriptedReply{.status = 204});
  signed_in_ = {.user_id = "u2", .signed_in = true};
  start();
  enqueue_interaction_event(*handle_, InteractionRequested{});  // recorded as u1
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (capture_.find("interaction analytics delivery rejected").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(capture_.find("interaction analytics delivery rejected")[0].field("error"),
            "desktop authentication user changed");
  finish();
  EXPECT_TRUE(server_.requests().empty());
}

// The Mixpanel ingestion server uses a self-signed certificate, which is trusted through
// extra_trust_anchors_pem. Both loops run in one task from one enqueue.
TEST_F(InteractionLoop, MixpanelRunsBesideTheControlPlaneInOneTask) {
  server_.script("POST", std::string(kPath), ScriptedReply{.status = 204});
  control_plane::testing::FakeControlPlane ingestion(control_plane::testing::FakeTls::SelfSigned);
  ingestion.script("POST", "/track", ScriptedReply{.status = 200, .body = R"({"status":1})"});
  const mixpanel::MixpanelConfig config{
      .token = "tok", .endpoint = ingestion.base_url() + "/track?ip=0&verbose=1", .deployment_env = "dev"};
  auto [mixpanel_tx, mixpanel_rx] = rt::mpsc::unbounded_channel<QueuedInteraction>();
  handle_->mixpanel.emplace(std::move(mixpanel_tx));
  task_.emplace(spawn(run_interaction_analytics_task(
      delivery(), mixpanel::mixpanel_delivery(config, state, {.extra_trust_anchors_pem = {ingestion.certificate_pem()}}),
      InteractionQueues{std::move(*receiver_), std::move(mixpanel_rx)}, token_.clone())));
  enqueue_interaction_event(*handle_, InteractionSucceeded{"enabled"});
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(ingestion.wait_for_requests(1));
  // The offset 13 skips the 10 characters of $insert_id plus the three characters `":"`. This
  // relies on the sorted serializer writing no spaces, and it then takes the 36-character UUID.
  const std::string event_id = ingestion.requests()[0].body.substr(ingestion.requests()[0].body.find("$insert_id") + 13, 36);
  EXPECT_NE(session_telemetry::test::gunzip(server_.requests()[0].body).find(event_id), std::string::npos)
      << "one event id for both";
  finish();
  EXPECT_TRUE(capture_.events().empty());
  // After finish, both receivers are gone, so one enqueue logs one warning per queue.
  enqueue_interaction_event(*handle_, InteractionRequested{});
  EXPECT_EQ(capture_.find("mixpanel interaction enqueue failed").size(), 1u);
  EXPECT_EQ(capture_.find("interaction analytics enqueue failed").size(), 1u);
}

// Both items are held by the live session, so the shutdown flush can only wait. Advancing by the
// flush limit ends it with a single timeout warning reporting 1000 ms, and no request is sent.
TEST_F(InteractionLoop, FlushGivesUpAfterOneSecondWithOneWarning) {
  state->sessions().active_route().store(session_telemetry::test::overlay_route("s1"));
  start();
  enqueue_interaction_event(*handle_, InteractionRequested{});
  enqueue_interaction_event(*handle_, InteractionRequested{});
  token_.cancel();
  await_sleeper();  // the flush's limit
  clock->advance(kShutdownFlushLimit);
  ASSERT_TRUE(rt::block_on(runtime.executor(), task_->join()).has_value());
  const auto timed_out = capture_.find("interaction analytics shutdown flush timed out");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].field("timeout_ms"), "1000");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tolv::interaction_analytics
