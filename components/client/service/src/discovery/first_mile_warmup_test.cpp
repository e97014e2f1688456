/*
 * Tests how a bootstrap becomes one target per POP, the batch rotation arithmetic, and whole
 * warm-ups driven by a fake runner on a manual clock. Each fake run sleeps 4 s of test time, so a
 * test waits until the runs and their sleeps are registered, advances the clock, joins the
 * warm-up, and then checks the published generation, the result map and the captured log events.
 * Other cases change the session, pause probing or activate a route mid-run to show when nothing
 * is published.
 */
#include "discovery/first_mile_warmup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "logging/capture.hpp"
#include "state/probing/probe_pause.hpp"
#include "state/probing/probe_permits.hpp"
#include "state/state_test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::discovery {
namespace {

using namespace std::chrono_literals;
using state::test::wait_until;
using Bootstrap = tolv::api::v1::GetClientBootstrapResponse;

// Used for the rotation cases where instance id plus generation wraps around.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

void add_first_mile(Bootstrap& b, std::string node, std::string pop, std::string addr) {
  auto* t = b.add_first_mile_probe_targets();
  t->set_node_id(std::move(node));
  t->set_pop_id(std::move(pop));
  t->set_addr(std::move(addr));
}
void add_ingress(Bootstrap& b, std::string node, std::string pop, std::string addr) {
  auto* t = b.add_ingress_probe_targets();
  t->set_node_id(std::move(node));
  t->set_pop_id(std::move(pop));
  t->set_addr(std::move(addr));
}

// One POP per index: pop-00, pop-01, ... on 10.0.0.<i + 1>:7000.
Bootstrap bootstrap_with(std::size_t pops) {
  Bootstrap b;
  for (std::size_t i = 0; i < pops; ++i) {
    // Two-digit POP ids keep string order equal to index order below 100 POPs, e.g. "pop-02"
    // before "pop-10"; POP i gets address 10.0.0.<i + 1>.
    add_first_mile(b, "node-" + std::to_string(i), fmt::format("pop-{:02}", i), fmt::format("10.0.0.{}:7000", i + 1));
  }
  return b;
}

// Runs of 4 s on the test clock; records starts and the most runs seen at once.
class FakeRuns {
 public:
  // The clock is the fixture's manual clock, so a run only finishes when the test advances it.
  explicit FakeRuns(std::shared_ptr<state::ManualClock> clock) : clock_(std::move(clock)) {}

