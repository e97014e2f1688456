/*
 * Exercises bootstrap GETs and the ControlPlane interface against a scripted fake server, using a
 * clocked client state and an ApiClient with websockets enabled. The tests check the order of the
 * request headers and how failures are sorted into permanent or transient, each with its message
 * prefix. They also cover refusals before any request is sent, the five-second timeout, and the
 * replay after a 401 to a bearer token. Other tests cover how the base URL is joined and what
 * happens when no session exists. The last part checks the revision rules that packet-analysis
 * policies follow and how those rules depend on the session's user.
 */
#include "control_plane/control_plane.hpp"

#include <gtest/gtest.h>

#include "control_plane/client_bootstrap.hpp"
#include "control_plane/packet_analysis_policy.hpp"
#include "control_plane/testing/fake_control_plane.hpp"
#include "control_plane/testing/refresh_responder.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "rt/notify.hpp"
#include "state/state_test_support.hpp"
#include "util/deployment_env.hpp"
#include "util/uuid.hpp"

namespace tolv::control_plane {
namespace {

using testing::FakeControlPlane;
using testing::ScriptedReply;
using state::test::token_with_subject;
using namespace std::chrono_literals;

// The path as scripted on the server; kPath is the library's own constant, compared against
// request targets and messages.
constexpr std::string_view kBootstrap = "/v1/client/bootstrap";
const std::string kPath(kClientBootstrapPath);

class ControlPlaneTest : public state::test::ClockedStateFixture {
 protected:
  // Drops the test's reference to the client before the server member and the base fixture are
  // destroyed.
  ~ControlPlaneTest() override { client.reset(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto handle = spawn(std::move(task));
    return state::test::finish(handle);
  }
  std::expected<api::v1::GetClientBootstrapResponse, ApiCallError> get(state::ApiSessionRef session) {
    // Each call uses a fresh random v4 request ID.
    return run(get_client_bootstrap(client, std::move(session), util::new_uuid_v4()));
  }
  state::ApiSessionRef basic_session(std::string credential = "dXNlcjpwdw==") {
    // Installs the session in the shared state and then returns it as the current session.
    state->api().set_basic_api_session(server.base_url(), std::move(credential));
    return state->api().current_api_session();
  }
  state::ApiSessionRef bearer_session(std::string token) {
    state->api().set_api_session(server.base_url(), std::move(token), false, 0);
    return state->api().current_api_session();
  }

  FakeControlPlane server;
  std::shared_ptr<const ApiClient> client = new_api_client(state, true);
};

TEST_F(ControlPlaneTest, BootstrapRequestHeadersInOrder) {
  server.script("GET", std::string(kBootstrap), ScriptedReply{.body = R"({"bypassCidrs":["10.0.0.0/8"]})"});
  // The credential carries surrounding spaces; the expected Authorization value shows that they
  // are trimmed.
  auto answer = get(basic_session("  c3VwZXI=  "));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->bypass_cidrs_size(), 1);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, kPath);
  std::vector<std::string> ours;
  // Keeps only the authorization and client-identifying headers, so headers added by the HTTP
  // stack don't affect the order check.
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Authorization" || name.starts_with("X-Corvan")) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Corvan-Client-Instance-ID", "X-Corvan-Client-Source",
                                            "X-Corvan-Client-Version", "X-Corvan-Client-Request-ID"}));
  EXPECT_EQ(seen[0].header("Authorization"), "Basic c3VwZXI=");
  // The client instance ID, zero-padded to 16 digits.
  EXPECT_EQ(seen[0].header("X-Corvan-Client-Instance-ID"), "0000000000000001");
  EXPECT_EQ(seen[0].header("X-Corvan-Client-Source"), "service");
  EXPECT_EQ(seen[0].header("X-Corvan-Client-Version"), util::desktop_version());
  const std::string id = seen[0].header("X-Corvan-Client-Request-ID").value_or("");
  // The UUID text form is 36 characters, with the version digit '4' at index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
}

