/*
 * Exercises start-up discovery and the refresh loop against a fake control plane on loopback, with
 * two echo nodes as probe targets: one answers and one drops. The fixture's test clock drives the
 * retry pauses and poll waits, while the probes run in real time so their replies count. Tests
 * read the WARN event logged for each failed attempt to check the attempt number, the jittered
 * pause bounds and the error text. They then advance the clock by exactly the logged pause to
 * release the next attempt. Success shows as the first-mile generation rising and as the
 * snapshot's per-POP results.
 */
#include "control_plane/first_mile_bootstrap.hpp"

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "logging/capture.hpp"
#include "probe_runners/first_mile/first_mile_warmup_target.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::control_plane {
namespace {

using testing::FakeControlPlane;
using testing::ScriptedReply;
using runtime_transport::test::EchoNode;
using namespace std::chrono_literals;

// The script is keyed by path alone, so the client's query string still matches it.
constexpr std::string_view kBootstrap = "/v1/client/bootstrap";

// Node-echo runs against the loopback responders keep real time, so that their replies
// count; the discovery's and the refresh's own waits stay on the test clock.
discovery::WarmupTargetRunner node_echo_in_real_time() {
  // Each target is probed on the real system clock with a null third argument, so probe timeouts
  // do not depend on the test clock.
  return [](const discovery::FirstMileProbeTarget& target) {
    return probe_runners::run_first_mile_warmup_target(target.addr, state::system_state_clock(), nullptr);
  };
}

// Two POPs on loopback: fra answers every probe, ams never does.
struct Responders {
  EchoNode answering{EchoNode::Mode::Echo};
  EchoNode silent{EchoNode::Mode::Drop};

  // Builds a bootstrap body listing both listening addresses, so one warm-up probes both nodes.
  std::string bootstrap() const {
    return R"({"firstMileProbeTargets":[{"nodeId":"node-fra","popId":"fra","addr":")" +
           answering.address().to_string() + R"("},{"nodeId":"node-ams","popId":"ams","addr":")" +
           silent.address().to_string() + R"("}]})";
  }
};

class FirstMileBootstrapTest : public state::test::ClockedStateFixture {
 protected:
  // Drops the API client in the destructor body, before any member or the base fixture is
  // destroyed.
  ~FirstMileBootstrapTest() override { client.reset(); }

  std::uint64_t generation() const { return state->probing().first_mile_measurements().load()->generation; }
  // The WARN of the last failed attempt, once the discovery sleeps after it.
  logging::CapturedEvent next_failure(std::size_t seen) {
    // Waits for both a new failure event past `seen` and a sleeper on the clock, so the discovery
    // is already parked in its pause when the test advances time.
    state::test::wait_until(
        [&] { return capture.find("startup first-mile discovery failed").size() > seen && clock->sleepers() > 0; },
        "retry pause");
    return capture.find("startup first-mile discovery failed")[seen];
  }

  // Both responders were probed, and the snapshot holds what each of them gave.
  void expect_published_from(const Responders& nodes) const {
    // The silent node must have been probed too; it then appears as measured without RTT at 100%
    // loss.
    EXPECT_GT(nodes.answering.requests(), 0u);
    EXPECT_GT(nodes.silent.requests(), 0u);
    const auto snapshot = state->probing().first_mile_measurements().load();
    ASSERT_EQ(snapshot->results.size(), 2u);
    const state::FirstMileResult& fra = snapshot->results.at("fra");
    EXPECT_EQ(fra.outcome, state::FirstMileOutcome::Measured);
    EXPECT_GT(fra.samples, 0u);
    EXPECT_LT(fra.loss_pct, 100.0);
    const state::FirstMileResult& ams = snapshot->results.at("ams");
    EXPECT_EQ(ams.outcome, state::FirstMileOutcome::MeasuredWithoutRtt) << "a silent node has no RTT";
    EXPECT_EQ(ams.samples, 0u);
    EXPECT_EQ(ams.loss_pct, 100.0);
    EXPECT_GT(ams.warmup_probes_sent, 0u);
  }

  logging::CaptureSink capture;
  FakeControlPlane server;
  std::shared_ptr<const ApiClient> client = new_api_client(state, true);
};