  WarmupTargetRunner runner() {
    return [this](const FirstMileProbeTarget& target) -> boost::asio::awaitable<state::FirstMileResult> {
      {
        std::lock_guard lock(mutex_);
        // Start order is recorded under the mutex because the test reads it from its own thread
        // while runs may still be starting.
        started_.push_back(target.pop_id);
      }
      // Raises the recorded maximum with a CAS loop: on failure compare_exchange_weak reloads
      // seen, and the loop stops once the stored maximum already is at least now or the swap
      // succeeds.
      const int now = ++in_flight_;
      int seen = max_in_flight_.load();
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      // The destructor lowers the in-flight count on every exit, including when a suspended
      // warm-up destroys the run while it is still sleeping.
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{in_flight_};
      // Suspends until the test moves the clock by 4 s.
      co_await clock_->sleep_until(clock_->now() + 4s);
      state::FirstMileResult r;
      // An unavailable result sets only the outcome; every other field keeps its default.
      if (target.pop_id == unavailable_pop) return_unavailable(r);
      else {
        r.outcome = state::FirstMileOutcome::Measured;
        r.rtt_ewma_ms = 12.5;
        r.jitter_ewma_ms = 1.25;
        // 256 samples out of 256 probes sent, so the logged loss is 0.
        r.samples = 256;
        r.warmup_probes_sent = 256;
      }
      co_return r;
    };
  }
  static void return_unavailable(state::FirstMileResult& r) { r.outcome = state::FirstMileOutcome::Unavailable; }

  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int in_flight() const { return in_flight_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  // Read by runs without a lock, so it must be set before the warm-up starts.
  std::string unavailable_pop;

 private:
  std::shared_ptr<state::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> started_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

class WarmupTest : public state::test::ClockedStateFixture {
 protected:
  // The fixture starts with a session so warm-ups are admitted by default.
  WarmupTest() { state->api().set_basic_api_session("https://api.example", "cred"); }

  // A new state with the given instance id, which moves the rotation start; the runtime spawner
  // and session are set again so the new state matches the fixture's.
  void fresh_state(std::uint64_t client_instance_id) {
    state = state::new_client_core_state(client_instance_id, clock);
    state->sessions().attach_runtime(state::runtime_spawner(runtime.executor()));
    state->api().set_basic_api_session("https://api.example", "cred");
  }

  rt::JoinHandle<void> start(Bootstrap b) { return spawn(run_first_mile_warmup(std::move(b), state, runs.runner())); }
  void wait_for_runs(int n) {
    // Requires both the in-flight count and registered sleepers: advancing the clock before a run
    // registers its sleep would leave that run sleeping.
    wait_until([&] { return runs.in_flight() == n && clock->sleepers() >= static_cast<std::size_t>(n); }, "runs");
  }
  // Generation of the published first-mile snapshot; 0 until a warm-up publishes.
  std::uint64_t generation() const { return state->probing().first_mile_measurements().load()->generation; }

  logging::CaptureSink capture;
  FakeRuns runs{clock};
};

// A and B share POP P, so the first, A, is kept and B is logged as a duplicate; the bracketed IPv6
// address is accepted, giving the three POPs P, Q and V6.
TEST(FirstMileTargets, OnePerPopAndTheSkipWarnings) {
  logging::CaptureSink capture;
  const std::vector<NodeProbeTarget> targets = {
      {"A", "P", "10.0.0.1:7000", "Amsterdam", "dc1"},
      {"B", "P", "10.0.0.2:7000", "", ""},
      {"C", "Q", "10.0.0.3:7000", "", ""},
      {"D", "R", "10.0.0.4", "", ""},           // no port
      {"E", "R", "relay.example:7000", "", ""},  // a name, not an address
      {"F", "", "10.0.0.6:7000", "", ""},
      {"", "S", "10.0.0.7:7000", "", ""},
      {"", "", "bad", "", ""},  // both faults: only the address warning
      {"G", "V6", "[2001:db8::1]:7000", "", ""},
  };
  const auto map = update_first_mile_targets(targets);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("P").node_id, "A");
  EXPECT_EQ(map.at("P").city, "Amsterdam");
  EXPECT_EQ(map.at("Q").node_id, "C");
  EXPECT_EQ(map.at("V6").addr.to_string(), "[2001:db8::1]:7000");

  // Three address warnings: D without a port, E with a host name, and "bad"; the entry with both
  // faults yields no identity warning, so the address is checked first.
  EXPECT_EQ(capture.find("first-mile probe target address unparseable").size(), 3u);
  const auto missing = capture.find("first-mile probe target missing identity");
  ASSERT_EQ(missing.size(), 2u);
  // Two identity warnings, for F without a POP and the nameless node in S; F comes first in input
  // order.
  EXPECT_EQ(missing[0].field("node_id"), "F");
  const auto duplicate = capture.find("duplicate first-mile pop probe target");
  ASSERT_EQ(duplicate.size(), 1u);
  EXPECT_EQ(duplicate[0].field("selected_node_id"), "A");
  EXPECT_EQ(duplicate[0].field("selected_addr"), "10.0.0.1:7000");
  EXPECT_EQ(duplicate[0].field("skipped_node_id"), "B");
  EXPECT_EQ(duplicate[0].field("skipped_addr"), "10.0.0.2:7000");
  for (const auto& e : capture.events()) EXPECT_EQ(e.target, kDiscoveryLogTarget);
}

// Without first-mile targets all four ingress targets pass on, including the one with an empty POP
// and the duplicate ams1; ingress_pops drops the empty id and keeps each POP once.
TEST(FirstMileTargets, IngressTargetsStandInForMissingFirstMileTargets) {
  Bootstrap b;
  add_ingress(b, "n1", "fra1", "10.0.0.1:7000");
  add_ingress(b, "n2", "ams1", "10.0.0.2:7000");
  add_ingress(b, "n3", "", "10.0.0.3:7000");
  add_ingress(b, "n4", "ams1", "10.0.0.4:7000");
  auto split = warmup_targets_from_bootstrap(b);
  EXPECT_EQ(split.targets.size(), 4u);
  EXPECT_EQ(split.ingress_pops, (std::set<std::string>{"ams1", "fra1"}));
  // A single first-mile target replaces the ingress targets entirely.
  add_first_mile(b, "m1", "lon1", "10.0.1.1:7000");
  split = warmup_targets_from_bootstrap(b);
  ASSERT_EQ(split.targets.size(), 1u);
  EXPECT_EQ(split.targets[0].pop_id, "lon1");
  EXPECT_EQ(split.ingress_pops, (std::set<std::string>{"ams1", "fra1"})) << "still from the ingress targets";
}

TEST(FirstMileTargets, RotationWrapsAndMovesWithTheGeneration) {
  struct Case {
    std::uint64_t id, generation;
    std::size_t n, first;
  };
  // 7 + 0 mod 5 = 2; 7 + 1 mod 5 = 3; max + 1 wraps to 0, and 0 mod 5 = 0; n = 1 always gives 0; n
  // = 0 gives 0.
  for (const Case c : {Case{7, 0, 5, 2}, Case{7, 1, 5, 3}, Case{kU64Max, 1, 5, 0}, Case{kU64Max, 0, 7, kU64Max % 7},
                       Case{3, 0, 1, 0}, Case{3, 9, 0, 0}}) {
    EXPECT_EQ(first_mile_rotation(c.id, c.generation, c.n), c.first) << c.id << "+" << c.generation << " mod " << c.n;
  }
}

// Instance id 7 with five POPs: the first generation starts at 7 + 0 mod 5 = 2, pop-02.
TEST_F(WarmupTest, RunsStartAtTheRotatedPopAndPublishEveryResult) {
  fresh_state(7);
  runs.unavailable_pop = "pop-01";
  auto warmup = start(bootstrap_with(5));
  // All five start together, since five is below the limit of 16.
  wait_for_runs(5);
  EXPECT_EQ(runs.started().front(), "pop-02") << "7 + generation 0 mod 5";
  clock->advance(4s);
  state::test::take(warmup);

  // One publication moves the generation from 0 to 1.
  EXPECT_EQ(generation(), 1u);
  const auto snapshot = state->probing().first_mile_measurements().load();
  ASSERT_EQ(snapshot->results.size(), 5u);
  EXPECT_EQ(snapshot->results.at("pop-01").outcome, state::FirstMileOutcome::Unavailable);
  EXPECT_EQ(snapshot->results.at("pop-03").node_id, "node-3");
  EXPECT_EQ(snapshot->results.at("pop-03").warmup_probes_sent, 256u);
  EXPECT_EQ(capture.find("first-mile warmup complete").size(), 4u);
  const auto unavailable = capture.find("first-mile warmup unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].field("probe_addr"), "10.0.0.2:7000");
  const auto complete = capture.find("first-mile warmup complete").front();
  EXPECT_EQ(complete.field("rtt_ewma_ms"), "12.5");
  EXPECT_EQ(complete.field("jitter_ewma_ms"), "1.25");
  EXPECT_EQ(complete.field("loss_pct"), "0");
  // The fake runner sets no timeout, so this value comes from the warm-up's own logging.
  EXPECT_EQ(complete.field("first_mile_timeout_ms"), "200");
  const auto updated = capture.find("first-mile pop generation updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].field("measured_pop_count"), "4");
  EXPECT_EQ(updated[0].field("unavailable_pop_count"), "1");
  // Labels are listed in POP order, not in the rotated start order.
  EXPECT_EQ(updated[0].field("probe_targets"),
            "[\"pop-00:node-0@10.0.0.1:7000\", \"pop-01:node-1@10.0.0.2:7000\", \"pop-02:node-2@10.0.0.3:7000\", "
            "\"pop-03:node-3@10.0.0.4:7000\", \"pop-04:node-4@10.0.0.5:7000\"]");

  // The next generation starts one POP further on.
  auto again = start(bootstrap_with(5));
  wait_for_runs(5);
  // Entry 5 is the first start of the second warm-up: 7 + generation 1 mod 5 = 3, pop-03.
  EXPECT_EQ(runs.started()[5], "pop-03");
  clock->advance(4s);
  state::test::take(again);
  EXPECT_EQ(generation(), 2u);
}

TEST_F(WarmupTest, SeventeenTargetsRunSixteenAtATime) {
  auto warmup = start(bootstrap_with(17));
  wait_for_runs(16);
  EXPECT_EQ(runs.started().size(), 16u) << "the seventeenth waits for a free place";
  const auto started = capture.find("first-mile warmup batch started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("target_count"), "17");
  EXPECT_EQ(started[0].field("max_concurrent_targets"), "16");
  // 1024 is 16 concurrent targets × 64.
  EXPECT_EQ(started[0].field("max_aggregate_pps"), "1024");
  // The first advance ends sixteen runs and frees places; the seventeenth then starts, and a
  // second advance ends it: 8 s of test time in all.
  clock->advance(4s);
  wait_for_runs(1);
  clock->advance(4s);
  state::test::take(warmup);
  EXPECT_EQ(runs.max_in_flight(), 16);
  EXPECT_EQ(runs.started().size(), 17u);
  EXPECT_EQ(generation(), 1u);
}

// A changed or revoked session suspends the warm-up mid-run without waiting for the clock; a
// foreground pause or an activated route lets the runs finish but the admission no longer holds,
// so nothing is published either way.
TEST_F(WarmupTest, NothingIsPublishedWhenThePathWasWantedOrTheUserChanged) {
  struct Case {
    std::string name;
    std::function<void()> during_runs;
    bool suspended;
  };
  rt::JoinHandle<bool> pause;
  // Requests an exclusive background-probe pause for up to 60 s and reports whether it got one.
  auto pause_path = [](std::shared_ptr<state::ClientCoreState> s) -> boost::asio::awaitable<bool> {
    const state::BackgroundProbePause held =
        co_await state::pause_background_probing(std::move(s), std::chrono::steady_clock::now() + 60s);
    co_return held.exclusive();
  };
  const std::vector<Case> cases = {
      {"session identity changed",
       [&] { state->api().set_basic_api_session("https://api.example", "someone-else"); }, true},
      {"session signed out", [&] { state->api().revoke_api_session(); }, true},
      {"foreground pause",
       [&] {
         pause = spawn(pause_path(state));
         // Waits until no background-probe generation is available, so the pause is in force
         // before the runs finish.
         wait_until([&] { return !state::background_probe_generation(*state); }, "pause start");
       },
       false},
      {"route activated",
       [&] {
         state->sessions().publish_active_route_state(state::test::route_record("ts-1", state::kActiveRouteOverlay),
                                                      std::nullopt);
       },
       false},
  };
  for (const auto& c : cases) {
    fresh_state(1);
    capture.clear();
    auto warmup = start(bootstrap_with(3));
    wait_for_runs(3);
    c.during_runs();
    // Suspended warm-ups end without the clock moving; the others need their runs to finish first.
    if (!c.suspended) clock->advance(4s);
    state::test::take(warmup);
    EXPECT_EQ(generation(), 0u) << c.name;
    // The generation watch stays at 0 as well as the snapshot.
    EXPECT_EQ(state->probing().first_mile_generation().borrow(), 0u) << c.name;
    EXPECT_FALSE(capture.contains("first-mile pop generation updated")) << c.name;
    EXPECT_EQ(capture.contains("first-mile warmup suspended"), c.suspended) << c.name;
    EXPECT_EQ(capture.contains("first-mile warmup complete"), !c.suspended) << c.name;
    // Only the pause case spawns a pause; the handle is reset so later cases skip this check.
    if (pause.valid()) {
      EXPECT_TRUE(state::test::finish(pause)) << "the pause got the path once the warm-up ended";
      pause = rt::JoinHandle<bool>();
    }
    // Waits for every fake run to leave before the next case, so wait_for_runs there starts from
    // zero.
    wait_until([&] { return runs.in_flight() == 0; }, "runs dropped");
  }
}

// The only target has an unparseable address, leaving no targets: no batch is started, yet
// generation 1 is still published with zero counts.
TEST_F(WarmupTest, EmptyTargetListStillPublishesAGeneration) {
  Bootstrap b;
  add_first_mile(b, "n", "p", "not-an-address");
  auto warmup = start(b);
  state::test::take(warmup);
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(state->probing().first_mile_generation().borrow(), 1u) << "the generation watch moves on publication";
  const auto updated = capture.find("first-mile pop generation updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].field("probe_target_count"), "0");
  EXPECT_EQ(updated[0].field("measured_pop_count"), "0");
  EXPECT_EQ(updated[0].field("unavailable_pop_count"), "0");
  EXPECT_FALSE(capture.contains("first-mile warmup batch started"));
}

// Without a session the warm-up logs nothing at all; with a session but a direct route active it
// is also refused, starting no runs and publishing nothing.
TEST_F(WarmupTest, WithoutASessionOrPermitNothingHappensAtAll) {
  state->api().clear_api_session();
  capture.clear();
  auto warmup = start(bootstrap_with(2));
  state::test::take(warmup);
  EXPECT_TRUE(capture.events().empty());

  state->api().set_basic_api_session("https://api.example", "cred");
  state->sessions().publish_active_route_state(state::test::route_record("ts-1", state::kActiveRouteDirect),
                                               std::nullopt);
  capture.clear();
  auto refused = start(bootstrap_with(2));
  state::test::take(refused);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(generation(), 0u);
  EXPECT_TRUE(runs.started().empty());
}

}  // namespace
}  // namespace tolv::discovery
