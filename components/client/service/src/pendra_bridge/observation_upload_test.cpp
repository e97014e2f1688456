/*
 * Tests the uploader and the forwarder with a fake control plane, a fake sign-in and clocks driven
 * by hand. UploaderTest spawns post_pendra_observation on a test runtime, feeds observations
 * through the channel and checks request timing, headers, body, logging, and whether each outcome
 * drops or retries, by waking the recording clock's back-off sleeps one at a time. ForwarderTest
 * drives the desktop identity watch and checks which remembered platform users are sent and for
 * whom. Both fixtures cancel the shutdown token in their destructors before joining the spawned
 * task, so a task parked in a back-off or wait still ends.
 */
#include "pendra_bridge/observation_upload.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "logging/capture.hpp"
#include "pendra_bridge/bridge_test_support.hpp"
#include "state/state_test_support.hpp"
#include "tls/http_client.hpp"

namespace tolv::pendra_bridge {
namespace {

using namespace std::chrono_literals;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;

constexpr std::string_view kPath = "/v1/me/pendra-observations";

class UploaderTest : public ::testing::Test {
 protected:
  // By default every token request answers a u1 token whose base URL is the fake server; the
  // requests show it as "Bearer tok-1".
  UploaderTest() { sign_in->answer_tokens(std::optional(test::token_for("u1", fake.base_url()))); }
  ~UploaderTest() override {
    token.cancel();
    // Cancelling first matters: a task sleeping on the recording clock would otherwise never
    // finish and take would not return.
    if (uploader.valid()) (void)state::test::take(uploader);
  }

  void start() {
    uploader = rt::spawn(runtime.ex(), "uploader",
                         post_pendra_observation(sign_in, std::move(channel.second), token, http, clock));
  }
  PendraObservation observation(std::string pendra_user = "p1", std::string user = "u1") const {
    // Expires 300 s after t0, the limit the expiry test runs up to.
    return PendraObservation{std::move(user), std::move(pendra_user), t0 + 300s};
  }
  // try_send does not wait, so this asserts the channel had room.
  void send(PendraObservation o) { ASSERT_TRUE(channel.first.try_send(std::move(o))); }
  // Seconds since t0 at which each of the first `count` requests arrived, the clock moved
  // to each back-off's end in turn.
  std::vector<long> attempt_times(std::size_t count) {
    std::vector<long> times;
    for (std::size_t n = 1; n <= count; ++n) {
      // Wakes the back-off before the nth request, moving the clock to its end; with delays 1, 2
      // and 4 the first three requests come at 0, 1 and 3 s.
      if (n > 1) clock->wake_sleep(n - 1);
      if (!fake.wait_for_requests(n)) break;
      times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count());
    }
    return times;
  }

  // Captures from info up, so any log line, not just warnings, would show in the "nothing is
  // logged" checks.
  logging::CaptureSink capture{logging::Level::kInfo};
  FakeControlPlane fake;
  std::shared_ptr<test::RecordingClock> clock = std::make_shared<test::RecordingClock>();
  const rt::Clock::Instant t0 = clock->now();
  std::shared_ptr<test::FakeSignIn> sign_in = std::make_shared<test::FakeSignIn>();
  rt::CancellationToken token;
  std::pair<rt::mpsc::Sender<PendraObservation>, rt::mpsc::Receiver<PendraObservation>> channel =
      rt::mpsc::channel<PendraObservation>(kObservationCapacity);
  rt::test::TestRuntime runtime;
  // After the run-time: the client's sockets live on its io_context, so it goes first.
  std::shared_ptr<const tls::HttpClient> http = tls::new_http_client();
  rt::JoinHandle<void> uploader;
};

TEST_F(UploaderTest, RetriesBackOffWithOneRequestIdUntilAccepted) {
  fake.script("POST", std::string(kPath), {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 503},
                                           {.status = 204}});
  start();
  send(observation());
  // Four 503s then a 204: the back-off delays 1, 2, 4 and 8 s give requests at 0, 1, 3, 7 and 15
  // s.
  EXPECT_EQ(attempt_times(5), (std::vector<long>{0, 1, 3, 7, 15}));
  const auto seen = fake.requests_to("POST", kPath);
  ASSERT_EQ(seen.size(), 5u);
  const std::string id = seen[0].header("X-Corvan-Client-Request-ID").value_or("");
  // Matches the textual form of a version-4 UUID: the 4 at the start of the third group and 8, 9,
  // a or b at the start of the fourth.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("X-Corvan-Client-Request-ID"), id);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The request carries only its own headers, not the instance id that other control-plane calls
    // send.
    EXPECT_EQ(request.header("X-Corvan-Client-Instance-ID"), std::nullopt) << "none of the common headers";
    EXPECT_EQ(request.body, R"({"pendraUserId":"p1"})");
  }
  // Done with it: the next observation gets a new id at once.
  send(observation("p2"));
  ASSERT_TRUE(fake.wait_for_requests(6));
  // The sixth request is the second observation's first attempt and needs a new request id.
  EXPECT_NE(fake.requests()[5].header("X-Corvan-Client-Request-ID"), id);
  EXPECT_TRUE(capture.events().empty()) << "nothing is logged";
}

