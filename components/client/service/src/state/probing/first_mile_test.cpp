/*
 * Exercises the first-mile state functions against a real client core state. The fixture's
 * `install` helper reads the current background-probe epoch and installs a batch whose target keys
 * are exactly the batch's own keys. Each test then reads the result back through the classifier,
 * the per-node best, the route-request metrics, the unavailable cache or the relay cache. Every
 * install bumps the snapshot generation, so tests that count generations start from a fresh state.
 */
#include "state/probing/first_mile.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

#include <cmath>
#include <future>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "rt/runtime.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/probe_pause.hpp"
#include "state/probing/probe_permits.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

using namespace std::chrono_literals;
// Non-finite values feed the validity cases, and the largest 64-bit value seeds the
// generation-saturation case.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Returns a result that is valid by default, with rtt 0..200, jitter present and loss 0. Status
// defaults to "none" (256), so the result counts as settled unless a status below 256 is passed.
// `samples` is fixed at 250, the figure the route-request metrics test expects to see echoed back.
FirstMileResult measured(double rtt, std::optional<double> jitter = 1.0, double loss = 0.0,
                         std::uint32_t status = kFirstMileStatusNone, std::string node_id = {}) {
  FirstMileResult r;
  r.outcome = FirstMileOutcome::Measured;
  r.rtt_ewma_ms = rtt;
  r.jitter_ewma_ms = jitter;
  r.loss_pct = loss;
  r.status = status;
  r.node_id = std::move(node_id);
  r.samples = 250;
  return r;
}

// Starts from a valid measured(10.0), so only the outcome and the status decide the bucket. For
// example, MeasuredWithoutRtt with an rtt of 10 still ends up unavailable.
FirstMileResult with_outcome(FirstMileOutcome outcome, std::uint32_t status = kFirstMileStatusNone) {
  FirstMileResult r = measured(10.0);
  r.outcome = outcome;
  r.status = status;
  return r;
}

// Sets only the state of the route. The install tests use it to make the active path look wanted
// or waiting.
ActiveRoute route_in_state(std::int32_t state) {
  ActiveRoute route;
  route.set_state(state);
  return route;
}

class FirstMile : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);

  // Installs results under the current epoch.
  std::uint64_t install(FirstMileResultMap results) {
    FirstMileTargetKeys keys;
    for (const auto& [key, result] : results) keys.insert(key);
    // A fresh state is expected to permit background probing, so the epoch is present.
    // `value_or(0)` still makes the call if it is not, and the EXPECT above reports the failure.
    const auto epoch = background_probe_generation(*state);
    EXPECT_TRUE(epoch.has_value());
    const FirstMileInstall done = install_first_mile_measurements(*state, epoch.value_or(0), keys, results);
    EXPECT_TRUE(done.installed);
    // The new generation is 1 after the first install on a fresh state and rises by one with each
    // install after that.
    return done.generation;
  }
};

// ---- classification ------------------------------------------------------------

struct ClassCase {
  const char* what;
  FirstMileResult result;
  const char* bucket;  // "usable", "pending" or "unavailable"
};

// The cases pin down the order of the checks. An Unavailable outcome comes first, then any status
// below 256 makes the target pending even when its figures are invalid, and only then does
// validity choose usable or unavailable. Both bounds are inclusive: rtt 200 and loss 100 pass,
// while 200.1 and 100.5 fail.
const ClassCase kClassCases[] = {
    {"valid", measured(20.0), "usable"},
    {"rtt exactly 200", measured(200.0), "usable"},
    {"rtt 200.1", measured(200.1), "unavailable"},
    {"rtt zero", measured(0.0, 0.0, 0.0), "usable"},
    {"negative rtt", measured(-1.0), "unavailable"},
    {"NaN rtt", measured(kNan), "unavailable"},
    {"infinite rtt", measured(kInf), "unavailable"},
    {"no jitter", measured(20.0, std::nullopt), "unavailable"},
    {"negative jitter", measured(20.0, -0.5), "unavailable"},
    {"NaN jitter", measured(20.0, kNan), "unavailable"},
    {"loss 100", measured(20.0, 1.0, 100.0), "usable"},
    {"loss above 100", measured(20.0, 1.0, 100.5), "unavailable"},
    {"negative loss", measured(20.0, 1.0, -1.0), "unavailable"},
    {"infinite loss", measured(20.0, 1.0, kInf), "unavailable"},
    {"valid but pending", measured(20.0, 1.0, 0.0, 255), "pending"},
    {"invalid and pending", measured(kNan, std::nullopt, 0.0, 0), "pending"},
    {"status 256 is none", measured(20.0, 1.0, 0.0, 256), "usable"},
    {"measured without rtt", with_outcome(FirstMileOutcome::MeasuredWithoutRtt), "unavailable"},
    {"measured without rtt, pending", with_outcome(FirstMileOutcome::MeasuredWithoutRtt, 3), "pending"},
    {"measurement unavailable", with_outcome(FirstMileOutcome::Unavailable), "unavailable"},
    {"unavailable wins over pending", with_outcome(FirstMileOutcome::Unavailable, 3), "unavailable"},
};

