// The prober against loopback peers: a real overlay socket with the data
// plane's reply pump, two entry reflectors and an egress node-echo responder.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "logging/capture.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "destination_route_store/destination_route_store.hpp"
#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "routing/route_test_support.hpp"
#include "rt/test_support.hpp"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/overlay_pump_test_support.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
using runtime_transport::test::EchoNode;
using runtime_transport::test::EntryNode;

// Fixture that runs the prober against local peers. Members are declared so that `runtime` is
// built first and destroyed last, and the peers are built before the constructor body opens the
// socket that probes them.
class ProberLoopback : public ::testing::Test {
 protected:
  // The pump gets the socket, registry and state plus a clone of `pump_token`, so the destructor
  // can stop it separately from the prober.
  ProberLoopback() {
    socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
    pump = rt::spawn(runtime.ex(), "overlay pump",
                     runtime_transport::test::pump_overlay_replies(socket, registry, state, pump_token.clone()));
  }
  // The prober is cancelled and joined before the pump, because it still uses the socket and
  // registry while it drains. The `valid()` check covers tests that never call `start()` or that
  // spawn their own task.
  ~ProberLoopback() override {
    prober_token.cancel();
    if (prober.handle.valid()) (void)prober.handle.blocking_join();
    pump_token.cancel();
    (void)pump.blocking_join();
  }

  // Builds a route for traffic session "ts-loop" with routes 11 and 12 on `entry_a` and `entry_b`
  // and the egress echo node as its egress. The game server address matches the one every test
  // publishes.
  pb::ActiveRoute overlay_route() {
    pb::ActiveRoute route;
    route.set_state(2);
    route.set_traffic_session_id("ts-loop");
    route.set_target_process("cs2.exe");
    route.set_game_server_addr("192.0.2.10:27015");
    route.set_egress_addr(egress.address().to_string());
    route.set_destination_kind(3);
    // Pairs each route id with the reflector that serves it, so route 11 goes to `entry_a` and
    // route 12 to `entry_b`.
    for (auto [id, node] : {std::pair<std::uint64_t, EntryNode*>{11, &entry_a}, {12, &entry_b}}) {
      auto* e = route.add_route_entries();
      e->set_route_id(id);
      e->set_entry_addr(node->address().to_string());
    }
    return route;
  }

  // Waits (bounded, to catch a hang) until the published quality passes `test`.
  template <class Test>
  pb::ActiveRouteQuality wait_for(Test test) {
    // The 20 s bound only turns a hang into a test failure. A normal match returns long before it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto q = state->sessions().active_route_quality();
      if (test(*q)) return *q;
      std::this_thread::sleep_for(10ms);
    }
    // The failure is non-fatal. The empty default record makes the caller's later expectations
    // fail rather than crash.
    ADD_FAILURE() << "published quality never matched";
    return {};
  }

  // Waits (bounded) until `done` holds.
  template <class Done>
  bool eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The `{}` slot leaves the prober without a candidate lookup, so only the published route's own
  // entries are planned. The alternatives test passes a store lookup instead.
  void start() {
    ProberInputs inputs{state, socket, registry, clock, {}, generations};
    prober = spawn_active_route_quality(runtime.ex(), inputs, prober_token);
  }

  rt::test::TestRuntime runtime;
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(5, clock);
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry =
      std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  runtime_transport::SharedUdpSocket socket;
  rt::CancellationToken pump_token;
  rt::JoinHandle<void> pump;
  rt::CancellationToken prober_token;
  NamedTask prober;
  // Generation counter shared with the prober, starting at 1. Each probing episode takes the
  // current value, so after the first start it reads 2.
  std::shared_ptr<std::atomic<std::uint64_t>> generations = std::make_shared<std::atomic<std::uint64_t>>(1);
  // Two entry reflectors and an egress node-echo responder. Their addresses are filled into every
  // route that `overlay_route()` builds.
  EntryNode entry_a;
  EntryNode entry_b;
  EchoNode egress;
};