TEST_F(ControlPlaneTest, BootstrapFailureTable) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    bool permanent;
    std::string message;  // empty: success
  };
  // The expected 503 message shows CRLF replaced by spaces and the body preview capped at 512
  // characters: "<html>  <body>" is 14 characters, plus 498 'x' makes 512, followed by "...".
  const std::string html = "<html>\r\n<body>" + std::string(600, 'x') + "</body></html>";
  // Transient cases are 503, 408, 429 and a body cut after a 200. Permanent cases are decode
  // errors, 404, 403, an unfollowed 302, a body cut after a 404, and a 401 to basic credentials.
  const Case cases[] = {
      {"answer", {.body = R"({"bypassCidrs":["10.0.0.0/8"]})"}, false, ""},
      {"unknown member", {.body = R"({"somethingNew":{"deep":[1,2]}})"}, false, ""},
      {"trailing white space", {.body = "{} \n\t"}, false, ""},
      {"text after the JSON", {.body = "{} x"}, true, "decode TOLV API " + kPath + ": "},
      {"not an object", {.body = "[]"}, true, "decode TOLV API " + kPath + ": "},
      {"503 with HTML",
       {.status = 503, .body = html},
       false,
       "TOLV API GET " + kPath + " failed: http 503 body=<html>  <body>" + std::string(498, 'x') + "..."},
      {"404 empty", {.status = 404}, true, "TOLV API GET " + kPath + " failed: http 404 body=<empty>"},
      {"408", {.status = 408, .body = "slow"}, false, "TOLV API GET " + kPath + " failed: http 408 body=slow"},
      {"429", {.status = 429, .body = "later"}, false, "TOLV API GET " + kPath + " failed: http 429 body=later"},
      {"403", {.status = 403, .body = "no"}, true, "TOLV API GET " + kPath + " failed: http 403 body=no"},
      {"302 not followed", {.status = 302, .headers = {{"Location", "https://elsewhere/"}}}, true,
       "TOLV API GET " + kPath + " failed: http 302 body=<empty>"},
      {"body cut after 200", {.body = std::string(100, '{'), .close_after_body_bytes = 5}, false,
       "TOLV API GET " + kPath + " failed: "},
      {"body cut after 404", {.status = 404, .body = std::string(100, 'x'), .close_after_body_bytes = 5}, true,
       "TOLV API GET " + kPath + " failed: http 404 response body failed: "},
      {"401 to basic", {.status = 401, .body = "who"}, true, "TOLV API GET " + kPath + " failed: http 401 body=who"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server is re-scripted for each case, and a fresh basic session is installed for
    // each request.
    server.script("GET", std::string(kBootstrap), c.reply);
    auto answer = get(basic_session());
    if (c.message.empty()) {
      EXPECT_TRUE(answer) << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().permanent, c.permanent);
    EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
    // Messages ending in ": " fix only a prefix, and some non-empty detail must follow it.
    if (c.message.ends_with(": ")) {
      EXPECT_GT(answer.error().message.size(), c.message.size());
    }
  }
}

TEST_F(ControlPlaneTest, BootstrapFailuresBeforeAnAnswer) {
  // Credentials that cannot be sent: refused before anything reaches the wire.
  for (const auto& session : {bearer_session("tok\nen"), basic_session("cred\x01")}) {
    auto answer = get(session);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().permanent) << answer.error().message;
    EXPECT_TRUE(answer.error().message.starts_with("TOLV API GET " + kPath + " failed: ")) << answer.error().message;
    EXPECT_EQ(answer.error().message.find("tok\nen"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());

  // A plain-http base URL to a non-loopback host is refused permanently, with the exact reason
  // given.
  auto insecure = std::make_shared<const state::ApiSession>(state::ApiSession::basic("http://api.example.com", "c"));
  auto refused = get(insecure);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().permanent);
  EXPECT_EQ(refused.error().message, "TOLV API GET " + kPath +
                                         " failed: insecure TOLV API base URL: plain http is allowed only for "
                                         "loopback hosts");

  std::string gone_url;
  {
    FakeControlPlane gone;
    gone_url = gone.base_url();
  }
  auto unreachable = get(std::make_shared<const state::ApiSession>(state::ApiSession::basic(gone_url, "c")));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().permanent);
  EXPECT_TRUE(unreachable.error().message.starts_with("TOLV API GET " + kPath + " failed: "));
}

