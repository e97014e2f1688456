/*
 * Tests the alternative-path helpers. It covers the topology verdict of
 * describe_alternative_route, and the choice and merge of alternatives over a fixture of two
 * bundle candidates. It also covers the change test and staleness of the published list under a
 * manual clock, and the per-route limit on warnings of failing flows. Finally it steps
 * reconcile_alternative_path_probes through probe revisions with a real overlay socket, reusing
 * the candidates and server of BundleFixture.
 */
#include "probe_runners/individual_paths/individual_paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/capture.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners::active_route_quality::individual_paths {
namespace {

using namespace std::chrono_literals;

// Builds a hop with only its node id set.
pb::TransportDecisionHop hop(std::string id) {
  pb::TransportDecisionHop h;
  h.set_node_id(std::move(id));
  return h;
}

// With hops, the table expects the count to match the hop list or be 0, and a blank, repeated or
// wrong first id to fail. Without hops, a single node is complete at count 0 or 1, two nodes only
// at 2, and an empty entry id never.
TEST(DescribeAlternativeRoute, TopologyTable) {
  struct Case {
    const char* name;
    std::vector<std::string> hops;
    std::string entry;
    std::string egress;
    std::uint32_t hop_count;
    bool complete;
  } cases[] = {
      {"three hops, count 3", {"A", "B", "C"}, "A", "C", 3, true},
      {"three hops, count 0", {"A", "B", "C"}, "A", "C", 0, true},
      {"three hops, count 4", {"A", "B", "C"}, "A", "C", 4, false},
      {"blank hop id", {"A", " ", "C"}, "A", "C", 3, false},
      {"repeated hop id", {"A", "B", "A", "C"}, "A", "C", 4, false},
      {"first hop is not the entry", {"X", "B", "C"}, "A", "C", 3, false},
      {"no hops, same node, count 0", {}, "A", "A", 0, true},
      {"no hops, same node, count 1", {}, "A", "A", 1, true},
      {"no hops, same node, count 2", {}, "A", "A", 2, false},
      {"no hops, two nodes, count 2", {}, "A", "C", 2, true},
      {"no hops, two nodes, count 3", {}, "A", "C", 3, false},
      {"no hops, empty entry", {}, "", "C", 2, false},
  };
  for (const Case& c : cases) {
    // Route id 7 and the entry address are fixed, so their rendering is checked in every case.
    CandidateRoute route{7, c.hop_count, {c.entry, "pop-e", "Berlin"}, util::SocketAddress::v4({10, 0, 0, 1}, 5000), {}};
    for (const auto& id : c.hops) route.hops.push_back(hop(id));
    const auto path = describe_alternative_route(route, {c.egress, "pop-x", "Paris"});
    EXPECT_EQ(path.topology_complete(), c.complete) << c.name;
    // Hops are copied only into a complete path.
    EXPECT_EQ(path.hops_size(), c.complete ? static_cast<int>(c.hops.size()) : 0) << c.name;
    EXPECT_EQ(path.route_id(), "7");
    EXPECT_EQ(path.entry_addr(), "10.0.0.1:5000");
    EXPECT_EQ(path.egress_city(), "Paris");
  }
}

// Plan routes 1 and 2 lead to the server. The first candidate shares the plan's egress address but
// names egress-2, so only the second one, with routes 1 to 5, can match.
struct BundleFixture : ::testing::Test {
  BundleFixture() {
    active.set_egress_node_id("egress-1");
    plan.route_addr = util::SocketAddress::v4({198, 51, 100, 1}, 4000);
    plan.state = 2;
    for (std::uint64_t id : {1, 2}) plan.hops.push_back({entry(id), id, server});
    BundleCandidate other{plan.route_addr, "egress-2", {}, {route(9, 2)}};
    BundleCandidate mine{plan.route_addr, "egress-1", {"egress-1", "p", "c"}, {}};
    // Route 3 has two hops, and the others have three.
    for (std::uint64_t id = 1; id <= 5; ++id) mine.routes.push_back(route(id, id == 3 ? 2 : 3));  // A..E
    candidates = {other, mine};
  }
  static util::SocketAddress entry(std::uint64_t id) {
    return util::SocketAddress::v4({203, 0, 113, static_cast<std::uint8_t>(id)}, 5000);
  }
  static CandidateRoute route(std::uint64_t id, std::uint32_t hops) {
    return CandidateRoute{id, hops, {"n" + std::to_string(id), "", ""}, entry(id), {}};
  }
  // Returns the chosen route ids in order and checks that every target points at the server.
  std::vector<std::uint64_t> chosen(const state::RoutingTestOverrides& overrides = {}) {
    std::vector<std::uint64_t> ids;
    for (const auto& [path, target] : select_alternatives(plan, active, candidates, overrides)) {
      ids.push_back(target.node);
      EXPECT_EQ(target.destination, server);
    }
    return ids;
  }
  state::Ipv4Bits server = state::ipv4_bits(192, 0, 2, 10);
  pb::ActiveRoute active;
  ActiveRouteProbePlan plan;
  std::vector<BundleCandidate> candidates;
};

// Routes 1 and 2 are in the plan, so the default picks 3 and 4. The three-or-four-hops override
// drops the two-hop route 3 and yields 4 and 5. The single-hop override needs an entry node id
// equal to egress-1, which none of the nN ids is.
TEST_F(BundleFixture, AlternativesAreTheFirstTwoOtherRoutesOfTheMatchingCandidate) {
  EXPECT_EQ(chosen(), (std::vector<std::uint64_t>{3, 4}));
  state::RoutingTestOverrides three_or_four;
  three_or_four.require_three_or_four_hops = true;
  EXPECT_EQ(chosen(three_or_four), (std::vector<std::uint64_t>{4, 5})) << "the two-hop route is never chosen";
  state::RoutingTestOverrides single;
  single.require_single_hop = true;
  EXPECT_TRUE(chosen(single).empty());
  active.set_egress_node_id("egress-3");
  EXPECT_TRUE(chosen().empty()) << "another egress node id gives none";
}

TEST_F(BundleFixture, MergeKeepsTheRecordOfAnUnchangedTarget) {
  auto clock = std::make_shared<state::ManualClock>();
  auto first = merge_individual_path_entries(select_alternatives(plan, active, candidates, {}), {}, clock);
  ASSERT_EQ(first.size(), 2u);
  const auto kept = first[1].record;
  auto paths = select_alternatives(plan, active, candidates, {});
  paths.push_back(paths[1]);  // the same target twice: the second gets a fresh record
  // After the erase the list holds route 4 twice, and only the first copy takes over the old
  // record of route 4.
  paths.erase(paths.begin());
  auto second = merge_individual_path_entries(std::move(paths), std::move(first), clock);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].record, kept);
  EXPECT_NE(second[1].record, kept);
  EXPECT_FALSE(second[1].selected);
}

