/*
 * Tests two things: how feature flag settings are read from the environment and how flags are
 * evaluated, and the feature flag task run against a fake control plane over loopback with a
 * manual clock. The settings and evaluation tests call the library functions directly, and
 * `evaluate_optional_features` makes the task's status turn synchronous. The `FeatureFlagTask`
 * fixture owns the server, runtime, cache folder, clock, state, status watch and ended-session
 * broadcast. Each test scripts replies, starts the task, drives it through status changes, ended
 * sessions and clock steps, and then checks the published features, the cache files, the requests
 * and the captured log events.
 */
#include "gns_feature_flag/feature_flag.hpp"

#include <map>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "gns_feature_flag/feature_cache.hpp"
#include "gns_feature_flag/feature_flag_test_support.hpp"
#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"
#include "tls/http_client.hpp"
#include "util/temp_dir.hpp"

namespace tolv::gns_feature_flag {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using desktop_auth::DesktopIdentity;
using state::test::wait_until;

// Builds an environment lookup from a fixed map; a name missing from the map yields `nullopt`, as
// an unset variable would.
platform::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Short aliases for the test helpers that read and write whole files, used for the cache's
// `attempt` and `payload.json` files.
constexpr auto read = test::read_bytes;
constexpr auto write = test::write_bytes;

// Each row is one environment. A refused row must fail naming that setting and make the task warn
// once. A row with an empty endpoint must parse to no settings. Any other row must parse to the
// normalised endpoint, with the environment kept exactly as given.
TEST(FeatureFlagSettings, EndpointAndEnvironmentRules) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> environment;
    std::string_view refused_setting;  // empty: accepted (or not configured)
    std::string endpoint;              // empty: no settings
  };
  const std::string key = "/api/features/sdk-k";
  const Case cases[] = {
      {std::nullopt, "bogus", "", ""},
      {" \t\xe2\x80\x83", "bogus", "", ""},  // blank, with an EM SPACE
      {"https://gb.example" + key + "\xff", "prod", "", ""},  // not UTF-8: as if unset
      {"https://gb.example" + key, std::nullopt, kEnvironmentVariable, ""},
      {"https://gb.example" + key, "Prod", kEnvironmentVariable, ""},
      {"https://gb.example" + key, "prod ", kEnvironmentVariable, ""},
      {"\xe2\x80\x83https://GB.example" + key + " ", "prod", "", "https://gb.example" + key},
      {"https://gb.example:443" + key, "dev", "", "https://gb.example" + key},
      {"http://localhost:8080/api/features/k", "prod", "", "http://localhost:8080/api/features/k"},
      {"http://127.0.0.1" + key, "prod", "", "http://127.0.0.1" + key},
      {"http://[::1]:9" + key, "dev", "", "http://[::1]:9" + key},
      {"http://127.0.0.2" + key, "prod", kUrlVariable, ""},
      {"http://[::2]" + key, "prod", kUrlVariable, ""},
      {"http://gb.example" + key, "prod", kUrlVariable, ""},
      {"ftp://gb.example" + key, "prod", kUrlVariable, ""},
      {"https://gb.example/api/features/", "prod", kUrlVariable, ""},
      {"https://gb.example" + key + "/", "prod", kUrlVariable, ""},
      {"https://gb.example" + key + "/x", "prod", kUrlVariable, ""},
      {"https://gb.example/features/k", "prod", kUrlVariable, ""},
      {"https://gb.example" + key + "?", "prod", kUrlVariable, ""},
      {"https://gb.example" + key + "?a=1", "prod", kUrlVariable, ""},
      {"https://gb.example" + key + "#", "prod", kUrlVariable, ""},
      {"https://u@gb.example" + key, "prod", kUrlVariable, ""},
      {"https://:p@gb.example" + key, "prod", kUrlVariable, ""},
      {"https://gb.example:99999" + key, "prod", kUrlVariable, ""},
  };
  rt::test::TestRuntime runtime;
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.url) env[std::string(kUrlVariable)] = *c.url;
    if (c.environment) env[std::string(kEnvironmentVariable)] = *c.environment;
    // The result holds an error naming the refused setting, or an optional service that is empty
    // when no URL is configured.
    const auto settings = read_feature_flag_settings(env_of(env));
    const std::string row = c.url.value_or("<unset>") + " | " + c.environment.value_or("<unset>");
    if (!c.refused_setting.empty()) {
      ASSERT_FALSE(settings) << row;
      EXPECT_EQ(settings.error().setting, c.refused_setting) << row;
      // The task then starts without settings: one WARN, features off, ended at once.
      logging::CaptureSink capture;
      auto state = state::new_client_core_state(1);
      // The same environment is passed to the task itself, so its own reading of the settings has
      // to fail in the same way.
      auto task = spawn_feature_flag_task(runtime.ex(), state, rt::watch::channel<DesktopIdentity>({}).second,
                                          rt::CancellationToken(), env_of(env));
      // `blocking_join` is true here, so a refusal ends the task normally rather than with an
      // error.
      ASSERT_TRUE(task.blocking_join()) << row;
      const auto warns = capture.find("optional feature disabled");
      ASSERT_EQ(warns.size(), 1u) << row;
      EXPECT_EQ(warns[0].level, logging::Level::kWarn);
      EXPECT_EQ(warns[0].target, kTarget);
      EXPECT_EQ(warns[0].field("feature"), "cs2-gns-wire-stats");
      EXPECT_EQ(warns[0].field("setting"), c.refused_setting);
      EXPECT_EQ(warns[0].field("reason"), c.refused_setting == kUrlVariable ? "invalid sdk endpoint"
                                                                             : "invalid deployment environment");
      continue;
    }
    ASSERT_TRUE(settings) << row;
    // Unset, blank or undecodable URLs are accepted as "not configured", even with the environment
    // `bogus` beside them.
    if (c.endpoint.empty()) {
      EXPECT_FALSE(*settings) << row;
      continue;
    }
    ASSERT_TRUE(*settings) << row;
    EXPECT_EQ((*settings)->endpoint, c.endpoint) << row;
    // Only `prod` and `dev` rows get this far, so the environment is compared as written.
    EXPECT_EQ((*settings)->environment, *c.environment) << row;
  }
}