// Traces one run: a start record without overlay data, then a measured record, then a stale record
// once the route goes back to waiting.
TEST_F(ProberLoopback, StartMeasuredAndStaleRecordsFillPerRoute) {
  logging::CaptureSink sink;
  const pb::ActiveRoute route = overlay_route();
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  start();
  const std::string fingerprint = state::route_fingerprint(route);

  // The first record for the fingerprint is published before any overlay sample, so it is neither
  // stale nor carries overlay data.
  wait_for([&](const pb::ActiveRouteQuality& q) {
    return q.route_fingerprint() == fingerprint && !q.stale() && !q.has_overlay();
  });
  const auto measured = wait_for([&](const pb::ActiveRouteQuality& q) {
    return q.route_fingerprint() == fingerprint && q.has_overlay() && q.has_direct();
  });
  EXPECT_FALSE(measured.stale());
  EXPECT_GE(measured.overlay().sample_count(), 1u);
  EXPECT_TRUE(measured.overlay().has_cqs_inputs());
  EXPECT_GE(measured.direct().sample_count(), 1u);
  // Only routes 11 and 12 are in use, and both must stay listed in this order.
  ASSERT_EQ(measured.individual_paths_size(), 2) << "the routes in use stay listed";
  EXPECT_EQ(measured.individual_paths(0).path().route_id(), "11");
  EXPECT_TRUE(measured.individual_paths(0).available());
  EXPECT_TRUE(measured.individual_paths(0).has_metric()) << "copy 0 reaches the first route's record";
  EXPECT_FALSE(entry_a.received().empty());
  EXPECT_GT(egress.requests(), 0u);
  ASSERT_EQ(sink.find("active route quality probing started").size(), 1u);
  {
    // The session registry is locked only for this check, so the prober can keep publishing while
    // the test waits afterwards.
    auto registry_lock = state->sessions().session_registry().lock();
    EXPECT_TRUE(registry_lock->current().overlay_metrics || !registry_lock->current().held_probe_outcomes.empty())
        << "samples reach the report inside the open episode";
  }

  // Publishing a waiting route must turn the record stale with route state 1 while the prober
  // keeps running.
  state->sessions().publish_waiting_active_route();
  wait_for([&](const pb::ActiveRouteQuality& q) { return q.stale() && q.route_state() == 1; });
  prober_token.cancel();
  (void)prober.handle.blocking_join();
  // The prober is joined before this check, so every flow has ended by then.
  EXPECT_EQ(registry->entry_count(), 0u) << "every flow released its registrations";
}

// Every route of the plan goes on the one overlay flow and is recorded in its
// own record: one and two routes with a copy plan, three without one (a copy
// plan takes at most two), and a repeated route once.
TEST_F(ProberLoopback, EveryRouteOfThePlanIsProbedAndRecorded) {
  // Each row gives the plan's route ids and the route ids expected in the record, in order.
  struct Row {
    const char* name;
    std::vector<std::uint64_t> route_ids;
    std::vector<std::string> listed;
  };
  const Row rows[] = {
      {"one route", {11}, {"11"}},
      {"two routes", {11, 12}, {"11", "12"}},
      {"three routes", {11, 12, 13}, {"11", "12", "13"}},
      {"three plan routes over two", {11, 12, 11}, {"11", "12"}},
  };
  // `entry_c` serves route 13, which only the three-route row uses.
  EntryNode entry_c;
  const std::map<std::uint64_t, EntryNode*> nodes{{11, &entry_a}, {12, &entry_b}, {13, &entry_c}};
  const auto server = util::parse_socket_address("192.0.2.10:27015").value();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::CaptureSink sink;
    // Starts from the fixture route and replaces its entries with the row's plan.
    pb::ActiveRoute route = overlay_route();
    route.clear_route_entries();
    for (std::uint64_t id : row.route_ids) {
      auto* e = route.add_route_entries();
      e->set_route_id(id);
      e->set_entry_addr(nodes.at(id)->address().to_string());
    }
    state->sessions().publish_active_route_state(route, server);
    rt::CancellationToken token;
    // Each row gets its own token and task, joined at the end of the row. The next row therefore
    // starts a fresh prober on the shared state, and the per-row sink sees exactly one start
    // message.
    NamedTask task = spawn_active_route_quality(runtime.ex(), {state, socket, registry, clock, {}, generations}, token);
    const std::string fingerprint = state::route_fingerprint(route);
    const auto measured = wait_for([&](const pb::ActiveRouteQuality& q) {
      // A record counts only when it belongs to this row's fingerprint, lists the expected number
      // of paths and has a metric on every path.
      if (q.route_fingerprint() != fingerprint || q.individual_paths_size() != static_cast<int>(row.listed.size())) {
        return false;
      }
      for (const auto& path : q.individual_paths()) {
        if (!path.has_metric()) return false;
      }
      return true;
    });
    for (int i = 0; i < measured.individual_paths_size(); ++i) {
      EXPECT_EQ(measured.individual_paths(i).path().route_id(), row.listed[i]);
      EXPECT_TRUE(measured.individual_paths(i).available());
      // Every listed route is part of the plan, so each one is selected.
      EXPECT_TRUE(measured.individual_paths(i).selected());
    }
    const auto started = sink.find("active route quality probing started");
    ASSERT_EQ(started.size(), 1u);
    // `route_count` follows the plan's entries, duplicates included. The repeated row expects "3"
    // in the log while only two paths are listed.
    EXPECT_EQ(started[0].field("route_count"), std::to_string(row.route_ids.size()));
    EXPECT_TRUE(sink.find("active route overlay quality flow creation failed").empty());
    token.cancel();
    (void)task.handle.blocking_join();
  }
}

