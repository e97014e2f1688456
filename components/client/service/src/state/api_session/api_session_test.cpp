/*
 * Tests the control-plane session checks and the waits built on ApiSessionStore. It covers the
 * expiry and rejected-token rules, how concurrent waiters share one refresh request, and how a
 * refused session ends as replaced, failed or not replaced. It also covers how sign-out, clear,
 * cancellation and abort end or continue a wait. The ApiSessionWaits fixture runs each wait as a
 * spawned task against the fixture's clock, so a time-out fires only when a test advances that
 * clock, and it counts refresh requests through the request counter watch. Later tests cover the
 * desktop user, the session-identity watch and its ordering against the stored session, and that
 * no token reaches the log.
 */
#include "state/api_session/api_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "logging/capture.hpp"
#include "rt/cancellation.hpp"
#include "session_report/session_report_store.hpp"
#include "state/api_session/api_session_waits.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"

namespace tolv::state {
namespace {

using namespace std::chrono_literals;
using test::finish;
using test::token_with_subject;
using test::wait_until;
using Kind = ApiSessionRefresh::Kind;

// Subscribing `refresher` at construction gives the refresh-request watch a receiver; without one,
// a refused-session wait fails at once and raises no request, as NobodyToRefreshFailsAtOnce shows.
class ApiSessionWaits : public test::ClockedStateFixture {
 protected:
  // The desktop sign-in component watching for refresh requests.
  WatchReceiver<std::uint64_t> refresher = state->api().api_session_refresh_requests().subscribe();
  // Collects the log events emitted during the test so expect_no_token_logged can scan their lines
  // for token text.
  logging::CaptureSink capture;

