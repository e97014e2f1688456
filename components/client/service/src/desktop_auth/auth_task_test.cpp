/*
 * Tests the desktop auth task against a scripted token issuer, a state store and a controllable
 * clock from AuthFixture. one_pass runs a single pass to its end; the other tests spawn the real
 * task and move the clock themselves. Together they fix when the issuer is asked for a token, what
 * the API session becomes, that a refused refresh token signs out silently, that requests made
 * during a pass merge into one more pass, and how failure lines are spaced and counted.
 */
#include "desktop_auth/auth_task.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "desktop_auth/desktop_auth_test_support.hpp"
#include "logging/capture.hpp"
#include "state/client_core_state.hpp"

namespace tolv::desktop_auth {
namespace {

using control_plane::testing::ScriptedReply;
using test::access_token_for;

constexpr std::string_view kTokenPath = "/tenant/oauth/token";

class AuthTask : public test::AuthFixture {
 protected:
  // One pass for a request made with these values: the task runs at once and ends when
  // its (already closed) channel has nothing more.
  void one_pass(const std::shared_ptr<DesktopAuth>& auth, std::uint64_t min_valid_until,
                std::optional<std::string> rejected = std::nullopt) {
    // The request goes into the store first so that the pass reads these values.
    state->api().request_api_session_refresh(std::move(rejected), min_valid_until);
    auto [requests_tx, requests] = rt::watch::channel<std::uint64_t>(1);
    { auto closed = std::move(requests_tx); }
    run(desktop_auth_task(auth, std::move(requests), true));
  }
  // Scripts the issuer's token endpoint to return `token`; a held reply waits until release_held.
  void answer_token(const std::string& token, bool held = false) {
    issuer.script("POST", std::string(kTokenPath),
                  ScriptedReply{.body = R"({"access_token":")" + token + "\"}", .held = held});
  }
  std::size_t token_requests() const { return issuer.requests_to("POST", kTokenPath).size(); }
  // The bearer API session that matches `s` exactly, the one a pass leaves alone.
  state::ApiSessionRef desktop_api_session(const AuthState& s) const {
    return std::make_shared<const state::ApiSession>(
        state::ApiSession::bearer(s.config->api_base_url, s.session->access_token, s.session->expires_at));
  }
};

// A pass's outcome for each situation: what is asked of the issuer and what the API session becomes.
TEST_F(AuthTask, APassBringsTheApiSessionInLineRefreshingOnlyWhenNeeded) {
  const AuthState stored = signed_in_state("user-1", in(600));
  const std::string stored_token = stored.session->access_token;
  const std::string renewed = access_token_for("user-1", in(3600));
  AuthState no_config = stored;
  no_config.config.reset();
  enum class Api { Unchanged, Stored, Renewed };
  struct Case {
    const char* name;
    AuthState state;
    state::ApiSessionRef api_before;  // null: the desktop session's own
    std::uint64_t min_valid_until;
    std::optional<std::string> rejected;
    std::size_t token_requests;
    Api api_after;
    const char* warning;  // the error of "desktop auth refresh failed"
  };
  const auto bearer = [](std::string base, std::string token, std::optional<std::uint64_t> exp) {
    return std::make_shared<const state::ApiSession>(state::ApiSession::bearer(std::move(base), std::move(token), exp));
  };
  // With a deadline of in(30) the stored 600 s token serves, so any difference in token, expiry,
  // base URL or kind only re-applies the stored session. A refused stored token or an expiry equal
  // to the deadline costs one refresh. Without a configuration, a deadline beyond the token
  // (in(900)) warns, while in(30) does nothing because the pass needs a configuration to apply
  // anything.
  const Case cases[] = {
      {"valid and already in place", stored, nullptr, in(30), std::nullopt, 0, Api::Unchanged, nullptr},
      {"another token in place", stored, bearer("https://api.test", "other", in(600)), in(30), std::nullopt, 0,
       Api::Stored, nullptr},
      {"another expiry in place", stored, bearer("https://api.test", stored_token, in(601)), in(30), std::nullopt, 0,
       Api::Stored, nullptr},
      {"another base URL in place", stored, bearer("https://api2.test", stored_token, in(600)), in(30), std::nullopt, 0,
       Api::Stored, nullptr},
      {"a basic credential in place", stored,
       std::make_shared<const state::ApiSession>(state::ApiSession::basic("https://api.test", stored_token)), in(30),
       std::nullopt, 0, Api::Stored, nullptr},
      {"the refused token was replaced already", stored, bearer("https://api.test", "refused", in(600)), in(30),
       "refused", 0, Api::Stored, nullptr},
      {"the refused token is still stored", stored, nullptr, in(30), stored_token, 1, Api::Renewed, nullptr},
      {"an expiry equal to the deadline", stored, nullptr, in(600), std::nullopt, 1, Api::Renewed, nullptr},
      {"no configuration, refresh needed", no_config, bearer("https://api.test", "other", in(600)), in(900),
       std::nullopt, 0, Api::Unchanged, "desktop oauth configuration is unavailable"},
      {"no configuration, token valid", no_config, bearer("https://api.test", "other", in(600)), in(30), std::nullopt,
       0, Api::Unchanged, nullptr},
  };
  // Scripted once before the loop; the two cases that refresh both expect this renewed token.
  answer_token(renewed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issuer.clear_requests();
    // A refresh token is stored for every case, so only the case decides whether the issuer is
    // asked.
    store->set_token("rt");
    auto auth = make_auth(c.state);
    state->api().install_desktop_api_session(c.api_before ? c.api_before : desktop_api_session(stored));
    const state::ApiSessionRef before = state->api().current_api_session();
    auto status = subscribe_desktop_auth_status(*auth);
    logging::CaptureSink capture(logging::Level::kWarn);

    one_pass(auth, c.min_valid_until, c.rejected);

    EXPECT_EQ(token_requests(), c.token_requests);
    const state::ApiSessionRef after = state->api().current_api_session();
    switch (c.api_after) {
      case Api::Unchanged:
        EXPECT_EQ(after, before);
        // An unchanged status watch shows that nothing was republished.
        EXPECT_FALSE(status.has_changed()) << "nothing republished";
        break;
      case Api::Stored:
      case Api::Renewed:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->access_token, c.api_after == Api::Stored ? stored_token : renewed);
        EXPECT_EQ(after->base_url, "https://api.test");
        EXPECT_EQ(after->expires_at, c.api_after == Api::Stored ? in(600) : in(3600));
        EXPECT_TRUE(status.has_changed());
        break;
    }
    const auto warnings = capture.find("desktop auth refresh failed");
    if (c.warning == nullptr) {
      // No warning-level event at all, not merely no failure line.
      EXPECT_TRUE(capture.events().empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].target, "tolv_service::desktop_auth");
      EXPECT_EQ(warnings[0].field("error"), c.warning);
      EXPECT_EQ(warnings[0].field("min_valid_until"), std::to_string(c.min_valid_until));
    }
  }
}