TEST_F(ControlPlaneTest, BootstrapWithoutAnswerTimesOutAfterFiveSeconds) {
  // The server never answers, so only the client's five-second limit ends the request.
  server.script("GET", std::string(kBootstrap), ScriptedReply{.no_answer = true});
  auto answer = get(basic_session());
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().permanent);
  EXPECT_EQ(answer.error().message, "TOLV API GET " + kPath + " timed out after 5s");
}

TEST_F(ControlPlaneTest, BootstrapAfter401ToABearerToken) {
  // The bootstrap's side of the recovery: the replay's answer is used, and what the
  // recovery ends with is classified by the bootstrap's table.
  const std::string first = token_with_subject("user-1", "a");
  const std::string second = token_with_subject("user-1", "b");
  // Returns a refresh callback that installs a bearer session with `token` at the current base
  // URL.
  auto replacement = [&](std::string token) {
    return [token](state::ClientCoreState& s) {
      s.api().install_desktop_api_session(std::make_shared<const state::ApiSession>(
          state::ApiSession::bearer(s.api().current_api_session()->base_url, token, std::nullopt)));
    };
  };
  {
    SCOPED_TRACE("no refresh subscriber");
    // With no responder, a 401 to a bearer token ends permanently with the refresh-failure
    // message.
    server.script("GET", std::string(kBootstrap), ScriptedReply{.status = 401});
    auto answer = get(bearer_session(first));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().permanent);
    EXPECT_EQ(answer.error().message,
              "TOLV API GET " + kPath + " failed: api authentication refresh failed after http 401");
  }
  // From here on, the responder answers each refresh wait with the next queued callback.
  testing::RefreshResponder responder(state, runtime.executor());
  {
    SCOPED_TRACE("replaced in time");
    server.clear_requests();
    // The replies are served in order: first 401, then an answer.
    server.script("GET", std::string(kBootstrap),
                  {ScriptedReply{.status = 401}, ScriptedReply{.body = R"({"bypassCidrs":["10.0.0.0/8"]})"}});
    responder.queue(replacement(second));
    auto answer = get(bearer_session(first));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->bypass_cidrs_size(), 1);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The replay carries the replacement token and keeps the original request ID.
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + second);
    EXPECT_EQ(seen[1].header("X-Corvan-Client-Request-ID"), seen[0].header("X-Corvan-Client-Request-ID"));
  }
  {
    SCOPED_TRACE("second 401");
    server.clear_requests();
    // The replay also gets a 401, and that final result is classified as an ordinary 401. Exactly
    // two requests are sent.
    server.script("GET", std::string(kBootstrap), ScriptedReply{.status = 401, .body = "again"});
    responder.queue(replacement(first));
    auto answer = get(bearer_session(second));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().permanent);
    EXPECT_EQ(answer.error().message, "TOLV API GET " + kPath + " failed: http 401 body=again");
    EXPECT_EQ(server.requests().size(), 2u) << "one replay, no second wait";
  }
}

TEST_F(ControlPlaneTest, BootstrapUrlIsTheBaseAsStored) {
  // The trailing slash of the stored base is kept, so the target starts with a double slash; the
  // script is keyed on that exact target.
  server.script("GET", "//v1/client/bootstrap", ScriptedReply{.body = "{}"});
  state->api().set_basic_api_session(server.base_url() + "/", "c");
  auto answer = run(fetch_client_bootstrap(client));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server.requests().at(0).target, "/" + kPath);
}