// Holds two selected plan entries for routes 1 and 2, each with its own record. Only the first
// record is activated, so it alone is available.
struct ListFixture : ::testing::Test {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  ActiveRouteProbePlan plan;
  std::vector<RoutePathEntry> entries;
  IndividualPathState paths;
  ListFixture() {
    plan.destination_kind = 3;
    for (std::uint64_t id : {1, 2}) {
      entries.push_back({{}, {util::SocketAddress::v4({10, 0, 0, 1}, 1), id, 1}, std::make_shared<RouteProbeRecord>(clock), true});
    }
    activate_route_records({entries[0].record});
  }
  // Records n timed-out copies, numbered from 1, into one entry's record.
  void updates(std::size_t entry, std::uint32_t n) {
    std::vector<RouteProbeRecordRef> one{entries[entry].record};
    for (std::uint32_t i = 0; i < n; ++i) {
      RouteOutcomeRecorder::record_route_outcome(one, {i + 1, 0, probe_runtime::CopyTimedOut{}});
    }
  }
};

TEST_F(ListFixture, ChangeTestAndStaleness) {
  // Two entries against an empty published list count as a change.
  EXPECT_TRUE(individual_paths_changed(entries, paths)) << "nothing published yet";
  auto list = build_individual_paths(entries, paths, plan, *clock);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].available());
  EXPECT_FALSE(list[0].stale()) << "active and never updated";
  EXPECT_FALSE(list[0].has_metric());
  EXPECT_FALSE(list[1].available());
  EXPECT_TRUE(list[1].stale()) << "inactive";
  EXPECT_FALSE(individual_paths_changed(entries, paths));

  // 63 updates on each path stay below the threshold. The 64th on entry 0 crosses it, and the
  // rebuilt metric counts those 64 copies as sent.
  updates(0, 63);
  updates(1, 63);
  EXPECT_FALSE(individual_paths_changed(entries, paths)) << "63 updates of every path are not enough";
  updates(0, 1);
  EXPECT_TRUE(individual_paths_changed(entries, paths));
  list = build_individual_paths(entries, paths, plan, *clock);
  EXPECT_TRUE(list[0].has_metric());
  EXPECT_EQ(list[0].metric().sent_count(), 64u);

  // The updates happened at the clock's start, so after 3 s the age equals kPathStaleAfter and is
  // still fresh, while 1 ms more makes it stale.
  clock->advance(3s);
  EXPECT_FALSE(build_individual_paths(entries, paths, plan, *clock)[0].stale()) << "exactly 3 s is fresh";
  clock->advance(1ms);
  EXPECT_TRUE(build_individual_paths(entries, paths, plan, *clock)[0].stale());

  // Activating entry 1 flips its published availability from false to true.
  activate_route_records({entries[1].record});
  EXPECT_TRUE(individual_paths_changed(entries, paths)) << "an availability changed";
  // A set reset is cleared by the next build.
  paths.paths_reset = true;
  build_individual_paths(entries, paths, plan, *clock);
  EXPECT_FALSE(paths.paths_reset);
}

