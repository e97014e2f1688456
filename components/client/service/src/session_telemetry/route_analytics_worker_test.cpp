// The route analytics task over the real database thread behind a relay: the queue
// stays unread while nobody is signed in, events keep their order, each kind takes the
// user its rules give, and cancellation closes the queue and stores what is left.

#include "session_telemetry/route_analytics_worker.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/spawn.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/service.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry {
namespace {

using state::test::wait_until;
constexpr std::size_t kClientEvent = test::kind_index<session_telemetry_db::SessionEvent>();

state::RouteEvent selection(std::optional<std::string> user = std::nullopt, std::uint64_t at_ms = 1'000) {
  return state::RouteEvent{.body = state::RouteSelectionDecided{}, .recorded_at_ms = at_ms, .user_id = std::move(user)};
}

// Events go through `relay_` to the real database thread, so `stored` lists what reached it;
// `recorder_` and `queue` push into the same queue the task reads.
class RouteAnalyticsWorker : public session_telemetry_db::TelemetryDbTest {
 protected:
  ~RouteAnalyticsWorker() override {
    token_.cancel();
    if (worker_) {
      EXPECT_TRUE(worker_->blocking_join());
    }
  }

  void run() {
    worker_.emplace(rt::spawn(runtime_.executor(), "route analytics",
                              run_route_analytics(RouteAnalyticsInputs{.events = std::move(queue_.second),
                                                                       .auth_status = auth_.second,
                                                                       .token = token_,
                                                                       .db = relay_.db(),
                                                                       .upload_kick = kick_.first})));
  }
  void sign_in(std::string user) { auth_.first.send(DesktopAuthStatus{.user_id = std::move(user), .signed_in = true}); }
  std::vector<test::SeenRequest> stored() const { return relay_.seen(kClientEvent); }
  void wait_stored(std::size_t n) {
    wait_until([&] { return stored().size() >= n; }, "stored route events");
  }
  // Queued directly, as game integration does, with the user and time given.
  void queue(state::RouteEvent event) { ASSERT_TRUE(queue_.first.try_send(std::move(event))); }
  std::size_t warned(std::string_view message) const { return capture_.find(message).size(); }