// A 400 with invalid_grant signs out with no log, clearing the API session and the status; a 503
// logs the issuer's error and leaves the API session on its old token.
TEST_F(AuthTask, ARefusedRefreshTokenSignsOutWithoutALogAndOtherFailuresWarn) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* warning;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", nullptr},
      {503, "<p>", "clerk token request failed (503 Service Unavailable): token endpoint rejected request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    issuer.script("POST", std::string(kTokenPath), ScriptedReply{.status = c.status, .body = c.body});
    store->set_token("rt");
    auto auth = make_auth(signed_in_state("user-1", in(10)));
    // The API session first carries the in(10) token, so the 503 case can check that it survives.
    apply_desktop_session(*auth, signed_in_state("user-1", in(10)));
    logging::CaptureSink capture(logging::Level::kWarn);
    // A deadline of in(30) is beyond the stored in(10) expiry, so a refresh is required.
    one_pass(auth, in(30));
    if (c.warning == nullptr) {
      EXPECT_TRUE(capture.events().empty());
      EXPECT_EQ(state->api().current_api_session(), nullptr);
      EXPECT_EQ(auth->status_watch().borrow(), DesktopIdentity{});
    } else {
      ASSERT_EQ(capture.find("desktop auth refresh failed").size(), 1u);
      EXPECT_EQ(capture.find("desktop auth refresh failed")[0].field("error"), c.warning);
      EXPECT_EQ(state->api().current_api_session()->access_token, access_token_for("user-1", in(10)));
    }
  }
}