// With no URL the task must still switch both features off, log nothing and create nothing under
// the data home.
TEST(FeatureFlagSettings, WithoutAUrlTheTaskSwitchesOffAndEndsSilently) {
  util::TempDir home("feature-home");
  rt::test::TestRuntime runtime;
  auto state = state::new_client_core_state(1);
  // `0x700 | 10` is `0x70A`. The test expects `0x20A` afterwards, so switching off clears `0x400`
  // and `0x100` and leaves `0x200` and the low bits as they were.
  state->packet_path().set_send_stamp_setting(0x700 | 10);
  logging::CaptureSink capture;
  auto task = spawn_feature_flag_task(runtime.ex(), state, rt::watch::channel<DesktopIdentity>({}).second,
                                      rt::CancellationToken(), env_of({{"XDG_DATA_HOME", home.path().string()}}));
  ASSERT_TRUE(task.blocking_join());
  EXPECT_EQ(state->packet_path().send_stamp_setting(), 0x200 | 10);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(fs::is_empty(home.path()));
  // With all three variables set, `XDG_DATA_HOME` is the one chosen, and `TOLV/growthbook-service`
  // is appended to it.
  EXPECT_EQ(feature_cache_base(env_of({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}, {"CORVAN_SERVICE_DATA_DIR", "/e"}})),
            fs::path("/x/TOLV/growthbook-service"));
  // `XDG_DATA_HOME` alone gives no base, so some other variable must also be present before a
  // cache base exists.
  EXPECT_FALSE(feature_cache_base(env_of({{"XDG_DATA_HOME", "/x"}}))) << "no roaming folder";
}

// A flag is on only when its value is the JSON boolean `true` and the user is signed in with a
// non-blank id. The string `"true"`, `1`, `{}`, `null` and an unknown key all count as off.
TEST(FeatureFlagEvaluation, OnlyJsonTrueForASignedInUserIsOn) {
  // The `env` rule matches only when `app`, `deployment_env` and `id` all agree with the
  // evaluation's attributes.
  const auto rules = parse_feature_payload(json::parse(R"({"features":{
      "bool":{"defaultValue":true}, "false":{"defaultValue":false}, "text":{"defaultValue":"true"},
      "one":{"defaultValue":1}, "object":{"defaultValue":{}}, "null":{"defaultValue":null},
      "env":{"rules":[{"condition":{"app":"tolv-service","deployment_env":"dev","id":"u1"},"force":true}]}}})"));
  ASSERT_TRUE(rules);
  struct Case {
    const char* key;
    DesktopIdentity status;
    bool on;
  };
  const Case cases[] = {
      {"bool", {.user_id = "u1", .signed_in = true}, true},
      {"false", {.user_id = "u1", .signed_in = true}, false},
      {"text", {.user_id = "u1", .signed_in = true}, false},
      {"one", {.user_id = "u1", .signed_in = true}, false},
      {"object", {.user_id = "u1", .signed_in = true}, false},
      {"null", {.user_id = "u1", .signed_in = true}, false},
      {"missing", {.user_id = "u1", .signed_in = true}, false},
      {"bool", {.user_id = " \t", .signed_in = true}, false},
      {"bool", {.user_id = "u1", .signed_in = false}, false},
      {"env", {.user_id = " u1\n", .signed_in = true}, true},  // the id is trimmed
  };
  for (const auto& c : cases) {
    // `"dev"` is passed as the environment, which the `env` rule's `deployment_env` condition
    // needs.
    EXPECT_EQ(evaluate_feature_flag(&*rules, c.status, "dev", c.key), c.on) << c.key << " " << c.status.user_id;
  }
  // The same rule with environment `prod` fails its `deployment_env` condition, so the flag is
  // off.
  EXPECT_FALSE(evaluate_feature_flag(&*rules, {.user_id = "u1", .signed_in = true}, "prod", "env"));
  // With no rules at all every flag is off, even one whose default would be true.
  EXPECT_FALSE(evaluate_feature_flag(nullptr, {.user_id = "u1", .signed_in = true}, "dev", "bool"));
}