TEST_F(FirstMileBootstrapTest, DiscoveryBacksOffOverJitterThenPublishes) {
  state->api().set_basic_api_session(server.base_url(), "c3VwZXI=");
  const Responders nodes;
  // Eight 503 replies followed by a success. A 503 is not treated as permanent, so each one leads
  // to a retry.
  std::vector<ScriptedReply> replies(8, ScriptedReply{.status = 503, .body = "busy"});
  replies.push_back(ScriptedReply{.body = nodes.bootstrap()});
  server.script("GET", std::string(kBootstrap), replies);

  // Seed 7 keeps the jitter draws repeatable for this run.
  auto discovery = spawn(run_startup_first_mile_discovery(client, state, node_echo_in_real_time(), 7));
  // Each pair is ±20% of the delay for that attempt: 1, 2, 4, 8 and 16 s, then 30 s from the sixth
  // attempt on. For example, 16 s gives 12800 to 19200 ms.
  const std::vector<std::pair<std::int64_t, std::int64_t>> bounds = {
      {800, 1200}, {1600, 2400}, {3200, 4800}, {6400, 9600}, {12800, 19200}, {24000, 36000}, {24000, 36000},
      {24000, 36000}};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto event = next_failure(i);
    EXPECT_EQ(event.field("attempt"), std::to_string(i + 1));
    const std::int64_t pause = std::stoll(*event.field("next_retry_ms"));
    EXPECT_GE(pause, bounds[i].first) << "attempt " << i + 1;
    EXPECT_LE(pause, bounds[i].second) << "attempt " << i + 1;
    EXPECT_EQ(event.field("error"), "TOLV API GET /v1/client/bootstrap?include_packet_analysis=true failed: http 503 body=busy");
    EXPECT_EQ(event.target, "tolv_service::discovery");
    // Advancing by exactly the logged pause reaches the sleep deadline and wakes the next attempt.
    clock->advance(std::chrono::milliseconds(pause));
  }
  EXPECT_TRUE(state::test::take(discovery));
  // Eight failures leave the generation untouched; only the ninth fetch publishes, taking it to 1.
  EXPECT_EQ(generation(), 1u);
  expect_published_from(nodes);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 9u);
  // All nine requests carry the first request's ID header, since discovery reuses one ID.
  for (const auto& r : seen) EXPECT_EQ(r.header("X-Corvan-Client-Request-ID"), seen[0].header("X-Corvan-Client-Request-ID"));
}

TEST_F(FirstMileBootstrapTest, RetryPauseOverSeededJitter) {
  // Across 200 seeds, both the first delay and the capped delay stay within ±20%.
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    std::mt19937_64 rng(seed);
    const auto first = discovery_retry_pause(1s, rng).count();
    EXPECT_TRUE(first >= 800 && first <= 1200) << first;
    const auto late = discovery_retry_pause(30s, rng).count();
    EXPECT_TRUE(late >= 24000 && late <= 36000) << late;
  }
  std::mt19937_64 rng(1);
  // d = 4 is below 5, so the pause equals the delay with no draw.
  EXPECT_EQ(discovery_retry_pause(4ms, rng).count(), 4) << "no jitter below 5 ms";
}

TEST_F(FirstMileBootstrapTest, PermanentFailureEndsItUnlessTheSessionChanged) {
  state->api().set_api_session(server.base_url(), "token-a", false, 0);
  // The first 404 is held, so the token can be swapped while that request is in flight; the second
  // 404 answers the retry.
  server.script("GET", std::string(kBootstrap), {ScriptedReply{.status = 404, .body = "gone", .held = true},
                                                 ScriptedReply{.status = 404, .body = "gone"}});
  auto discovery = spawn(run_startup_first_mile_discovery(client, state));
  ASSERT_TRUE(server.wait_for_requests(1));
  // The held 404 now belongs to a replaced session, so it is logged as a session change and
  // retried rather than ending discovery.
  state->api().set_api_session(server.base_url(), "token-b", false, 0);  // a token swap in flight
  server.release_held();
  const auto event = next_failure(0);
  EXPECT_TRUE(event.field("error")->starts_with("first-mile bootstrap session changed: TOLV API GET"));
  clock->advance(std::chrono::milliseconds(std::stoll(*event.field("next_retry_ms"))));
  const auto result = state::test::take(discovery);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TOLV API GET /v1/client/bootstrap?include_packet_analysis=true failed: http 404 body=gone");
  // The second 404 ends discovery directly, without another WARN, so only one failure event
  // appears.
  EXPECT_EQ(capture.find("startup first-mile discovery failed").size(), 1u);
  EXPECT_EQ(generation(), 0u);
}

TEST_F(FirstMileBootstrapTest, DiscoveryWaitsForASessionBeforeItsFirstAttempt) {
  server.script("GET", std::string(kBootstrap), ScriptedReply{.body = "{}"});
  auto discovery = spawn(run_startup_first_mile_discovery(client, state));
  // With no session set, discovery parks in the session wait, which shows up as a sleeper on the
  // test clock.
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "session wait");
  // Advancing past the 30 s cap still sends nothing; discovery keeps waiting for a session.
  clock->advance(31s);
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "next session wait round");
  EXPECT_TRUE(server.requests().empty());
  state->api().set_basic_api_session(server.base_url(), "c3VwZXI=");
  // Discovery returns success on the empty bootstrap only because the generation moved.
  EXPECT_TRUE(state::test::take(discovery));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(capture.contains("startup first-mile discovery failed"));
}