TEST_F(AuthTask, ARequestMadeBeforeTheTaskIsAnsweredAtOnce) {
  store->set_token("rt");
  auto auth = make_auth(signed_in_state("user-1", in(600)));
  // The counter goes to 2, then 3, before the task exists; the spawned task sees a non-zero value
  // and runs at once.
  state->api().api_session_refresh_requests().send(2);
  state->api().request_api_session_refresh(std::nullopt, in(30));  // the counter reads 3
  auto changes = state->api().subscribe_api_session_changes();
  spawn_desktop_auth_task(runtime.executor(), auth);
  state::test::wait_until([&] { return changes.has_changed(); }, "the first pass");
  EXPECT_EQ(state->api().current_api_session()->access_token, access_token_for("user-1", in(600)));
  EXPECT_GT(state->api().api_session_refresh_requests().receiver_count(), 0u)
      << "the waits for a session have their subscriber";
}

TEST_F(AuthTask, RequestsDuringAPassMergeIntoOneMoreWithTheLatestValues) {
  store->set_token("rt");
  auto auth = make_auth(signed_in_state("user-1", in(10)));
  // The request below brings the counter to the largest value; the five made during the pass take
  // it to 1, 2, 3, 4 and 5, so the wrap skips 0.
  state->api().api_session_refresh_requests().send(std::numeric_limits<std::uint64_t>::max() - 1);
  state->api().request_api_session_refresh(std::nullopt, in(30));  // the counter reads the largest value
  const std::string second = access_token_for("user-1", in(600));
  const std::string third = access_token_for("user-1", in(3600));
  issuer.script("POST", std::string(kTokenPath),
                {ScriptedReply{.body = R"({"access_token":")" + second + "\"}", .held = true},
                 ScriptedReply{.body = R"({"access_token":")" + third + "\"}"}});
  spawn_desktop_auth_task(runtime.executor(), auth);  // the counter is not 0: one pass at once
  // The first refresh is held at the issuer, so the five requests below all arrive during one
  // pass.
  ASSERT_TRUE(issuer.wait_for_requests(1));
  // The counter wraps to 1 and still wakes the task; the last deadline is beyond the second token.
  for (std::uint64_t min : {in(20), in(30), in(40), in(50), in(700)}) {
    state->api().request_api_session_refresh(std::nullopt, min);
  }
  EXPECT_EQ(state->api().api_session_refresh_requests().borrow(), 5u);
  issuer.release_held();
  // The second refresh follows the first a second after its answer.
  state::test::wait_until([&] { return clock->sleepers() == 1; }, "the second refresh's turn");
  clock->advance(kShortestRefreshSpacing);
  state::test::wait_until(
      [&] {
        const auto api = state->api().current_api_session();
        return api && api->access_token == third;
      },
      "the pass with the latest deadline");
  // Two token requests in all: the five requests made during the pass were answered by one more
  // pass.
  EXPECT_EQ(token_requests(), 2u);
}

// A refused token asks again with every control-plane request: the failures of a
// minute make one line, the next names how many there were.
TEST_F(AuthTask, FailuresLogOneLinePerMinuteWithTheirCount) {
  store->set_token("rt");
  auto auth = make_auth(signed_in_state("user-1", in(10)));
  issuer.script("POST", std::string(kTokenPath), ScriptedReply{.status = 503, .body = "<p>"});
  logging::CaptureSink capture(logging::Level::kWarn);
  spawn_desktop_auth_task(runtime.executor(), auth);
  const auto start = clock->now();
  std::size_t passes = 0;
  // The times at which the pacing lets each refresh reach the issuer.
  for (int at_s : {0, 2, 6, 14, 30, 62}) {
    // Moves the clock to the absolute time start + at_s, whatever the clock already reads.
    clock->advance(start + std::chrono::seconds(at_s) - clock->now());
    state->api().request_api_session_refresh(std::nullopt, in(30));
    ASSERT_TRUE(issuer.wait_for_requests(++passes));
    // Answered before the clock moves on: the spacing counts from the answer.
    state::test::wait_until([&] { return auth->refresh_lock().try_lock().has_value(); }, "the pass's answer");
  }
  state::test::wait_until([&] { return capture.find("desktop auth refresh failed").size() == 2; }, "the second line");
  const auto lines = capture.find("desktop auth refresh failed");
  EXPECT_EQ(lines[0].field("burst"), "1");
  EXPECT_EQ(lines[1].field("burst"), "5");
  EXPECT_EQ(capture.events().size(), 2u);
}

}  // namespace
}  // namespace tolv::desktop_auth
