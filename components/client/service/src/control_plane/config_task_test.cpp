/*
 * Tests the bootstrap-poll mode of the configuration task against a fake control plane and a
 * manually advanced clock. The fixture subscribes to all three channels, which starts the task. It
 * counts requests to the bootstrap path and uses the first-mile generation as the sign that a poll
 * finished, warm-up included. The cases cover poll timing, immediate polls on an identity change,
 * deduplication, logged failures, and the task ending when subscribers leave or shutdown fires.
 */
#include "control_plane/config_task.hpp"

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "logging/capture.hpp"
#include "state/state_test_support.hpp"

namespace tolv::control_plane {
namespace {

using namespace std::chrono_literals;
using state::test::take;
using state::test::wait_until;
using testing::FakeControlPlane;
using testing::ScriptedReply;

constexpr std::string_view kBootstrapPath = "/v1/client/bootstrap";
// One bypass range, chaos revision 2 and a catalogue with only a source; the first poll turns this
// into one item on each channel.
constexpr std::string_view kAnswer =
    R"({"bypassCidrs":["10.0.0.0/8"],"chaosConfig":{"revision":"2"},"sdrRelayCatalog":{"source":"s"}})";

class BootstrapPoll : public state::test::ClockedStateFixture {
 protected:
  // Cancelling the token and waiting for serving_tasks to reach zero keeps the task from outliving
  // the fixture members it uses.
  ~BootstrapPoll() override {
    shutdown.cancel();
    wait_until([&] { return events->state()->serving_tasks.load() == 0; }, "task end");
  }
  void subscribe_all() {
    auto b = spawn(events->subscribe_bypass_cidrs());
    bypass.emplace(take(b));
    auto r = spawn(events->subscribe_sdr_relay_catalog());
    relays.emplace(take(r));
    auto c = spawn(events->subscribe_chaos_config(1));
    chaos.emplace(take(c).value());
  }
  void basic(std::string credential) { state->api().set_basic_api_session(server.base_url(), std::move(credential)); }
  std::size_t polls() const { return server.requests_to("GET", kBootstrapPath).size(); }
  // Each completed warm-up raises the generation by one, so waiting on it also waits for the end
  // of the poll.
  std::uint64_t generation() const { return state->probing().first_mile_measurements().load()->generation; }
  // The poll task waits on its timer.
  void wait_for_wait() {
    wait_until([&] { return clock->sleepers() > 0; }, "poll wait");
  }
  // Drains every stream without blocking and counts what was published since the previous call.
  std::tuple<std::size_t, std::size_t, std::size_t> published() {
    std::tuple<std::size_t, std::size_t, std::size_t> n{};
    while (bypass->try_next()) ++std::get<0>(n);
    while (relays->try_next()) ++std::get<1>(n);
    while (chaos->try_next()) ++std::get<2>(n);
    return n;
  }

