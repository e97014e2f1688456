/*
 * Tests `fresh_access_token` on a `DesktopAuth` run against a scripted issuer, a fake
 * refresh-token store and a fake clock. A still-valid stored token is answered directly. Otherwise
 * a refresh posts a `refresh_token` grant to the issuer's token path, stores any rotated refresh
 * token, asks the userinfo path and installs the new session. The `TokenRefresh` fixture wraps the
 * shared `AuthFixture`: scripting helpers set the issuer's reply before a call, and
 * `token_in_turn` parks a caller on the fake clock so the tests can check when the issuer is
 * reached. The cases cover request spacing, shared refreshes among concurrent callers, sign-out on
 * rejected refresh tokens, error reporting, and refresh-token binding and rotation.
 */
#include "desktop_auth/token_refresh.hpp"

#include <gtest/gtest.h>

#include "desktop_auth/auth_task.hpp"
#include "desktop_auth/desktop_auth_test_support.hpp"
#include "desktop_auth/sign_in.hpp"
#include "logging/capture.hpp"
#include "rt/unless_cancelled.hpp"
#include "state/client_core_state.hpp"

namespace tolv::desktop_auth {
namespace {

using control_plane::testing::ScriptedReply;
using test::access_token_for;

// Requests are counted and scripted per method and path on the fake issuer, so these two paths
// tell the token exchange apart from the user-information call.
constexpr std::string_view kTokenPath = "/tenant/oauth/token";
constexpr std::string_view kUserinfoPath = "/tenant/oauth/userinfo";

// Helpers over the fixture's issuer, store, clock and `make_auth`; each test scripts the issuer's
// replies before it calls `fresh`, because a request finds whatever reply is scripted at that
// moment.
class TokenRefresh : public test::AuthFixture {
 protected:
  // Runs the coroutine to completion. The outcome is either an error string or an optional token,
  // where an empty optional means the session ended signed out with no error.
  AccessTokenOutcome fresh(DesktopAuth& auth, std::uint64_t min_valid_until,
                           std::optional<std::string> rejected = std::nullopt, bool force = false) {
    return run(fresh_access_token(auth, min_valid_until, std::move(rejected), force));
  }
  // An expired session under the issuer's configuration, with "rt" stored.
  std::shared_ptr<DesktopAuth> expired_auth() {
    // The session expires at in(10), before the in(30) deadline most tests ask for, so such a
    // caller must refresh.
    store->set_token("rt");
    return make_auth(signed_in_state("user-1", in(10)));
  }
  // Replaces the scripted reply for the token POST; later requests get the new reply until it is
  // replaced again.
  void answer_token(std::string body, std::uint16_t status = 200) {
    issuer.script("POST", std::string(kTokenPath), ScriptedReply{.status = status, .body = std::move(body)});
  }
  // Plain concatenation with no escaping; `more` must begin with a comma, e.g. token_body("a",
  // R"(,"expires_in":5)") gives {"access_token":"a","expires_in":5}.
  static std::string token_body(const std::string& access_token, std::string_view more = "") {
    return R"({"access_token":")" + access_token + "\"" + std::string(more) + "}";
  }
  // Counts only token POSTs, not userinfo GETs, so a refresh counts once whatever the user
  // information does.
  std::size_t token_requests() const { return issuer.requests_to("POST", kTokenPath).size(); }
  // A caller that must wait for its turn: nothing is asked until `turn` has passed; then
  // its token, "none" or its error.
  std::string token_in_turn(DesktopAuth& auth, std::uint64_t min_valid_until, std::chrono::milliseconds turn) {
    // Taken before spawning so the check below proves the caller reached the issuer neither before
    // nor while it waited.
    const std::size_t before = token_requests();
    auto caller = spawn(fresh_access_token(auth, min_valid_until, std::nullopt, false));
    // One sleeper on the fake clock means the caller is parked waiting for its turn; finishing
    // instead means it answered or asked at once, which the next two checks reject.
    state::test::wait_until([&] { return caller.is_finished() || clock->sleepers() == 1; }, "an answer or a turn");
    EXPECT_FALSE(caller.is_finished()) << "answered before its turn";
    EXPECT_EQ(token_requests(), before);
    // Advancing by exactly `turn` must wake the caller; a longer required wait would leave `take`
    // blocked.
    clock->advance(turn);
    const auto answer = state::test::take(caller);
    // Folds the outcome into one comparable string: the token, "none" for a sign-out, or the error
    // text.
    return answer ? (*answer ? (*answer)->access_token : "none") : answer.error();
  }
  // Two refreshes 2 s apart whose tokens are expired: the spacing is 4 s after them.
  std::shared_ptr<DesktopAuth> after_two_expired_tokens() {
    // Both refreshes get a token that expired 60 s ago, so both report kRefreshedTokenExpired; the
    // second comes once the 2 s spacing after the first has passed.
    auto auth = expired_auth();
    answer_token(token_body(access_token_for("user-1", in(-60))));
    EXPECT_EQ(fresh(*auth, in(30)).error(), kRefreshedTokenExpired);
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(fresh(*auth, in(30)).error(), kRefreshedTokenExpired);
    return auth;
  }
  // Reads a snapshot of the auth state through the same accessor the code under test uses.
  AuthState stored(DesktopAuth& auth) {
    auto access = run(auth.read_auth_state());
    return access.state();
  }
};

// The refresh lock is held for the whole test, so any path that needed it would block; answers
// arriving prove the valid-token path never takes it.
TEST_F(TokenRefresh, AValidTokenIsAnsweredWithoutTheLockOrTheIssuer) {
  auto auth = make_auth(signed_in_state("user-1", in(60)));
  // `held` stays alive until the end of the test, keeping the lock taken across all three calls.
  auto held = auth->refresh_lock().try_lock();
  ASSERT_TRUE(held) << "a refresh in progress";
  const DesktopAccessToken expected{.access_token = access_token_for("user-1", in(60)),
                                    .api_base_url = "https://api.test",
                                    .user_id = "user-1",
                                    .expires_at_unix_seconds = in(60)};
  // in(59) is before the stored expiry in(60), so the stored token meets the deadline.
  EXPECT_EQ(fresh(*auth, in(59)).value(), std::optional(expected));
  EXPECT_EQ(fresh(*auth, 0).value(), std::optional(expected)) << "0 takes any stored expiry";
  EXPECT_EQ(fresh(*auth, in(59), expected.access_token).value(), std::optional(expected))
      << "a refused token that is still valid comes back without force_refresh";
  // Zero covers every request, userinfo included.
  EXPECT_EQ(issuer.requests().size(), 0u);
}

// With no session the stored refresh token must be exchanged even though the deadline is modest;
// the refresh token's space and ampersand test the form encoding.
TEST_F(TokenRefresh, ARefreshPostsTheFormBelowTheIssuerAndInstallsTheSession) {
  store->set_token("rt 1&x");
  AuthState initial = signed_in_state("user-1", in(60));
  initial.session.reset();  // after start-up: a stored token, no session yet
  auto auth = make_auth(initial);
  const std::string token = access_token_for("user-1", in(3600));
  // expires_in 5 conflicts with the token's own exp of in(3600); the check below expects the exp
  // to be used.
  answer_token(token_body(token, R"(,"refresh_token":"rt-2","expires_in":5)"));
  // A "dev" role in the public metadata is expected to turn on the developer menu but not admin.
  issuer.script("GET", std::string(kUserinfoPath), ScriptedReply{.body = R"({"public_metadata":{"roles":["dev"]}})"});

  const auto answer = fresh(*auth, in(30));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (DesktopAccessToken{.access_token = token,
                                         .api_base_url = "https://api.test",
                                         .user_id = "user-1",
                                         .expires_at_unix_seconds = in(3600)}))
      << "the token's exp wins over expires_in";
  const auto posts = issuer.requests_to("POST", kTokenPath);
  ASSERT_EQ(posts.size(), 1u);
  // The refresh token is form-encoded: the space becomes "+" and "&" becomes "%26", and the client
  // id comes from the configuration.
  EXPECT_EQ(posts[0].body, "grant_type=refresh_token&client_id=desktop-client&refresh_token=rt+1%26x");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The token request carries no Authorization header; only the userinfo call sends the new access
  // token as a bearer.
  EXPECT_EQ(posts[0].header("Authorization"), std::nullopt);
  const auto userinfo = issuer.requests_to("GET", kUserinfoPath);
  ASSERT_EQ(userinfo.size(), 1u);
  EXPECT_EQ(userinfo[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(store->token(), "rt-2") << "the rotated refresh token";
  const AuthState now = stored(*auth);
  EXPECT_TRUE(now.signed_in);
  EXPECT_EQ(now.install_id, "inst-1") << "a refresh leaves the install id";
  EXPECT_TRUE(now.session->developer_menu_enabled);
  EXPECT_FALSE(now.session->admin_enabled);
  // The refresh also pushes the new access token into the core state's API session and publishes
  // the user on the status watch.
  EXPECT_EQ(state->api().current_api_session()->access_token, token);
  EXPECT_EQ(auth->status_watch().borrow().user_id, "user-1");
}

// Each case pairs a token answer with a userinfo reply and checks which source sets the expiry and
// the role flags.
TEST_F(TokenRefresh, TheAnswerFillsInWhatTheTokenLacks) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<ScriptedReply> userinfo;
    std::uint64_t expires_at;
    bool admin;
    bool developer;
  };
  // A token with a subject and an "admin" role claim but no exp, so its expiry must come from
  // expires_in.
  const std::string no_exp = token_with_claims(R"({"sub":"user-1","roles":"admin"})");
  const Case cases[] = {
      {"expires_in for a token without exp", token_body(no_exp, R"(,"expires_in":3600)"), std::nullopt, in(3600), true,
       true},
      {"userinfo 404: the token's roles", token_body(no_exp, R"(,"expires_in":1)"), ScriptedReply{.status = 404}, in(1),
       true, true},
      {"userinfo not JSON", token_body(access_token_for("user-1", in(9))), ScriptedReply{.body = "<html>"}, in(9),
       false, false},
      {"userinfo adds admin", token_body(access_token_for("user-1", in(9))),
       ScriptedReply{.body = R"({"role":" ADMIN "})"}, in(9), true, true},
      {"userinfo beyond its cap is not read", token_body(access_token_for("user-1", in(9))),
       ScriptedReply{.body = R"({"role":"admin","pad":")" + std::string(300 * 1024, 'x') + R"("})", .chunked = true},
       in(9), false, false},
  };
  // A fresh auth and the same stored "rt" per case, so each case's outcome is independent of the
  // previous one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = expired_auth();
    answer_token(c.body);
    // Cases without their own userinfo reply get a 404, so the token's claims stand alone.
    issuer.script("GET", std::string(kUserinfoPath), c.userinfo.value_or(ScriptedReply{.status = 404}));
    // Answered also when it ends before the caller's deadline: it is the issuer's best.
    const auto answer = fresh(*auth, in(30));
    // An empty optional would be a sign-out, which no case here should produce.
    ASSERT_TRUE(answer && *answer) << (answer ? "none" : answer.error());
    EXPECT_EQ((*answer)->expires_at_unix_seconds, c.expires_at);
    // None of these bodies carries a refresh_token, so nothing is rotated.
    EXPECT_EQ(store->token(), "rt") << "no rotation: the stored token stays";
    const AuthState now = stored(*auth);
    // The session's expiry and flags must match the answer; in the 300 KiB case the body's "admin"
    // role is never seen because the body exceeds the read limit.
    EXPECT_EQ(now.session->expires_at, c.expires_at);
    EXPECT_EQ(now.session->admin_enabled, c.admin);
    EXPECT_EQ(now.session->developer_menu_enabled, c.developer);
  }
}