// A failing route is retried every second; its warning passes once per 30 s
// per route and stands for the attempts held back since (`burst`).
TEST(AlternativeProbeUnavailable, WarnsOncePerThirtySecondsPerRouteWithBurst) {
  // Describes one warning that came through: its route, the second of the run, and its burst field
  // as text.
  struct Row {
    std::uint64_t route_id;
    int second;
    std::string burst;
  };
  const std::vector<Row> expected{
      {5, 0, "1"},    // the first failure
      {6, 0, "1"},    // another route has its own limiter
      {5, 30, "30"},  // 29 held back at 1..29 s, and itself
      {6, 30, "30"},
      {5, 60, "30"},
      {6, 60, "30"},
  };
  logging::CaptureSink sink;
  auto clock = std::make_shared<state::ManualClock>();
  // One UnavailableWarnings object is shared by all attempts, the way an IndividualPathState
  // shares it with all its tasks.
  auto warnings = std::make_shared<UnavailableWarnings>();
  boost::asio::io_context io;
  // Each attempt runs a task whose flow failed with NoTargets to completion, then restarts the
  // context for the next attempt.
  auto attempt = [&](std::uint64_t route_id) {
    AlternativePathProbeTask task{std::unexpected(probe_runtime::ProbeFlowError::of(probe_runtime::ProbeFlowError::Kind::NoTargets)), kAlternativeProbeRate,
                                  std::make_shared<RouteProbeRecord>(clock), rt::CancellationToken(), route_id,
                                  warnings, clock, {}, nullptr};
    boost::asio::co_spawn(io, run_alternative_path_probe(std::move(task)), boost::asio::detached);
    io.run();
    io.restart();
  };
  std::vector<Row> warned;
  // Both routes fail once per second for seconds 0 to 60. Warnings pass at 0, 30 and 60, and the
  // one at 60 also stands for the 29 held back at 31 to 59.
  for (int second = 0; second <= 60; ++second) {
    for (std::uint64_t route_id : {5, 6}) {
      sink.clear();
      attempt(route_id);
      for (const auto& event : sink.find("alternative path probe unavailable")) {
        EXPECT_EQ(event.level, logging::Level::kWarn);
        EXPECT_EQ(event.field("route_id"), std::to_string(route_id));
        warned.push_back({route_id, second, event.field("burst").value_or("absent")});
      }
    }
    clock->advance(1s);
  }
  ASSERT_EQ(warned.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(warned[i].route_id, expected[i].route_id);
    EXPECT_EQ(warned[i].second, expected[i].second);
    EXPECT_EQ(warned[i].burst, expected[i].burst);
  }
}