TEST_F(FirstMile, ClassificationTable) {
  for (const ClassCase& c : kClassCases) {
    // Each case gets its own fresh state, so earlier installs cannot leak into the next one.
    // Installing at epoch 0 succeeds there, which shows that a fresh store starts at activation
    // epoch 0.
    auto fresh = new_client_core_state(1);
    FirstMileResultMap results{{"pop", c.result}};
    ASSERT_TRUE(install_first_mile_measurements(*fresh, 0, {"pop"}, results).installed);
    const FirstMileClassification got = classify_first_mile_targets(*fresh);
    const std::vector<std::string> one{"pop"};
    // Exactly one bucket must hold "pop" and the other two must stay empty.
    EXPECT_EQ(got.usable, std::string(c.bucket) == "usable" ? one : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(got.pending, std::string(c.bucket) == "pending" ? one : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(got.unavailable, std::string(c.bucket) == "unavailable" ? one : std::vector<std::string>{})
        << c.what;
  }
}

TEST_F(FirstMile, ClassificationListsAreSortedByKey) {
  // The lists follow the result map's byte order, so "fra10" sorts before "fra2" because '1' <
  // '2'. "ams1" fails on its 300 ms rtt, and "lhr" is pending because of its status of 1.
  install({{"fra2", measured(10)}, {"ams1", measured(300)}, {"fra10", measured(10)}, {"lhr", measured(5, 1, 0, 1)},
           {"ams0", with_outcome(FirstMileOutcome::Unavailable)}});
  const FirstMileClassification got = classify_first_mile_targets(*state);
  EXPECT_EQ(got.usable, (std::vector<std::string>{"fra10", "fra2"}));
  EXPECT_EQ(got.pending, (std::vector<std::string>{"lhr"}));
  EXPECT_EQ(got.unavailable, (std::vector<std::string>{"ams0", "ams1"}));
}

TEST_F(FirstMile, BestPerNodeKeepsTheLowestCostAndTheFirstOnTies) {
  // Ties are settled by key order, since the map is walked in ascending key order and only a
  // strictly lower cost replaces the kept entry. A missing jitter adds 0 to the cost, so "c" costs
  // 10 + 0 + 10 × 0 = 10.
  install({
      {"a", measured(30.0, 2.0, 1.0, kFirstMileStatusNone, "n1")},   // cost 42
      {"b", measured(20.0, 2.0, 2.0, kFirstMileStatusNone, "n1")},   // cost 42: tie, "a" stays
      {"c", measured(10.0, std::nullopt, 0.0, 3, "n2")},             // cost 10, pending: still counted
      {"d", measured(5.0, 1.0, 0.0, kFirstMileStatusNone, "n2")},    // cost 6: lower, replaces
      {"e", measured(1.0, 1.0, 0.0, kFirstMileStatusNone, "")},      // no node id
      {"f", with_outcome(FirstMileOutcome::MeasuredWithoutRtt)},     // not measured with rtt
      {"g", measured(500.0, 1.0, 0.0, kFirstMileStatusNone, "n3")},  // no validity test here
  });
  auto best = best_first_mile_per_node(*state);
  // There are three nodes: n1, n2 and n3. "e" drops out for its empty node id and "f" for its
  // outcome.
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best.at("n1"), (FirstMileNodeBest{30.0, 2.0, 1.0, 42.0}));
  EXPECT_EQ(best.at("n2"), (FirstMileNodeBest{5.0, 1.0, 0.0, 6.0}));
  EXPECT_EQ(best.at("n3").cost, 501.0);
}

TEST_F(FirstMile, RouteRequestMetricsKeepOnlySaneFigures) {
  // Every figure of this result is out of range: negative rtt, NaN jitter and 120 % loss. Status 7
  // also marks it pending.
  FirstMileResult bad = measured(-3.0, kNan, 120.0, 7);
  FirstMileResult no_rtt = with_outcome(FirstMileOutcome::MeasuredWithoutRtt);
  // This result keeps jitter 1.0 from measured(10.0) and gains a loss of 50, so only its rtt is
  // withheld.
  no_rtt.loss_pct = 50.0;
  FirstMileResultMap results{{"a", measured(12.5, 0.5, 1.0)},
                             {"b", bad},
                             {"c", no_rtt},
                             {"d", with_outcome(FirstMileOutcome::Unavailable)}};
  const auto epoch = background_probe_generation(*state).value();
  // "d" is measured but not a target of this snapshot.
  ASSERT_TRUE(install_first_mile_measurements(*state, epoch, {"a", "b", "c"}, results).installed);

  const FirstMileRouteRequestMetrics m = first_mile_route_request_metrics(*state);
  // This is the first install on this state, so the generation is 1.
  EXPECT_EQ(m.generation, 1u);
  // `target_keys` lists every result, including "d". `snapshot_target_keys` keeps only those in
  // the installed key set.
  EXPECT_EQ(m.target_keys, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(m.snapshot_target_keys, (std::vector<std::string>{"a", "b", "c"}));
  // "d" has the Unavailable outcome, so it gets no metrics entry.
  ASSERT_EQ(m.metrics.size(), 3u);
  EXPECT_EQ(m.metrics.at("a"), (FirstMileTargetMetrics{12.5, 0.5, 1.0, 250, kFirstMileStatusNone}));
  // Each bad figure is dropped on its own, while samples and status pass through unchanged.
  EXPECT_EQ(m.metrics.at("b"), (FirstMileTargetMetrics{std::nullopt, std::nullopt, std::nullopt, 250, 7}));
  // A result without rtt still reports the jitter and loss that pass their checks.
  EXPECT_EQ(m.metrics.at("c"), (FirstMileTargetMetrics{std::nullopt, 1.0, 50.0, 250, kFirstMileStatusNone}));
}

// ---- installing and the unavailable cache ------------------------------------------

TEST_F(FirstMile, InstallsRaiseTheGenerationByOneEach) {
  EXPECT_EQ(install({{"a", measured(1)}}), 1u);
  EXPECT_EQ(install({{"b", measured(1)}}), 2u);
  const auto snapshot = state->probing().first_mile_measurements().load();
  EXPECT_EQ(snapshot->generation, 2u);
  // An install replaces the whole snapshot and does not merge into it, so "a" from the first batch
  // is gone.
  EXPECT_EQ(snapshot->results.count("a"), 0u);
  // The seeded hash set is filled from the installed keys as well.
  EXPECT_TRUE(snapshot->target_key_set.contains("b"));
}

TEST_F(FirstMile, GenerationSaturatesInsteadOfWrapping) {
  // A snapshot stored directly at the maximum generation makes the next install attempt +1 from
  // the top.
  state->probing().first_mile_measurements().store(FirstMileMeasurements(kU64Max, {}, {}));
  EXPECT_EQ(install({{"a", measured(1)}}), kU64Max);
}

TEST_F(FirstMile, InstallRefusedWhileThePathIsWanted) {
  const auto epoch = background_probe_generation(*state).value();
  auto attempt = [&](std::uint64_t expected) {
    return install_first_mile_measurements(*state, expected, {"a"}, {{"a", measured(1)}});
  };
  // While the route is Overlay or Direct, installs are refused even with the current epoch.
  for (std::int32_t route_state : {kActiveRouteOverlay, kActiveRouteDirect}) {
    state->sessions().active_route().store(route_in_state(route_state));
    EXPECT_FALSE(attempt(epoch).installed) << route_state;
  }
  state->sessions().active_route().store(route_in_state(kActiveRouteWaiting));
  // Once the route is Waiting, an expected epoch that no longer matches is still refused.
  EXPECT_FALSE(attempt(epoch + 1).installed) << "the epoch moved meanwhile";
  // None of the refused attempts published anything.
  EXPECT_EQ(state->probing().first_mile_measurements().load()->generation, 0u);
  EXPECT_TRUE(attempt(epoch).installed);
}

TEST_F(FirstMile, InstallRefusedDuringAForegroundPause) {
  rt::Runtime runtime(1);
  runtime.start();
  // Taking the pause must run as a coroutine on the runtime's executor. `use_future` lets the test
  // block until the pause has been taken.
  auto task = [](std::shared_ptr<ClientCoreState> s) -> boost::asio::awaitable<std::optional<BackgroundProbePause>> {
    co_return co_await pause_background_probing(std::move(s), std::chrono::steady_clock::now() + 60s);
  };
  auto pause = boost::asio::co_spawn(runtime.executor(), task(state), boost::asio::use_future).get();
  ASSERT_TRUE(pause);
  // The count read while paused is current, so the refusal below comes from the pause and not from
  // an epoch mismatch.
  const std::uint64_t moved = state->probing().active_route_activation_count().borrow();
  EXPECT_FALSE(install_first_mile_measurements(*state, moved, {"a"}, {{"a", measured(1)}}).installed);
  { auto ended = std::move(pause); }
  // The count is read afresh so that the next install tests only that the pause is over.
  const std::uint64_t after = state->probing().active_route_activation_count().borrow();
  EXPECT_TRUE(install_first_mile_measurements(*state, after, {"a"}, {{"a", measured(1)}}).installed);
}

TEST_F(FirstMile, InstallUnderAnAdmissionIdentityNeedsThatIdentityStill) {
  const auto epoch = background_probe_generation(*state).value();
  auto attempt = [&](std::optional<std::uint64_t> identity) {
    return install_first_mile_measurements(*state, epoch, {"a"}, {{"a", measured(1)}}, identity);
  };
  // With no session there is no identity to compare, so any given identity is refused.
  EXPECT_FALSE(attempt(7).installed) << "no session at all";
  state->api().set_basic_api_session("https://api.example", "cred");
  const std::uint64_t admitted = state->api().current_session_identity().value();
  // Changing the credential changes the session identity, so the identity admitted earlier no
  // longer matches.
  state->api().set_basic_api_session("https://api.example", "other");
  EXPECT_FALSE(attempt(admitted).installed) << "identity changed after admission";
  EXPECT_EQ(state->probing().first_mile_measurements().load()->generation, 0u);
  // The same URL and credential again yield the admitted identity value.
  state->api().set_basic_api_session("https://api.example", "cred");
  EXPECT_TRUE(attempt(admitted).installed) << "back to the admitted identity";
  // When no identity is given, only the epoch and the probing permission are checked.
  EXPECT_TRUE(attempt(std::nullopt).installed) << "without an identity only the epoch counts";
}

TEST_F(FirstMile, UnavailableCacheFollowsTheGeneration) {
  const std::uint64_t g1 = install({{"a", measured(1)}});
  // Only reasons 8 and 10 are cached, so every neighbouring value is refused.
  for (std::uint32_t reason : {0u, 7u, 9u, 11u, 256u}) {
    EXPECT_FALSE(cache_first_mile_unavailable(*state, reason, g1)) << reason;
  }
  EXPECT_FALSE(cached_first_mile_unavailable(*state));
  // An answer obtained under a generation that is not the current one is refused.
  EXPECT_FALSE(cache_first_mile_unavailable(*state, 8, g1 + 1)) << "another generation";
  EXPECT_TRUE(cache_first_mile_unavailable(*state, 8, g1));
  EXPECT_EQ(cached_first_mile_unavailable(*state), (FirstMileUnavailable{g1, 8}));
  // A later answer under the same generation replaces the earlier one.
  EXPECT_TRUE(cache_first_mile_unavailable(*state, 10, g1));
  EXPECT_EQ(cached_first_mile_unavailable(*state), (FirstMileUnavailable{g1, 10}));

  install({{"b", measured(1)}});
  // The cache entry stays stored but is reported only while its generation is current.
  EXPECT_FALSE(cached_first_mile_unavailable(*state)) << "a new result set hides the cached answer";
}

// A refusal answered under an older generation is not cached and says so;
// under the current one it counts until the next generation.
TEST_F(FirstMile, StaleUnavailableAnswersAreLoggedNotCached) {
  install({{"a", measured(1)}});
  const std::uint64_t current = install({{"b", measured(1)}});
  // Collects log records at debug level and above for the rest of the test.
  logging::CaptureSink capture(logging::Level::kDebug);
  // `current - 1` is the generation of the first install, which is now stale.
  EXPECT_FALSE(cache_first_mile_unavailable(*state, 10, current - 1));
  const auto stale = capture.find("stale first-mile unavailable response not cached");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].target, "tolv_service::destination_route_store");
  // The record names reason 10 by its text form and not by its number.
  EXPECT_EQ(stale[0].field("reason"), "client_first_mile_ineligible");
  EXPECT_EQ(stale[0].field("request_first_mile_generation"), std::to_string(current - 1));
  EXPECT_EQ(stale[0].field("current_first_mile_generation"), std::to_string(current));
  EXPECT_FALSE(cached_first_mile_unavailable(*state));

  EXPECT_TRUE(cache_first_mile_unavailable(*state, 10, current));
  EXPECT_EQ(cached_first_mile_unavailable(*state), (FirstMileUnavailable{current, 10}));
  EXPECT_FALSE(cache_first_mile_unavailable(*state, 7, current)) << "rate_limited is never cached";
  // A refusal for a wrong reason does not emit the stale-answer record, so the count stays at 1.
  EXPECT_EQ(capture.find("stale first-mile unavailable response not cached").size(), 1u);
  install({{"c", measured(1)}});
  EXPECT_FALSE(cached_first_mile_unavailable(*state));
}