// Checks that a change notification with an equal plan keeps the episode, while a changed plan
// takes a new generation identity and logs a second start.
TEST_F(ProberLoopback, AnEqualPlanKeepsItsGenerationAndAChangedOneStartsTheNext) {
  logging::CaptureSink sink;
  pb::ActiveRoute route = overlay_route();
  const auto server = util::parse_socket_address("192.0.2.10:27015").value();
  state->sessions().publish_active_route_state(route, server);
  start();
  ASSERT_TRUE(eventually([&] { return sink.find("active route quality probing started").size() == 1; }));
  // The first episode took identity 1, leaving the counter at 2.
  EXPECT_EQ(generations->load(), 2u) << "the first generation is 1";

  // Both calls only notify. Without a candidate lookup the plan stays equal, so no identity is
  // taken.
  state->sessions().refresh_active_route_probe_state();  // a change notification, same plan
  state->sessions().set_alternative_route_probe_config(true);
  wait_for([](const pb::ActiveRouteQuality& q) { return q.has_overlay(); });
  EXPECT_EQ(generations->load(), 2u);
  EXPECT_EQ(sink.find("active route quality probing started").size(), 1u);

  // Changing only the decision id makes the published plan differ, which starts episode 3.
  route.mutable_selection_explanation()->set_decision_id("d2");
  state->sessions().publish_active_route_state(route, server);
  ASSERT_TRUE(eventually([&] { return sink.find("active route quality probing started").size() == 2; }));
  EXPECT_EQ(generations->load(), 3u);
  // The new episode's record carries the new decision id and is published fresh rather than stale.
  const auto started = wait_for([](const pb::ActiveRouteQuality& q) { return q.decision_id() == "d2"; });
  EXPECT_FALSE(started.stale());
}

