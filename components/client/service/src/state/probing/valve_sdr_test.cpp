/*
 * Tests the Valve SDR node and route state. Table-driven cases check the merge and fold rules for
 * node records, and concurrent folds check that no node is lost. Other tests cover how answer
 * nodes are recorded, how relay nodes are chosen by flag and joined with first-mile results, and
 * the ordering of the discovered list. The rest covers bundle eligibility under routing test
 * overrides, the lowest-cost bundle choice, and the readiness counter and active-route refresh
 * driven by apply_valve_sdr_routes. Fixtures build a ClientCoreState and subscribe to its watch
 * channels to count generation bumps.
 */
#include "state/probing/valve_sdr.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/probe_permits.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Addresses are 10.0.0.last with port 27015 by default, so their text reads "10.0.0.N:27015", as
// the sort test expects.
util::SocketAddress v4(std::uint8_t last, std::uint16_t port = 27015) {
  return util::SocketAddress::v4(ipv4_bits(10, 0, 0, last), port);
}

// target_key, pop_id and addr_text stay empty, matching what a Valve answer fills.
NodeRecord node(std::string id, std::string city = {}, std::string datacenter = {}, bool entry = false,
                bool egress = false) {
  NodeRecord n;
  n.node_id = std::move(id);
  n.city = std::move(city);
  n.datacenter = std::move(datacenter);
  n.seen_as_entry = entry;
  n.seen_as_egress = egress;
  return n;
}

ValveSdrNodeEndpoint endpoint(std::string id, std::string addr, std::string city = {}, std::string dc = {}) {
  return {std::move(id), std::move(addr), std::move(city), std::move(dc)};
}

// ---- merging ----------------------------------------------------------------------

TEST(NodeMerge, TextByTextPrimaryFirstAndNoFlags) {
  // Field order: node_id, target_key, pop_id, city, datacenter, addr_text, entry, egress. The
  // primary's empty target_key, city and addr_text come from the fallback, and both flags come out
  // clear although the inputs set them.
  NodeRecord primary{"n1", "", "p-pop", "", "dc-1", "", true, true};
  NodeRecord fallback{"n2", "fra", "f-pop", "Frankfurt", "dc-2", "10.0.0.1:1", true, false};
  EXPECT_EQ(merge_discovered_node(primary, fallback),
            (NodeRecord{"n1", "fra", "p-pop", "Frankfurt", "dc-1", "10.0.0.1:1", false, false}));
}

// The sightings of one case are folded in a single call, so later ones act on the record built by
// earlier ones.
struct FoldCase {
  const char* what;
  std::vector<NodeRecord> sightings;  // all under one address, in order
  NodeRecord expected;
};

// Example from the replacement case: n2 replaces n1 whole, so Paris, dc and the egress flag are
// all lost.
const FoldCase kFoldCases[] = {
    {"first sighting is inserted", {node("n1", "Paris", "", false, true)}, node("n1", "Paris", "", false, true)},
    {"egress then entry of the same node sets both flags",
     {node("n1", "", "", false, true), node("n1", "", "", true, false)},
     node("n1", "", "", true, true)},
    {"another non-empty id replaces record and flags",
     {node("n1", "Paris", "dc", false, true), node("n2", "", "", true, false)},
     node("n2", "", "", true, false)},
    {"empty stored id merges", {node("", "Paris", "", true, false), node("n2", "", "dc9", false, true)},
     node("n2", "Paris", "dc9", true, true)},
    {"empty new id merges", {node("n1", "Paris", "", false, true), node("", "Lyon", "dc9", true, false)},
     node("n1", "Lyon", "dc9", true, true)},
    {"empty new city keeps the stored one", {node("n1", "Paris"), node("n1", "")}, node("n1", "Paris")},
    {"non-empty new city wins", {node("n1", "Paris"), node("n1", "Lyon")}, node("n1", "Lyon")},
};