// Five forced callers all refuse the same still-valid token; the held reply keeps the single
// request open until all five are queued behind it.
TEST_F(TokenRefresh, CallersRefusedTheSameTokenShareOneRefresh) {
  auto auth = make_auth(signed_in_state("user-1", in(600)));
  store->set_token("rt");
  const std::string refused = access_token_for("user-1", in(600));
  const std::string renewed = access_token_for("user-1", in(3600));
  issuer.script("POST", std::string(kTokenPath), ScriptedReply{.body = token_body(renewed), .held = true});
  std::vector<rt::JoinHandle<AccessTokenOutcome>> callers;
  // Every caller names the same refused token with force, so they ask for the same refresh.
  for (int i = 0; i < 5; ++i) callers.push_back(spawn(fresh_access_token(*auth, in(30), refused, true)));
  // Waits until the one POST has arrived before releasing it, so all callers are in flight at
  // once.
  ASSERT_TRUE(issuer.wait_for_requests(1));
  issuer.release_held();
  for (auto& caller : callers) {
    const auto answer = state::test::take(caller);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->access_token, renewed);
  }
  // One POST for five callers: the others took the shared refresh's result instead of asking.
  EXPECT_EQ(token_requests(), 1u);

  // Forcing without naming a refused token refuses the stored one, which the last
  // refresh gave: the issuer is asked again once the doubled spacing has passed.
  issuer.release_held();
  // Deferred at once: the forced refusal of the token from the last refresh counts as a refresh
  // that gave no lasting token, so the next request must wait 2 s.
  EXPECT_EQ(fresh(*auth, in(30), std::nullopt, true).error(), kRefreshDeferred);
  clock->advance(std::chrono::milliseconds(1999));
  // At 1999 ms the spacing has not passed, so still no second POST.
  EXPECT_EQ(fresh(*auth, in(30), std::nullopt, true).error(), kRefreshDeferred);
  EXPECT_EQ(token_requests(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  // At exactly 2000 ms the forced refresh goes out and returns the scripted renewed token.
  EXPECT_EQ((*fresh(*auth, in(30), std::nullopt, true))->access_token, renewed);
  EXPECT_EQ(token_requests(), 2u);
  // A deadline equal to the expiry is not good enough; the new token that only reaches it is answered.
  clock->advance(kShortestRefreshSpacing);
  issuer.release_held();
  EXPECT_EQ((*fresh(*auth, in(3600)))->access_token, renewed);
  EXPECT_EQ(token_requests(), 3u);
}

// Callers asking four times a second for a minute, whatever the issuer and the API
// answer: the issuer hears from them at 0, 2, 6, 14 and 30 s.
TEST_F(TokenRefresh, RefreshesThatGiveNoLastingTokenAreSpacedOutForEveryCaller) {
  enum class Caller { RefusesEveryToken, WantsThirtySeconds };
  struct Case {
    const char* name;
    Caller caller;
    std::uint16_t status;
    // Negative values give tokens that are already expired when issued.
    std::int64_t token_life_s;  // of the issuer's tokens, from the start
  };
  const Case cases[] = {
      {"the API refuses valid one-hour tokens", Caller::RefusesEveryToken, 200, 3600},
      {"the issuer's tokens are expired", Caller::WantsThirtySeconds, 200, -60},
      {"expired tokens that the API refuses", Caller::RefusesEveryToken, 200, -60},
      {"the issuer fails", Caller::WantsThirtySeconds, 503, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests from the previous case are cleared so the counts and times start at zero.
    issuer.clear_requests();
    auto auth = expired_auth();
    // Expiry is the start time plus the case's life, e.g. -60 gives a token that expired a minute
    // before the test began.
    const std::string token = access_token_for("user-1", static_cast<std::uint64_t>(in(0) + c.token_life_s));
    // A failing issuer answers HTML, which the refresh reports as an error.
    answer_token(c.status == 200 ? token_body(token) : "<html>", c.status);
    const auto start = clock->now();
    std::vector<std::int64_t> asked_at_ms;
    for (int step = 0; step < 240; ++step) {
      const std::size_t before = token_requests();
      if (c.caller == Caller::RefusesEveryToken) {
        (void)fresh(*auth, in(30), stored(*auth).session->access_token, true);
      } else {
        (void)fresh(*auth, in(30));
      }
      // A step is recorded only when a new token POST went out during it, so deferred calls leave
      // no entry.
      if (token_requests() != before) {
        asked_at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
      }
      clock->advance(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(asked_at_ms, (std::vector<std::int64_t>{0, 2'000, 6'000, 14'000, 30'000}));
    // Five POSTs plus at most one userinfo call for each.
    EXPECT_LE(issuer.requests().size(), 10u) << "with the user information";
  }
}

// Within the shortest spacing a refresh waits its turn rather than failing: after a good
// refresh nothing is wrong, and a caller turned away might not ask again for a minute.
TEST_F(TokenRefresh, ARefreshDueWithinASecondOfTheLastWaitsForItsTurn) {
  // The first token lasts to in(40), good enough for in(30), so the first call succeeds and resets
  // nothing to wait for.
  auto auth = expired_auth();
  const std::string first = access_token_for("user-1", in(40));
  answer_token(token_body(first));
  EXPECT_EQ((*fresh(*auth, in(30)))->access_token, first);
  clock->advance(std::chrono::milliseconds(500));
  const std::string second = access_token_for("user-1", in(3600));
  answer_token(token_body(second));
  // Asking for in(60) 500 ms later makes the in(40) token insufficient; the caller must wait the
  // remaining 500 ms of the shortest spacing and then gets the second token.
  EXPECT_EQ(token_in_turn(*auth, in(60), std::chrono::milliseconds(500)), second);
  EXPECT_EQ(token_requests(), 2u);
}

// An issuer whose tokens live 20 s while callers want 30: every caller gets the token, and a
// caller asking again a quarter second after each answer reaches the issuer once a second.
TEST_F(TokenRefresh, ATokenShorterThanTheCallersDeadlineIsAnsweredAndRefreshedOnceASecond) {
  // The issuer's token expires at in(20), before the callers' in(30) deadline, yet it is still
  // answered.
  auto auth = expired_auth();
  const std::uint64_t expiry = in(20);
  const std::string token = access_token_for("user-1", expiry);
  answer_token(token_body(token));
  const auto first = fresh(*auth, in(30));
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error());
  EXPECT_EQ((*first)->expires_at_unix_seconds, expiry);
  // Each round adds 250 ms and then waits a 750 ms turn, so a request goes out once a second and
  // the count grows by one per round.
  for (std::size_t second = 1; second <= 7; ++second) {
    SCOPED_TRACE(second);
    clock->advance(std::chrono::milliseconds(250));
    // The same short token comes back each time, since the scripted reply never changes.
    EXPECT_EQ(token_in_turn(*auth, in(30), std::chrono::milliseconds(750)), token);
    EXPECT_EQ(token_requests(), second + 1);
  }
}

// A sign-in starts the doubling over, but the issuer still hears from the service at most
// once a second, however often users sign in with tokens of a second.
TEST_F(TokenRefresh, ANewSignInRestartsTheSpacingASecondAfterTheLastRequest) {
  // After two refreshes 2 s apart that gave expired tokens, the next one would normally wait 4 s.
  auto auth = after_two_expired_tokens();
  // A sign-in 200 ms after the last request shortens the spacing to 1 s from that request.
  clock->advance(std::chrono::milliseconds(200));
  // A grant for a different user with its own refresh token; its access token lasts only to in(1),
  // short of the in(30) deadline asked below.
  const DesktopSessionGrant grant{.config = DesktopOAuthConfig{.client_id = "desktop-client",
                                                               .issuer_url = config_for_issuer().issuer_url,
                                                               .redirect_uri = "app://callback",
                                                               .scopes = "openid offline_access",
                                                               .api_base_url = "https://api.test"},
                                  .access_token = access_token_for("user-2", in(1)),
                                  .refresh_token = "rt-user-2",
                                  .expires_at_unix_seconds = 0,
                                  .user_id = "user-2",
                                  .session_id = "",
                                  .admin_enabled = false,
                                  .developer_menu_enabled = false,
                                  .install_id = "inst-2"};
  // Installing the grant must succeed before the refresh below can use its refresh token.
  ASSERT_TRUE(run(install_desktop_auth_session(*auth, grant)));
  const std::string next = access_token_for("user-2", in(3600));
  answer_token(token_body(next));
  // 200 ms already passed plus an 800 ms turn puts the request exactly 1 s after the last one, not
  // 4 s.
  EXPECT_EQ(token_in_turn(*auth, in(30), std::chrono::milliseconds(800)), next);
  EXPECT_EQ(token_requests(), 3u);
  // The request uses the new user's refresh token, proving the installed grant replaced the stored
  // one.
  EXPECT_EQ(issuer.requests_to("POST", kTokenPath).back().body,
            "grant_type=refresh_token&client_id=desktop-client&refresh_token=rt-user-2");
}

// Three forced refreshes while the issuer takes its time: one request, and its answer,
// token or error, is every caller's.
TEST_F(TokenRefresh, CallersQueuedBehindASlowRefreshShareItsOutcome) {
  // The issuer's request limit is cut to 300 ms so the never-answering case times out quickly.
  issuer_timeout = std::chrono::milliseconds(300);
  const std::string renewed = access_token_for("user-1", in(3600));
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool token;  // else the time-out's error
  };
  const Case cases[] = {
      {"the issuer answers late", ScriptedReply{.body = token_body(renewed), .held = true}, true},
      {"the issuer never answers", ScriptedReply{.no_answer = true}, false},
  };
  // Kept outside the loop so the last case's auth, which ended on a time-out, is reused after the
  // loop.
  std::shared_ptr<DesktopAuth> auth;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issuer.clear_requests();
    auth = expired_auth();
    issuer.script("POST", std::string(kTokenPath), c.reply);
    std::vector<rt::JoinHandle<AccessTokenOutcome>> callers;
    // Three forced callers with no refused token, all started while the single request is pending.
    for (int i = 0; i < 3; ++i) callers.push_back(spawn(fresh_access_token(*auth, in(30), std::nullopt, true)));
    ASSERT_TRUE(issuer.wait_for_requests(1));
    // The late case releases its held reply; the silent case lets the 300 ms limit expire.
    if (c.reply.held) issuer.release_held();
    std::vector<std::string> answers;  // the token, or the error
    for (auto& caller : callers) {
      const auto answer = state::test::take(caller);
      answers.push_back(answer ? (*answer ? (*answer)->access_token : "none") : answer.error());
    }
    EXPECT_EQ(token_requests(), 1u);
    if (c.token) {
      EXPECT_EQ(answers[0], renewed);
    } else {
      // The time-out error carries the token-request prefix and mentions the time-out.
      EXPECT_TRUE(answers[0].starts_with("clerk token request: ")) << answers[0];
      EXPECT_NE(answers[0].find("timed out"), std::string::npos) << answers[0];
    }
    // All three callers received exactly the first caller's outcome, whether token or error.
    EXPECT_EQ(answers, std::vector<std::string>(3, answers[0]));
  }
  // A caller that comes after the failed one ended asks on its own, once the spacing allows.
  clock->advance(std::chrono::seconds(2));
  answer_token(token_body(renewed));
  EXPECT_EQ((*fresh(*auth, in(30)))->access_token, renewed);
  EXPECT_EQ(token_requests(), 2u);
}

// The spacing counts from the issuer's answer: a slow one gives the next request no head start.
TEST_F(TokenRefresh, TheSpacingCountsFromTheIssuersAnswer) {
  auto auth = expired_auth();
  // The in(40) token meets the first caller's in(30) deadline.
  issuer.script("POST", std::string(kTokenPath),
                ScriptedReply{.body = token_body(access_token_for("user-1", in(40))), .held = true});
  auto first = spawn(fresh_access_token(*auth, in(30), std::nullopt, false));
  ASSERT_TRUE(issuer.wait_for_requests(1));
  clock->advance(std::chrono::seconds(5));
  issuer.release_held();
  ASSERT_TRUE(state::test::take(first));
  const std::string next = access_token_for("user-1", in(3600));
  answer_token(token_body(next));
  // A deadline of in(60) makes a new refresh due; its turn is the whole shortest spacing, not
  // reduced by the 5 s the first request took.
  EXPECT_EQ(token_in_turn(*auth, in(60), kShortestRefreshSpacing), next);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(TokenRefresh, ATokenNobodyRefusedIsRefreshedAtOnceWhenDue) {
  // Right after the second expired token the 4 s spacing is running, so a due refresh is deferred.
  auto auth = after_two_expired_tokens();
  EXPECT_EQ(fresh(*auth, in(30)).error(), kRefreshDeferred);

  // The issuer mends: one good token, then an hour later it is due and goes at once.
  clock->advance(std::chrono::seconds(4));
  const std::string good = access_token_for("user-1", in(3600));
  answer_token(token_body(good));
  EXPECT_EQ((*fresh(*auth, in(30)))->access_token, good);
  // 3590 s later only 10 s remain on the good token, short of in(30), so the refresh is due and
  // goes out without waiting.
  clock->advance(std::chrono::seconds(3590));
  const std::string next = access_token_for("user-1", in(3600));
  answer_token(token_body(next));
  EXPECT_EQ((*fresh(*auth, in(30)))->access_token, next);
  EXPECT_EQ(token_requests(), 4u);
  // The failures before the good token are forgotten: a refusal now waits 2 s, not 16 s.
  EXPECT_EQ(fresh(*auth, in(30), next, true).error(), kRefreshDeferred);
  clock->advance(std::chrono::seconds(2));
  EXPECT_TRUE(fresh(*auth, in(30), next, true));
  EXPECT_EQ(token_requests(), 5u);
}

// A rejected refresh token signs the user out, which first runs the messaging deactivation; the
// control plane never answers the DELETE, so sign-out waits out a 2 s limit.
TEST_F(TokenRefresh, ARefusedRefreshSignsOutTwoSecondsAfterASilentControlPlaneAndKeepsThePendingRecord) {
  control_plane::testing::FakeControlPlane silent;
  // The DELETE for the messaging registration is scripted to get no answer.
  silent.script("DELETE", "/v1/client/messaging/registration", ScriptedReply{.no_answer = true});
  auto messaging = std::make_shared<test::FakeMessagingDeactivation>();
  messaging->control_plane = &silent;
  auto auth = expired_auth();
  // Points deactivation at a store path and scope with the fake messaging deactivation that talks
  // to the silent control plane.
  auth->set_deactivation_target(desktop_messaging::DeactivationStore{.path = "/data/d.sqlite", .messaging_scope = "s"},
                                messaging);
  answer_token(R"({"error":"invalid_grant"})", 400);
  // Captures warnings and above; the last check expects none from this sign-out.
  logging::CaptureSink capture(logging::Level::kWarn);

  auto refreshing = spawn(fresh_access_token(*auth, in(30), std::nullopt, false));
  ASSERT_TRUE(silent.wait_for_requests(1));
  // One sleeper means the 2 s removal limit is armed on the fake clock.
  state::test::wait_until([&] { return clock->sleepers() == 1; }, "removal deadline armed");
  EXPECT_TRUE(stored(*auth).session) << "signed in while the removal is under way";
  clock->advance(std::chrono::milliseconds(1999));
  // At 1999 ms the refresh is still waiting on the removal and the session is still stored.
  EXPECT_FALSE(refreshing.is_finished());
  EXPECT_TRUE(stored(*auth).session);
  // The last millisecond ends the wait: the refresh returns an empty optional and the session is
  // gone.
  clock->advance(std::chrono::milliseconds(1));
  const auto answer = state::test::take(refreshing);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_FALSE(stored(*auth).session);
  EXPECT_TRUE(state->api().api_session_revoked());
  // The recorded calls are a record followed by a remove, with nothing clearing the record
  // afterwards.
  EXPECT_EQ(messaging->calls(),
            (std::vector<std::string>{"record user-1 0000000000000001", "remove user-1 https://api.test"}))
      << "the pending record is not cleared";
  EXPECT_TRUE(capture.events().empty());
}

// Each case scripts one failing token answer and checks whether it signs out or returns the listed
// error, and what refresh token stays stored.
TEST_F(TokenRefresh, IssuerAnswersThatFail) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    // Status, body and error together describe the issuer's reply and its expected outcome.
    const char* error;  // nullptr: signed out, no token and no error
    // The refresh token stored after a failure: a rotated one is, as soon as its answer arrived.
    const char* stored = "rt";
  };
  const Case cases[] = {
      {"invalid_grant", 400, R"({"error":"invalid_grant"})", nullptr},
      {"invalid token in mixed case", 403, R"({"error":" Invalid_Token "})", nullptr},
      {"INVALID_GRANT", 400, R"({"error":"INVALID_GRANT","error_description":"gone"})", nullptr},
      {"401 without a code", 401, "{}", nullptr},
      {"another OAuth code", 400, R"({"error":"invalid_request","error_description":"bad client"})",
       "clerk token request failed (400 Bad Request): bad client"},
      {"a code without description", 400, R"({"error":"invalid_scope"})",
       "clerk token request failed (400 Bad Request): invalid_scope"},
      {"HTML", 503, "<html>down</html>",
       "clerk token request failed (503 Service Unavailable): token endpoint rejected request"},
      {"an empty error body", 500, "{}",
       "clerk token request failed (500 Internal Server Error): token endpoint rejected request"},
      {"no access token", 200, R"({"refresh_token":"rt-9"})",
       "clerk token response: missing field `access_token` at line 1 column 24"},
      {"negative expires_in", 200, R"({"access_token":"a.b","expires_in":-1})",
       "clerk token response: invalid value: expected a non-negative integer at line 1 column 37"},
      {"fractional expires_in", 200, R"({"access_token":"a.b","expires_in":1.5})",
       "clerk token response: invalid value: expected a non-negative integer at line 1 column 38"},
      {"opaque access token", 200, R"({"access_token":"opaque","refresh_token":"rt-9"})",
       "clerk access token is not a jwt", "rt-9"},
      {"token without subject", 200, token_body(token_with_claims(R"({"exp":9})"), R"(,"refresh_token":"rt-9")"),
       "clerk access token is missing sub", "rt-9"},
  };
  // A fresh auth with "rt" stored and a session expiring at in(10) per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = expired_auth();
    answer_token(c.body, c.status);
    const auto answer = fresh(*auth, in(30));
    const AuthState now = stored(*auth);
    // invalid_grant and invalid_token, after trimming and case folding, and a bare 401 sign out
    // instead of reporting an error.
    if (c.error == nullptr) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, std::nullopt);
      EXPECT_EQ(store->token(), std::nullopt) << "a dead refresh token is deleted";
      // Session, signed-in flag and install id are cleared together; only the configuration
      // survives.
      EXPECT_FALSE(now.session || now.signed_in || now.install_id);
      EXPECT_TRUE(now.config) << "the configuration stays";
      EXPECT_EQ(state->api().current_api_session(), nullptr);
      EXPECT_TRUE(state->api().api_session_revoked());
      EXPECT_EQ(auth->status_watch().borrow(), DesktopIdentity{});
    } else {
      // Error cases keep the session, and the stored refresh token is the original "rt" unless the
      // answer rotated it before failing.
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(store->token(), c.stored);
      EXPECT_EQ(now.session->expires_at, in(10)) << "the session stays";
      EXPECT_TRUE(now.signed_in);
    }
  }
}

