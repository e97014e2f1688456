/*
 * Tests 401 recovery against a scripted fake control plane on a fixture with a controllable clock.
 * Each test builds a Bearer or basic session, installs it as the desktop session, and sends a
 * prepared POST through handle_api_unauthorized. A RefreshResponder acts for whoever answers
 * refresh requests by installing a queued replacement. The server's recorded requests then show
 * how many sends happened and which Authorization header each one carried.
 */
#include "routing/api_unauthorized.hpp"

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "control_plane/testing/refresh_responder.hpp"
#include "state/state_test_support.hpp"

namespace tolv::routing {
namespace {

using control_plane::ApiRequestError;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::RefreshResponder;
using control_plane::testing::ScriptedReply;
using state::test::token_with_subject;
using namespace std::chrono_literals;

constexpr std::string_view kPath = "/v1/routing/by-destination-addr";

class ApiUnauthorizedTest : public state::test::ClockedStateFixture {
 public:
  // Releases the HTTP client in the derived destructor, before the base fixture is destroyed.
  ~ApiUnauthorizedTest() override { http.reset(); }

  // An empty base means the fake server's own URL.
  state::ApiSessionRef bearer(std::string token, std::string base = "") {
    return std::make_shared<const state::ApiSession>(
        state::ApiSession::bearer(base.empty() ? server.base_url() : base, std::move(token), std::nullopt));
  }
  void install(const state::ApiSessionRef& session) { state->api().install_desktop_api_session(session); }

  // The request carries a body and a request id header, so the tests can check that the replay
  // repeats both.
  tls::HttpRequest prepared(const state::ApiSession& session) {
    tls::HttpRequest r;
    r.method = tls::HttpMethod::Post;
    r.url = session.base_url + std::string(kPath);
    r.body = R"({"q":1})";
    r.timeout = 10s;
    control_plane::apply_api_client_headers(r, session, "00000000000000AA");
    r.headers.push_back({"X-Corvan-Client-Request-ID", "req-1"});
    return r;
  }

  std::expected<tls::HttpResponse, ApiRequestError> send(const state::ApiSessionRef& session) {
    // Runs the coroutine to completion on the fixture's runtime.
    return rt::block_on(runtime.executor(), handle_api_unauthorized(*http, prepared(*session), *state, session));
  }

  FakeControlPlane server;
  std::shared_ptr<const tls::HttpClient> http = tls::new_http_client();
};

TEST_F(ApiUnauthorizedTest, ReplayedOnceWithTheReplacementOfTheSameUser) {
  // The first send gets a 401 and the second gets a 200 with the body ok.
  server.script("POST", std::string(kPath), {ScriptedReply{.status = 401}, ScriptedReply{.body = "ok"}});
  const auto used = bearer(token_with_subject("user-1", "a"));
  install(used);
  RefreshResponder responder(state, runtime.executor());
  const std::string fresh = token_with_subject("user-1", "b");
  // The responder installs a new token for the same subject, so the replay is allowed.
  responder.queue([&](state::ClientCoreState& s) { s.api().install_desktop_api_session(bearer(fresh)); });

  auto answer = send(used);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + used->access_token);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[1].header("X-Corvan-Client-Request-ID"), "req-1");
  EXPECT_EQ(state->api().rejected_api_token(), used->access_token);
}