  FakeControlPlane server;
  logging::CaptureSink capture;
  rt::CancellationToken shutdown;
  // Members are initialised in declaration order, so `shutdown` exists before start_config_events
  // receives it.
  std::shared_ptr<ConfigEvents> events = start_config_events(new_api_client(state, false), shutdown);
  std::optional<ConfigStream<BypassCidrs>> bypass;
  std::optional<ConfigStream<RelayCatalogDocument>> relays;
  std::optional<ConfigStream<ChaosConfigUpdate>> chaos;
};

TEST_F(BootstrapPoll, FirstPollComesAfterThreeHundredSecondsAndAtOnceOnAnIdentityChange) {
  server.script("GET", std::string(kBootstrapPath), ScriptedReply{.body = std::string(kAnswer)});
  basic("cred-1");
  subscribe_all();
  wait_for_wait();
  // At 299 s the timer has not fired. The 300th second below releases the first poll.
  clock->advance(299s);
  EXPECT_EQ(polls(), 0u) << "never at the start of the task";
  clock->advance(1s);
  wait_until([&] { return generation() == 1; }, "first poll and its warm-up");
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(published(), std::tuple(1u, 1u, 1u)) << "the first poll publishes all three";

  // A new credential changes the session identity, which triggers a poll without advancing the
  // clock.
  basic("cred-2");
  wait_until([&] { return generation() == 2; }, "poll on the identity change");
  EXPECT_EQ(polls(), 2u);
  // The answer is unchanged, so the values kept in `last` suppress every publish.
  EXPECT_EQ(published(), std::tuple(0u, 0u, 0u)) << "an identical answer publishes nothing";

  // The same identity again is no reason to poll; the timer runs from the last poll's end.
  basic("cred-2");
  wait_for_wait();
  clock->advance(299s);
  EXPECT_EQ(polls(), 2u);
  clock->advance(1s);
  wait_until([&] { return generation() == 3; }, "timer poll");
  EXPECT_EQ(polls(), 3u);
  EXPECT_TRUE(capture.find("tolv api config poll failed").empty());
}

TEST_F(BootstrapPoll, StartingWithoutASessionPollsWhenOneArrives) {
  server.script("GET", std::string(kBootstrapPath), ScriptedReply{.body = std::string(kAnswer)});
  subscribe_all();
  wait_for_wait();
  EXPECT_EQ(polls(), 0u);
  basic("cred");
  wait_until([&] { return generation() == 1; }, "poll once a session exists");
  EXPECT_EQ(polls(), 1u);
}

TEST_F(BootstrapPoll, FailuresAreLoggedAndTheWarmUpRunsOnlyAfterAFetch) {
  basic("cred");
  // The first reply fails with 503. The second carries a port range above the valid range, so only
  // the catalogue conversion fails.
  server.script("GET", std::string(kBootstrapPath),
                {ScriptedReply{.status = 503, .body = "busy"},
                 ScriptedReply{.body = R"({"bypassCidrs":["10.0.0.0/8"],"chaosConfig":{"revision":"2"},)"
                                       R"("sdrRelayCatalog":{"relays":[{"portRange":{"from":70000}}]}})"}});
  subscribe_all();
  wait_for_wait();
  clock->advance(300s);
  wait_until([&] { return capture.contains("tolv api config poll failed"); }, "poll failure");
  const auto failed = capture.find("tolv api config poll failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("next_retry_secs"), "300");
  EXPECT_TRUE(failed[0].field("error").value_or("").find("http 503") != std::string::npos);
  // Generation 0 shows that the warm-up was skipped because no bootstrap was fetched.
  EXPECT_EQ(generation(), 0u) << "no warm-up without a bootstrap";

  wait_for_wait();
  clock->advance(300s);
  wait_until([&] { return generation() == 1; }, "warm-up after an invalid snapshot");
  const auto invalid = capture.find("tolv api config snapshot invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].field("error"), "sdr relay port range from too large: 70000");
  // The bypass and chaos values are published while the catalogue is held back, matching
  // apply_polled_config.
  EXPECT_EQ(published(), std::tuple(1u, 0u, 1u)) << "bypass and chaos still go out";
}

TEST_F(BootstrapPoll, NobodyLeftEndsTheTaskWhenItsWaitEnds) {
  server.script("GET", std::string(kBootstrapPath), ScriptedReply{.body = std::string(kAnswer)});
  basic("cred");
  subscribe_all();
  wait_for_wait();
  bypass.reset();
  relays.reset();
  chaos.reset();
  // Dropping the streams does not wake the task, which is still waiting on its timer.
  EXPECT_TRUE(events->state()->task_running.load()) << "noticed only when the wait ends";
  clock->advance(300s);
  // The task leaves the serving count before it lowers the flag.
  wait_until([&] { return events->state()->serving_tasks.load() == 0 && !events->state()->task_running; },
             "task end");
  // The subscriber check comes before the fetch, so the due poll never reaches the server.
  EXPECT_EQ(polls(), 0u);
}

TEST_F(BootstrapPoll, ShutdownEndsTheTaskAndALateSubscriberStartsNothingLasting) {
  basic("cred");
  subscribe_all();
  wait_for_wait();
  shutdown.cancel();
  wait_until([&] { return events->state()->serving_tasks.load() == 0 && !events->state()->task_running; }, "end");
  // The token is already cancelled, so a new subscription may start the task, but it clears its
  // flag at once without polling.
  auto late = spawn(events->subscribe_bypass_cidrs());
  auto stream = take(late);
  wait_until([&] { return events->state()->serving_tasks.load() == 0 && !events->state()->task_running; }, "end");
  EXPECT_EQ(polls(), 0u);
}

}  // namespace
}  // namespace tolv::control_plane