  session_telemetry_db::SessionTelemetryDb real_ = start();
  test::TelemetryDbRelay relay_{runtime_, clock_, real_};
  std::pair<rt::mpsc::Sender<state::RouteEvent>, rt::mpsc::Receiver<state::RouteEvent>> queue_ =
      rt::mpsc::channel<state::RouteEvent>(kRouteAnalyticsQueueCapacity);
  state::RouteAnalyticsRecorder recorder_{queue_.first};
  std::pair<rt::watch::Sender<DesktopAuthStatus>, DesktopAuthStatusReceiver> auth_ =
      rt::watch::channel(DesktopAuthStatus{});
  std::pair<UploadKickSender, UploadKickReceiver> kick_ = rt::mpsc::channel<UploadSignal>(kUploadKickCapacity);
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> worker_;
};

TEST_F(RouteAnalyticsWorker, QueueWaitsForASignInThenKeepsItsOrder) {
  run();
  // Nobody is signed in, so the queue is never read: the first 128 events fit and the next 32 are
  // refused, with a single warning line.
  for (std::uint64_t i = 1; i <= 128; ++i) EXPECT_TRUE(recorder_.record_route_event(selection(), i * 1000));
  for (std::uint64_t i = 129; i <= 160; ++i) EXPECT_FALSE(recorder_.record_route_event(selection(), i * 1000));
  EXPECT_EQ(warned("route analytics queue full"), 1u) << "the first drop's line, then one per interval";
  // A blank user id counts as nobody, so the queue stays unread and the 161st event is refused
  // too.
  sign_in(" ");  // a blank user is nobody
  EXPECT_FALSE(recorder_.record_route_event(selection(), 161'000)) << "still unread";
  EXPECT_TRUE(stored().empty());

  // Only now does the task read: the 128 stored events keep queue order, with event i at i × 1000
  // ms, all under user-1.
  sign_in("user-1");
  wait_stored(128);
  const auto seen = stored();
  ASSERT_EQ(seen.size(), 128u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].occurred_at_ms, (i + 1) * 1000) << i;
    EXPECT_EQ(seen[i].user_id, "user-1");
  }
  // At least one kick was queued after a successful write.
  EXPECT_TRUE(kick_.second.try_recv()) << "a stored event wakes the upload";
}

TEST_F(RouteAnalyticsWorker, AnySignedInUserIdIsTheCurrentUser) {
  run();
  EXPECT_TRUE(recorder_.record_route_event(selection(), 1'000));
  // The surrounding blanks are trimmed, so the event is stored under "auth0|x" even though it is
  // no telemetry id.
  sign_in(" auth0|x ");  // not a telemetry identifier, still a user
  wait_stored(1);
  EXPECT_EQ(stored().at(0).user_id, "auth0|x");
  EXPECT_EQ(warned("route analytics queue full"), 0u);
}

TEST_F(RouteAnalyticsWorker, EachKindTakesTheUserItsRulesGive) {
  auto wire_stats = [](std::optional<std::string> user) {
    return state::RouteEvent{.body = state::WireStatsRouteEvent{std::make_shared<const ::tolv::api::v1::Cs2GnsWireStats>()},
                             .recorded_at_ms = 1'000,
                             .user_id = std::move(user)};
  };
  state::OverlayDetailRouteEvent detail;
  detail.session_started_at_ms = 777;
  // All seven events are queued before the task starts with user-b signed in. Of the four events
  // without a user, only the selection takes user-b; the detail, transport and wire-stats events
  // are dropped with one warning each. The three user-a events keep their own user.
  queue(selection());                                                             // signed-in user
  queue({.body = detail, .recorded_at_ms = 1'000, .user_id = std::nullopt});        // dropped
  queue({.body = state::TransportRouteEvent{}, .recorded_at_ms = 1'000, .user_id = std::nullopt});  // dropped
  queue(wire_stats(std::nullopt));                                                // dropped
  queue(selection("user-a"));                                                     // its own user
  queue({.body = detail, .recorded_at_ms = 1'000, .user_id = "user-a"});
  queue(wire_stats("user-a"));
  sign_in("user-b");
  run();
  wait_stored(4);
  const auto seen = stored();
  std::vector<std::string> users;
  for (const auto& s : seen) users.push_back(s.user_id);
  EXPECT_EQ(users, (std::vector<std::string>{"user-b", "user-a", "user-a", "user-a"}));
  // seen[2] is user-a's overlay-detail event, the only kind that carries a session start.
  EXPECT_EQ(seen[2].session_started_at_ms, 777) << "a loss-mitigation change carries its session start";
  EXPECT_FALSE(seen[0].session_started_at_ms);
  EXPECT_EQ(warned("route analytics event has no user"), 3u);
}

TEST_F(RouteAnalyticsWorker, CancellationClosesTheQueueAndStoresTheRest) {
  run();
  // Cancelling right after queueing leaves both events for the drain. Nobody is signed in, so the
  // event with its own user is stored and the other one is dropped with a warning.
  queue(selection("user-a"));
  queue(selection());  // nobody to take it
  token_.cancel();
  ASSERT_TRUE(worker_->blocking_join());
  worker_.reset();
  const auto seen = stored();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_id, "user-a");
  EXPECT_EQ(warned("route analytics event has no user"), 1u);
  // The closed queue refuses new events and logs the closed queue once.
  EXPECT_FALSE(recorder_.record_route_event(selection(), 2'000));
  EXPECT_EQ(warned("route analytics queue closed"), 1u);
}

TEST_F(RouteAnalyticsWorker, EndsWhenTheStatusPublisherIsGone) {
  // Dropping the only status sender closes the watch, which ends the task while it is signed out.
  run();
  { auto gone = std::move(auth_.first); }
  ASSERT_TRUE(worker_->blocking_join());
  worker_.reset();
}

}  // namespace
}  // namespace tolv::session_telemetry