  // The counter's current value; each refresh request moves it by one, so unless a test seeds it,
  // it equals the number of requests raised so far.
  std::uint64_t refresh_requests() const { return state->api().api_session_refresh_requests().borrow(); }
  // Polls instead of blocking, because the waits run on other tasks and the counter may already
  // have moved before this is called.
  void wait_for_refresh_requests(std::uint64_t count) {
    wait_until([&] { return refresh_requests() >= count; }, "refresh request");
  }
  // Every helper session shares one base URL, so identity and desktop-user changes made with it
  // come only from the token.
  ApiSessionRef bearer(std::string token, std::optional<std::uint64_t> expires_at) const {
    return std::make_shared<const ApiSession>(ApiSession::bearer("https://api.example", std::move(token), expires_at));
  }
  // Fails once for each captured line that contains any of the given tokens as a substring.
  void expect_no_token_logged(std::initializer_list<std::string_view> tokens) const {
    for (const auto& event : capture.events()) {
      for (const auto token : tokens) EXPECT_EQ(event.line.find(token), std::string::npos) << event.line;
    }
  }
};

// Worked case: with expiry 1000, a horizon of 1000 counts as expiring because the check is
// at-or-before, while 999 does not. Usability needs a session that is not expiring and a token
// other than the rejected one. A bearer with no expiry passes at any horizon, and a basic
// credential passes even against a matching rejected token.
TEST(ApiSessionUsability, ExpiryAndRejectedToken) {
  const auto bearer = ApiSession::bearer("u", "tok", 1000);
  EXPECT_TRUE(api_session_expiring(bearer, 1000)) << "expiry at the horizon";
  EXPECT_FALSE(api_session_expiring(bearer, 999));
  EXPECT_FALSE(api_session_usable(bearer, 1000, std::nullopt));
  EXPECT_TRUE(api_session_usable(bearer, 999, std::nullopt));
  EXPECT_FALSE(api_session_usable(bearer, 999, std::string("tok")));
  EXPECT_TRUE(api_session_usable(ApiSession::bearer("u", "tok", std::nullopt), 5000, std::string("other")));
  EXPECT_TRUE(api_session_usable(ApiSession::basic("u", "tok"), 5000, std::string("tok")));
}

// A basic credential is usable at once even when the wait names it as rejected, and refusing it
// fails without a refresh request, since basic sessions are never refreshed.
TEST_F(ApiSessionWaits, BasicSessionIsUsableAtOnceAndNeverRefreshed) {
  state->api().set_basic_api_session("https://api.example", "dXNlcjpwYXNz");
  const ApiSessionRef basic = state->api().current_api_session();
  auto waiter = spawn(next_api_session(state->api(), 0s, 3600s, std::string("dXNlcjpwYXNz")));
  EXPECT_EQ(finish(waiter), basic);
  auto refresh = spawn(wait_for_api_session(state->api(), basic));
  const ApiSessionRefresh result = finish(refresh);
  EXPECT_EQ(result.kind, Kind::RefreshFailed);
  // Zero because the refusal path raised no request for the basic session.
  EXPECT_EQ(refresh_requests(), 0u);
  EXPECT_FALSE(state->api().desktop_user()) << "a basic credential names no desktop user";
}

// The session expires at now+10, inside the 30 s horizon, so the first waiter to take the refresh
// lock asks for a refresh. The other nine queue behind it, and all ten return the session stored
// next, so one request serves every waiter.
TEST_F(ApiSessionWaits, TenWaitersRaiseOneRefreshAndAllWakeOnTheNewSession) {
  const std::string old_token = token_with_subject("user-1", "old");
  state->api().set_api_session("https://api.example", old_token, true, unix_now() + 10);

  std::vector<rt::JoinHandle<ApiSessionRef>> waiters;
  for (int i = 0; i < 10; ++i) waiters.push_back(spawn(next_api_session(state->api(), 30s, 30s, std::nullopt)));
  // One holds the refresh lock waiting for a session; nine queue for the lock.
  wait_until([&] { return refresh_requests() == 1 && clock->sleepers() == 10; }, "ten waiters asleep");
  EXPECT_EQ(refresh_requests(), 1u);
  EXPECT_EQ(state->api().rejected_api_token(), std::nullopt);
  // The request's horizon is now plus the 30 s margin: with the clock at T it asks for a token
  // valid past T+30, which the current expiry of T+10 fails.
  EXPECT_EQ(state->api().required_token_expiry(), unix_now() + 30);

  const std::string new_token = token_with_subject("user-1", "new");
  auto fresh = bearer(new_token, unix_now() + 3600);
  // Expires at now+3600, far past the requested horizon, so each waiter accepts it.
  state->api().install_desktop_api_session(fresh);
  for (auto& waiter : waiters) EXPECT_EQ(finish(waiter), fresh);
  EXPECT_EQ(refresh_requests(), 1u) << "one refresh served every waiter";
  expect_no_token_logged({old_token, new_token});
}

// A wait started at T asks for validity beyond T+30 and gives up at T+30 with no session.
TEST_F(ApiSessionWaits, ExpiringSessionWaitEndsAtTheDeadline) {
  state->api().set_api_session("https://api.example", "tok-EXP-123", true, unix_now() + 10);
  auto waiter = spawn(next_api_session(state->api(), 30s, 30s, std::string("tok-REF-456")));
  wait_for_refresh_requests(1);
  wait_until([&] { return clock->sleepers() == 1; }, "waiter asleep");
  // The refresh request records the rejected token passed to the wait, even though that is not the
  // current session's token.
  EXPECT_EQ(state->api().rejected_api_token(), "tok-REF-456");

  clock->advance(29s);
  EXPECT_FALSE(waiter.is_finished());
  // Expires within the margin the wait started with: ignored.
  state->api().set_api_session("https://api.example", "tok-EXP-789", true, unix_now());
  // At T+29 the new session expires at T+29, at or before the wait's horizon of T+30, so it counts
  // as expiring and the waiter keeps sleeping.
  EXPECT_FALSE(waiter.is_finished());
  clock->advance(1s);
  // At T+30 the deadline passes and the wait returns null without raising a second request.
  EXPECT_EQ(finish(waiter), nullptr);
  EXPECT_EQ(refresh_requests(), 1u);
  expect_no_token_logged({"tok-EXP-123", "tok-REF-456", "tok-EXP-789"});
}

// One refused session with its three outcomes. A replacement carrying the same token counts as a
// failed refresh. Silence until the deadline leaves it NotReplaced. A session with a new token
// counts as Refreshed.
TEST_F(ApiSessionWaits, RefusedSessionOutcomes) {
  const ApiSessionRef refused = bearer("t1", std::nullopt);
  state->api().install_desktop_api_session(refused);

  // Replaced by a session carrying the refused token again: ends at once.
  auto again = spawn(wait_for_api_session(state->api(), refused));
  wait_for_refresh_requests(1);
  // The refused session's token becomes the rejected token of the request.
  EXPECT_EQ(state->api().rejected_api_token(), "t1");
  // A new object that still carries t1 matches the rejected token, so the wait treats it as a
  // failed refresh and not as a replacement.
  state->api().install_desktop_api_session(bearer("t1", std::nullopt));
  EXPECT_EQ(finish(again).kind, Kind::RefreshFailed);

  // Nothing stored within 30 s while the refused session is still current.
  const ApiSessionRef current = state->api().current_api_session();
  auto silent = spawn(wait_for_api_session(state->api(), current));
  wait_for_refresh_requests(2);
  wait_until([&] { return clock->sleepers() == 1; }, "waiter asleep");
  // With nothing stored during the 30 s wait, the result carries the still-current refused
  // session, and refresh_failed() reads false.
  clock->advance(30s);
  const ApiSessionRefresh not_replaced = finish(silent);
  EXPECT_EQ(not_replaced.kind, Kind::NotReplaced);
  EXPECT_FALSE(not_replaced.refresh_failed());
  EXPECT_EQ(not_replaced.session, current);

  // A real replacement.
  auto refreshed = spawn(wait_for_api_session(state->api(), current));
  wait_for_refresh_requests(3);
  auto replacement = bearer("t2", std::nullopt);
  state->api().install_desktop_api_session(replacement);
  const ApiSessionRefresh result = finish(refreshed);
  EXPECT_TRUE(result.refreshed());
  EXPECT_EQ(result.session, replacement);
}

// Dropping the fixture's only receiver leaves nobody to serve a refresh, so the wait reports
// RefreshFailed at once instead of requesting and sleeping.
TEST_F(ApiSessionWaits, NobodyToRefreshFailsAtOnce) {
  { auto drop = std::move(refresher); }
  ASSERT_EQ(state->api().api_session_refresh_requests().receiver_count(), 0u);
  state->api().install_desktop_api_session(bearer("t1", std::nullopt));
  auto waiter = spawn(wait_for_api_session(state->api(), state->api().current_api_session()));
  EXPECT_EQ(finish(waiter).kind, Kind::RefreshFailed);
  EXPECT_EQ(refresh_requests(), 0u) << "no request raised";
}

// Revoking ends the pending wait with null. While the revoked mark stands, a new wait also returns
// null at once without another request, and the next stored session clears the mark.
TEST_F(ApiSessionWaits, SignOutEndsEveryWaitUntilANewSessionIsStored) {
  auto waiter = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  wait_for_refresh_requests(1);
  state->api().revoke_api_session();
  EXPECT_EQ(finish(waiter), nullptr);
  EXPECT_TRUE(state->api().api_session_revoked());

  auto after = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  EXPECT_EQ(finish(after), nullptr);
  // Still one: the wait started after the sign-out raised no refresh request.
  EXPECT_EQ(refresh_requests(), 1u);

  state->api().set_api_session("https://api.example", "t3", false, 0);
  EXPECT_FALSE(state->api().api_session_revoked());
  auto usable = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  EXPECT_EQ(finish(usable), state->api().current_api_session());
}

// Each case starts from a fresh revoke. Every way of storing a session clears the mark, while
// clear_api_session leaves the cell empty and the mark still set.
TEST_F(ApiSessionWaits, EveryStoredSessionClearsTheRevokedMark) {
  struct Case {
    const char* what;
    std::function<void()> store;
    bool stored;  // a session, not an empty cell, which may stay marked
  };
  const Case cases[] = {
      {"desktop install", [&] { state->api().install_desktop_api_session(bearer("t1", std::nullopt)); }, true},
      {"local", [&] { state->api().set_local_api_session("https://api.example", "t2"); }, true},
      {"bearer", [&] { state->api().set_api_session("https://api.example", "t3", false, 0); }, true},
      {"basic", [&] { state->api().set_basic_api_session("https://api.example", "dXNlcjpwYXNz"); }, true},
      {"clear", [&] { state->api().clear_api_session(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state->api().revoke_api_session();
    ASSERT_TRUE(state->api().api_session_revoked());
    c.store();
    EXPECT_EQ(state->api().api_session_revoked(), !c.stored);
    // A wait is checked only in the cases that stored a session, where it must return that session
    // at once.
    if (!c.stored) continue;
    auto usable = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
    EXPECT_EQ(finish(usable), state->api().current_api_session());
    EXPECT_NE(state->api().current_api_session(), nullptr);
  }
}

// Each round raises one refresh request and sleeps up to 30 s. When a round ends without a session
// the next round requests again, until cancellation ends the wait with null.
TEST_F(ApiSessionWaits, CancellableWaitRunsInRoundsUntilCancelled) {
  rt::CancellationToken cancel;
  auto waiter = spawn(wait_for_api_session_or_cancel(state->api(), cancel));
  wait_for_refresh_requests(1);
  wait_until([&] { return clock->sleepers() == 1; }, "first round asleep");
  clock->advance(30s);
  wait_for_refresh_requests(2);
  EXPECT_FALSE(waiter.is_finished());
  cancel.cancel();
  EXPECT_EQ(finish(waiter), nullptr);
}

// After a sign-out the cancellable wait neither returns null repeatedly nor requests a refresh; it
// sleeps until a session change and then returns the stored session.
TEST_F(ApiSessionWaits, CancellableWaitSleepsInsteadOfSpinningAfterSignOut) {
  state->api().revoke_api_session();
  rt::CancellationToken cancel;
  auto waiter = spawn(wait_for_api_session_or_cancel(state->api(), cancel));
  wait_until([&] { return clock->sleepers() == 1; }, "waiting for a session change");
  EXPECT_EQ(refresh_requests(), 0u);
  state->api().set_api_session("https://api.example", "t4", false, 0);
  EXPECT_EQ(finish(waiter), state->api().current_api_session());
}

// Aborting a task that holds the refresh lock must release the lock; otherwise the next wait could
// never take it and ask again.
TEST_F(ApiSessionWaits, AbandonedWaitReleasesTheRefreshLock) {
  auto abandoned = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  wait_for_refresh_requests(1);
  abandoned.abort();
  wait_until([&] { return abandoned.is_finished(); }, "abandoned wait");
  // blocking_join yields nothing for the aborted task, so the abort, not a returned session, ended
  // it.
  EXPECT_FALSE(abandoned.blocking_join()) << "ended by the abort, without a session";

  auto next = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  wait_for_refresh_requests(2);  // it got the lock and asked again
  state->api().set_api_session("https://api.example", "t7", false, 0);
  EXPECT_EQ(finish(next), state->api().current_api_session());
}

// Even with a usable session stored, an already cancelled token makes both waits report Cancelled;
// only the live token lets the same wait complete.
TEST_F(ApiSessionWaits, CancellationIsCheckedFirst) {
  state->api().set_api_session("https://api.example", "t5", false, 0);
  rt::CancellationToken cancel;
  cancel.cancel();
  auto wait = spawn(next_api_session_or_cancel(state->api(), cancel, 30s, 30s, std::nullopt));
  EXPECT_EQ(finish(wait).branch, WaitBranch::Cancelled);

  auto listener = state->api().subscribe_api_session_changes();
  auto change = spawn(api_session_change_or_cancel(cancel, listener));
  EXPECT_EQ(finish(change), WaitBranch::Cancelled);

  rt::CancellationToken live;
  auto ready = spawn(next_api_session_or_cancel(state->api(), live, 30s, 30s, std::nullopt));
  const ApiSessionWait got = finish(ready);
  EXPECT_EQ(got.branch, WaitBranch::Completed);
  EXPECT_EQ(got.session, state->api().current_api_session());
}

// A listener registered before a store sees it as a change even when the stored value, an empty
// session, equals the old one, so the later wait completes without blocking.
TEST_F(ApiSessionWaits, ChangeListenerSeesAStoreMadeBeforeItWaits) {
  rt::CancellationToken cancel;
  auto listener = state->api().subscribe_api_session_changes();
  state->api().install_desktop_api_session(state->api().current_api_session());  // same (empty) value, still a change
  auto change = spawn(api_session_change_or_cancel(cancel, listener));
  EXPECT_EQ(finish(change), WaitBranch::Completed);
}

// Seeds the request counter at its maximum, so the next request wraps it to 1 rather than 0.
TEST_F(ApiSessionWaits, RequestCounterWrapsToOne) {
  state->api().api_session_refresh_requests().send(std::numeric_limits<std::uint64_t>::max());
  auto waiter = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  wait_until([&] { return refresh_requests() == 1; }, "wrapped counter");
  state->api().set_api_session("https://api.example", "t6", false, 0);
  EXPECT_NE(finish(waiter), nullptr);
}

// Clearing empties the cell and the desktop user but, unlike a revoke, leaves waits running until
// a session is stored or their time-out.
TEST_F(ApiSessionWaits, ClearEmptiesTheCellWakesListenersAndLetsWaitsGoOn) {
  state->api().set_api_session("https://api.example", token_with_subject("user-9"), false, 0);
  ASSERT_TRUE(state->api().desktop_user());
  const ApiSessionRef held = state->api().current_api_session();
  auto listener = state->api().subscribe_api_session_changes();
  state->api().clear_api_session();
  EXPECT_EQ(state->api().current_api_session(), nullptr);
  // The reader's shared_ptr keeps the old session alive after the cell is emptied.
  EXPECT_EQ(held->base_url, "https://api.example") << "a reader keeps what it took";
  EXPECT_FALSE(state->api().desktop_user());
  EXPECT_FALSE(state->api().api_session_revoked()) << "not a sign-out";
  rt::CancellationToken cancel;
  auto change = spawn(api_session_change_or_cancel(cancel, listener));
  EXPECT_EQ(finish(change), WaitBranch::Completed);

  auto waiter = spawn(next_api_session(state->api(), 30s, 30s, std::nullopt));
  wait_for_refresh_requests(1);
  state->api().clear_api_session();  // with nothing installed: the same, no failure
  EXPECT_FALSE(waiter.is_finished()) << "a wait ends only with a session or its time-out";
  state->api().set_api_session("https://api.example", "t8", false, 0);
  EXPECT_EQ(finish(waiter), state->api().current_api_session());
}

// Storing a bearer token sets the desktop user from its subject, while the route-analytics
// recorder and the session registry stay without a user.
TEST_F(ApiSessionWaits, DesktopUserFollowsTheSessionSubjectButNotTheReportUser) {
  auto recorder = std::make_shared<RouteAnalyticsRecorder>();
  state->sessions().install_route_analytics_recorder(recorder);
  state->api().set_api_session("https://api.example", token_with_subject("user-7"), false, 0);
  EXPECT_EQ(state->api().desktop_user(), (DesktopUserIdentity{"https://api.example", "user-7"}));
  // Analytics and session reports follow the desktop sign-in, not whatever session was handed in.
  EXPECT_EQ(recorder->route_analytics_user(), std::nullopt);
  EXPECT_FALSE(state->sessions().session_registry().lock()->user_id());

  // Returns false because the current session's identity equals the one already recorded.
  EXPECT_FALSE(state->api().set_desktop_user(state->api().current_api_session())) << "same user";
  state->api().set_basic_api_session("https://api.example", "cred");
  // A basic credential names no desktop user, so it clears the one left by the bearer session.
  EXPECT_FALSE(state->api().desktop_user());
}

// Each step stores, clears or revokes and then checks the watch against the identity before and
// after. Tokens without a subject each count as their own user, so two opaque tokens differ, while
// refreshed tokens of one subject on one server keep the identity.
TEST_F(ApiSessionWaits, SessionIdentityMovesOnlyWhenTheUserOrServerChanges) {
  auto watch = state->api().session_identity_watch();
  EXPECT_EQ(state->api().current_session_identity(), std::nullopt);
  struct Step {
    std::string what;
    std::function<void()> store;
    bool changes;
  };
  const std::string url = "https://api.example";
  const std::vector<Step> steps = {
      {"first token", [&] { state->api().set_api_session(url, token_with_subject("u1", "a"), false, 0); }, true},
      {"refreshed token of the same user",
       [&] { state->api().set_api_session(url, token_with_subject("u1", "b"), true, unix_now() + 600); }, false},
      {"desktop install of the same user",
       [&] {
         state->api().install_desktop_api_session(
             std::make_shared<const ApiSession>(ApiSession::bearer(url, token_with_subject("u1", "c"), std::nullopt)));
       },
       false},
      {"another user", [&] { state->api().set_api_session(url, token_with_subject("u2"), false, 0); }, true},
      {"same user, another server",
       [&] { state->api().set_api_session("https://other.example", token_with_subject("u2"), false, 0); }, true},
      {"basic credential", [&] { state->api().set_basic_api_session(url, "cred-1"); }, true},
      {"same basic credential again", [&] { state->api().set_basic_api_session(url, "cred-1"); }, false},
      {"another basic credential", [&] { state->api().set_basic_api_session(url, "cred-2"); }, true},
      {"cleared", [&] { state->api().clear_api_session(); }, true},
      {"cleared again", [&] { state->api().clear_api_session(); }, false},
      {"token without a subject", [&] { state->api().set_api_session(url, "opaque-1", false, 0); }, true},
      {"another token without a subject", [&] { state->api().set_api_session(url, "opaque-2", false, 0); }, true},
      {"revoked", [&] { state->api().revoke_api_session(); }, true},
  };
  for (const auto& step : steps) {
    const auto before = state->api().current_session_identity();
    // Marks the current value seen so has_changed reports only this step's publication.
    watch.mark_seen();
    step.store();
    const auto after = state->api().current_session_identity();
    EXPECT_EQ(watch.has_changed(), step.changes) << step.what;
    EXPECT_EQ(before != after, step.changes) << step.what;
    // An identity exists exactly when the cell holds a session.
    EXPECT_EQ(after.has_value(), state->api().current_api_session() != nullptr) << step.what;
    // The watch carries the identity, or 0 while there is no session.
    EXPECT_EQ(watch.borrow(), after.value_or(0)) << step.what;
  }
}

// Whoever wakes on a new identity reads the session at once: it must already be stored.
TEST_F(ApiSessionWaits, ReaderWokenByTheIdentityFindsItsSession) {
  // Each round stores a token for a new subject, so every round publishes a new identity.
  constexpr int kRounds = 5000;
  auto watch = state->api().session_identity_watch();
  std::atomic<int> seen_rounds{0};
  std::atomic<int> stale{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      if (!watch.has_changed()) {
        std::this_thread::yield();
        continue;
      }
      // Takes the identity and marks it seen, then reads the cell. The session found there must
      // already carry that identity, or the round counts as stale.
      const std::uint64_t identity = watch.borrow_and_update();
      const ApiSessionRef session = state->api().current_api_session();
      if (!session || api_session_identity(*session) != identity) stale.fetch_add(1);
      seen_rounds.fetch_add(1);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    state->api().set_api_session("https://api.example", token_with_subject("user-" + std::to_string(round)), false, 0);
    // Waits for the reader before the next store, so each identity is checked against its own
    // session and not a later one.
    wait_until([&] { return seen_rounds.load() > round; }, "reader saw the identity");
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(stale.load(), 0) << "identities published before their session was stored";
}

}  // namespace
}  // namespace tolv::state