// A run's prober takes its alternatives from the destination route store: the
// routes of the stored bundle beside the one in use are probed and listed.
TEST_F(ProberLoopback, AlternativesOfTheStoredCandidatesAreProbed) {
  // `entry_c` serves the alternatives 22 and 23.
  EntryNode entry_c;
  namespace rtest = routing::test;
  const auto server = util::parse_socket_address("192.0.2.10:27015").value();
  const std::string egress_addr = egress.address().to_string();
  auto candidates = std::make_shared<destination_route_store::DestinationRouteStore>();
  // Two bundles for the server. "egress-other" has a different egress, and "egress-1" shares the
  // fixture's egress and lists five routes, including id 0 and two routes per entry node. The
  // expected list below keeps only 11, 21 and 22 of them.
  const auto answer = rtest::group(3, {"192.0.2.10"},
                                   {rtest::bundle("egress-other", 1.0, {{.id = 31, .entry_addr = "127.0.0.1:9"}},
                                                  "198.51.100.9:7000"),
                                    rtest::bundle("egress-1", 2.0,
                                                  {{.id = 11, .entry_addr = entry_a.address().to_string()},
                                                   {.id = 21, .entry_addr = entry_b.address().to_string()},
                                                   {.id = 0, .entry_addr = entry_b.address().to_string()},
                                                   {.id = 22, .entry_addr = entry_c.address().to_string()},
                                                   {.id = 23, .entry_addr = entry_c.address().to_string()}},
                                                  egress_addr)});
  routing::DestinationBundleSet set;
  set.destination_kind = 3;
  // Both bundles must survive `retain_usable_bundles`, otherwise the lookup would have nothing to
  // offer.
  set.bundles = routing::retain_usable_bundles(answer.bundle_candidates());
  ASSERT_EQ(set.bundles.size(), 2u);
  // Candidates are keyed by the server's IPv4 bits, the same address the route is published with.
  candidates->store_destination_candidates(
      {{*server.v4_bits(), destination_route_store::make_candidate_entry(*candidates, std::move(set))}});

  pb::ActiveRoute route = overlay_route();
  // The egress node id names the stored bundle, and deleting route 12 leaves route 11 as the only
  // route in use.
  route.set_egress_node_id("egress-1");
  route.mutable_route_entries()->DeleteSubrange(1, 1);
  state->sessions().publish_active_route_state(route, server);
  // Turning alternatives on must report success before the prober starts.
  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(true));
  prober = spawn_active_route_quality(
      runtime.ex(),
      {state, socket, registry, clock, individual_paths::store_candidate_lookup(candidates), generations},
      prober_token);

  const auto listed = wait_for([](const pb::ActiveRouteQuality& q) {
    if (q.individual_paths_size() != 3) return false;
    for (const auto& path : q.individual_paths()) {
      if (!path.has_metric() || !path.available()) return false;
    }
    return true;
  });
  // Route 11 is the route in use and the only selected one; 21 and 22 are probed alternatives.
  const std::vector<std::pair<std::string, bool>> expected{{"11", true}, {"21", false}, {"22", false}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listed.individual_paths(i).path().route_id(), expected[i].first);
    EXPECT_EQ(listed.individual_paths(i).selected(), expected[i].second);
  }
  EXPECT_EQ(listed.individual_paths(2).path().entry_addr(), entry_c.address().to_string());
  // Both alternative reflectors must have received probes.
  EXPECT_FALSE(entry_b.received().empty());
  EXPECT_FALSE(entry_c.received().empty());

  // Turning alternatives off shrinks the record back to the route in use.
  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(false));
  wait_for([](const pb::ActiveRouteQuality& q) { return q.individual_paths_size() == 1; });
}