// Each case removes or breaks one prerequisite of a refresh and checks the error and whether the
// issuer was asked.
TEST_F(TokenRefresh, WhatARefreshNeedsAndDoesNotFind) {
  struct Case {
    const char* name;
    // Runs on the initial state and a new fake store before the auth is built from them.
    void (*arrange)(AuthState&, platform::FakeRefreshTokenStore&);
    const char* error;  // nullptr: signed out without error
    bool asked_issuer;
  };
  const Case cases[] = {
      {"no configuration", [](AuthState& s, platform::FakeRefreshTokenStore&) { s.config.reset(); },
       "desktop oauth configuration is unavailable", false},
      {"no refresh token", [](AuthState&, platform::FakeRefreshTokenStore& st) { st.set_token(std::nullopt); }, nullptr,
       false},
      {"the store can't be read",
       [](AuthState&, platform::FakeRefreshTokenStore& st) { st.fail_load("read refresh token credential: 5"); },
       "read refresh token credential: 5", false},
      {"an unparsable issuer", [](AuthState& s, platform::FakeRefreshTokenStore&) { s.config->issuer_url = "x y"; },
       "issuer_url: relative URL without a base", false},
      {"a rotated token that can't be saved",
       [](AuthState&, platform::FakeRefreshTokenStore& st) { st.fail_save("write refresh token credential: 5"); },
       "write refresh token credential: 5", true},
      {"a dead token that can't be deleted",
       [](AuthState& s, platform::FakeRefreshTokenStore& st) {
         // This client id is matched in the loop to script a 401, giving a rejected refresh whose
         // token deletion then fails.
         s.config->client_id = "revoked-client";
         st.fail_delete("delete refresh token credential: 5");
       },
       "delete refresh token credential: 5", true},
  };
  // Scripted once for every case: a valid token with a rotated "rt-2", so the save case fails only
  // at storing it.
  issuer.script("POST", std::string(kTokenPath),
                ScriptedReply{.body = token_body(access_token_for("user-1", in(3600)), R"(,"refresh_token":"rt-2")")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issuer.clear_requests();
    AuthState initial = signed_in_state("user-1", in(10));
    auto fake = std::make_shared<platform::FakeRefreshTokenStore>("rt");
    c.arrange(initial, *fake);
    // The fixture's store is replaced before `make_auth`, so the auth built below uses the
    // arranged fake.
    store = fake;
    // Only the revoked-client case gets a 401; it is the last case, so the changed script affects
    // no later case.
    if (initial.config && initial.config->client_id == "revoked-client") {
      issuer.script("POST", std::string(kTokenPath), ScriptedReply{.status = 401, .body = "{}"});
    }
    auto auth = make_auth(initial);
    const auto answer = fresh(*auth, in(30));
    if (c.error == nullptr) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, std::nullopt);
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
    // Cases that fail before the exchange, such as a missing configuration, an unreadable store or
    // an unparsable issuer, never reach the issuer.
    EXPECT_EQ(token_requests() != 0, c.asked_issuer);
  }
  // A session stored without a configuration can't be answered.
  AuthState no_config = signed_in_state("user-1", in(600));
  // The session is valid to in(600) yet the answer is an error, unlike the direct answer in the
  // first test.
  no_config.config.reset();
  auto auth = make_auth(no_config);
  EXPECT_EQ(fresh(*auth, in(30)).error(), "desktop oauth configuration is unavailable");
}