TEST_F(FirstMileBootstrapTest, DiscoveryRetriesAWarmupSuspendedByAnIdentityChange) {
  state->api().set_basic_api_session(server.base_url(), "c3VwZXI=");
  const Responders nodes;
  server.script("GET", std::string(kBootstrap), ScriptedReply{.body = nodes.bootstrap()});
  auto discovery = spawn(run_startup_first_mile_discovery(client, state, node_echo_in_real_time(), 3));
  state::test::wait_until([&] { return nodes.answering.requests() > 0; }, "probes under way");
  // Changing the session while probes are running suspends the warm-up before it publishes.
  state->api().set_basic_api_session(server.base_url(), "b3RoZXI=");

  const auto event = next_failure(0);
  EXPECT_EQ(event.field("attempt"), "1");
  EXPECT_EQ(event.field("error"), kDiscoverySuspended);
  EXPECT_EQ(generation(), 0u) << "nothing published under the old identity";
  const std::int64_t pause = std::stoll(*event.field("next_retry_ms"));
  EXPECT_GE(pause, 800);
  EXPECT_LE(pause, 1200);
  clock->advance(std::chrono::milliseconds(pause));

  EXPECT_TRUE(state::test::take(discovery));
  EXPECT_EQ(generation(), 1u);
  expect_published_from(nodes);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The retry carries the credential set mid-warm-up, not the one the first fetch used.
  EXPECT_EQ(seen[1].header("Authorization"), "Basic b3RoZXI=") << "the second attempt uses the new session";
  EXPECT_EQ(seen[1].header("X-Corvan-Client-Request-ID"), seen[0].header("X-Corvan-Client-Request-ID"));
  EXPECT_EQ(capture.find("startup first-mile discovery failed").size(), 1u);
}

TEST_F(FirstMileBootstrapTest, RefreshFetchesAtOnceWhenTheSessionIdentityChanges) {
  state->api().set_basic_api_session(server.base_url(), "c3VwZXI=");
  const Responders nodes;
  server.script("GET", std::string(kBootstrap), ScriptedReply{.body = nodes.bootstrap()});
  auto refresh = spawn(refresh_first_mile_targets(client, state, node_echo_in_real_time()));
  // The refresh loop waits first, so no fetch happens at start.
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "poll wait");
  EXPECT_TRUE(server.requests().empty());
  // A change of session identity makes the poll due at once, so no clock movement is needed for
  // the fetch.
  state->api().set_basic_api_session(server.base_url(), "b3RoZXI=");
  state::test::wait_until([&] { return generation() == 1u; }, "warm-up published");
  expect_published_from(nodes);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u) << "no clock movement was needed";
  EXPECT_EQ(seen[0].header("Authorization"), "Basic b3RoZXI=");
  // The refresh loop never returns, so the test aborts it.
  refresh.abort();
}

TEST_F(FirstMileBootstrapTest, RefreshEvery300SecondsOnTheTestClock) {
  state->api().set_basic_api_session(server.base_url(), "c3VwZXI=");
  const Responders nodes;
  server.script("GET", std::string(kBootstrap),
                {ScriptedReply{.status = 503, .body = "busy"}, ScriptedReply{.body = nodes.bootstrap()}});
  auto refresh = spawn(refresh_first_mile_targets(client, state, node_echo_in_real_time()));
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "poll wait");
  // 299 s leaves the poll still waiting; the extra 1 s below reaches the 300 s mark.
  clock->advance(299s);
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "still waiting");
  EXPECT_TRUE(server.requests().empty()) << "no fetch at the start";
  clock->advance(1s);
  state::test::wait_until([&] { return capture.contains("tolv api client bootstrap request failed"); }, "failure");
  const auto failed = capture.find("tolv api client bootstrap request failed")[0];
  // The failure log reports the 300 s retry interval.
  EXPECT_EQ(failed.field("next_retry_secs"), "300");
  EXPECT_EQ(failed.target, "tolv_service::control_plane::api");
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "next poll wait");
  // After a failure, the next pass again waits the full interval, not a shorter retry.
  clock->advance(299s);
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "still waiting after the failure");
  EXPECT_EQ(server.requests().size(), 1u) << "the next pass waits a full 300 s";
  clock->advance(1s);
  state::test::wait_until([&] { return generation() == 1u; }, "warm-up published");
  expect_published_from(nodes);
  EXPECT_EQ(server.requests().size(), 2u);
  refresh.abort();
}

}  // namespace
}  // namespace tolv::control_plane
