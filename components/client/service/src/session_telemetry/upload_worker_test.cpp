// The analytics upload worker over the real database thread, a fake control plane on
// loopback, scripted desktop tokens, a manual clock and a seeded random source: what
// goes out byte for byte, how a refused event is isolated, the one token refresh after a
// 401, the back-off and what ends or shortens its waits.

#include "session_telemetry/upload_worker.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/upload_test_support.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"
#include "util/deployment_env.hpp"

namespace tolv::session_telemetry {
namespace {

namespace api = ::tolv::api::v1;
namespace db = session_telemetry_db;
using namespace std::chrono_literals;
using control_plane::testing::CapturedRequest;
using control_plane::testing::ScriptedReply;
using std::chrono::milliseconds;
using state::test::wait_until;

// Seeds both the worker's random source and the replicas in the back-off tests, so a replica fed
// the same seed draws the same jitter values in the same order.
constexpr std::uint64_t kSeed = 51;

// Builds a packet-sequence event. The refusal tests show such events sharing one batch, five or
// forty at a time, and asking for a token valid 40 s ahead rather than 30.
api::AnalyticsEvent packet_event(const std::string& id) {
  api::AnalyticsEvent event;
  event.set_event_id(id);
  event.mutable_game_session_packet_sequence_batch()->set_producer_id("P");
  event.mutable_game_session_packet_sequence_batch()->set_batch_id("batch-" + id);
  return event;
}

// Builds a non-packet event. These go out in smaller batches than packet events, as the
// refusing-server case relies on.
api::AnalyticsEvent other_event(const std::string& id) {
  api::AnalyticsEvent event;
  event.set_event_id(id);
  event.mutable_session_started()->set_reason("active_route");
  return event;
}

// The event ids a posted body carries, in order.
std::vector<std::string> posted_ids(const CapturedRequest& post) {
  // The worker posts gzip-compressed JSON. Ids are pulled out of the inflated text with a regex,
  // so the JSON itself is never parsed.
  const std::string json = test::gunzip(post.body);
  std::vector<std::string> ids;
  // Matches the camel-case JSON name of the id field. Each match's first group is the id, taken in
  // body order.
  const std::regex id(R"re("eventId":"([^"]*)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

// Checks the pure back-off step apart from the worker and its clock.
TEST(UploadBackoff, DrawnFromTheUpperHalfAndDoublingToFiveMinutes) {
  struct Case {
    milliseconds base;
    double u;
    milliseconds delay;
    milliseconds next;
  };
  // Every row fits delay = base/2 + u·base/2, rounded down, and next = min(2·base, 300 s). For
  // example, 300 000 ms with u = 0.9999 gives 150 000 + 149 985 = 299 985 ms, and 256 000 ms
  // doubles to 512 000, which is capped at 300 000.
  const Case cases[] = {
      {1'000ms, 0.0, 500ms, 2'000ms},          {1'000ms, 0.9999, 999ms, 2'000ms},
      {2'000ms, 0.5, 1'500ms, 4'000ms},        {256'000ms, 0.0, 128'000ms, 300'000ms},
      {300'000ms, 0.0, 150'000ms, 300'000ms},  {300'000ms, 0.9999, 299'985ms, 300'000ms},
  };
  for (const Case& c : cases) {
    const BackoffStep step = backoff_step(c.base, c.u);
    EXPECT_EQ(step.delay, c.delay) << c.base.count() << " " << c.u;
    EXPECT_EQ(step.next_base, c.next) << c.base.count();
  }
}

// A fixture that wires one worker to the real database through a relay, the fake control plane, a
// scripted token source and the base fixture's manual clock. Cases restart it with stop() and
// run().
class UploadWorker : public db::TelemetryDbTest {
 protected:
  // Signs in before any run, so the worker's first look at the auth watch already sees a signed-in
  // user.
  UploadWorker() { sign_in("user-1"); }
  ~UploadWorker() override { stop(); }

  // Starts a fresh worker. The cancellation token and kick channel are replaced each time, so a
  // worker that was stopped earlier can be started again.
  void run() {
    // A new token is needed because the previous one may already be cancelled by stop(), and a
    // cancelled token would end the new worker at once.
    token_ = rt::CancellationToken{};
    auto kick = upload_kick_channel();
    kick_.emplace(std::move(kick.first));
    // Stands in for the desktop token issuer. It records every query, can hang, runs the hook, and
    // hands out tokens from the scripted queue.
    FreshAccessToken tokens = [this](AccessTokenQuery query)
        -> boost::asio::awaitable<std::expected<std::optional<DesktopAccessToken>, std::string>> {
      {
        std::lock_guard lock(mu_);
        queries_.push_back(query);
      }
      // The worker cannot make this wait end by itself. Only cancelling the worker ends it, which
      // is what the cancellation case checks.
      if (hang_tokens_) {
        // A refresh at an issuer that never answers.
        const rt::CancellationToken never;
        co_await never.cancelled();
      }
      std::lock_guard lock(mu_);
      if (on_token_) on_token_();
      // An empty optional means no desktop session. The worker reports this as "desktop
      // authentication unavailable" without posting.
      if (tokens_.empty()) co_return std::optional<DesktopAccessToken>{};
      DesktopAccessToken next = tokens_.front();
      // The last token is kept rather than popped, so with one token left every later query gets
      // that same token again.
      if (tokens_.size() > 1) tokens_.pop_front();
      co_return next;
    };
    // The worker reads through the relay, while queue() writes to the real database directly.
    // unit_random draws from rng_, so the jitter can be replayed with a replica.
    worker_.emplace(rt::spawn(
        runtime_.executor(), "analytics upload",
        run_analytics_upload_worker(UploadWorkerInputs{
            .state = state_,
            .auth_status = auth_.second,
            .fresh_access_token = std::move(tokens),
            .token = token_,
            .db = relay_.db(),
            .upload_kick = std::move(kick.second),
            .http = tls::new_http_client(),
            .clock = clock_,
            .unit_random = [this] { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }})));
  }
  // Cancels before joining, so the join cannot wait on a worker that is idling. With no worker
  // running, it only cancels the current token.
  void stop() {
    token_.cancel();
    if (worker_) {
      EXPECT_TRUE(worker_->blocking_join());
      worker_.reset();
    }
  }

  void sign_in(std::string user) {
    user_ = user;
    auth_.first.send(DesktopAuthStatus{.user_id = std::move(user), .signed_in = true});
  }
  // Points the token at the fake server's loopback URL. The user defaults to whoever is signed in
  // when this is called.
  DesktopAccessToken token(std::string access, std::optional<std::string> user = std::nullopt) {
    return {.access_token = std::move(access), .api_base_url = server_.base_url(), .user_id = user.value_or(user_)};
  }
  void set_tokens(std::deque<DesktopAccessToken> tokens) {
    std::lock_guard lock(mu_);
    tokens_ = std::move(tokens);
  }
  void on_token(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_token_ = std::move(hook);
  }
  std::vector<AccessTokenQuery> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Queues the event under the current user_. Tests that switch users set user_ first, so states()
  // and the worker look at the same rows.
  void queue(api::AnalyticsEvent event) {
    ASSERT_TRUE(call(real_, db::SessionEvent{.user_id = user_, .event = db::own(std::move(event))}));
  }
  // "<event id>=<state>" of the signed-in user's client events (0 queued, 1 rejected,
  // 2 delivered).
  std::vector<std::string> states() {
    return texts("SELECT event_id || '=' || state FROM client_event_outbox WHERE user_id = ?1 ORDER BY event_id",
                 {user_});
  }
  void wait_states(const std::vector<std::string>& expected) {
    wait_until([&] { return states() == expected; }, "the outbox states");
  }
  void script(std::vector<ScriptedReply> replies) {
    server_.script("POST", std::string(kAnalyticsBatchPath), std::move(replies));
  }
  // Only POSTs to the batch path are counted, so any other request the worker makes does not
  // change the counts.
  std::vector<CapturedRequest> posts() const { return server_.requests_to("POST", kAnalyticsBatchPath); }
  std::vector<logging::CapturedEvent> failures() const { return capture_.find("session telemetry delivery failed"); }
  void wait_failures(std::size_t n) {
    wait_until([&] { return failures().size() >= n; }, "a delivery failure");
  }
  std::string last_failure_field(std::string_view field) const {
    return failures().back().field(field).value_or("");
  }
  // Waits until the worker is parked on the manual clock. Only then is a following advance() sure
  // to reach its pending wait.
  void wait_sleeping() {
    wait_until([&] { return clock_->sleepers() >= 1; }, "the worker's wait");
  }

  // Members are built in declaration order. The relay needs real_ to exist, and state_ takes the
  // base fixture's clock.
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(255, clock_);
  db::SessionTelemetryDb real_ = start();
  test::TelemetryDbRelay relay_{runtime_, clock_, real_};
  control_plane::testing::FakeControlPlane server_;
  // The watch starts with a default, signed-out status. The constructor's sign_in then replaces
  // it.
  std::pair<rt::watch::Sender<DesktopAuthStatus>, DesktopAuthStatusReceiver> auth_ =
      rt::watch::channel(DesktopAuthStatus{});
  std::string user_;
  std::mutex mu_;
  std::deque<DesktopAccessToken> tokens_;
  std::vector<AccessTokenQuery> queries_;
  std::function<void()> on_token_;  // called on the worker for every token asked for
  // Atomic because the test thread writes it while the worker's coroutine reads it.
  std::atomic<bool> hang_tokens_ = false;
  // Each worker run draws from this generator in the order its back-offs occur.
  std::mt19937_64 rng_{kSeed};
  std::optional<UploadKickSender> kick_;
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> worker_;
};

// Checks one delivery end to end: the headers, the exact body, the acknowledgement and the token
// query.
TEST_F(UploadWorker, PostsHeadersAndBodyAndAcknowledges) {
  set_tokens({token("tok-1")});
  queue(other_event("o1"));
  script({{.status = 204}});
  run();
  wait_states({"o1=2"});

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  // The HTTP client adds headers of its own, so only the worker's headers are kept, in the order
  // they were sent.
  std::vector<std::pair<std::string, std::string>> own_headers;
  for (const auto& [name, value] : sent[0].headers) {
    if (name.starts_with("X-Corvan") || name == "authorization" || name == "content-type" ||
        name == "content-encoding") {
      own_headers.emplace_back(name, value);
    }
  }
  ASSERT_EQ(own_headers.size(), 7u) << "every header once, in this order";
  // The request id is random, so it is only checked for the UUID version-4 shape and then used as
  // the expected value.
  const std::string request_id = own_headers[3].second;
  EXPECT_TRUE(std::regex_match(request_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << request_id;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Bearer tok-1"},
      {"content-type", "application/json"},
      {"content-encoding", "gzip"},
      {"X-Corvan-Client-Request-ID", request_id},
      {"X-Corvan-Client-Instance-ID", "00000000000000FF"},
      {"X-Corvan-Client-Source", "service"},
      {"X-Corvan-Client-Version", util::desktop_version()},
  };
  EXPECT_EQ(own_headers, expected);

  api::AnalyticsBatchRequest request;
  request.set_client_id_hex("00000000000000FF");
  request.set_client_version(util::desktop_version());
  *request.add_events() = other_event("o1");
  // Instance 255 from state_ shows up as the 16-digit hex client id, both here and in the
  // instance-id header.
  EXPECT_EQ(test::gunzip(sent[0].body), test::request_json(request));

  const auto asked = queries();
  ASSERT_EQ(asked.size(), 1u);
  // The manual clock has not moved since the query, so reading it now gives the query's own
  // instant.
  const auto now_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count());
  EXPECT_EQ(asked[0].min_valid_until_unix_seconds, now_s + 30);
  EXPECT_FALSE(asked[0].force_refresh);
}

// Traces the split. The first five-event batch gets 400 and is halved into {p1,p2}, which is
// accepted, and {p3,p4,p5}, which is refused. That is split into {p3}, accepted, and {p4,p5},
// refused. Then p4 is refused alone and rejected, and p5 goes out alone. The scripted replies
// follow that order.
TEST_F(UploadWorker, RefusedEventIsIsolatedBySplitting) {
  set_tokens({token("tok-1")});
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) queue(packet_event(id));
  // Every batch holding p4 is refused.
  script({{.status = 400}, {.status = 204}, {.status = 400}, {.status = 204}, {.status = 400}, {.status = 400},
          {.status = 204}});
  run();
  wait_states({"p1=2", "p2=2", "p3=2", "p4=1", "p5=2"});

  std::vector<std::vector<std::string>> batches;
  for (const CapturedRequest& post : posts()) batches.push_back(posted_ids(post));
  const std::vector<std::vector<std::string>> expected = {
      {"p1", "p2", "p3", "p4", "p5"}, {"p1", "p2"}, {"p3", "p4", "p5"}, {"p3"}, {"p4", "p5"}, {"p4"}, {"p5"}};
  EXPECT_EQ(batches, expected);
  // Only one split line appears: the second and third splits fall within the minute after the
  // first.
  const auto splits = capture_.find("session telemetry batch rejected; splitting");
  ASSERT_EQ(splits.size(), 1u) << "one line a minute";
  EXPECT_EQ(splits[0].field("event_count"), "5");
  // Logged once the delivery after it ended the run of refusals.
  wait_until([&] { return !capture_.find("session telemetry delivery rejected").empty(); }, "the rejection line");
  const auto rejected = capture_.find("session telemetry delivery rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].field("event_ids"), "p4");
  EXPECT_EQ(rejected[0].field("event_count"), "1");
  EXPECT_EQ(texts("SELECT last_error FROM client_event_outbox WHERE event_id = 'p4'"),
            std::vector<std::string>{"analytics API returned 400 Bad Request"});
  const auto now_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count());
  // A batch holding only packet events asks for a token valid 40 s ahead, against 30 s for the
  // non-packet batch above.
  EXPECT_EQ(queries().at(0).min_valid_until_unix_seconds, now_s + 40) << "packet-only batches";
}

// Each case restarts the worker for a new user and checks either delivery or one failure that
// keeps the event queued, with the 1 s base reported.
TEST_F(UploadWorker, UnauthorizedRefreshesOnceAndFailuresRetry) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::function<std::deque<DesktopAccessToken>()> tokens;
    const char* error;  // empty: delivered
    std::size_t posts;
    bool second_pass = false;  // after the back-off: the same again, with the base doubled
  };
  // Token lists are built lazily because token() reads user_, which is only set once sign_in has
  // run for the case.
  const std::vector<Case> cases = {
      {"401 then 204", {{.status = 401}, {.status = 204}}, [&] { return std::deque{token("a"), token("b")}; }, "", 2},
      {"401 twice", {{.status = 401}}, [&] { return std::deque{token("a"), token("b")}; },
       "analytics API returned 401 Unauthorized", 2, true},
      {"401, then another user", {{.status = 401}},
       [&] { return std::deque{token("a"), token("b", "someone-else")}; }, "desktop authentication user changed", 1},
      {"no desktop session", {}, [] { return std::deque<DesktopAccessToken>{}; }, "desktop authentication unavailable", 0},
      {"plain http off this machine", {},
       [&] { return std::deque{DesktopAccessToken{"a", "http://api.example.com", user_}}; },
       "analytics URL: insecure TOLV API base URL: plain http is allowed only for loopback hosts", 0},
      {"line feed in the token", {}, [&] { return std::deque{token("a\nb")}; }, "send analytics request: ", 0},
      {"DEL in the token", {}, [&] { return std::deque{token("a\x7f")}; }, "send analytics request: ", 0},
      {"503", {{.status = 503}}, [&] { return std::deque{token("a")}; },
       "analytics API returned 503 Service Unavailable", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's worker. On the first pass there is none, and only the token is
    // cancelled.
    stop();
    // A user per case: what one case leaves queued is not read by the next.
    sign_in("user-" + std::to_string(++n));
    // Called after sign_in, so the tokens carry this case's user.
    set_tokens(c.tokens());
    {
      std::lock_guard lock(mu_);
      queries_.clear();
    }
    server_.clear_requests();
    script(c.replies);
    const std::size_t failed_before = failures().size();
    queue(other_event("o" + std::to_string(n)));
    run();
    // An empty error string marks a case that should end in delivery.
    if (*c.error == '\0') {
      wait_states({"o" + std::to_string(n) + "=2"});
    } else {
      wait_failures(failed_before + 1);
      EXPECT_TRUE(last_failure_field("error").starts_with(c.error)) << last_failure_field("error");
      // retry_ms reports the back-off base, not the jittered wait. The first failure of a run is
      // therefore always 1000.
      EXPECT_EQ(last_failure_field("retry_ms"), "1000");
      EXPECT_EQ(states(), std::vector<std::string>{"o" + std::to_string(n) + "=0"}) << "kept for a later pass";
    }
    EXPECT_EQ(posts().size(), c.posts);
    // Two posts means a 401 was replayed after a forced refresh. The refresh names the refused
    // token and keeps the first query's validity bound.
    if (c.posts == 2) {
      const auto asked = queries();
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_TRUE(asked[1].force_refresh);
      EXPECT_EQ(asked[1].rejected_access_token, "a");
      EXPECT_EQ(asked[1].min_valid_until_unix_seconds, asked[0].min_valid_until_unix_seconds);
      EXPECT_EQ(posts()[1].header("authorization"), "Bearer b");
      // The replay sends the identical compressed body again, not a body rebuilt from the
      // database.
      EXPECT_EQ(posts()[0].body, posts()[1].body) << "the same bytes replayed";
    }
    // Only the "401 twice" case runs a second pass, to check that the base doubles and the forced
    // refresh happens once per pass.
    if (c.second_pass) {
      wait_sleeping();
      // The first wait is drawn from [500, 1000) ms, so advancing 1 s always ends it.
      clock_->advance(1s);
      wait_failures(failed_before + 2);
      EXPECT_EQ(last_failure_field("retry_ms"), "2000");
      EXPECT_EQ(posts().size(), 2 * c.posts);
      std::size_t forced = 0;
      for (const AccessTokenQuery& query : queries()) forced += query.force_refresh ? 1 : 0;
      EXPECT_EQ(forced, 2u) << "one forced refresh per pass";
    }
  }
}

// The feature is on when the batch is read and switched off from the token hook, before the POST.
// The worker must drop the post, keep w1 queued, and start again once the feature is back.
TEST_F(UploadWorker, WireStatsWaitWhileTheFeatureIsOff) {
  set_tokens({token("tok-1")});
  state_->control().set_gns_wire_stats_enabled(true);
  api::AnalyticsEvent wire_stats;
  wire_stats.set_event_id("w1");
  wire_stats.mutable_cs2_gns_wire_stats()->set_traffic_session_id("s1");
  queue(std::move(wire_stats));
  // Switched off between the read and the POST: the batch waits for the feature.
  on_token([this] { state_->control().set_gns_wire_stats_enabled(false); });
  script({{.status = 204}});
  run();
  // A feature-off batch is reported as a delivery failure, so the worker backs off instead of
  // rejecting the event.
  wait_failures(1);
  EXPECT_EQ(last_failure_field("error"), "gns wire stats feature disabled");
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(states(), std::vector<std::string>{"w1=0"});

  // Clearing the hook stops it from turning the feature off again on the next pass.
  on_token(nullptr);
  wait_sleeping();
  state_->control().set_gns_wire_stats_enabled(true);  // the change ends the back-off
  wait_states({"w1=2"});
}

// One 503 reply repeats for every post. This gives eleven failures in a row, with bases 1 s, 2 s
// and so on up to 256 s, then 300 s twice, before a 204 ends the run.
TEST_F(UploadWorker, BackoffDoublesToFiveMinutesAndAPassWithoutRetryResetsIt) {
  set_tokens({token("tok-1")});
  queue(other_event("o1"));
  script({{.status = 503}});
  run();
  // The replica repeats the worker's draws, so each step's exact delay is known ahead of time.
  std::mt19937_64 replica(kSeed);
  milliseconds base = 1'000ms;
  const std::vector<std::uint64_t> expected = {1'000, 2'000, 4'000, 8'000, 16'000, 32'000,
                                               64'000, 128'000, 256'000, 300'000, 300'000};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    wait_failures(i + 1);
    EXPECT_EQ(last_failure_field("retry_ms"), std::to_string(expected[i])) << "failure " << i + 1;
    const BackoffStep step = backoff_step(base, std::uniform_real_distribution<double>(0.0, 1.0)(replica));
    EXPECT_GE(step.delay, base / 2);
    EXPECT_LT(step.delay, base);
    base = step.next_base;
    wait_sleeping();
    // Moving to 1 ms short of the drawn delay must not start a pass. The following 1 ms must start
    // one.
    clock_->advance(step.delay - 1ms);
    EXPECT_EQ(posts().size(), i + 1) << "still waiting";
    // Rescripted just before the last wait ends, so the pass that follows delivers and resets the
    // base.
    if (i + 1 == expected.size()) script({{.status = 204}});
    clock_->advance(1ms);
  }
  wait_states({"o1=2"});

  // The 503 is scripted before the kick, so the new pass fails at once and shows the base it
  // started from.
  script({{.status = 503}});
  queue(other_event("o2"));
  signal_upload(*kick_);
  wait_failures(expected.size() + 1);
  EXPECT_EQ(last_failure_field("retry_ms"), "1000") << "the delivered pass reset the base";
}

// The clock never moves after the failure. Only the sign-in of another user can end the back-off
// here.
TEST_F(UploadWorker, AnotherUserDuringBackoffStartsAPassAtOnce) {
  set_tokens({token("tok-1")});
  queue(other_event("o1"));
  script({{.status = 503}});
  run();
  wait_failures(1);
  wait_sleeping();
  // user_ changes before queue() and set_tokens(), so o2 and tok-2 belong to user-2 and states()
  // looks at user-2's rows.
  user_ = "user-2";
  queue(other_event("o2"));
  set_tokens({token("tok-2")});
  script({{.status = 204}});
  sign_in("user-2");
  wait_states({"o2=2"});
}

// Every token refresh republishes the same user's status; with the API refusing every
// token that must not cut the back-off short: one POST, one forced refresh and one
// replay per step.
TEST_F(UploadWorker, AnUnauthorizedStormRetriesOncePerBackoffStep) {
  set_tokens({token("a"), token("b")});
  on_token([this] {
    // The fake token source calls this hook while it holds mu_, so reading queries_ here is done
    // under that lock.
    if (queries_.back().force_refresh) auth_.first.send(DesktopAuthStatus{.user_id = user_, .signed_in = true});
  });
  queue(other_event("o1"));
  script({{.status = 401}});
  run();
  std::mt19937_64 replica(kSeed);
  milliseconds base = 1'000ms;
  // Six back-off steps. Each has one POST and one replay after a forced refresh, and the
  // republished status must not end the wait early. The sixth wait is never finished.
  for (std::size_t i = 1; i <= 6; ++i) {
    wait_failures(i);
    wait_sleeping();
    EXPECT_EQ(posts().size(), 2 * i) << "a request and its replay";
    const BackoffStep step = backoff_step(base, std::uniform_real_distribution<double>(0.0, 1.0)(replica));
    base = step.next_base;
    clock_->advance(step.delay - 1ms);
    EXPECT_EQ(posts().size(), 2 * i) << "still backing off";
    if (i < 6) clock_->advance(1ms);
  }
  EXPECT_EQ(states(), std::vector<std::string>{"o1=0"}) << "kept for a later pass";
  std::size_t forced = 0;
  for (const AccessTokenQuery& query : queries()) forced += query.force_refresh ? 1 : 0;
  EXPECT_EQ(forced, 6u);
}

// A server that refuses every event for a while: sixteen are rejected, the pass ends,
// the rest waits out the back-off (sixteen more each time) and goes out once the server
// takes it again.
TEST_F(UploadWorker, AServerRefusingEverythingLosesSixteenEventsAPass) {
  struct Case {
    const char* name;
    api::AnalyticsEvent (*event)(const std::string&);
  };
  // Non-packet events are posted singly, as the case name says. Packet events start in one batch
  // and are refused until they are split down to single events.
  const Case cases[] = {{"events posted alone, four a pass", other_event}, {"packet sequences in one batch", packet_event}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    sign_in("user-" + std::to_string(++n));
    set_tokens({token("tok")});
    const std::size_t failed_before = failures().size();
    const std::size_t lines_before = capture_.find("session telemetry delivery rejected").size();
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(fmt::format("{}e{:02}", n, i));  // ids are unique across users
    for (const std::string& id : ids) queue(c.event(id));
    // A single 413 repeats, so every post is refused and nothing is delivered between the
    // single-event refusals.
    script({{.status = 413}});
    run();
    wait_failures(failed_before + 1);
    // The sixteenth single refusal in a row ends the pass as a retry, not as another rejection.
    EXPECT_EQ(last_failure_field("error"), "analytics API refused 16 events in a row");
    const auto rejected_ids = texts("SELECT event_id FROM client_event_outbox WHERE state = 1 AND user_id = ?1 "
                                    "ORDER BY event_id", {user_});
    EXPECT_EQ(rejected_ids.size(), 16u);
    wait_sleeping();
    const auto lines = capture_.find("session telemetry delivery rejected");
    ASSERT_EQ(lines.size(), lines_before + 1) << "one line for the sixteen";
    EXPECT_EQ(lines.back().field("event_count"), "16");
    // The line lists the first five rejected ids in id order and gives the full count separately.
    EXPECT_EQ(lines.back().field("event_ids"), fmt::format("{},{},{},{},{}", rejected_ids[0], rejected_ids[1],
                                                           rejected_ids[2], rejected_ids[3], rejected_ids[4]));

    // A second stretch after the back-off: sixteen more, their line held back for a minute.
    clock_->advance(1s);
    // The second stretch fails 16 more events, but its rejection line falls within the same minute
    // and is held back.
    wait_failures(failed_before + 2);
    EXPECT_EQ(last_failure_field("error"), "analytics API refused 16 events in a row");
    wait_sleeping();
    EXPECT_EQ(capture_.find("session telemetry delivery rejected").size(), lines_before + 1);

    script({{.status = 204}});
    // After two failures the base is 2 s, so the wait is under 2 s. The remaining 40 − 32 = 8
    // events then go out.
    clock_->advance(2s);
    wait_until([&] { return texts("SELECT event_id FROM client_event_outbox WHERE state = 2 AND user_id = ?1",
                                  {user_}).size() == 8; },
               "the rest delivered");
    // The pass that delivers adds no failure.
    EXPECT_EQ(failures().size(), failed_before + 2);
    stop();
    const auto last = capture_.find("session telemetry delivery rejected");
    // The held-back line is written when the worker ends. burst 1 shows that both stretches are
    // counted as one run of refusals.
    ASSERT_EQ(last.size(), lines_before + 2) << "the worker's end writes the held-back line";
    EXPECT_EQ(last.back().field("event_count"), "16");
    EXPECT_EQ(last.back().field("burst"), "1") << "one run of refusals";
  }
}

// Refusals broken by deliveries are the server judging events: each refused one is
// rejected and nothing waits.
TEST_F(UploadWorker, RefusalsBetweenDeliveriesAreRejectedOneByOne) {
  // Replies alternate 400 and 204. A delivery follows every refusal, so the run never reaches
  // sixteen: each refused event is rejected and the worker never backs off.
  set_tokens({token("tok")});
  std::vector<ScriptedReply> replies;
  for (int i = 0; i < 40; ++i) {
    queue(other_event(fmt::format("e{:02}", i)));
    replies.push_back({.status = static_cast<std::uint16_t>(i % 2 == 0 ? 400 : 204)});
  }
  script(replies);
  run();
  wait_until([&] { return texts("SELECT event_id FROM client_event_outbox WHERE state = 0").empty(); }, "all settled");
  EXPECT_EQ(texts("SELECT event_id FROM client_event_outbox WHERE state = 1").size(), 20u);
  EXPECT_TRUE(failures().empty());
}

// Items that cannot be built are rejected as read; a pass that found nothing else
// reads on at once, so valid items behind them do not wait for the idle period.
TEST_F(UploadWorker, APassOfOnlyInvalidItemsReadsOnAtOnce) {
  // A game-session row is inserted so the flush batches below can be recorded for s1.
  set_tokens({token("tok-1")});
  exec("INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, updated_at_ms) "
       "VALUES ('user-1', 's1', 1000, 1000)");
  // Three passes' worth: the kick queued at the start would end one idle wait anyway.
  for (int i = 0; i < 10; ++i) {
    // Flush batches with no samples cannot be built into events, so the worker rejects each one as
    // it reads it.
    auto flushed = call(real_, db::FlushBatch{.event_id = fmt::format("b{}", i), .samples = {},
                                              .traffic_session_id = "s1", .user_id = user_, .flush_reason = 5});
    ASSERT_TRUE(flushed) << flushed.error().display();
  }
  run();
  // The manual clock never moves. All ten settle only if a pass that found nothing else reads on
  // straight away instead of waiting out the idle period.
  wait_until([&] { return texts("SELECT event_id FROM analytics_outbox WHERE state = 1").size() == 10; },
             "every empty batch rejected without the clock moving");
  EXPECT_TRUE(posts().empty());
}

// Two hangs that only a stop can end: a POST that gets no answer, and a token refresh that never
// finishes. Either way, nothing is failed or acknowledged.
TEST_F(UploadWorker, CancellationEndsTheDeliveryInFlightAndKeepsItsEvents) {
  // The HTTP client has no time-out: only the stop can end what waits here.
  const struct {
    const char* name;
    bool token_hangs;  // else the post gets no answer
  } cases[] = {{"post never answered", false}, {"token refresh never ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    set_tokens({token("tok-1")});
    const auto asked_before = queries().size();
    // Set before run(), so the worker's first token query hangs in the "token refresh never ends"
    // case.
    hang_tokens_ = c.token_hangs;
    queue(other_event(std::string("o1-") + (c.token_hangs ? "t" : "p")));
    script({{.no_answer = true}});
    run();
    // Cancelling is done only once the worker is inside the wait under test, either the token
    // query or the POST.
    if (c.token_hangs) {
      wait_until([&] { return queries().size() > asked_before; }, "the token wait");
    } else {
      ASSERT_TRUE(server_.wait_for_requests(1));
    }
    token_.cancel();
    ASSERT_TRUE(rt::test::finishes_within(*worker_, 10s));  // only a hang
    stop();
    EXPECT_TRUE(failures().empty()) << "a stop is no failure";
  }
  // Both events stay queued under user-1. Ids end in p and t so the two cases do not collide.
  EXPECT_EQ(states(), (std::vector<std::string>{"o1-p=0", "o1-t=0"})) << "still queued for the next run";
  EXPECT_EQ(posts().size(), 0u) << "the last case never posted";
}

// Two items that cannot be sent: an empty flush batch, and an event whose NaN cannot be encoded as
// JSON. Each is rejected with its own error, and o2 still goes out in one post.
TEST_F(UploadWorker, ItemsThatCannotBeBuiltOrWrittenAreRejectedAlone) {
  set_tokens({token("tok-1")});
  exec("INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, updated_at_ms) "
       "VALUES ('user-1', 's1', 1000, 1000)");
  auto flushed = call(real_, db::FlushBatch{.event_id = "b-empty", .samples = {}, .traffic_session_id = "s1",
                                            .user_id = user_, .flush_reason = 5});
  ASSERT_TRUE(flushed) << flushed.error().display();
  // A NaN number value has no JSON form, so this event fails at encoding and is rejected alone.
  auto unwritable = other_event("o1");
  (*unwritable.mutable_session_started()->mutable_session()->mutable_attributes()->mutable_fields())["x"]
      .set_number_value(std::numeric_limits<double>::quiet_NaN());
  queue(std::move(unwritable));
  queue(other_event("o2"));
  script({{.status = 204}});
  run();
  wait_states({"o1=1", "o2=2"});
  wait_until([&] { return !texts("SELECT last_error FROM analytics_outbox WHERE state = 1").empty(); },
             "the empty batch rejected");
  // The empty batch is rejected while it is being built, so it never adds to the POST count
  // checked below.
  EXPECT_EQ(texts("SELECT last_error FROM analytics_outbox WHERE event_id = 'b-empty'"),
            std::vector<std::string>{"session telemetry batch is empty"});
  EXPECT_TRUE(texts("SELECT last_error FROM client_event_outbox WHERE event_id = 'o1'")
                  .at(0)
                  .starts_with("encode analytics request: "));
  EXPECT_EQ(posts().size(), 1u);
}

}  // namespace
}  // namespace tolv::session_telemetry