// Each refresh reads the token's binding: one issued for another issuer or client goes
// nowhere, as if none were stored; a rotated token is stored bound to the issuer it came from.
TEST_F(TokenRefresh, ATokenBoundToAnotherIssuerOrClientIsNeverSent) {
  // A configuration differing only in client id, so its binding differs from this issuer's.
  PersistedAuthConfig other_client = config_for_issuer();
  other_client.client_id = "other-client";
  // The binding of the current configuration, stored as the store's comment on a rotated token.
  const std::string here = refresh_token_binding(config_for_issuer());
  struct Case {
    const char* name;
    std::string binding;
    bool delete_fails;
    bool sent;
    const char* error;  // nullptr: none
  };
  const Case cases[] = {
      {"bound to this issuer and client", here, false, true, nullptr},
      {"an earlier build's token", "", false, true, nullptr},
      {"bound to another client", refresh_token_binding(other_client), false, false, nullptr},
      {"bound to no known configuration", std::string(kUnknownIssuerBinding), false, false, nullptr},
      {"bound elsewhere and can't be deleted", refresh_token_binding(other_client), true, false,
       "delete refresh token credential: 5"},
  };
  answer_token(token_body(access_token_for("user-1", in(3600)), R"(,"refresh_token":"rt-2")"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issuer.clear_requests();
    // The refresh token is stored with the case's binding as its comment.
    store->set_token("rt", c.binding);
    // Only the last case makes deletion fail, with the case's own error text.
    store->fail_delete(c.delete_fails ? std::optional<std::string>(c.error) : std::nullopt);
    auto auth = make_auth(signed_in_state("user-1", in(10)));
    auto messaging = std::make_shared<test::FakeMessagingDeactivation>();
    auth->set_deactivation_target(std::nullopt, messaging);
    // Info level catches the discard event, whose "reason" field is collected below; a missing
    // field shows as "-".
    logging::CaptureSink capture(logging::Level::kInfo);
    const auto answer = fresh(*auth, in(30));
    // An empty binding counts as this issuer's and is sent; any other foreign binding is not.
    EXPECT_EQ(token_requests(), c.sent ? 1u : 0u);
    std::vector<std::string> discarded;
    for (const auto& event : capture.find("desktop refresh token discarded")) {
      discarded.push_back(event.field("reason").value_or("-"));
    }
    if (c.sent) {
      ASSERT_TRUE(answer && *answer) << (answer ? "none" : answer.error());
      EXPECT_EQ(store->token(), "rt-2");
      // The rotated token is saved bound to the configuration it came from.
      EXPECT_EQ(store->comment(), here);
      EXPECT_EQ(discarded, std::vector<std::string>{});
      continue;
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, std::nullopt);
      EXPECT_EQ(store->token(), std::nullopt);
      // A discarded token is logged once with the bound-to-another-issuer reason.
      EXPECT_EQ(discarded, std::vector<std::string>{std::string(kBoundToAnotherIssuer)});
    } else {
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(store->token(), "rt");
      // When deletion fails the token stays and the error goes to the caller without a discard
      // event.
      EXPECT_EQ(discarded, std::vector<std::string>{}) << "the caller has the error";
    }
    // Every unsent case signs out, advancing the identity generation to 1 and clearing the status
    // watch.
    EXPECT_EQ(auth->identity_generation().load(), 1u) << "signed out like a missing token";
    EXPECT_FALSE(stored(*auth).session || stored(*auth).signed_in);
    EXPECT_EQ(auth->status_watch().borrow(), DesktopIdentity{});
  }
}