TEST(NodeMerge, FoldRules) {
  for (const FoldCase& c : kFoldCases) {
    // Each case gets a fresh cell so that no case sees another's nodes.
    SwapCell<NodeMap> cell{new_node_map()};
    std::vector<std::pair<util::SocketAddress, NodeRecord>> list;
    for (const NodeRecord& n : c.sightings) list.emplace_back(v4(1), n);
    fold_valve_sdr_relay_nodes(cell, list);
    const auto map = cell.load();
    // ASSERT_EQ returns from the whole test, so the cases after a failing one do not run.
    ASSERT_EQ(map->size(), 1u) << c.what;
    EXPECT_EQ(map->at(v4(1)), c.expected) << c.what;
  }
}

TEST(NodeMerge, FoldAlwaysStoresANewMap) {
  SwapCell<NodeMap> cell{new_node_map()};
  // The check compares snapshot identity, not contents: even an empty fold must publish a new map.
  const auto before = cell.load();
  fold_valve_sdr_relay_nodes(cell, {});
  EXPECT_FALSE(cell.load() == before);
}

// Four writers each fold 200 distinct addresses (10.w.0.1 with ports 0 to 199), so 4 × 200 = 800
// entries must remain; a lost update would leave fewer.
TEST(NodeMerge, ConcurrentFoldsLoseNoNode) {
  SwapCell<NodeMap> cell{new_node_map()};
  std::vector<std::thread> writers;
  for (std::uint8_t w = 0; w < 4; ++w) {
    writers.emplace_back([&cell, w] {
      for (std::uint16_t i = 0; i < 200; ++i) {
        fold_valve_sdr_relay_nodes(cell, {{util::SocketAddress::v4(ipv4_bits(10, w, 0, 1), i), node("n")}});
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(cell.load()->size(), 800u);
}

// ---- Valve SDR answers and discovered nodes ---------------------------------------------

class ValveNodes : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  WatchReceiver<std::uint64_t> discovered = state->probing().discovered_nodes_generation().subscribe();
  // After a single store call the tests expect 1 on both receivers, so each call bumps each
  // generation once.
  WatchReceiver<std::uint64_t> active_route = state->sessions().active_route_generation().subscribe();

  // The target keys are the map's own keys, and the epoch is the current background probe
  // generation. ASSERT_TRUE here only leaves the helper, so a failed install does not stop the
  // calling test.
  void install_first_mile(FirstMileResultMap results) {
    FirstMileTargetKeys keys;
    for (const auto& [k, r] : results) keys.insert(k);
    const auto epoch = background_probe_generation(*state).value();
    ASSERT_TRUE(install_first_mile_measurements(*state, epoch, keys, std::move(results)).installed);
  }
};

// pop_id and datacenter are fixed, so merged records show which texts came from first mile.
// addr_text and node_addr describe the same address.
FirstMileResult first_mile_result(std::string node_id, util::SocketAddress addr, std::string city = "FM-city") {
  FirstMileResult r;
  r.outcome = FirstMileOutcome::Measured;
  r.rtt_ewma_ms = 10;
  r.jitter_ewma_ms = 1;
  r.node_id = std::move(node_id);
  r.pop_id = "fm-pop";
  r.city = std::move(city);
  r.datacenter = "FM-dc";
  r.addr_text = addr.to_string();
  r.node_addr = addr;
  return r;
}

TEST_F(ValveNodes, AnswerNodesAreRecordedInOrderAndBadOnesSkipped) {
  ValveSdrAnswerNodes answer;
  // Trace: e1 is egress at .1 and r1 is an entry at .2. The nullopt, "relay.example:1" and "not an
  // address" endpoints are skipped. e1 reappears as an entry at .1 and is merged, and r3 is added
  // under its IPv6 address, which makes three nodes.
  answer.pops.push_back({"fra", {ValveSdrBundleNodes{endpoint("e1", "10.0.0.1:27015", "Frankfurt", "dc1"),
                                                      {endpoint("r1", "10.0.0.2:27015"), std::nullopt,
                                                       endpoint("r2", "relay.example:1"),
                                                       endpoint("e1", "10.0.0.1:27015", "", "dc1b")}},
                                  ValveSdrBundleNodes{std::nullopt, {endpoint("r3", "[2001:db8::7]:9000")}},
                                  ValveSdrBundleNodes{endpoint("e2", "not an address"), {}}}});
  store_valve_sdr_relay_nodes(*state, answer);

  const auto nodes = state->probing().valve_sdr_relay_nodes().load();
  ASSERT_EQ(nodes->size(), 3u);
  // Seen as egress, then as the entry of a route of its own bundle; the entry's
  // non-empty datacenter wins, its empty city does not.
  EXPECT_EQ(nodes->at(v4(1)), (NodeRecord{"e1", "", "", "Frankfurt", "dc1b", "", true, true}));
  EXPECT_EQ(nodes->at(v4(2)), node("r1", "", "", true, false));
  auto v6 = util::parse_socket_address("[2001:db8::7]:9000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(nodes->at(*v6), node("r3", "", "", true, false));
  EXPECT_EQ(discovered.borrow(), 1u);
  EXPECT_EQ(active_route.borrow(), 1u) << "the route state is republished";
}

TEST_F(ValveNodes, AnswerWithoutBundlesStillRefreshes) {
  const auto before = state->probing().valve_sdr_relay_nodes().load();
  // An answer whose only POP has no bundles still stores a new, empty map and bumps both
  // generations.
  store_valve_sdr_relay_nodes(*state, ValveSdrAnswerNodes{{{"fra", {}}}});
  EXPECT_FALSE(state->probing().valve_sdr_relay_nodes().load() == before);
  EXPECT_TRUE(state->probing().valve_sdr_relay_nodes().load()->empty());
  EXPECT_EQ(discovered.borrow(), 1u);
  EXPECT_EQ(active_route.borrow(), 1u);
}

TEST_F(ValveNodes, NodeMapSelectsByFlagAndFillsFromFirstMile) {
  fold_valve_sdr_relay_nodes(state->probing().valve_sdr_relay_nodes(),
                             {{v4(1), node("entry-only", "", "", true, false)},
                              {v4(2), node("egress", "", "V-dc", false, true)},
                              {v4(3), node("both", "V-city", "", true, true)}});
  install_first_mile({{"pop-a", first_mile_result("egress", v4(50), "A-city")},
                      {"pop-b", first_mile_result("both", v4(51), "B-city")},
                      {"pop-c", first_mile_result("nobody", v4(52))}});

  const NodeMap egress = first_mile_node_map(*state, &NodeRecord::seen_as_egress);
  // Trace: v4(1) is entry-only and left out. v4(2) takes target pop-a, pop fm-pop, city A-city and
  // the first-mile address text, yet keeps its own V-dc. The result for "nobody" matches no relay
  // node and is ignored.
  ASSERT_EQ(egress.size(), 2u) << "a node seen only as an entry is left out";
  // The Valve node's empty city comes from the first-mile result of its id.
  EXPECT_EQ(egress.at(v4(2)), (NodeRecord{"egress", "pop-a", "fm-pop", "A-city", "V-dc", v4(50).to_string()}));
  EXPECT_EQ(egress.at(v4(3)).city, "V-city");
  EXPECT_FALSE(egress.at(v4(3)).seen_as_entry) << "flags are not part of the value";

  const NodeMap entry = first_mile_node_map(*state, &NodeRecord::seen_as_entry);
  ASSERT_EQ(entry.size(), 2u);
  // entry-only has no first-mile result of its id, so it stays as folded apart from its cleared
  // entry flag.
  EXPECT_EQ(entry.at(v4(1)), node("entry-only"));
}

TEST_F(ValveNodes, FirstMileResultsJoinTheEntryNodes) {
  fold_valve_sdr_relay_nodes(state->probing().valve_sdr_relay_nodes(),
                             {{v4(1), node("valve-1", "", "", true, false)},
                              {v4(2), node("", "V-city", "", true, false)},
                              {v4(3), node("valve-3", "", "", true, false)}});
  install_first_mile({
      {"a", first_mile_result("other", v4(1))},     // another node's address: dropped
      {"b", first_mile_result("fm-2", v4(2))},      // stored node without id: merged
      {"c", first_mile_result("valve-3", v4(3))},   // same id: merged
      {"d", first_mile_result("", v4(4))},          // new address, no id: added
  });
  const NodeMap nodes = discovered_nodes_from_first_mile(*state);
  ASSERT_EQ(nodes.size(), 4u);
  // The result for "other" at this address is dropped, so valve-1 keeps its empty texts.
  EXPECT_EQ(nodes.at(v4(1)), node("valve-1"));
  EXPECT_EQ(nodes.at(v4(2)), (NodeRecord{"fm-2", "b", "fm-pop", "V-city", "FM-dc", v4(2).to_string()}));
  EXPECT_EQ(nodes.at(v4(3)).target_key, "c");
  EXPECT_EQ(nodes.at(v4(4)), (NodeRecord{"", "d", "fm-pop", "FM-city", "FM-dc", v4(4).to_string()}));
}

TEST_F(ValveNodes, DiscoveredListIsSortedByKindIdAndAddress) {
  // Trace: kind 1 holds z at .7 plus the first-mile results for a at .20 and .10. Id "a" sorts
  // before "z", and ".10" before ".20" as text. Kind 2 holds a at .8 and b at .9.
  fold_valve_sdr_relay_nodes(state->probing().valve_sdr_relay_nodes(),
                             {{v4(9), node("b", "", "", false, true)},
                              {v4(8), node("a", "", "", false, true)},
                              {v4(7), node("z", "", "", true, false)}});
  install_first_mile({{"p", first_mile_result("a", v4(20))}, {"q", first_mile_result("a", v4(10))}});
  refresh_discovered_nodes(*state);
  const auto list = state->probing().discovered_nodes().load();
  std::vector<std::pair<std::int32_t, std::string>> order;
  for (const auto& e : *list) order.emplace_back(e.kind, e.addr_text);
  EXPECT_EQ(order, (std::vector<std::pair<std::int32_t, std::string>>{{1, "10.0.0.10:27015"},
                                                                      {1, "10.0.0.20:27015"},
                                                                      {1, "10.0.0.7:27015"},
                                                                      {2, "10.0.0.8:27015"},
                                                                      {2, "10.0.0.9:27015"}}));
}

// ---- bundle choice ---------------------------------------------------------------

RouteBundle bundle(std::string egress, double cost, std::vector<RouteBundleRoute> routes) {
  // Aggregate order: egress node id, cost, routes. route() builds id, first node id, hop count.
  return {std::move(egress), cost, std::move(routes)};
}
RouteBundleRoute route(std::string first_node, std::uint32_t hops, std::uint64_t id = 1) {
  return {id, std::move(first_node), hops};
}

// Parameter order: exact hop count, single hop, three or four hops.
RoutingTestOverrides overrides(std::uint32_t exact, bool single, bool three_four) {
  RoutingTestOverrides o;
  o.exact_route_hops = exact;
  o.require_single_hop = single;
  o.require_three_or_four_hops = three_four;
  return o;
}

struct EligibleCase {
  const char* what;
  RoutingTestOverrides overrides;
  RouteBundle bundle;
  bool eligible;
};

// In the last case, e/4 passes single-hop but not exact 3, x/3 passes exact but not single-hop,
// and only e/3 passes both, which makes the bundle eligible.
const EligibleCase kEligibleCases[] = {
    {"no overrides, one route", {}, bundle("e", 1, {route("x", 2)}), true},
    {"no routes", {}, bundle("e", 1, {}), false},
    {"no routes whatever the overrides", overrides(3, true, true), bundle("e", 1, {}), false},
    {"single hop, first node is the egress", overrides(0, true, false), bundle("e", 1, {route("e", 1)}), true},
    {"single hop, other first node", overrides(0, true, false), bundle("e", 1, {route("x", 1)}), false},
    {"single hop, both ids empty", overrides(0, true, false), bundle("", 1, {route("", 1)}), false},
    {"three or four, only 2 and 5", overrides(0, false, true), bundle("e", 1, {route("x", 2), route("x", 5)}),
     false},
    {"three or four, a 4-hop route", overrides(0, false, true),
     bundle("e", 1, {route("x", 2), route("x", 5), route("x", 4)}), true},
    {"exact 3 with 3 and 4", overrides(3, false, false), bundle("e", 1, {route("x", 4), route("x", 3)}), true},
    {"exact 3 with only 4", overrides(3, false, false), bundle("e", 1, {route("x", 4)}), false},
    {"exact 5 with three-or-four", overrides(5, false, true), bundle("e", 1, {route("x", 5)}), false},
    {"exact 4 with three-or-four", overrides(4, false, true), bundle("e", 1, {route("x", 3), route("x", 4)}), true},
    {"single and exact on one route", overrides(3, true, false),
     bundle("e", 1, {route("e", 4), route("x", 3), route("e", 3)}), true},
};

TEST(BundleChoice, EligibilityTable) {
  for (const EligibleCase& c : kEligibleCases) {
    // EXPECT_EQ keeps the loop going, so every failing case is reported.
    EXPECT_EQ(bundle_has_eligible_route(c.overrides, c.bundle), c.eligible) << c.what;
  }
}

ValveSdrRouteEntry answered(std::vector<RouteBundle> bundles) {
  ValveSdrRouteEntry e;
  e.kind = kValveSdrEntryAnswered;
  e.bundles = std::make_shared<const std::vector<RouteBundle>>(std::move(bundles));
  return e;
}

TEST(BundleChoice, LowestCostAsFloatAndTiesKeepTheEarlier) {
  // Trace without overrides: d costs 1.0 but has no routes, and c's 2.0000000001 rounds to 2.0f
  // and ties with b, so b wins as the earlier bundle. With exact 3, b's only route has 2 hops, so
  // c wins.
  const auto entry = answered({bundle("a", 5.0, {route("x", 3)}), bundle("b", 2.0, {route("x", 2)}),
                               bundle("c", 2.0000000001, {route("x", 3)}), bundle("d", 1.0, {})});
  const RouteBundle* best = select_best_bundle(entry, {});
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->egress_node_id, "b") << "the routeless cheaper bundle is not eligible";
  best = select_best_bundle(entry, overrides(3, false, false));
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->egress_node_id, "c") << "equal as 32-bit floats would keep b; b has no 3-hop route";
  const auto tie = answered({bundle("first", 2.0, {route("x", 3)}), bundle("second", 2.0000000001, {route("x", 3)})});
  EXPECT_EQ(select_best_bundle(tie, {})->egress_node_id, "first");
  // An answered entry with an empty bundle list, and a default entry with no bundle list at all,
  // both give null.
  EXPECT_EQ(select_best_bundle(answered({}), {}), nullptr);
  EXPECT_EQ(select_best_bundle(ValveSdrRouteEntry{}, {}), nullptr);
}

// ---- Valve SDR route availability ----------------------------------------------------------

class ValveRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  WatchReceiver<std::uint64_t> readiness = state->routes().valve_sdr_route_generation().subscribe();

  static ValveSdrRouteStore routes(std::initializer_list<std::pair<Ipv4Bits, ValveSdrRouteEntry>> entries) {
    ValveSdrRouteStore store = new_ipv4_map<ValveSdrRouteEntry>();
    for (const auto& [k, v] : entries) store.insert_or_assign(k, v);
    return store;
  }
  std::uint64_t counter() const { return readiness.borrow(); }
};

const Ipv4Bits kRelayA = ipv4_bits(155, 133, 1, 1);
const Ipv4Bits kRelayB = ipv4_bits(155, 133, 1, 2);

TEST_F(ValveRoutes, ReadinessCounterFollowsUsableRoutes) {
  const ValveSdrRouteEntry usable = answered({bundle("e", 1, {route("x", 3)})});
  const ValveSdrRouteEntry unusable = answered({bundle("e", 1, {})});
  ValveSdrRouteEntry unanswered = usable;
  // A kind of 0 is not answered, so the usable bundle inside does not count.
  unanswered.kind = 0;

  EXPECT_FALSE(apply_valve_sdr_routes(*state, routes({{kRelayA, unanswered}})));
  EXPECT_EQ(counter(), 0u);
  EXPECT_TRUE(apply_valve_sdr_routes(*state, routes({{kRelayA, usable}})));
  EXPECT_EQ(counter(), 1u);
  EXPECT_TRUE(apply_valve_sdr_routes(*state, routes({{kRelayB, usable}})));
  EXPECT_EQ(counter(), 2u);
  // An empty answer or one without a usable route leaves the counter alone
  // while the store still has a usable route.
  EXPECT_TRUE(apply_valve_sdr_routes(*state, routes({})));
  EXPECT_TRUE(apply_valve_sdr_routes(*state, routes({{kRelayB, unusable}})));
  EXPECT_EQ(counter(), 2u);
  // The last usable route replaced: back to 0.
  EXPECT_FALSE(apply_valve_sdr_routes(*state, routes({{kRelayA, unusable}})));
  EXPECT_EQ(counter(), 0u);
  // Both relay entries stay in the store although neither is usable.
  EXPECT_EQ(state->routes().valve_sdr_route_store().load()->size(), 2u);
}

TEST_F(ValveRoutes, OverridesDecideUsability) {
  // Exact 4 makes the 3-hop route at A unusable. B's 4-hop route is the first usable one, so the
  // counter goes to 1.
  ASSERT_TRUE(state->routes().set_routing_test_overrides(overrides(4, false, false)).has_value());
  EXPECT_FALSE(apply_valve_sdr_routes(*state, routes({{kRelayA, answered({bundle("e", 1, {route("x", 3)})})}})));
  EXPECT_TRUE(apply_valve_sdr_routes(*state, routes({{kRelayB, answered({bundle("e", 1, {route("x", 4)})})}})));
  EXPECT_EQ(counter(), 1u);
}

TEST_F(ValveRoutes, ProbedRouteRefreshedWhenTheAnswerCoversTheActiveRoutesServer) {
  // Each call to refresh_active_route_probe_state shows up as a bump of this generation.
  auto refreshes = state->sessions().alternative_route_probe_generation().subscribe();
  const ValveSdrRouteEntry usable = answered({bundle("e", 1, {route("x", 3)})});
  ActiveRoute direct;
  direct.set_state(kActiveRouteDirect);
  direct.set_game_server_addr("155.133.1.1:27015");
  state->sessions().active_route().store(direct);

  apply_valve_sdr_routes(*state, routes({{kRelayB, usable}}));
  EXPECT_EQ(refreshes.borrow(), 0u) << "another relay";
  apply_valve_sdr_routes(*state, routes({{kRelayA, usable}}));
  EXPECT_EQ(refreshes.borrow(), 1u);

  direct.set_state(kActiveRouteWaiting);
  state->sessions().active_route().store(direct);
  apply_valve_sdr_routes(*state, routes({{kRelayA, usable}}));
  EXPECT_EQ(refreshes.borrow(), 1u) << "no overlay or direct route";

  direct.set_state(kActiveRouteOverlay);
  direct.set_game_server_addr("[2001:db8::1]:27015");
  state->sessions().active_route().store(direct);
  apply_valve_sdr_routes(*state, routes({{kRelayA, usable}}));
  EXPECT_EQ(refreshes.borrow(), 1u) << "server not an IPv4 socket address";
}

TEST_F(ValveRoutes, CounterSaturates) {
  // The counter is preset to the maximum. A usable answer would raise it, but it stays there while
  // the call still reports a usable store.
  state->routes().valve_sdr_route_generation().send(kU64Max);
  EXPECT_TRUE(apply_valve_sdr_routes(*state, routes({{kRelayA, answered({bundle("e", 1, {route("x", 3)})})}})));
  EXPECT_EQ(counter(), kU64Max);
}

}  // namespace
}  // namespace tolv::state
