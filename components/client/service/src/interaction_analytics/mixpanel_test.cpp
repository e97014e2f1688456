// Mixpanel: the settings from the environment, the exact body bytes, the reading of
// answers, and capture attempts against a fake ingestion server over TLS.

#include "interaction_analytics/mixpanel.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "control_plane/testing/fake_control_plane.hpp"
#include "platform/env_test_support.hpp"
#include "rt/spawn.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"

namespace tolv::interaction_analytics::mixpanel {
namespace {

using namespace std::chrono_literals;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::FakeTls;
using control_plane::testing::ScriptedReply;
using Env = std::map<std::string, std::string, std::less<>>;
using platform::test::env_of;

// Table-driven: each case loads a config from its own environment and either expects none or
// checks the endpoint, deployment and token. The cases show that the env value is trimmed (" prod
// " passes) but matched case-sensitively ("PROD" fails). A blank host falls back to the default
// origin. A custom host is lowercased and port 443 is dropped. Repeated trailing slashes collapse
// before "/track" is appended, even after an existing "/track". Query and fragment are discarded.
TEST(LoadMixpanelConfig, OnlyCompleteHttpsSettings) {
  const Env base = {{"CORVAN_MIXPANEL_ENV", "prod"}, {"CORVAN_MIXPANEL_TOKEN", "tok"}};
  // emplace never overwrites, so a key the case already sets wins over the same key in base.
  auto with = [&](Env extra) {
    for (const auto& [k, v] : base) extra.emplace(k, v);
    return extra;
  };
  const struct {
    const char* name;
    Env env;
    bool local;
    std::optional<std::string> endpoint;
    std::string deployment;
  } cases[] = {
      {"default origin", base, false, "https://api.mixpanel.com/track?ip=0&verbose=1", "prod"},
      {"padded prod", with({{"CORVAN_MIXPANEL_ENV", " prod "}}), false, "https://api.mixpanel.com/track?ip=0&verbose=1",
       "prod"},
      {"dev", with({{"CORVAN_MIXPANEL_ENV", "dev"}}), false, "https://api.mixpanel.com/track?ip=0&verbose=1", "dev"},
      {"upper case", with({{"CORVAN_MIXPANEL_ENV", "PROD"}}), false, std::nullopt, ""},
      {"no environment", {{"CORVAN_MIXPANEL_TOKEN", "tok"}}, false, std::nullopt, ""},
      {"local", base, true, std::nullopt, ""},
      {"no token", {{"CORVAN_MIXPANEL_ENV", "prod"}}, false, std::nullopt, ""},
      {"token of spaces", with({{"CORVAN_MIXPANEL_TOKEN", "   "}}), false, std::nullopt, ""},
      {"token not UTF-8", with({{"CORVAN_MIXPANEL_TOKEN", "\xff"}}), false, std::nullopt, ""},
      {"blank host", with({{"CORVAN_MIXPANEL_API_HOST", "  "}}), false, "https://api.mixpanel.com/track?ip=0&verbose=1",
       "prod"},
      {"http host", with({{"CORVAN_MIXPANEL_API_HOST", "http://mp.example"}}), false, std::nullopt, ""},
      {"user information", with({{"CORVAN_MIXPANEL_API_HOST", "https://u:p@mp.example"}}), false, std::nullopt, ""},
      {"no URL", with({{"CORVAN_MIXPANEL_API_HOST", "mp.example"}}), false, std::nullopt, ""},
      {"port, path, query, fragment", with({{"CORVAN_MIXPANEL_API_HOST", "https://MP.example:8443/ingest//?a=b#f"}}),
       false, "https://mp.example:8443/ingest/track?ip=0&verbose=1", "prod"},
      {"path /track", with({{"CORVAN_MIXPANEL_API_HOST", "https://mp.example/track"}}), false,
       "https://mp.example/track/track?ip=0&verbose=1", "prod"},
      {"default port", with({{"CORVAN_MIXPANEL_API_HOST", "https://mp.example:443/"}}), false,
       "https://mp.example/track?ip=0&verbose=1", "prod"},
  };
  for (const auto& c : cases) {
    const auto config = load_mixpanel_config(c.local, env_of(c.env));
    // ASSERT rather than EXPECT: on a mismatch the test stops before a missing config could be
    // dereferenced.
    ASSERT_EQ(config.has_value(), c.endpoint.has_value()) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->endpoint, *c.endpoint) << c.name;
    EXPECT_EQ(config->deployment_env, c.deployment) << c.name;
    EXPECT_EQ(config->token, "tok") << c.name;
  }
}

// A requested-toggle interaction with a fixed event id, user "user-1" and no game session, stamped
// at `at`.
QueuedInteraction requested(std::chrono::system_clock::time_point at) {
  return QueuedInteraction{.outcome = InteractionRequested{},
                           .event_id = "11111111-2222-4333-8444-555555555555",
                           .game_session_id = std::nullopt,
                           .status_user_id = "user-1",
                           .occurred_at = at};
}

// The expected string pins exact bytes: no spaces, and keys in byte order, so "$insert_id" and
// "$user_id" come before lowercase names because '$' sorts lower. The time is whole seconds, so
// 1900 ms past the epoch becomes 1.
TEST(BuildMixpanelEvent, SortedCompactBody) {
  const MixpanelConfig config{.token = "tok", .endpoint = "", .deployment_env = "prod"};
  const auto at = std::chrono::system_clock::time_point{} + 1900ms;
  EXPECT_EQ(serialize_sorted(build_mixpanel_event(config, requested(at), "user-1")),
            R"([{"event":"tolv_home:tolv_toggle_requested","properties":{"$insert_id":"11111111-2222-4333-8444-555555555555",)"
            R"("$user_id":"user-1","deployment_env":"prod","distinct_id":"user-1","from":"off","source":"windows_notification",)"
            R"("time":1,"to":"on","token":"tok"}}])");
  // A stamp 5 s before the epoch gives time 0 as an unsigned value.
  const auto before_epoch = build_mixpanel_event(config, requested(std::chrono::system_clock::time_point{} - 5s), "u");
  EXPECT_EQ(before_epoch.at(0).at("properties").at("time").as_uint64(), 0u);
}

// Per the table, 2xx with integer status 1 succeeds and status 0 is a rejection. A string, 1.0,
// -1, 2, an array or a null body is a failure. 408, 429 and 500–599 fail; other 3xx/4xx, 1xx and
// 600 are rejected. Messages carry the code and its reason phrase, or "<unknown status code>".
TEST(ClassifyMixpanelResponse, StatusAndBody) {
  using Kind = DeliveryFailure::Kind;
  const struct {
    std::uint16_t status;
    const char* body;  // nullptr: unreadable
    std::optional<Kind> kind;
    std::string message;
  } cases[] = {
      {200, R"({"status":1,"error":null})", std::nullopt, ""},
      {204, R"({"status":1})", std::nullopt, ""},
      {200, R"({"status":0})", Kind::kRejected, "mixpanel rejected event"},
      {200, R"({"status":"1"})", Kind::kFailed, "mixpanel response unavailable"},
      {200, R"({"status":1.0})", Kind::kFailed, "mixpanel response unavailable"},
      {200, R"({"status":-1})", Kind::kFailed, "mixpanel response unavailable"},
      {200, R"({"status":2})", Kind::kFailed, "mixpanel response unavailable"},
      {200, R"([1])", Kind::kFailed, "mixpanel response unavailable"},
      {200, nullptr, Kind::kFailed, "mixpanel response unavailable"},
      {302, nullptr, Kind::kRejected, "mixpanel http 302 Found"},
      {404, nullptr, Kind::kRejected, "mixpanel http 404 Not Found"},
      {408, nullptr, Kind::kFailed, "mixpanel http 408 Request Timeout"},
      {429, nullptr, Kind::kFailed, "mixpanel http 429 Too Many Requests"},
      {503, nullptr, Kind::kFailed, "mixpanel http 503 Service Unavailable"},
      {599, nullptr, Kind::kFailed, "mixpanel http 599 <unknown status code>"},
      {600, nullptr, Kind::kRejected, "mixpanel http 600 <unknown status code>"},
      {101, nullptr, Kind::kRejected, "mixpanel http 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    // A nullptr body is passed as JSON null, which is how an unreadable answer reaches the
    // classifier.
    const boost::json::value body = c.body ? boost::json::parse(c.body) : boost::json::value(nullptr);
    const AttemptResult result = classify_mixpanel_response(c.status, body);
    ASSERT_EQ(result.has_value(), !c.kind.has_value()) << c.status << " " << (c.body ? c.body : "null");
    if (!result) {
      EXPECT_EQ(result.error().kind, *c.kind) << c.status;
      EXPECT_EQ(result.error().message, c.message) << c.status;
    }
  }
}

// The base fixture supplies the state, clock and runtime used below. The fake server speaks
// self-signed TLS, and its certificate is passed as an extra trust anchor so the client accepts
// it.
class MixpanelCapture : public state::test::ClockedStateFixture {
 protected:
  MixpanelDelivery delivery() {
    // The host ends in "/ingest//"; the slashes collapse, so posts go to "/ingest/track".
    auto config = load_mixpanel_config(
        false, env_of({{"CORVAN_MIXPANEL_ENV", "dev"},
                       {"CORVAN_MIXPANEL_TOKEN", "tok"},
                       {"CORVAN_MIXPANEL_API_HOST", server_.base_url() + "/ingest//"}}));
    EXPECT_TRUE(config);
    return mixpanel_delivery(*config, state, {.extra_trust_anchors_pem = {server_.certificate_pem()}});
  }
  // Builds a fresh delivery per call and blocks on the runtime's executor until the capture
  // coroutine completes.
  AttemptResult capture(const QueuedInteraction& item) {
    const MixpanelDelivery d = delivery();
    return rt::block_on(runtime.executor(), capture_mixpanel_event(item, d));
  }

  FakeControlPlane server_{FakeTls::SelfSigned};
};

// Each case scripts one reply, ages the item against the fixture clock, then checks the result and
// how many POSTs arrived. A 70,000-byte answer exceeds kMaxAnswerBytes, so it fails even with
// status 1. An item 431,999.9 s old is sent, while one exactly 432,000 s old is rejected without a
// post. A future stamp is sent. A missing user is rejected before any request.
TEST_F(MixpanelCapture, PostsTheBodyAndReadsTheAnswer) {
  using Kind = DeliveryFailure::Kind;
  const auto now = clock->wall_now();
  const struct {
    const char* name;
    ScriptedReply reply;
    std::chrono::system_clock::duration age;
    bool user;
    std::optional<Kind> kind;
    std::string message;
    std::size_t posts;
  } cases[] = {
      {"accepted", {.status = 200, .body = R"({"status":1})"}, 0s, true, std::nullopt, "", 1},
      {"refused by Mixpanel", {.status = 200, .body = R"({"status":0})"}, 0s, true, Kind::kRejected,
       "mixpanel rejected event", 1},
      {"empty answer", {.status = 200, .body = ""}, 0s, true, Kind::kFailed, "mixpanel response unavailable", 1},
      {"answer past 64 KiB", {.status = 200, .body = R"({"status":1,"pad":")" + std::string(70'000, 'x') + "\"}"}, 0s,
       true, Kind::kFailed, "mixpanel response unavailable", 1},
      {"redirect not followed", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, 0s, true, Kind::kRejected,
       "mixpanel http 302 Found", 1},
      {"busy", {.status = 503}, 0s, true, Kind::kFailed, "mixpanel http 503 Service Unavailable", 1},
      {"just inside the window", {.status = 200, .body = R"({"status":1})"}, 431'999'900ms, true, std::nullopt, "", 1},
      {"five days old", {.status = 200, .body = R"({"status":1})"}, 432'000s, true, Kind::kRejected,
       "mixpanel event outside ingestion window", 0},
      {"stamped in the future", {.status = 200, .body = R"({"status":1})"}, -10s, true, std::nullopt, "", 1},
      {"no recorded user", {.status = 200, .body = R"({"status":1})"}, 0s, false, Kind::kRejected,
       "mixpanel capture identity unavailable", 0},
  };
  for (const auto& c : cases) {
    // Cleared per case so the post count belongs to this case alone.
    server_.clear_requests();
    server_.script("POST", "/ingest/track", c.reply);
    QueuedInteraction item = requested(now - c.age);
    // Removing the user id takes the "identity unavailable" path.
    if (!c.user) item.status_user_id.reset();
    const AttemptResult result = capture(item);
    ASSERT_EQ(result.has_value(), !c.kind.has_value()) << c.name << ": " << (result ? "" : result.error().message);
    if (!result) {
      EXPECT_EQ(result.error().kind, *c.kind) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    const auto posts = server_.requests_to("POST", "/ingest/track");
    ASSERT_EQ(posts.size(), c.posts) << c.name;
    if (posts.empty()) continue;
    // The fixed query is appended to the configured path on the wire.
    EXPECT_EQ(posts[0].target, "/ingest/track?ip=0&verbose=1");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // delivery() reloads the same settings, so the expected body has the same token and "dev"
    // deployment as the sent one, with "user-1" as distinct id.
    EXPECT_EQ(posts[0].body, serialize_sorted(build_mixpanel_event(delivery().config, item, "user-1")));
  }
  // Shows the 302 case did not follow its Location header.
  EXPECT_EQ(server_.requests_to("GET", "/elsewhere").size(), 0u);
}

TEST_F(MixpanelCapture, UnreachableEndpointFails) {
  // The server is built and destroyed inside the lambda, leaving a URL whose listener is gone, so
  // the capture cannot connect.
  const std::string gone = [] {
    FakeControlPlane stopped(FakeTls::SelfSigned);
    return stopped.base_url();
  }();
  auto config = load_mixpanel_config(false, env_of({{"CORVAN_MIXPANEL_ENV", "dev"},
                                                    {"CORVAN_MIXPANEL_TOKEN", "tok"},
                                                    {"CORVAN_MIXPANEL_API_HOST", gone}}));
  ASSERT_TRUE(config);
  const MixpanelDelivery d = mixpanel_delivery(*config, state);
  const AttemptResult result =
      rt::block_on(runtime.executor(), capture_mixpanel_event(requested(clock->wall_now()), d));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DeliveryFailure::Kind::kFailed);
  // A transport failure is kFailed with a fixed message, distinct from the HTTP-status messages
  // above.
  EXPECT_EQ(result.error().message, "mixpanel request failed");
}

}  // namespace
}  // namespace tolv::interaction_analytics::mixpanel