// The issuer answers with "rt-2" and holds the user information. Whoever refreshes, "rt-2" is
// stored while that request is under way, and stays when the service's stop cuts the call (as
// it cuts the telemetry's), the caller's task is aborted (a caller gone), or the user
// information fails; after a failure the refresh installs the session as before.
TEST_F(TokenRefresh, ARotatedTokenIsStoredBeforeTheUserInformationIsAsked) {
  // Four ways a refresh starts, each crossed with three ways it ends, giving twelve runs.
  enum class Caller { kDue, kFirstAfterStart, kForced, kBackground };
  const struct {
    const char* name;
    Caller caller;
  } callers[] = {
      {"a due refresh (an upload's)", Caller::kDue},
      {"the first refresh after a start", Caller::kFirstAfterStart},
      {"a forced refresh of a refused token (the policy's replay)", Caller::kForced},
      {"the background task's refresh", Caller::kBackground},
  };
  const struct {
    const char* name;
    std::optional<test::CallCut> cut;  // none: the user information fails
  } ends[] = {{"stop", test::CallCut::kStop}, {"abort", test::CallCut::kAbort}, {"userinfo fails", std::nullopt}};
  const std::string renewed = access_token_for("user-1", in(3600));
  answer_token(token_body(renewed, R"(,"refresh_token":"rt-2")"));
  // The user information is held, so the runs can check the store while that request is open.
  issuer.script("GET", std::string(kUserinfoPath), ScriptedReply{.status = 503, .held = true});
  const std::string binding = refresh_token_binding(config_for_issuer());
  // Takes the auth by shared pointer so the background task can own it; `refused` is used only by
  // forced and background callers.
  const auto call = [](std::shared_ptr<DesktopAuth> auth, Caller caller, std::uint64_t deadline,
                       std::string refused) -> boost::asio::awaitable<void> {
    if (caller != Caller::kBackground) {
      const bool force = caller == Caller::kForced;
      // Only the forced caller names the refused token and sets force.
      auto asking = fresh_access_token(*auth, deadline, force ? std::optional(refused) : std::nullopt, force);
      (void)co_await std::move(asking);
      co_return;
    }
    // The background case queues the refresh request on the core state's API before starting the
    // task.
    auth->core_state().api().request_api_session_refresh(refused, deadline);
    auto [requests_tx, requests] = rt::watch::channel<std::uint64_t>(1);
    { auto closed = std::move(requests_tx); }
    auto pass = desktop_auth_task(std::move(auth), std::move(requests), true);
    co_await std::move(pass);
  };
  for (const auto& caller : callers) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(caller.name) + ", " + end.name);
      issuer.clear_requests();
      store->set_token("rt-1", binding);
      // The forced caller's session lasts to in(600), so only its refusal makes it refresh; the
      // others expire at in(10).
      AuthState initial = signed_in_state("user-1", caller.caller == Caller::kForced ? in(600) : in(10));
      if (caller.caller == Caller::kFirstAfterStart) initial.session.reset();
      // With no session, as after a start, the refused token is empty.
      const std::string refused = initial.session ? initial.session->access_token : "";
      auto auth = make_auth(initial);
      rt::CancellationToken stop;
      // Wrapped so the stop token can cancel the whole call.
      auto running = spawn(rt::unless_cancelled(stop, call(auth, caller.caller, in(30), refused)));
      // Two requests mean the token POST has been answered and the held userinfo GET is open.
      ASSERT_TRUE(issuer.wait_for_requests(2)) << "the token request and the user information";
      EXPECT_EQ(issuer.requests().back().path, kUserinfoPath);
      // The rotated token and its binding are already saved while the user information is still
      // pending.
      EXPECT_EQ(store->token(), "rt-2") << "stored before the user information was asked";
      EXPECT_EQ(store->comment(), binding);
      if (end.cut) {
        test::cut_call(*end.cut, stop, running);
      } else {
        issuer.release_held();
        // After the 503 the refresh still completes and installs the renewed access token.
        EXPECT_TRUE(state::test::take(running));
        EXPECT_EQ(stored(*auth).session->access_token, renewed) << "the refresh goes on";
      }
      EXPECT_EQ(store->token(), "rt-2");
      // Whichever way the run ended, exactly one token POST went out.
      EXPECT_EQ(token_requests(), 1u);
      if (end.cut) issuer.release_held();  // the user information of the call cut short
    }
  }
}

