// One interaction's delivery to the control plane against a fake control plane on
// loopback: who may upload it, the 401 replay, the answers, and the wait for the end
// of the traffic session it was recorded in.

#include "session_telemetry/interaction_delivery.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry/analytics_upload.hpp"
#include "session_telemetry/upload_test_support.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

namespace api = ::tolv::api::v1;
using namespace std::chrono_literals;
using control_plane::testing::ScriptedReply;
using Kind = AnalyticsDeliveryOutcome::Kind;

// This is one frontend interaction with a fixed event id, which the cases look for again in the
// gunzipped body as "eventId":"event-1".
api::AnalyticsBatchRequest interaction_batch() {
  api::AnalyticsBatchRequest batch;
  batch.set_client_id_hex("000000000000001F");
  batch.set_client_version("0.1.0");
  auto* event = batch.add_events();
  event->set_event_id("event-1");
  event->mutable_frontend_interaction()->set_event_name("tolv_home:tolv_toggle_requested");
  return batch;
}

class InteractionDelivery : public state::test::ClockedStateFixture {
 protected:
  // Who is signed in, and the users whose tokens the token source hands out in turn.
  InteractionDeliveryContext context(std::optional<std::string> recorded = std::nullopt) {
    InteractionDeliveryContext c;
    c.state = state;
    c.http = http_;
    // The identity is read from identity_ at call time, so a case can replace it before
    // delivering.
    c.identity = [this]() -> boost::asio::awaitable<desktop_auth::DesktopIdentity> { co_return identity_; };
    // Every query is recorded. Each query gets the front user of token_users_, and the last user
    // stays in the list for all later queries. Tokens are named tok-N after the query count.
    c.fresh_access_token = [this](AccessTokenQuery query)
        -> boost::asio::awaitable<std::expected<std::optional<DesktopAccessToken>, std::string>> {
      queries_.push_back(query);
      // An empty user list answers with no token, which attempt turns into "desktop authentication
      // unavailable".
      if (token_users_.empty()) co_return std::optional<DesktopAccessToken>{};
      const std::string user = token_users_.front();
      if (token_users_.size() > 1) token_users_.erase(token_users_.begin());
      co_return DesktopAccessToken{.access_token = "tok-" + std::to_string(queries_.size()),
                                   .api_base_url = server_.base_url(),
                                   .user_id = user};
    };
    c.recorded_user_id = std::move(recorded);
    return c;
  }

  // Runs the delivery to completion on the fixture's runtime with the fixture's cancellation
  // token.
  AnalyticsDeliveryOutcome deliver(const InteractionDeliveryContext& c) {
    return rt::block_on(runtime.executor(), deliver_analytics_events(interaction_batch(), c, token_));
  }

  control_plane::testing::FakeControlPlane server_;
  std::shared_ptr<const tls::HttpClient> http_ = tls::new_http_client();
  rt::CancellationToken token_;
  // The spaces around u1 exercise the trimming of the signed-in user id.
  desktop_auth::DesktopIdentity identity_{.user_id = " u1 ", .signed_in = true};
  std::vector<std::string> token_users_{"u1"};
  std::vector<AccessTokenQuery> queries_;
};

TEST_F(InteractionDelivery, UserChecksRepliesAndAnswers) {
  // Each case gives the identity shown, the recorded user, the token users in turn and the
  // scripted replies, along with the expected outcome, reason and number of posts. For example,
  // "401 then refreshed" gets 401 then 204 and delivers with tok-2. "401, refresh of another user"
  // gets u2 on the second query and stops after one post.
  const struct {
    const char* name;
    bool signed_in;
    std::string identity_user;
    std::optional<std::string> recorded;
    std::vector<std::string> token_users;
    std::vector<ScriptedReply> replies;
    Kind kind;
    std::string reason;
    std::size_t posts;
  } cases[] = {
      {"delivered", true, "u1", std::nullopt, {"u1"}, {{.status = 204}}, Kind::kDelivered, "", 1},
      {"recorded user still signed in", true, "u1", "u1", {"u1"}, {{.status = 200}}, Kind::kDelivered, "", 1},
      {"signed out", false, "", std::nullopt, {"u1"}, {}, Kind::kRetry, "desktop authentication unavailable", 0},
      {"blank user", true, "  ", "u1", {"u1"}, {}, Kind::kRetry, "desktop authentication unavailable", 0},
      {"another user signed in", true, "u2", "u1", {"u2"}, {}, Kind::kRejected, "desktop authentication user changed", 0},
      {"no token", true, "u1", std::nullopt, {}, {}, Kind::kRetry, "desktop authentication unavailable", 0},
      {"token of another user", true, "u1", std::nullopt, {"u2"}, {}, Kind::kRetry, "desktop authentication user changed", 0},
      {"recorded, token of another user", true, "u1", "u1", {"u2"}, {}, Kind::kRejected,
       "desktop authentication user changed", 0},
      {"401 then refreshed", true, "u1", std::nullopt, {"u1"}, {{.status = 401}, {.status = 204}}, Kind::kDelivered, "", 2},
      {"401 twice: kept for the retry's back-off", true, "u1", std::nullopt, {"u1"}, {{.status = 401}, {.status = 401}},
       Kind::kRetry, "analytics API returned 401 Unauthorized", 2},
      {"401, refresh of another user", true, "u1", std::nullopt, {"u1", "u2"}, {{.status = 401}}, Kind::kRetry,
       "desktop authentication user changed", 1},
      {"busy", true, "u1", std::nullopt, {"u1"}, {{.status = 503}}, Kind::kRetry,
       "analytics API returned 503 Service Unavailable", 1},
      {"refused", true, "u1", std::nullopt, {"u1"}, {{.status = 400}}, Kind::kRejected,
       "analytics API returned 400 Bad Request", 1},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    // A case with no replies still scripts a 204, so a post that should not happen succeeds and
    // shows up in the post count.
    server_.script("POST", std::string(kAnalyticsBatchPath),
                   c.replies.empty() ? std::vector<ScriptedReply>{{.status = 204}} : c.replies);
    identity_ = {.user_id = c.identity_user, .signed_in = c.signed_in};
    token_users_ = c.token_users;
    // Clearing the queries also restarts token names at tok-1, since they are numbered by
    // queries_.size().
    queries_.clear();
    const AnalyticsDeliveryOutcome outcome = deliver(context(c.recorded));
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
    const auto posts = server_.requests_to("POST", kAnalyticsBatchPath);
    // ASSERT stops at the first wrong count, before the per-post checks index posts.
    ASSERT_EQ(posts.size(), c.posts) << c.name;
    if (!posts.empty()) {
      // The first post of every case carries the first token.
      EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok-1") << c.name;
      EXPECT_NE(test::gunzip(posts[0].body).find("\"eventId\":\"event-1\""), std::string::npos) << c.name;
    }
    // A second post is the 401 replay. It must carry tok-2, and its query must hand back tok-1
    // with force_refresh set.
    if (posts.size() == 2) {
      EXPECT_EQ(posts[1].header("Authorization"), "Bearer tok-2") << c.name;
      ASSERT_EQ(queries_.size(), 2u);
      EXPECT_EQ(queries_[1].rejected_access_token, "tok-1") << c.name;
      EXPECT_TRUE(queries_[1].force_refresh) << c.name;
    }
    if (!queries_.empty()) {
      // Non-packet batches ask for a token valid 30 s past the fixture's current time.
      EXPECT_EQ(queries_[0].min_valid_until_unix_seconds, unix_now() + 30) << c.name;
    }
  }
}