// The task's turn for a status: the account switch, both flags evaluated, both published.
void evaluate_optional_features(state::ClientCoreState& state, rt::WatchReceiver<DesktopIdentity>& status,
                                const FeatureRules* rules, std::string_view environment, std::string& remembered_user) {
  // Besides returning the status to evaluate, `take_feature_status` updates `remembered_user` and
  // marks the watch as seen, which the account-switch test checks.
  const DesktopIdentity current = take_feature_status(state, status, remembered_user);
  publish_optional_features(state, evaluate_optional_feature_values(rules, current, environment));
}

// A change of user must publish "off" before the new user's value, even when both users would get
// the flag on.
TEST(FeatureFlagEvaluation, AccountSwitchTurnsBothOffBeforeTheNewUser) {
  const auto rules = parse_feature_payload(json::parse(
      R"({"features":{"cs2-gns-wire-stats":{"defaultValue":true},"packet-buffering":{"defaultValue":true}}})"));
  auto state = state::new_client_core_state(1);
  state->packet_path().update_forward_jitter_buffer(true, 20);
  auto [tx, rx] = rt::watch::channel<DesktopIdentity>({.user_id = "a", .signed_in = true});
  // Starting with `"a"` remembered means the first evaluation is not treated as a switch.
  std::string remembered = "a";
  evaluate_optional_features(*state, rx, &*rules, "prod", remembered);
  EXPECT_EQ(state->packet_path().send_stamp_setting(), 0x700 | 20);
  logging::CaptureSink capture(logging::Level::kInfo);
  // The capture starts just before the switch, so only the change logs from the second evaluation
  // are counted.
  tx.send({.user_id = "b", .signed_in = true});
  evaluate_optional_features(*state, rx, &*rules, "prod", remembered);
  EXPECT_EQ(remembered, "b");
  // The evaluation consumed the watch's change, so the task would not evaluate the same status
  // twice.
  EXPECT_FALSE(rx.has_changed());
  const auto lines = capture.find("gns wire stats feature changed");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.target, "tolv_service::gns_feature_flag");
    EXPECT_EQ(line.field("feature"), "cs2-gns-wire-stats");
  }
  // The order of the logs shows the off step comes before the new user's on.
  EXPECT_EQ(lines[0].field("enabled"), "false");
  EXPECT_EQ(lines[1].field("enabled"), "true");
  EXPECT_EQ(state->control().gns_wire_stats_feature(), (state::GnsWireStatsFeature{3, true}));
  EXPECT_EQ(state->packet_path().send_stamp_setting(), 0x700 | 20);
  // Packet buffering off: bit 8 follows, the user's bit 9 and delay stay.
  const auto off = parse_feature_payload(json::parse(R"({"features":{"cs2-gns-wire-stats":{"defaultValue":true}}})"));
  evaluate_optional_features(*state, rx, &*off, "prod", remembered);
  // `0x714` becomes `0x214`: without `packet-buffering` in the rules, `0x400` and `0x100` clear
  // while `0x200` and the delay of 20 stay.
  EXPECT_EQ(state->packet_path().send_stamp_setting(), 0x200 | 20);
}

