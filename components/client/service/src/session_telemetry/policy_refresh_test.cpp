// The telemetry policy refresh against a fake control plane on loopback with a manual
// clock and scripted desktop tokens: the policy a bootstrap answer gives, the refresh
// on sign-in and every minute, the replay after a 401 and the failures that keep the
// last policy.

#include "session_telemetry/policy_refresh.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::session_telemetry {
namespace {

using namespace std::chrono_literals;
using control_plane::testing::ScriptedReply;
using state::test::wait_until;

// Each case sets only the fields it gives, so an unset `enabled` shows the default (on). Spans of
// 9'999, 180'001 and 0 ms fall outside 10 s .. 180 s and give 180'000, while 10'000 and 180'000
// stay as given.
TEST(TelemetryPolicyFromBootstrap, ClampsAndDefaults) {
  struct Case {
    std::optional<std::uint32_t> span;
    std::optional<bool> enabled;
    TelemetryPolicy expected;
  };
  const Case cases[] = {
      {9'999, true, {180'000, true}},  {10'000, std::nullopt, {10'000, true}}, {180'000, false, {180'000, false}},
      {180'001, true, {180'000, true}}, {0, true, {180'000, true}},
  };
  for (const Case& c : cases) {
    ::tolv::api::v1::GetAppBootstrapResponse answer;
    auto& config = *answer.mutable_config();
    if (c.span) config.set_game_session_network_batch_duration_ms(*c.span);
    if (c.enabled) config.set_game_session_network_analytics_enabled(*c.enabled);
    EXPECT_EQ(telemetry_policy_from_bootstrap(answer), c.expected) << c.span.value_or(0);
  }
  EXPECT_EQ(telemetry_policy_from_bootstrap({}), (TelemetryPolicy{180'000, true})) << "no config";
}

// Runs the refresh on a started runtime against the fake control plane. The destructor cancels and
// joins the task before any member is destroyed, so the task never outlives the clock, server or
// token script it uses.
class PolicyRefresh : public ::testing::Test {
 protected:
  PolicyRefresh() { runtime_.start(); }
  ~PolicyRefresh() override {
    token_.cancel();
    if (worker_) {
      EXPECT_TRUE(worker_->blocking_join());
    }
  }

  PolicyRefreshInputs inputs(rt::watch::Sender<TelemetryPolicy> policy) {
    // The scripted desktop authentication records every query under `mu_`, optionally hangs, then
    // hands out the front token. The last token is never popped, so once the script runs down,
    // every later query gets that same token. An empty script means nobody is signed in.
    FreshAccessToken tokens = [this](AccessTokenQuery query)
        -> boost::asio::awaitable<std::expected<std::optional<DesktopAccessToken>, std::string>> {
      {
        std::lock_guard lock(mu_);
        queries_.push_back(query);
      }
      // The query is recorded before the hang, so a test can wait on `queries_` to know the
      // refresh has reached the token wait.
      if (tokens_hang_) {
        // A token refresh the issuer never answers.
        const rt::CancellationToken never;
        co_await never.cancelled();
      }
      std::lock_guard lock(mu_);
      // A refresh republishes the status, as desktop authentication does.
      if (query.force_refresh && republish_) sign_in(signed_in_user_);
      if (tokens_.empty()) co_return std::optional<DesktopAccessToken>{};
      DesktopAccessToken next = tokens_.front();
      if (tokens_.size() > 1) tokens_.pop_front();
      co_return next;
    };
    // With the manual clock, every wait in the refresh ends only by `advance`. The instance id 255
    // is what the header check later expects to see.
    return PolicyRefreshInputs{.auth_status = auth_.second,
                               .fresh_access_token = std::move(tokens),
                               .token = token_,
                               .http = tls::new_http_client(),
                               .policy = std::move(policy),
                               .client_instance_id = 255,
                               .clock = clock_};
  }
  void run() {
    // `policy_.first` is moved into the task, so a test that runs it again must make a new channel
    // first.
    worker_.emplace(
        rt::spawn(runtime_.executor(), "policy refresh", run_telemetry_policy_refresh(inputs(std::move(policy_.first)))));
  }
  // One refresh on its own.
  std::expected<std::optional<TelemetryPolicy>, std::string> fetch() {
    auto one = [](PolicyRefreshInputs in) -> boost::asio::awaitable<std::expected<std::optional<TelemetryPolicy>, std::string>> {
      co_return co_await fetch_telemetry_policy(in);
    };
    // The single fetch gets a throw-away policy channel that nothing reads; `take` blocks this
    // thread until the spawned fetch returns.
    auto handle = rt::spawn(runtime_.executor(), "policy fetch", one(inputs(rt::watch::channel(TelemetryPolicy{}).first)));
    return state::test::take(handle);
  }
  DesktopAccessToken token(std::string access, std::string user = "user-1") {
    return {.access_token = std::move(access), .api_base_url = server_.base_url(), .user_id = std::move(user)};
  }
  void answer(std::vector<ScriptedReply> replies) { server_.script("GET", std::string(kAppBootstrapPath), std::move(replies)); }
  std::size_t gets() const { return server_.requests_to("GET", kAppBootstrapPath).size(); }
  void sign_in(std::string user = "user-1") {
    // Remembered so that a forced token refresh can republish the same user's status.
    signed_in_user_ = user;
    auth_.first.send(DesktopAuthStatus{.user_id = std::move(user), .signed_in = true});
  }
  std::vector<logging::CapturedEvent> failure_lines() const {
    return capture_.find("session telemetry policy refresh failed");
  }

  logging::CaptureSink capture_;
  rt::Runtime runtime_{1};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  control_plane::testing::FakeControlPlane server_;
  std::mutex mu_;
  std::deque<DesktopAccessToken> tokens_;
  std::vector<AccessTokenQuery> queries_;
  bool republish_ = false;
  std::atomic<bool> tokens_hang_ = false;
  std::string signed_in_user_;
  std::pair<rt::watch::Sender<DesktopAuthStatus>, DesktopAuthStatusReceiver> auth_ =
      rt::watch::channel(DesktopAuthStatus{});
  std::pair<rt::watch::Sender<TelemetryPolicy>, rt::watch::Receiver<TelemetryPolicy>> policy_ =
      rt::watch::channel(TelemetryPolicy{});
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> worker_;
};

TEST_F(PolicyRefresh, SignInRefreshesAtOnceThenEveryMinute) {
  tokens_ = {token("tok")};
  answer({{.status = 200, .body = R"({"config":{"gameSessionNetworkAnalyticsEnabled":false,"gameSessionNetworkBatchDurationMs":60000}})"}});
  run();
  // A sleeper means the loop has reached its first minute's wait, so the zero count below shows
  // that no request went out while nobody was signed in.
  wait_until([&] { return clock_->sleepers() >= 1; }, "the first tick's wait");
  EXPECT_EQ(gets(), 0u) << "nobody signed in";
  sign_in();
  // The sign-in change wakes the refresh at once, with no clock advance.
  wait_until([&] { return policy_.second.has_changed(); }, "a policy");
  EXPECT_EQ(policy_.second.borrow_and_update(), (TelemetryPolicy{60'000, false}));
  const auto seen = server_.requests_to("GET", kAppBootstrapPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  // The instance id 255 goes out as sixteen upper-case hex digits.
  EXPECT_EQ(seen[0].header("X-Corvan-Client-Instance-ID"), "00000000000000FF");
  EXPECT_EQ(seen[0].header("X-Corvan-Client-Source"), "service");
  // The token asked for must stay valid 30 s past the current whole wall second.
  EXPECT_EQ(queries_.at(0).min_valid_until_unix_seconds,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           clock_->wall_now().time_since_epoch()).count()) + 30);

  // An empty object has no config, so the minute's refresh gives the defaults checked below.
  answer({{.status = 200, .body = "{}"}});
  // Only this advance can end the minute's wait, so a second policy proves the periodic tick.
  clock_->advance(60s);
  wait_until([&] { return policy_.second.has_changed(); }, "the minute's policy");
  EXPECT_EQ(policy_.second.borrow_and_update(), (TelemetryPolicy{180'000, true}));
}

TEST_F(PolicyRefresh, AStopEndsTheRefreshInFlight) {
  // The HTTP client has no time-out: only the stop can end what waits here.
  const struct {
    const char* name;
    bool tokens_hang;  // else the bootstrap request gets no answer
  } cases[] = {{"bootstrap never answered", false}, {"token refresh never ends", true}};
  // Each case reuses the fixture, so it starts with a new cancellation token (the last one was
  // cancelled), a new policy channel (the last sender was moved into the task) and empty request
  // and query logs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_ = rt::CancellationToken();
    policy_ = rt::watch::channel(TelemetryPolicy{});
    server_.clear_requests();
    {
      std::lock_guard lock(mu_);
      queries_.clear();
    }
    tokens_ = {token("tok")};
    tokens_hang_ = c.tokens_hang;
    answer({{.no_answer = true}});
    sign_in();
    run();
    // In the hang case no request ever reaches the server, so the test waits for the recorded
    // token query instead.
    if (c.tokens_hang) {
      wait_until([&] {
        std::lock_guard lock(mu_);
        return !queries_.empty();
      }, "the token wait");
    } else {
      ASSERT_TRUE(server_.wait_for_requests(1));
    }
    token_.cancel();
    ASSERT_TRUE(rt::test::finishes_within(*worker_, 10s));  // only a hang
    EXPECT_TRUE(worker_->blocking_join());
    worker_.reset();
    EXPECT_TRUE(failure_lines().empty()) << "a stop is no failure";
    // A cancelled refresh neither publishes a policy nor logs a failure.
    EXPECT_FALSE(policy_.second.has_changed());
  }
}

TEST_F(PolicyRefresh, UnauthorizedReplaysOnceAndFailuresSayWhy) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::deque<DesktopAccessToken> tokens;
    const char* error;  // empty: a policy
  };
  const std::string body = R"({"config":{"gameSessionNetworkBatchDurationMs":20000}})";
  std::vector<Case> cases;
  // Token a is refused, the replay forces a refresh and gets token b, and that request succeeds;
  // the check below expects "Bearer b" on the last request.
  cases.push_back({"401 then 200", {{.status = 401}, {.status = 200, .body = body}}, {token("a"), token("b")}, ""});
  cases.push_back({"401 twice", {{.status = 401}}, {token("a"), token("b")},
                   "app bootstrap rejected: api returned 401 Unauthorized"});
  // The replay's token belongs to another user, so the refresh gives up instead of using it.
  cases.push_back({"401, then another user", {{.status = 401}}, {token("a"), token("b", "user-2")},
                   "desktop authentication changed"});
  cases.push_back({"trailing text", {{.status = 200, .body = "{} x"}}, {token("a")}, "decode app bootstrap: "});
  cases.push_back({"not JSON", {{.status = 200, .body = "<html>"}}, {token("a")}, "decode app bootstrap: "});
  cases.push_back({"503", {{.status = 503}}, {token("a")}, "app bootstrap rejected: api returned 503 Service Unavailable"});
  // A plain-http base URL on a host that is not loopback fails before any request is sent.
  cases.push_back({"insecure", {}, {{"a", "http://api.example.com", "user-1"}},
                   "app bootstrap URL: insecure TOLV API base URL: plain http is allowed only for loopback hosts"});
  sign_in();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      tokens_ = c.tokens;
    }
    server_.clear_requests();
    answer(c.replies);
    const auto refreshed = fetch();
    // An empty expected error marks a case that must yield a policy. The others match only the
    // start of the error, because decode errors carry parser text after the prefix.
    if (*c.error == '\0') {
      ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error());
      EXPECT_EQ((*refreshed)->interval_ms, 20'000u);
      EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer b");
    } else {
      ASSERT_FALSE(refreshed);
      EXPECT_TRUE(refreshed.error().starts_with(c.error)) << refreshed.error();
    }
  }
}

// The API refuses every token while each forced refresh republishes the status: the
// refreshes back off (0, 1, 3, 7, 15, 31 s; the minute's tick waits for the back-off)
// and the failures of a minute log one line.
TEST_F(PolicyRefresh, FailuresBackOffAndLogOneLineAMinute) {
  // Every refresh sends two requests (the 401 and its replay), and each forced token refresh
  // republishes the same user. The count checks below show that this republish does not cut the
  // back-off short.
  republish_ = true;
  tokens_ = {token("a"), token("b")};
  answer({{.status = 401}});
  sign_in();
  run();
  wait_until([&] { return gets() == 2; }, "the first refresh and its replay");
  // Deadlines count from the end of the first failed refresh: 1, 3, 7, 15, 31 and 63 s, that is
  // gaps of 1, 2, 4, 8, 16 and 32 s.
  const auto start = clock_->now();
  for (const int at_s : {1, 3, 7, 15, 31, 63}) {
    const std::size_t before = gets();
    wait_until([&] { return clock_->sleepers() >= 1; }, "the back-off");
    // Advancing to 1 ms short of each deadline must send nothing; the last millisecond then lets
    // the refresh and its replay through.
    clock_->advance(start + std::chrono::seconds(at_s) - 1ms - clock_->now());
    EXPECT_EQ(gets(), before) << "still backing off before " << at_s << " s";
    clock_->advance(1ms);
    wait_until([&] { return gets() == before + 2; }, "the next refresh and its replay");
  }
  wait_until([&] { return clock_->sleepers() >= 1; }, "the back-off");
  const auto lines = failure_lines();
  // Seven refreshes fail in all: the first is logged at once, and the second line reports the
  // other six as a burst of 6.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("burst"), "6");
  EXPECT_EQ(lines[1].field("error"), "app bootstrap rejected: api returned 401 Unauthorized");
  EXPECT_FALSE(policy_.second.has_changed()) << "the policy stays";

  // Another user is not held back by the last one's failures.
  answer({{.status = 200, .body = "{}"}});
  // A different user's sign-in refreshes at once, without waiting out the back-off left by the
  // last user's failures.
  sign_in("user-2");
  wait_until([&] { return policy_.second.has_changed(); }, "the new user's policy");
}

}  // namespace
}  // namespace tolv::session_telemetry