// Packet-only batches take the blocking-worker encode path and ask for 40 s. The 513-event batch
// is over the encoder's event limit and is rejected without a post, so the server sees only the
// first delivery.
TEST_F(InteractionDelivery, PacketOnlyBatchesEncodeOffTheRunTime) {
  server_.script("POST", std::string(kAnalyticsBatchPath), ScriptedReply{.status = 204});
  auto packets = [](int count) {
    api::AnalyticsBatchRequest batch;
    // Each event holds only an empty packet-sequence batch, which is enough for the batch to take
    // the packet-only path.
    for (int i = 0; i < count; ++i) batch.add_events()->mutable_game_session_packet_sequence_batch();
    return batch;
  };
  const InteractionDeliveryContext c = context();
  const auto delivered = rt::block_on(runtime.executor(), deliver_analytics_events(packets(2), c, token_));
  EXPECT_EQ(delivered.kind, Kind::kDelivered) << delivered.reason;
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0].min_valid_until_unix_seconds, unix_now() + 40) << "packet-only batches ask for 40 s";
  const auto refused = rt::block_on(runtime.executor(), deliver_analytics_events(packets(513), c, token_));
  EXPECT_EQ(refused.kind, Kind::kRejected);
  EXPECT_EQ(refused.reason, "analytics request exceeds event limit");
  EXPECT_EQ(server_.requests_to("POST", kAnalyticsBatchPath).size(), 1u);
}

// With s1 live before delivery starts, the attempt holds in wait_out_traffic_session. Finalizing
// s1 releases it.
TEST_F(InteractionDelivery, WaitsOutTheRecordedTrafficSession) {
  server_.script("POST", std::string(kAnalyticsBatchPath), ScriptedReply{.status = 204});
  state->sessions().active_route().store(test::overlay_route("s1"));
  InteractionDeliveryContext c = context();
  c.traffic_session_id = "s1";
  std::future<AnalyticsDeliveryOutcome> held =
      rt::detail::start_for_future(runtime.executor(), deliver_analytics_events(interaction_batch(), c, token_));
  // Fifty milliseconds without a result or a request shows the delivery is held rather than merely
  // slow to post.
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "held while s1 is live";
  EXPECT_TRUE(server_.requests().empty());
  state->sessions().finalize_traffic_session(state::test::ended_session("s1", 9'000));
  // The 30 s bound only guards against a hang; the delivery normally finishes well before it.
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.get().kind, Kind::kDelivered);

  // Another session's end changes nothing; cancellation ends the wait.
  state->sessions().active_route().store(test::overlay_route("s2"));
  c.traffic_session_id = "s2";
  std::future<AnalyticsDeliveryOutcome> cancelled =
      rt::detail::start_for_future(runtime.executor(), deliver_analytics_events(interaction_batch(), c, token_));
  // Ending s9 leaves s2 live, so the second delivery keeps waiting.
  state->sessions().finalize_traffic_session(state::test::ended_session("s9", 9'000));
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  // Cancelling wins the race while the attempt is still waiting, so the outcome is kCancelled and
  // no post is made.
  token_.cancel();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(cancelled.get().kind, Kind::kCancelled);
  // Only the post from the s1 delivery ever reached the server.
  EXPECT_EQ(server_.requests_to("POST", kAnalyticsBatchPath).size(), 1u);
}

}  // namespace
}  // namespace tolv::session_telemetry