// The task against a fake GrowthBook server on loopback, with a manual clock.
class FeatureFlagTask : public ::testing::Test {
 protected:
  // The manual clock reads this time when the task starts: the first fetch's attempt is stored as
  // exactly `kT0`.
  static constexpr std::uint64_t kT0 = 1'700'000'000'000;
  static constexpr const char* kPayload =
      R"( {"savedGroups": {}, "features": {"packet-buffering": {"defaultValue": true},
          "cs2-gns-wire-stats": {"rules": [{"force": true, "condition": {"id": "user-1"}}], "defaultValue": false}}} )";
  // The form the task writes to `payload.json`: object keys sorted (`defaultValue` before `rules`,
  // `features` before `savedGroups`) and no whitespace.
  static constexpr const char* kPayloadCompact =
      R"({"features":{"cs2-gns-wire-stats":{"defaultValue":false,"rules":[{"condition":{"id":"user-1"},"force":true}]},)"
      R"("packet-buffering":{"defaultValue":true}},"savedGroups":{}})";

  // Cancels and joins a task still running, so it cannot outlive the fixture's server, state and
  // folders.
  ~FeatureFlagTask() override {
    if (task_.valid() && !task_.is_finished()) stop();
  }

  std::string endpoint() const { return server_.base_url() + "/api/features/sdk-k"; }
  // The same derivation the task uses, from endpoint and environment, so the tests read the folder
  // the task writes.
  fs::path cache_dir() const { return feature_cache_dir(cache_base_.path(), endpoint(), "prod"); }
  void script(std::vector<ScriptedReply> replies) { server_.script("GET", "/api/features/sdk-k", std::move(replies)); }

  void start(std::optional<fs::path> cache_base = std::nullopt, bool with_cache = true,
             std::function<std::shared_ptr<const tls::HttpClient>()> make_client = {}) {
    // An empty `cache_base` (from `with_cache` false) makes the task warn that the cache is
    // unavailable and fetch on every start.
    FeatureFlagTaskParts parts{.settings = FeatureFlagService{endpoint(), "prod"},
                               .cache_base = with_cache ? cache_base.value_or(cache_base_.path()) : std::optional<fs::path>(),
                               .state = state_,
                               .status = status_.second,
                               .shutdown = token_.clone(),
                               .ended_sessions = std::exchange(ended_.second, ended_.first.subscribe()),
                               .make_http_client = std::move(make_client)};
    task_ = rt::spawn(runtime_.ex(), "gns feature flag", run_feature_flag_task(std::move(parts)));
  }

  void stop() {
    // Cancelling ends the task's loop; its guard then switches both features off before `join`
    // returns.
    token_.cancel();
    join();
  }
  // Before another start of the task in the same test.
  void next_run() {
    capture_.clear();
    // The previous token is already cancelled, and a task started with it would end at once.
    token_ = rt::CancellationToken();
  }
  void join() {
    // Waits for the task to finish before the blocking join, then asserts the task ended without
    // error.
    wait_until([&] { return task_.is_finished(); }, "the feature flag task");
    ASSERT_TRUE(task_.blocking_join());
  }

  bool wire_stats() const { return state_->control().gns_wire_stats_feature().enabled; }
  void wait_wire_stats(bool on) {
    wait_until([&] { return wire_stats() == on; }, on ? "wire stats on" : "wire stats off");
  }
  void wait_log(std::string_view message, std::size_t count = 1) {
    wait_until([&] { return capture_.find(message).size() >= count; }, message);
  }
  // Proves the task went round its loop: a switch to a user whose flag is off.
  void round_trip(std::string user) {
    status_.first.send({.user_id = std::move(user), .signed_in = true});
    wait_wire_stats(false);
  }

  void end_session(std::string id, std::uint64_t start, std::uint64_t end) {
    state::TrafficSessionSnapshot s;
    s.set_traffic_session_id(std::move(id));
    s.set_started_at_ms(start);
    s.set_ended_at_ms(end);
    ended_.first.send(std::make_shared<const state::TrafficSessionSnapshot>(std::move(s)));
  }

  logging::CaptureSink capture_;
  FakeControlPlane server_;
  rt::test::TestRuntime runtime_;
  util::TempDir cache_base_{"feature-flags"};
  // Shared with the state, so `unix_millis` in the task and in the cache stores follows `advance`.
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(1, clock_);
  std::pair<rt::WatchSender<DesktopIdentity>, rt::WatchReceiver<DesktopIdentity>> status_ =
      rt::watch::channel<DesktopIdentity>({.user_id = "user-1", .signed_in = true});
  // Sized like the real ended-session feed. `LaggingSessionFeedWarnsAndGoesOn` relies on that size
  // to overflow the feed.
  std::pair<rt::broadcast::Sender<state::TrafficSessionSnapshotRef>,
            rt::broadcast::Receiver<state::TrafficSessionSnapshotRef>>
      ended_ = rt::broadcast::channel<state::TrafficSessionSnapshotRef>(state::kTrafficSessionEndedCapacity);
  rt::CancellationToken token_;
  rt::JoinHandle<void> task_;
};