TEST_F(UploaderTest, AServerErrorIsRetriedUntilTheObservationExpires) {
  fake.script("POST", std::string(kPath), ScriptedReply{.status = 500});
  start();
  send(observation());
  // Delays 1, 2, 4, 8, 16, then 30 s from the cap on: 0, 1, 3, 7, 15, 31, 61, then every 30 s up
  // to 271.
  EXPECT_EQ(attempt_times(14), (std::vector<long>{0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181, 211, 241, 271}));
  clock->wake_sleep(14);  // 301 s: past the expiry, dropped
  // The 15th request carrying p2 proves the p1 observation was dropped once the clock passed its
  // expiry at 300 s.
  send(PendraObservation{"u1", "p2", clock->now() + 300s});
  ASSERT_TRUE(fake.wait_for_requests(15));
  EXPECT_EQ(fake.requests()[14].body, R"({"pendraUserId":"p2"})");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(UploaderTest, ARefusedTokenIsRefreshedBeforeTheRetry) {
  fake.script("POST", std::string(kPath), {{.status = 401}, {.status = 204}});
  start();
  send(observation());
  EXPECT_EQ(attempt_times(2), (std::vector<long>{0, 1}));
  const auto calls = sign_in->calls();
  // Three token calls: the first attempt's, the forced refresh after the 401, and the second
  // attempt's.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rejected, std::nullopt);
  EXPECT_FALSE(calls[0].force_refresh);
  EXPECT_EQ(calls[1].rejected, "tok-1") << "the refresh names the refused token";
  EXPECT_TRUE(calls[1].force_refresh);
  EXPECT_EQ(calls[2].rejected, std::nullopt) << "the next attempt asks afresh";
}

// An API that refuses every token: one forced refresh per attempt, the attempts on the
// same back-off as any other failure, never a refresh and a retry at once.
TEST_F(UploaderTest, ATokenRefusedEveryTimeIsRetriedOnTheBackOff) {
  fake.script("POST", std::string(kPath), ScriptedReply{.status = 401});
  start();
  send(observation());
  EXPECT_EQ(attempt_times(7), (std::vector<long>{0, 1, 3, 7, 15, 31, 61}));
  std::size_t forced = 0;
  for (const auto& call : sign_in->calls()) forced += call.force_refresh ? 1 : 0;
  // Each of the seven attempts gets a 401 and forces one refresh; the seventh refresh may not have
  // happened yet when the calls are read, hence 6 or 7.
  EXPECT_GE(forced, 6u);
  EXPECT_LE(forced, 7u);
}

// One observation under each answer, then a second one to show whether the first was
// dropped (the second is posted at once) or is being retried (the uploader sleeps first).
TEST_F(UploaderTest, EachOutcomeDropsOrRetries) {
  // `dropped` says whether the first observation is given up at once; `requested` says whether its
  // attempt reached the server at all.
  struct Case {
    std::string what;
    std::uint16_t status = 204;
    std::optional<desktop_auth::AccessTokenOutcome> token = std::nullopt;  // none: a token of u1 on the fake
    bool still_signed_in = false;
    bool dropped = true;
    bool requested = true;
  };
  const std::vector<Case> cases{
      {.what = "422 refused", .status = 422},
      {.what = "429 retried", .status = 429, .dropped = false},
      {.what = "no token while signed in",
       .token = desktop_auth::AccessTokenOutcome(std::optional<desktop_auth::DesktopAccessToken>{}),
       .still_signed_in = true, .dropped = false, .requested = false},
      {.what = "token failure while signed in",
       .token = desktop_auth::AccessTokenOutcome(std::unexpected(std::string("issuer down"))),
       .still_signed_in = true, .dropped = false, .requested = false},
      {.what = "signed out",
       .token = desktop_auth::AccessTokenOutcome(std::optional<desktop_auth::DesktopAccessToken>{}),
       .requested = false},
      {.what = "another user", .token = std::optional(test::token_for("u2", fake.base_url())), .requested = false},
      {.what = "unparsable base URL", .token = std::optional(test::token_for("u1", "not a url")), .requested = false},
      {.what = "plain http off this machine", .token = std::optional(test::token_for("u1", "http://api.test")),
       .requested = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    // The first reply is the case's status and the next is 204, so a retried or second observation
    // is accepted.
    fake.script("POST", std::string(kPath), {{.status = c.status}, {.status = 204}});
    // The previous case's uploader took the receiver and was cancelled, so each case needs a new
    // channel, token and clock.
    channel = rt::mpsc::channel<PendraObservation>(kObservationCapacity);
    token = rt::CancellationToken();
    clock = std::make_shared<test::RecordingClock>();
    capture.clear();
    sign_in->answer_tokens(c.token.value_or(std::optional(test::token_for("u1", fake.base_url()))));
    // Sets what the fake sign-in reports when asked whether someone is still signed in, which
    // decides between retrying and dropping when no token comes.
    sign_in->sign_in(std::nullopt, c.still_signed_in);
    const std::size_t calls_before = sign_in->calls().size();
    start();
    send(PendraObservation{"u1", "p1", clock->now() + 300s});
    if (c.requested) {
      ASSERT_TRUE(fake.wait_for_requests(1));
    }
    // The answer changes only once the first attempt has made up its mind.
    if (c.dropped) {
      // A dropped observation leaves no sleep to wait for, so the sign of a settled first attempt
      // is its token request.
      state::test::wait_until([&] { return sign_in->calls().size() > calls_before; }, "token asked");
    } else {
      // A retried observation has settled once the uploader is parked in its first back-off sleep.
      state::test::wait_until([&] { return clock->sleeps() == 1; }, "backing off");
    }
    // From here on the second observation gets a good token regardless of the case's answer.
    sign_in->answer_tokens(std::optional(test::token_for("u1", fake.base_url())));
    send(PendraObservation{"u1", "p2", clock->now() + 300s});
    if (c.dropped) {
      ASSERT_TRUE(fake.wait_for_requests(c.requested ? 2 : 1));
      EXPECT_EQ(fake.requests()[c.requested ? 1 : 0].body, R"({"pendraUserId":"p2"})");
      // No sleep at all proves the first observation was given up rather than retried.
      EXPECT_EQ(clock->sleeps(), 0u);
    } else {
      // Waking the back-off makes the uploader repost p1 before it ever reads p2.
      clock->wake_sleep(1);
      ASSERT_TRUE(fake.wait_for_requests(c.requested ? 2 : 1));
      EXPECT_EQ(fake.requests()[c.requested ? 1 : 0].body, R"({"pendraUserId":"p1"})") << "the same observation again";
    }
    const auto rejected = capture.find("pendra observation rejected");
    // Only the final 4xx refusal logs a warning, with the status as a field.
    EXPECT_EQ(rejected.size(), c.status == 422 ? 1u : 0u);
    if (!rejected.empty()) {
      EXPECT_EQ(rejected[0].field("status"), "422");
    }
    if (!c.dropped) {
      // The second observation goes out next: seen here, it cannot land in the next case's log.
      ASSERT_TRUE(fake.wait_for_requests(c.requested ? 3 : 2));
    }
    token.cancel();
    (void)state::test::take(uploader);
  }
}

TEST_F(UploaderTest, ABaseUrlsOwnPathAndQueryGiveWay) {
  // The base URL's own path and query are discarded: the request target is only the observation
  // path.
  sign_in->answer_tokens(std::optional(test::token_for("u1", fake.base_url() + "/prefix/v2/?x=1")));
  fake.script("POST", std::string(kPath), ScriptedReply{.status = 204});
  start();
  send(observation());
  ASSERT_TRUE(fake.wait_for_requests(1));
  EXPECT_EQ(fake.requests()[0].target, kPath);
}

TEST_F(UploaderTest, ShutdownEndsTheBackOffAtOnce) {
  fake.script("POST", std::string(kPath), ScriptedReply{.status = 503});
  start();
  send(observation());
  ASSERT_TRUE(fake.wait_for_requests(1));
  state::test::wait_until([&] { return clock->sleeps() == 1; }, "backing off");
  token.cancel();
  (void)state::test::take(uploader);
  // Cancelling during the back-off ends the uploader without a second request.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(UploaderTest, EndsOnceEverySenderIsGoneAndTheChannelDrained) {
  fake.script("POST", std::string(kPath), ScriptedReply{.status = 204});
  start();
  send(observation());
  { auto gone = std::move(channel.first); }
  (void)state::test::take(uploader);
  // Dropping the only sender closes the channel; the uploader still posts the queued observation
  // before ending.
  EXPECT_EQ(fake.requests().size(), 1u) << "what was queued is still posted";
}

class ForwarderTest : public ::testing::Test {
 protected:
  ~ForwarderTest() override {
    token.cancel();
    if (forwarder.valid()) (void)state::test::take(forwarder);
  }
  void start() {
    forwarder = rt::spawn(runtime.ex(), "forwarder",
                          run_observation_forwarder(status.second, record, pending, channel.first, token, clock));
  }
  void sign_in(std::string user, bool signed_in = true) {
    // Publishes a new identity on the watch, which is what the forwarder reacts to.
    status.first.send(desktop_auth::DesktopIdentity{.user_id = std::move(user), .signed_in = signed_in});
  }
  void record_match(std::string key = "u1") {
    api::v1::PendraMatchStateSnapshot s;
    s.set_state("ONGOING");
    s.set_user_id("p1");
    s.set_match_id("m1");
    // Stores a match snapshot under `key` so a change of user can be seen clearing it.
    update_match_record(*record, key, s, clock->now(), 0, "S1");
  }
  // Signs `user` in and waits for the forwarder to act on the change: it clears the record,
  // then takes the pending user, which empties an expired slot. An empty slot gets an
  // expired user, so that a user remembered next is not taken for this change. A fresh one
  // is sent (when signed in), which the caller waits for.
  void change_to(std::string user, bool signed_in = true) {
    record_match("someone");
    const auto held = pending->peek();
    if (!held) remember_pendra_user(*pending, "expired", clock->now() - kMatchStateLifetime);
    const bool taken_out = !held || held->expiry <= clock->now();
    sign_in(std::move(user), signed_in);
    state::test::wait_until([&] { return !record->snapshot() && (!taken_out || !pending->peek()); },
                            "the change seen");
  }
  // The next observation the forwarder sends.
  PendraObservation next_sent() {
    // Polls the channel's size, because the forwarder sends from its own task.
    state::test::wait_until([&] { return channel.second.size() > 0; }, "an observation");
    return *channel.second.try_recv();
  }
  // A change that sends for sure: what the forwarder sent before it is queued ahead of it.
  void barrier(std::string user) {
    // Remembered at the current time, so the change to `user` is sure to send it; channel order
    // then puts everything sent earlier ahead of it.
    remember_pendra_user(*pending, "barrier", clock->now());
    change_to(user);
  }

  // A clock that moves only when the test advances it, so the time between remembering a user and
  // signing in is exact.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  const rt::Clock::Instant t0 = clock->now();
  std::shared_ptr<MatchRecord> record = std::make_shared<MatchRecord>(clock);
  std::shared_ptr<PendingUserSlot> pending = std::make_shared<PendingUserSlot>();
  std::pair<rt::WatchSender<desktop_auth::DesktopIdentity>, rt::WatchReceiver<desktop_auth::DesktopIdentity>> status =
      rt::watch::channel(desktop_auth::DesktopIdentity{});
  std::pair<rt::mpsc::Sender<PendraObservation>, rt::mpsc::Receiver<PendraObservation>> channel =
      rt::mpsc::channel<PendraObservation>(kObservationCapacity);
  rt::CancellationToken token;
  rt::test::TestRuntime runtime;
  rt::JoinHandle<void> forwarder;
};

TEST_F(ForwarderTest, ASignInWithinFiveMinutesOfAMessageSendsItsPlatformUser) {
  start();
  struct Case {
    std::string user;
    std::chrono::seconds sign_in_after;
    bool sent;
  };
  // The five-minute window is exclusive at its end: 299 s sends, exactly 300 s and 400 s do not.
  for (const Case& c : {Case{"u1", 299s, true}, Case{"u2", 300s, false}, Case{"u3", 400s, false}}) {
    remember_pendra_user(*pending, "p1", clock->now());
    const rt::Clock::Instant seen_at = clock->now();
    clock->advance(c.sign_in_after);
    change_to(c.user);
    // When nothing should be sent, the barrier's observation must be the next one out, which
    // proves that no observation was queued for this user.
    if (!c.sent) barrier("after-" + c.user);
    const PendraObservation sent = next_sent();
    EXPECT_EQ(sent.desktop_user_id, c.sent ? c.user : "after-" + c.user) << c.sign_in_after.count();
    if (!c.sent) continue;
    EXPECT_EQ(sent.pendra_user_id, "p1");
    EXPECT_EQ(sent.expiry, seen_at + 300s);
    // Expiry is counted from when the user was remembered, not from the sign-in, so only 1 s is
    // left at 299 s.
    EXPECT_EQ(sent.expiry - clock->now(), 1s);
  }
}

TEST_F(ForwarderTest, EveryChangeOfUserClearsTheRecord) {
  start();
  change_to("u1");
  remember_pendra_user(*pending, "p1", clock->now());
  change_to("u1", false);
  change_to("u2");
  // The first observation sent belongs to u2, so the sign-out of u1 in between sent nothing.
  EXPECT_EQ(next_sent().desktop_user_id, "u2") << "nothing taken for nobody before it";
  change_to("u3", false);
  change_to("u3");
  EXPECT_EQ(next_sent().desktop_user_id, "u3") << "signing in again after a sign-out is a change";
}

TEST_F(ForwarderTest, EndsWithTheWatch) {
  start();
  { auto gone = std::move(status.first); }
  (void)state::test::take(forwarder);
}

}  // namespace
}  // namespace tolv::pendra_bridge