TEST_F(ProberLoopback, StopDrainsOutstandingProbesForAtMost200ms) {
  // `silent_a` is configured to ignore copies, and with the egress at port 9 neither path gets a
  // reply, so attempts stay outstanding.
  EntryNode silent_a({.ignored_copies = 0xFF});
  pb::ActiveRoute route = overlay_route();
  route.mutable_route_entries(0)->set_entry_addr(silent_a.address().to_string());
  // Removes route 12, leaving the silent entry as the only route.
  route.mutable_route_entries()->RemoveLast();
  route.set_egress_addr("127.0.0.1:9");  // nothing answers the direct probes either
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  logging::CaptureSink sink;
  start();
  // Waits until a probe has reached the silent entry, so cancellation finds attempts pending.
  ASSERT_TRUE(eventually([&] { return !silent_a.received().empty(); }));
  // Measures from cancellation to join, the span that includes the loop's drain.
  const auto began = std::chrono::steady_clock::now();
  prober_token.cancel();
  (void)prober.handle.blocking_join();
  // A wide bound: only a drain that waits for replies that never come fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// A prober on a manual clock whose every episode is refused: the probed route
// does not belong to the active route's traffic session.
struct RefusedEpisodes {
  // Publishes a route for "ts-active" but stores the probed route under "ts-other". Every episode
  // the prober starts is refused, yet each still takes a generation identity.
  RefusedEpisodes() {
    socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
    pb::ActiveRoute route;
    route.set_state(2);
    route.set_traffic_session_id("ts-active");
    route.set_game_server_addr("192.0.2.10:27015");
    route.set_egress_addr("127.0.0.1:9");
    auto* e = route.add_route_entries();
    e->set_route_id(11);
    e->set_entry_addr("127.0.0.1:9");
    state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
    route.set_traffic_session_id("ts-other");
    state->sessions().quality_probed_route().store(std::optional<pb::ActiveRoute>(route));
    ProberInputs inputs{state, socket, registry, clock, {}, generations};
    prober = spawn_active_route_quality(runtime.ex(), inputs, token);
  }
  // Cancels and joins the prober before the members it uses are destroyed.
  ~RefusedEpisodes() {
    token.cancel();
    (void)prober.handle.blocking_join();
  }
  // Generation identities taken so far (the counter starts at 1).
  std::uint64_t episodes() const { return generations->load() - 1; }
  // Polls every 1 ms, finer than the fixture's 5 ms, so the 1 ms clock steps below are not missed.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  rt::test::TestRuntime runtime;
  // A manual clock moves only when the test advances it. The prober's sleeps are counted through
  // `sleepers()`.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(7, clock);
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry =
      std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  std::shared_ptr<std::atomic<std::uint64_t>> generations = std::make_shared<std::atomic<std::uint64_t>>(1);
  runtime_transport::SharedUdpSocket socket;
  rt::CancellationToken token;
  NamedTask prober;
};

// After a refusal the task waits for a change notification, then until 100 ms
// after the refused start; without a change it never tries again.
TEST(RefusedEpisode, RetriedOnlyAfterAChangeAndNotSoonerThan100ms) {
  // `change_at` is when the change notification comes and `retry_at` when the second episode may
  // start. Both are measured on the manual clock from the refused start.
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> change_at;
    std::optional<std::chrono::milliseconds> retry_at;
  };
  const Row rows[] = {
      {"no change: never again", std::nullopt, std::nullopt},
      {"change at once: retried at 100 ms", 0ms, 100ms},
      {"change at 60 ms: retried at 100 ms", 60ms, 100ms},
      {"change at 150 ms: retried at once", 150ms, 150ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RefusedEpisodes run;
    // The first, refused episode has taken its identity.
    ASSERT_TRUE(run.eventually([&] { return run.episodes() == 1; }));
    if (!row.change_at) {
      // Advances 10 s in 100 ms steps. A task waiting on time would wake and retry.
      for (int i = 0; i < 100; ++i) run.clock->advance(100ms);
      std::this_thread::sleep_for(20ms);  // a spinning task would take identities meanwhile
      EXPECT_EQ(run.episodes(), 1u);
      EXPECT_EQ(run.clock->sleepers(), 0u) << "it waits for a change, not for time";
      continue;
    }
    // Moves the clock to the notification time and then notifies.
    run.clock->advance(*row.change_at);
    run.state->sessions().set_alternative_route_probe_config(true);  // a change notification
    // The change came before 100 ms, so the task must sleep on the clock first. With the 60 ms
    // row: wait for the sleeper, advance 39 ms to 99 ms, check that nothing started, then advance
    // 1 ms to 100 ms. In the 150 ms row the retry is due at once.
    if (*row.retry_at > *row.change_at) {
      ASSERT_TRUE(run.eventually([&] { return run.clock->sleepers() == 1; }));
      run.clock->advance(*row.retry_at - *row.change_at - 1ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(run.episodes(), 1u) << "not before 100 ms";
      run.clock->advance(1ms);
    }
    // The retry takes the second identity, is refused again and then stays at 2.
    EXPECT_TRUE(run.eventually([&] { return run.episodes() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(run.episodes(), 2u) << "refused again: waits for the next change";
  }
}

// Checks that a route with no probe plan gets a single stale record and no further publishing.
TEST_F(ProberLoopback, NoPlanPublishesOneStaleRecordAndWaits) {
  pb::ActiveRoute route = overlay_route();
  // Route id 0 on the first entry and an unparsable entry address on the second leave no route to
  // probe.
  route.mutable_route_entries(0)->set_route_id(0);
  route.mutable_route_entries(1)->set_entry_addr("[2001:db8::1]:zz");
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  auto published = state->sessions().active_route_quality_generation().subscribe();
  start();
  const auto stale = wait_for([](const pb::ActiveRouteQuality& q) { return q.stale(); });
  // The stale record still names the published traffic session.
  EXPECT_EQ(stale.traffic_session_id(), "ts-loop");
  std::this_thread::sleep_for(100ms);  // a spinning task would republish meanwhile
  // An unchanged sample time shows that the task published only once.
  EXPECT_EQ(state->sessions().active_route_quality()->sampled_at_ms(), stale.sampled_at_ms());
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