TEST_F(ControlPlaneTest, FetchWithoutSession) {
  auto pending = spawn(fetch_client_bootstrap(client));
  // Waits until the fetch is asleep on the fake clock, then advances it past the session wait.
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "session wait");
  clock->advance(31s);
  auto none = state::test::finish(pending);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "tolv api session not configured");

  // A revoked session is rejected at once, and no request reaches the server.
  state->api().revoke_api_session();
  auto rejected = run(fetch_client_bootstrap(client));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "tolv api authentication rejected");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ControlPlaneTest, InterfaceOperations) {
  auto plane = control_plane_over(client);
  // No session has been set yet, so the fixed label is shown.
  EXPECT_EQ(plane->server_label(), "tolv-api");
  state->api().set_basic_api_session("https://user:pw@api.example.com/base/", "c");
  // The displayed label drops the user info from the URL.
  EXPECT_EQ(plane->server_label(), "https://api.example.com/base/");

  // Every handed-out interface holds the very client the plane was built over.
  EXPECT_EQ(std::dynamic_pointer_cast<routing::ApiRouteProvider>(plane->route_provider())->client(), client);
  EXPECT_EQ(plane->first_mile_bootstrap()->client(), client);
  rt::CancellationToken token;
  // Two calls with the same token still yield distinct objects.
  EXPECT_NE(plane->config_events(token), plane->config_events(token));

  // The coroutine takes the plane by value, so the plane stays alive across its suspensions.
  run([](std::shared_ptr<ControlPlane> p) -> boost::asio::awaitable<int> {
    co_await p->reserved_6();
    co_await p->reserved_7();
    co_await p->runtime_stopped(1);
    co_return 0;
  }(plane));

  // The session set above is still present, so the wait completes successfully.
  EXPECT_TRUE(run(plane->wait_for_api_session(token)));
  // The session is cleared and the token cancelled before the wait starts, so the wait returns the
  // cancellation text.
  state->api().clear_api_session();
  token.cancel();
  auto cancelled = run(plane->wait_for_api_session(token));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "tolv api session wait cancelled");
}

// The recorder's accepted policy: mode, revision, global revision.
using Accepted = std::tuple<std::uint8_t, std::uint64_t, std::uint64_t>;

Accepted accepted(state::ClientCoreState& state) {
  // Locks the recorder for the duration of the read.
  auto recorder = state.sessions().packet_analysis().lock();
  return {recorder->mode, recorder->policy_revision, recorder->global_revision};
}

std::size_t ready_captures(state::ClientCoreState& state) {
  return state.sessions().packet_analysis().lock()->ready_queue->size();
}

api::v1::PacketAnalysisPolicy policy(bool enabled, std::uint64_t revision, std::uint64_t global_revision) {
  api::v1::PacketAnalysisPolicy p;
  p.set_enabled(enabled);
  p.set_revision(revision);
  p.set_global_revision(global_revision);
  return p;
}