// Publishes an active route in state 2 to egress-1 with entries for routes 1 and 2, and derives
// the plan from that same route so the two agree.
struct ReconcileFixture : BundleFixture {
  ReconcileFixture() {
    socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
    pb::ActiveRoute route;
    route.set_state(2);
    route.set_traffic_session_id("ts1");
    route.set_game_server_addr("192.0.2.10:27015");
    route.set_egress_addr(plan.route_addr.to_string());
    route.set_egress_node_id("egress-1");
    for (std::uint64_t id : {1, 2}) {
      auto* e = route.add_route_entries();
      e->set_route_id(id);
      e->set_entry_addr(entry(id).to_string());
    }
    state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
    plan = *state::active_route_probe_target(route);
  }
  // Flows are dropped inside the runtime, so their destructors cancel and abort tasks while it
  // still runs.
  ~ReconcileFixture() override {
    runtime.run([this]() -> boost::asio::awaitable<void> {
      paths.individual_flows.clear();
      co_return;
    }());
  }
  // Runs one reconcile pass on the runtime, with a lookup that answers the fixture's candidates
  // for any server. Returns the route ids that have flows.
  std::vector<std::uint64_t> reconcile(bool restart = false) {
    return runtime.run([&]() -> boost::asio::awaitable<std::vector<std::uint64_t>> {
      reconcile_alternative_path_probes(paths, plan, handles, token, restart,
                                        [&](state::Ipv4Bits) { return candidates; }, runtime.ex());
      std::vector<std::uint64_t> flows;
      for (const auto& [id, flow] : paths.individual_flows) flows.push_back(id);
      co_return flows;
    }());
  }
  rt::test::TestRuntime runtime;
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(3, clock);
  runtime_transport::SharedUdpSocket socket;
  // The socket is left null here and is set by the test before any probing.
  OverlayProbeHandles handles{std::make_shared<overlay_probe::OverlayProbeRegistry>(clock), nullptr, state, clock, {},
                              nullptr};
  rt::CancellationToken token;
  IndividualPathState paths;
};

TEST_F(ReconcileFixture, RevisionsStartAndStopTheAlternatives) {
  handles.socket = socket;
  // Revision 0 is even, so nothing is selected.
  EXPECT_TRUE(reconcile().empty()) << "revision 0: never enabled";
  EXPECT_TRUE(paths.running_probes.empty());

  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(true));
  // Turning the switch on gives revision 1, with flows for routes 3 and 4 and a reset mark.
  EXPECT_EQ(reconcile(), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(paths.applied_revision, 1u);
  EXPECT_TRUE(paths.paths_reset);
  const auto record = paths.running_probes[0].record;
  // A second pass at the same revision keeps the entries and their records.
  EXPECT_EQ(reconcile(), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(paths.running_probes[0].record, record) << "a route that stays keeps its record and task";

  std::vector<RoutePathEntry> plan_entries;
  // With no plan entries, the list holds just the two alternatives, and neither is selected.
  const auto list = build_individual_paths(plan_entries, paths, plan, *clock);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].selected());

  // Turning the switch off gives revision 2, which clears everything and selects nothing.
  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(false));
  EXPECT_TRUE(reconcile().empty()) << "revision 2 stops every alternative";
  EXPECT_TRUE(paths.running_probes.empty());

  // Turning it on again gives revision 3. The revision change clears the entries, so route 3 gets
  // a new record.
  ASSERT_TRUE(state->sessions().set_alternative_route_probe_config(true));
  EXPECT_EQ(reconcile(), (std::vector<std::uint64_t>{3, 4})) << "toggled twice: a fresh start";
  EXPECT_NE(paths.running_probes[0].record, record);
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality::individual_paths