// With no cache on disk a fetch is due at once. It writes the attempt time and the compact
// payload, and stopping switches both features off again.
TEST_F(FeatureFlagTask, FirstStartFetchesCachesAndEndsOff) {
  script({{.body = kPayload}});
  state_->packet_path().update_forward_jitter_buffer(true, 20);
  start();
  wait_wire_stats(true);
  // Packet buffering is published just after the wire statistics.
  wait_until([&] { return state_->packet_path().send_stamp_setting() == (0x700 | 20); }, "packet buffering on");
  // The attempt is stored before the request is sent, at the clock's time when the fetch started.
  EXPECT_EQ(read(cache_dir() / "attempt"), std::to_string(kT0));
  EXPECT_EQ(read(cache_dir() / "payload.json"), kPayloadCompact);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/features/sdk-k");
  stop();
  // `OffAtEnd` in the task switches the feature off on cancellation; `0x214` is the switched-off
  // setting.
  EXPECT_FALSE(wire_stats());
  EXPECT_EQ(state_->packet_path().send_stamp_setting(), 0x200 | 20);
  EXPECT_TRUE(capture_.find("optional feature refresh unavailable").empty());
}

// An attempt 30,000 ms old means no fetch at start, and the cached rules alone turn the flag on.
// Later, only a session longer than 60,000 ms that ended after the task started brings a fetch.
TEST_F(FeatureFlagTask, RestartWithinAMinuteEvaluatesTheCacheAndLongSessionsFetch) {
  write(cache_dir() / "attempt", std::to_string(kT0 - 30'000));
  write(cache_dir() / "payload.json", kPayloadCompact);
  script({{.status = 500}});
  start();
  wait_wire_stats(true);
  round_trip("user-2");
  EXPECT_EQ(read(cache_dir() / "attempt"), std::to_string(kT0 - 30'000)) << "no start-up fetch";
  EXPECT_TRUE(server_.requests().empty());

  clock_->advance(std::chrono::seconds(100));
  // 60,000 ms exactly is not long enough to be admitted.
  end_session("short", kT0 + 1, kT0 + 60'001);  // exactly 60,000 ms
  // Long enough, but the session lies before the ring's start time `kT0`, so it is not admitted.
  end_session("before the task", kT0 - 90'000, kT0);
  // 89,999 ms, and inside the task's lifetime: admitted, so a fetch becomes due.
  end_session("long", kT0 + 1, kT0 + 90'000);
  wait_log("optional feature refresh unavailable");
  EXPECT_EQ(server_.requests().size(), 1u);
  // A failed fetch still records its attempt, now at `kT0 + 100000`.
  EXPECT_EQ(read(cache_dir() / "attempt"), std::to_string(kT0 + 100'000));
  const auto warn = capture_.find("optional feature refresh unavailable")[0];
  EXPECT_EQ(warn.field("using_previous_rules"), "true");
  EXPECT_EQ(warn.field("dependency"), "sdk_api");
  EXPECT_EQ(warn.field("reason"), "feature refresh unavailable");
  EXPECT_EQ(read(cache_dir() / "payload.json"), kPayloadCompact);
  // The same session again is no refresh.
  clock_->advance(std::chrono::seconds(1));
  // The ring already holds `"long"`, so the duplicate is not admitted and no attempt is written.
  end_session("long", kT0 + 1, kT0 + 90'000);
  status_.first.send({.user_id = "user-1", .signed_in = true});
  wait_wire_stats(true);
  round_trip("user-3");
  EXPECT_EQ(read(cache_dir() / "attempt"), std::to_string(kT0 + 100'000));
}

TEST_F(FeatureFlagTask, SessionEndingDuringAFetchCausesNoSecondFetch) {
  // Cached rules turn the flag on for user-1; the fetched ones for user-3 too.
  write(cache_dir() / "payload.json", kPayloadCompact);
  // An attempt 60,000 ms old is due, unlike the 30,000 ms one in the test above.
  write(cache_dir() / "attempt", std::to_string(kT0 - 60'000));
  script({{.body = R"({"features":{"cs2-gns-wire-stats":{"rules":[{"condition":{"id":{"$in":["user-1","user-3"]}},
           "force":true}]}}})",
           .held = true}});
  start();
  wait_wire_stats(true);
  ASSERT_TRUE(server_.wait_for_requests(1));
  // User changes during the fetch are evaluated at once, with the cached rules.
  status_.first.send({.user_id = "user-2", .signed_in = true});
  wait_wire_stats(false);
  // The session ends while the held fetch is running. The ring records it, but the task does not
  // set `due` because a fetch is in flight.
  clock_->advance(std::chrono::seconds(100));
  end_session("s1", kT0 + 1, kT0 + 90'000);
  status_.first.send({.user_id = "user-1", .signed_in = true});
  wait_wire_stats(true);
  // Lets the held reply through; the new rules are stored and also turn the flag on for `user-3`.
  server_.release_held();
  status_.first.send({.user_id = "user-3", .signed_in = true});
  wait_until([&] { return read(cache_dir() / "payload.json").find("user-3") != std::string::npos; }, "new rules");
  wait_wire_stats(true);  // evaluated again after the fetch
  round_trip("user-2");
  // The attempt is still the one from start-up, so the session that ended during the fetch caused
  // no second request.
  EXPECT_EQ(read(cache_dir() / "attempt"), std::to_string(kT0)) << "one fetch only";
  // The ring remembered the session: it does not count again.
  end_session("s1", kT0 + 1, kT0 + 90'000);
  status_.first.send({.user_id = "user-1", .signed_in = true});
  wait_wire_stats(true);
  round_trip("user-2");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read(cache_dir() / "attempt"), std::to_string(kT0));
  // A new long session fetches; shutdown during that fetch drops it and switches off.
  script({{.body = kPayload, .held = true}});
  status_.first.send({.user_id = "user-1", .signed_in = true});
  wait_wire_stats(true);
  end_session("s2", kT0 + 1, kT0 + 95'000);
  // The second request is held, so `stop()` comes while that fetch is in flight.
  ASSERT_TRUE(server_.wait_for_requests(2));
  capture_.clear();
  stop();
  EXPECT_FALSE(wire_stats());
  // One change log only: shutdown aborted the fetch, and the guard switched the feature off once.
  const auto switched_off = capture_.find("gns wire stats feature changed");
  ASSERT_EQ(switched_off.size(), 1u);
  EXPECT_EQ(switched_off[0].target, "tolv_service::gns_feature_flag");
  EXPECT_EQ(switched_off[0].field("enabled"), "false");
}

// Each failure starts from a fresh cache folder. With rules on disk the flag stays on and the
// payload is untouched. Without them the flag is off and nothing is stored. The attempt time is
// written in every case.
TEST_F(FeatureFlagTask, FailedFetchesKeepThePreviousRules) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool cached;  // a payload on disk, so rules are in force
  };
  // Appended after `kPayload`, 5 MiB of spaces take the body past `kMaxPayloadBytes` whether the
  // length is declared or the body is chunked.
  const std::string big(5 * 1024 * 1024, ' ');
  // About one million `,0` elements, roughly 2,000,000 bytes: under the byte limit, but the
  // decoded tree exceeds its bound and the decode throws.
  std::string tiny_values = R"({"features":{"a":{"defaultValue":[0)";
  for (int i = 0; i < 1'000'000; ++i) tiny_values += ",0";
  tiny_values += "]}}}";
  // A 404 fails even with a valid body, because `fetch_feature_payload` treats 400–599 as a
  // failure before it reads the body.
  const Case cases[] = {
      {"404", {.status = 404, .body = kPayload}, false},
      {"500", {.status = 500}, true},
      {"302 without a body", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, false},
      {"encrypted", {.body = R"({"features":{},"encryptedFeatures":"abc"})"}, true},
      {"features an array", {.body = R"({"features":[]})"}, false},
      {"invalid rule", {.body = R"({"features":{"a":{"rules":[{"coverage":"x"}]}}})"}, false},
      {"not JSON", {.body = "<html>"}, true},
      {"two values", {.body = std::string(kPayload) + " {}"}, false},
      {"129 levels", {.body = std::string(129, '[') + std::string(129, ']')}, false},
      {"5 MiB declared", {.body = kPayload + big}, false},
      {"5 MiB streamed", {.body = kPayload + big, .chunked = true}, false},
      {"2 MiB of tiny values, a tree beyond its bound", {.body = tiny_values}, true},
      {"3 s on the first fetch", {.body = kPayload, .delay = std::chrono::seconds(3)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::TempDir base("feature-flags");
    const fs::path dir = feature_cache_dir(base.path(), endpoint(), "prod");
    if (c.cached) {
      write(dir / "attempt", std::to_string(kT0 - 60'000));
      write(dir / "payload.json", kPayloadCompact);
    }
    next_run();
    script({c.reply});
    start(base.path());
    wait_log("optional feature refresh unavailable");
    EXPECT_EQ(capture_.find("optional feature refresh unavailable")[0].field("using_previous_rules"),
              c.cached ? "true" : "false");
    EXPECT_EQ(wire_stats(), c.cached);
    // The attempt is stored before the fetch, so the clock's `kT0` appears even when the fetch
    // fails.
    EXPECT_EQ(read(dir / "attempt"), std::to_string(kT0));
    // `""` is what the test's read gives for this file when no payload was ever stored in this
    // case.
    EXPECT_EQ(read(dir / "payload.json"), c.cached ? kPayloadCompact : "");
    stop();
  }
}

// A missing cache or a failing cache store only warns, and fetched rules still apply. A missing
// HTTP client ends the task.
TEST_F(FeatureFlagTask, DegradedDependenciesWarnAndGoOn) {
  script({{.body = kPayload}});
  // No cache base: every start fetches.
  start(std::nullopt, false);
  wait_wire_stats(true);
  const auto no_cache = capture_.find("feature cache unavailable");
  ASSERT_EQ(no_cache.size(), 1u);
  EXPECT_EQ(no_cache[0].field("dependency"), "cache");
  stop();

  // A cache folder that cannot be made: both stores fail, the fetch and its rules count.
  next_run();
  // A regular file where the cache base should be, so the folder cannot be created under it and
  // every store fails with `not_a_directory`.
  write(cache_base_.path() / "blocked", "a file");
  start(cache_base_.path() / "blocked");
  wait_wire_stats(true);
  // Two warnings: one from storing the attempt and one from storing the payload.
  wait_log("feature cache persistence unavailable", 2);
  const auto failures = capture_.find("feature cache persistence unavailable");
  EXPECT_EQ(failures[0].field("dependency"), "cache");
  EXPECT_EQ(failures[0].field("error"), std::make_error_code(std::errc::not_a_directory).message());
  stop();

  // No HTTP client: one WARN and the task ends at once.
  next_run();
  // A factory that returns null triggers the task's `http_client` warning, after which the task
  // returns without fetching.
  start(std::nullopt, true, [] { return std::shared_ptr<const tls::HttpClient>(); });
  join();
  const auto disabled = capture_.find("optional feature disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].field("dependency"), "http_client");
  EXPECT_EQ(disabled[0].field("reason"), "client initialization failed");
}

// The fetched payload is within the read limit, but its compact form is too large to store. It is
// used, and the older payload stays on disk.
TEST_F(FeatureFlagTask, APayloadWhoseCompactFormOutgrowsTheReadLimitIsUsedButNotStored) {
  // 1.25 MB of "1e15", written back as "1000000000000000.0": about 4.75 MB.
  write(cache_dir() / "attempt", std::to_string(kT0 - 60'000));
  write(cache_dir() / "payload.json", kPayloadCompact);
  // One array of 1,000 `1e15` numbers, 5 bytes each with its comma.
  std::string numbers = "[1e15";
  for (int i = 1; i < 1'000; ++i) numbers += ",1e15";
  numbers += ']';
  std::string payload = R"({"features":{"cs2-gns-wire-stats":{"defaultValue":true}},"n":[)" + numbers;
  // 250 such arrays, 250,000 numbers, about 1.25 MB, which the comment above says writes back at
  // about 4.75 MB.
  for (int i = 1; i < 250; ++i) payload += "," + numbers;
  script({{.body = payload + "]}"}});
  // Sent before start, so `remembered_user` starts as `user-2`. The cached rules leave the flag
  // off and only the fetched default turns it on.
  status_.first.send({.user_id = "user-2", .signed_in = true});  // off under the cached rules
  start();
  wait_log("feature cache persistence unavailable");
  wait_wire_stats(true);
  const auto warn = capture_.find("feature cache persistence unavailable");
  ASSERT_EQ(warn.size(), 1u);
  // The store refuses the oversized compact form with `file_too_large`, and no refresh warning is
  // logged.
  EXPECT_EQ(warn[0].field("error"), std::make_error_code(std::errc::file_too_large).message());
  EXPECT_EQ(read(cache_dir() / "payload.json"), kPayloadCompact);
  EXPECT_TRUE(capture_.find("optional feature refresh unavailable").empty());
}

// A deep diamond of prerequisites evaluates promptly. Rules over the step budget warn once, turn
// only that feature off and are deleted from the cache, so the next start has no rules.
TEST_F(FeatureFlagTask, HostilePayloadsStayBoundedAndAreNotTrustedAgain) {
  // `0x400` in the send-stamp setting is what this test reads as packet buffering being on.
  const auto packet_buffering = [&] { return (state_->packet_path().send_stamp_setting() & 0x400) != 0; };
  // The diamond: each prerequisite is evaluated once, so the flag comes on at once and
  // shutdown is prompt.
  script({{.body = test::diamond_payload(40)}});
  start();
  wait_wire_stats(true);
  stop();

  // Rules that run over the step budget: off, one WARN naming the feature however
  // often they are evaluated again, and no longer in the cache.
  next_run();
  clock_->advance(std::chrono::seconds(100));
  std::string payload = test::over_budget_payload();
  // Adds a `packet-buffering` feature just after the second opening brace. The test relies on that
  // brace being the features object's.
  payload.insert(payload.find('{', 1) + 1, R"("packet-buffering":{"defaultValue":true},)");
  script({{.body = payload}});
  start();
  wait_log("feature evaluation over budget");
  // The task discards the payload when an evaluation first goes over budget while the budget set
  // was empty.
  wait_until([&] { return !fs::exists(cache_dir() / "payload.json"); }, "the cached payload discarded");
  EXPECT_TRUE(packet_buffering()) << "the other feature still evaluates";
  // Signing out and back in forces new evaluations; the single warning below shows repeats do not
  // log again.
  status_.first.send({.user_id = "user-1", .signed_in = false});
  wait_until([&] { return !packet_buffering(); }, "signed out");
  status_.first.send({.user_id = "user-1", .signed_in = true});
  wait_until(packet_buffering, "signed in again");
  EXPECT_FALSE(wire_stats());
  const auto warns = capture_.find("feature evaluation over budget");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("feature"), "cs2-gns-wire-stats");
  stop();

  // The next start has no rules from disk: the failed fetch leaves none in force.
  next_run();
  // 100 s later the refetch is due. The failing fetch finds no cached rules, so
  // `using_previous_rules` is `false`.
  clock_->advance(std::chrono::seconds(100));
  script({{.status = 500}});
  start();
  wait_log("optional feature refresh unavailable");
  EXPECT_EQ(capture_.find("optional feature refresh unavailable")[0].field("using_previous_rules"), "false");
  EXPECT_FALSE(packet_buffering());
  EXPECT_TRUE(capture_.find("feature evaluation over budget").empty());
}

// A payload whose value is about as large as the room its tree leaves, cached by an
// earlier start or fetched: evaluated where it lies (the flag is off, as the value is
// no true), and the task goes on to apply the next payload.
TEST_F(FeatureFlagTask, APayloadAsLargeAsItsTreeIsEvaluatedAndReplaced) {
  // Two sizes of a payload near its tree's bound, each first cached and then fetched.
  for (const int zeros : {130'000, 150'000}) {
    SCOPED_TRACE(zeros);
    const std::string large = test::zeros_payload(zeros);
    // Cached, and a fetch due: the cached rules are evaluated while the fetch waits.
    util::TempDir cached_base("feature-flags");
    const fs::path dir = feature_cache_dir(cached_base.path(), endpoint(), "prod");
    // An attempt 60,000 ms old makes a fetch due. The held reply lets the large cached payload be
    // evaluated first.
    write(dir / "attempt", std::to_string(kT0 - 60'000));
    write(dir / "payload.json", large);
    next_run();
    server_.clear_requests();
    script({{.body = kPayload, .held = true}});
    start(cached_base.path());
    ASSERT_TRUE(server_.wait_for_requests(1));
    server_.release_held();
    wait_wire_stats(true);
    stop();

    // Fetched: stored and evaluated, then a long session brings the next payload.
    util::TempDir fetched_base("feature-flags");
    next_run();
    server_.clear_requests();
    // The fetched large payload is stored, and the flag stays off since its value is not `true`.
    script({{.body = large}});
    start(fetched_base.path());
    const fs::path fetched = feature_cache_dir(fetched_base.path(), endpoint(), "prod") / "payload.json";
    wait_until([&] { return fs::exists(fetched); }, "the large payload stored");
    script({{.body = kPayload}});
    clock_->advance(std::chrono::seconds(100));
    const std::uint64_t now = state::unix_millis(*clock_);
    // A 90,000 ms session ending now is admitted and brings a fetch of `kPayload`.
    end_session("long", now - 90'000, now);
    wait_wire_stats(true);
    stop();
    EXPECT_TRUE(capture_.find("feature evaluation over budget").empty());
  }
}

// 23 sessions queued before start overflow the feed: the task warns of the skipped events and
// keeps handling later ones.
TEST_F(FeatureFlagTask, LaggingSessionFeedWarnsAndGoesOn) {
  // A 1 ms old attempt means no fetch at start.
  write(cache_dir() / "attempt", std::to_string(kT0 - 1));
  script({{.body = kPayload}});
  // Each session lasts 1 ms, too short to be admitted; they only fill the feed.
  for (int i = 0; i < 23; ++i) end_session("s" + std::to_string(i), kT0 + 1, kT0 + 2);
  start();
  wait_log("feature refresh session events skipped");
  // 23 sent and 7 skipped means the receiver kept 16.
  EXPECT_EQ(capture_.find("feature refresh session events skipped")[0].field("skipped"), "7");
  clock_->advance(std::chrono::seconds(100));
  // Admitted after the lag: it ends after the task's start and lasts 89,999 ms, so it brings the
  // fetch that turns the flag on.
  end_session("long", kT0 + 1, kT0 + 90'000);
  wait_wire_stats(true);
}

}  // namespace
}  // namespace tolv::gns_feature_flag