TEST_F(TokenRefresh, AHungIssuerIsAbandonedAfterTheRequestLimit) {
  // Requests are abandoned after 300 ms.
  issuer_timeout = std::chrono::milliseconds(300);
  auto auth = expired_auth();
  issuer.script("POST", std::string(kTokenPath), ScriptedReply{.no_answer = true});
  // The issuer never answers, so the refresh fails with a time-out error.
  const auto first = fresh(*auth, in(30));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("clerk token request: ")) << first.error();
  EXPECT_NE(first.error().find("timed out"), std::string::npos) << first.error();
  // A time-out keeps both the stored refresh token and the session, unlike a rejection.
  EXPECT_EQ(store->token(), "rt") << "a time-out is no rejection";
  EXPECT_TRUE(stored(*auth).session);
  // The lock was let go: the next caller gets its own answer, once the spacing after a failure passed.
  answer_token(token_body(access_token_for("user-1", in(3600))));
  // The failure starts the 2 s spacing, so an immediate retry is deferred even though a good reply
  // is now scripted.
  EXPECT_EQ(fresh(*auth, in(30)).error(), kRefreshDeferred);
  clock->advance(std::chrono::seconds(2));
  // After 2 s the retry reaches the issuer and succeeds.
  EXPECT_TRUE(fresh(*auth, in(30)));
}

}  // namespace
}  // namespace tolv::desktop_auth