TEST_F(ApiUnauthorizedTest, RecoveryOutcomes) {
  struct Case {
    std::string name;
    std::string token;  // of the session in use
    bool subscriber;
    // The session the subscriber installs, if any.
    std::function<state::ApiSessionRef(ApiUnauthorizedTest&)> replacement;
    std::string error;  // empty: the answer is returned with `status`
    std::uint16_t status = 0;
    std::size_t requests = 1;
  };
  // Each row stops at one check: an unreadable subject, no responder (so the wait reports a failed
  // refresh), a different or missing subject, a base URL that differs by a trailing slash, a basic
  // replacement, a token the header builder refuses, or a replay that gets 401 again and is
  // returned after two requests.
  const Case cases[] = {
      {"no subject", "not-a-jwt", true, nullptr, "api authentication identity unavailable"},
      {"no subscriber", token_with_subject("u", "a"), false, nullptr,
       "api authentication refresh failed after http 401"},
      {"other user", token_with_subject("u", "a"), true,
       [](ApiUnauthorizedTest& t) { return t.bearer(token_with_subject("someone-else")); },
       "api authentication identity changed"},
      {"no subject in the replacement", token_with_subject("u", "a"), true,
       [](ApiUnauthorizedTest& t) { return t.bearer("opaque"); }, "api authentication identity changed"},
      {"trailing slash", token_with_subject("u", "a"), true,
       [](ApiUnauthorizedTest& t) { return t.bearer(token_with_subject("u", "b"), t.server.base_url() + "/"); },
       "api authentication configuration changed"},
      {"basic replacement", token_with_subject("u", "a"), true,
       [](ApiUnauthorizedTest& t) {
         return std::make_shared<const state::ApiSession>(state::ApiSession::basic(t.server.base_url(), "cred"));
       },
       "api authentication configuration changed"},
      {"control byte in the replacement", token_with_subject("u", "a"), true,
       [](ApiUnauthorizedTest& t) { return t.bearer(token_with_subject("u", "b") + "\x01"); },
       "invalid api authorization header"},
      {"second 401", token_with_subject("u", "a"), true,
       [](ApiUnauthorizedTest& t) { return t.bearer(token_with_subject("u", "b")); }, "", 401, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // Every send in this test gets a 401, so only the rows that replay make a second request.
    server.script("POST", std::string(kPath), ScriptedReply{.status = 401, .body = "no"});
    const auto used = bearer(c.token);
    install(used);
    std::optional<RefreshResponder> responder;
    if (c.subscriber) {
      responder.emplace(state, runtime.executor());
      if (c.replacement) {
        auto next = c.replacement(*this);
        responder->queue([next](state::ClientCoreState& s) { s.api().install_desktop_api_session(next); });
      }
    }
    auto answer = send(used);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(answer->status, c.status);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), c.error);
      EXPECT_EQ(answer.error().kind, ApiRequestError::Kind::Message);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    if (responder) {
      // A send makes at most one refresh request, since the code waits only once.
      EXPECT_LE(responder->requests_seen(), 1u) << "one wait at most";
    }
  }
}

TEST_F(ApiUnauthorizedTest, BasicSessionGetsThe401WithoutWaiting) {
  server.script("POST", std::string(kPath), ScriptedReply{.status = 401, .body = "denied"});
  auto used = std::make_shared<const state::ApiSession>(state::ApiSession::basic(server.base_url(), "cred"));
  // A basic session's 401 is returned at once, so the responder never sees a refresh request.
  state->api().set_basic_api_session(server.base_url(), "cred");
  RefreshResponder responder(state, runtime.executor());
  auto answer = send(used);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "denied");
  EXPECT_EQ(responder.requests_seen(), 0u);
}

TEST_F(ApiUnauthorizedTest, NoReplacementWhileTheRejectedSessionStaysIsTemporary) {
  server.script("POST", std::string(kPath), ScriptedReply{.status = 401});
  const auto used = bearer(token_with_subject("u", "a"));
  install(used);
  RefreshResponder responder(state, runtime.executor());
  // The call is spawned rather than blocked on, so the test can advance the clock while the wait
  // is pending.
  auto pending = spawn(handle_api_unauthorized(*http, prepared(*used), *state, used));
  state::test::wait_until([&] { return responder.requests_seen() == 1 && clock->sleepers() > 0; }, "refresh wait");
  // The rejected session is still installed, so once the wait is sleeping, moving the clock 31
  // seconds ends it as not replaced. That outcome maps to the temporary refresh error.
  clock->advance(31s);
  auto answer = state::test::finish(pending);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ApiRequestError::Kind::RefreshUnavailable);
  EXPECT_EQ(answer.error().display(), "api authentication refresh temporarily unavailable after http 401");
}

TEST_F(ApiUnauthorizedTest, PlainHttpOffThisMachineIsNeverSent) {
  // An upper-case scheme and a private address also count as plain http off this machine.
  for (const std::string_view base : {"http://api.example.com", "http://10.1.2.3:8080", "HTTP://example.org/"}) {
    auto answer = send(bearer(token_with_subject("u"), std::string(base)));
    ASSERT_FALSE(answer) << base;
    EXPECT_EQ(answer.error().display(),
              "insecure TOLV API base URL: plain http is allowed only for loopback hosts");
  }
  // None of these bases led to a request reaching the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tolv::routing