// ---- relay cache ------------------------------------------------------------------------

TEST_F(FirstMile, RelayCacheServesOnlyUnexpiredEntries) {
  // `now` is taken before the lookups, so the lookups' own clock reads are at or after it. That is
  // why "sto", expiring at `now`, is already expired.
  const auto now = std::chrono::steady_clock::now();
  RelayCacheMap cache = new_relay_cache_map();
  cache.emplace("fra", RelayCacheEntry{"fra", now + 1h, 11});
  cache.emplace("ams", RelayCacheEntry{"ams", now + 1h, 7});
  cache.emplace("am", RelayCacheEntry{"am", now + 1h, 3});
  cache.emplace("lhr", RelayCacheEntry{"lhr", now - 1ms, 5});
  cache.emplace("sto", RelayCacheEntry{"sto", now, 5});
  state->probing().relay_cache().store(std::move(cache));

  // The lookup goes through the relay's short name, so "relay-relay-FRA" finds the "fra" entry.
  auto fra = cached_relay_entry(*state, "relay-relay-FRA");
  ASSERT_TRUE(fra);
  EXPECT_EQ(fra->value, 11u);
  EXPECT_FALSE(cached_relay_entry(*state, "relay-lhr")) << "expired";
  EXPECT_FALSE(cached_relay_entry(*state, "sto")) << "expiring exactly now counts as expired";
  EXPECT_FALSE(cached_relay_entry(*state, "waw")) << "missing";

  // Only "fra", "ams" and "am" are unexpired. Byte order puts the prefix "am" before "ams".
  const auto fresh = fresh_valve_pop_measurements(*state);
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0].name, "am");
  EXPECT_EQ(fresh[1].name, "ams");
  EXPECT_EQ(fresh[2].name, "fra");
}

}  // namespace
}  // namespace tolv::state