TEST_F(ControlPlaneTest, PacketAnalysisPolicyOnlyForwardAndOnlyForItsOwner) {
  const auto session = bearer_session(token_with_subject("user-7"));
  using packet_analysis::kModeDisabled;
  using packet_analysis::kModeEnabled;
  using packet_analysis::kModeNoPolicy;
  EXPECT_EQ(accepted(*state), (Accepted{kModeNoPolicy, 0, 0}));

  struct Step {
    api::v1::PacketAnalysisPolicy policy;
    Accepted after;
    std::size_t ready;  // unbound captures waiting for flows
  };
  // A policy is accepted only when neither revision is lower than the accepted one. (6, 8) loses
  // on the global revision, (4, 10) loses on the revision, and equal values apply again. Enabled
  // mode leaves 256 unbound captures ready; disabled mode leaves none.
  const Step steps[] = {
      {policy(true, 5, 9), {kModeEnabled, 5, 9}, 256},
      {policy(false, 5, 9), {kModeDisabled, 5, 9}, 0},  // equal revisions apply again
      {policy(true, 6, 8), {kModeDisabled, 5, 9}, 0},   // lower global revision
      {policy(true, 4, 10), {kModeDisabled, 5, 9}, 0},  // lower revision
      {policy(true, 6, 10), {kModeEnabled, 6, 10}, 256},
  };
  for (const Step& step : steps) {
    apply_packet_analysis_policy(*state, *session, &step.policy);
    EXPECT_EQ(accepted(*state), step.after);
    EXPECT_EQ(ready_captures(*state), step.ready);
  }
  {
    auto recorder = state->sessions().packet_analysis().lock();
    ASSERT_FALSE(recorder->captures.empty());
    // The newest capture is tagged with the client instance ID and the accepted revision.
    EXPECT_EQ(recorder->captures.back()->producer_id(), "0000000000000001");
    EXPECT_EQ(recorder->captures.back()->policy_revision(), 6u);
  }

  // Another user's policy, an API-token session and no policy change nothing.
  const auto other = std::make_shared<const state::ApiSession>(
      state::ApiSession::bearer(server.base_url(), token_with_subject("user-8"), std::nullopt));
  const auto later = policy(true, 100, 100);
  // The current owner is user-7, so a policy for user-8's session is ignored, and so are a basic
  // session and a null policy.
  apply_packet_analysis_policy(*state, *other, &later);
  apply_packet_analysis_policy(*state, state::ApiSession::basic(server.base_url(), "c"), &later);
  apply_packet_analysis_policy(*state, *session, nullptr);
  EXPECT_EQ(accepted(*state), (Accepted{kModeEnabled, 6, 10}));

  // A new desktop user starts without a policy; a lower one is then accepted.
  bearer_session(token_with_subject("user-8"));
  EXPECT_EQ(std::get<0>(accepted(*state)), kModeNoPolicy);
  EXPECT_EQ(ready_captures(*state), 0u) << "the other user's unbound captures are discarded";
  const auto lower = policy(true, 1, 1);
  // user-8 is now the owner and starts with no accepted policy, so revisions (1, 1) are accepted.
  apply_packet_analysis_policy(*state, *other, &lower);
  EXPECT_EQ(accepted(*state), (Accepted{kModeEnabled, 1, 1}));
}

TEST_F(ControlPlaneTest, BootstrapInstallsTheAnswersPolicyForTheSessionGiven) {
  // The 64-bit revisions arrive as JSON strings, as the protobuf JSON mapping encodes them.
  server.script("GET", std::string(kBootstrap),
                ScriptedReply{.body = R"({"packetAnalysis":{"enabled":true,"revision":"3","globalRevision":"4"}})"});
  const auto session = bearer_session(token_with_subject("user-1"));
  auto notified = [](std::shared_ptr<state::ClientCoreState> s) -> boost::asio::awaitable<int> {
    co_await s->sessions().packet_analysis_changed().notified();
    co_return 1;
  };
  // The owner change from the session installed above is already pending, so this waiter completes
  // at once. The next waiter can only be woken by the bootstrap's policy install.
  auto owner_changed = spawn(notified(state));
  EXPECT_EQ(state::test::finish(owner_changed), 1);
  auto woken = spawn(notified(state));
  ASSERT_TRUE(get(session));
  EXPECT_EQ(state::test::finish(woken), 1);
  EXPECT_EQ(accepted(*state), (Accepted{packet_analysis::kModeEnabled, 3, 4}));

  get(basic_session());
  EXPECT_EQ(std::get<0>(accepted(*state)), packet_analysis::kModeNoPolicy) << "API-token sessions install none";
}

}  // namespace
}  // namespace tolv::control_plane
