/*
 * Unit tests for the destination route store. They check that stored bundle sets resolve or filter
 * under the routing test overrides of the moment, that concurrent installs all survive, and that
 * an install never replaces a later one. Refusals are kept only for the current first-mile
 * generation, and the store's log events are checked for their message, level and field order.
 * apply_route_answer_if_current must drop answers from a replaced run or policy and record relay
 * nodes for accepted ones. Route RTT comparisons read either the stored entry or an installed
 * overlay decision. Most tests share one core state and one store through StoreFixture.
 */
#include "destination_route_store/destination_route_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "routing/route_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/probing/first_mile.hpp"
#include "state/probing/valve_sdr.hpp"

namespace tolv::destination_route_store {
namespace {

namespace rtest = routing::test;
using routing::FallbackClass;

const util::SocketAddress kServer = util::SocketAddress::v4({192, 0, 2, 10}, 27015);

// A group as the route provider answers it, turned into the stored form.
routing::DestinationBundleSet bundle_set(const std::vector<rtest::pb::BundleCandidate>& bundles, int kind = 3,
                                         const std::string& pop = "fra") {
  routing::RouteAnswer answer;
  auto set = routing::destination_bundle_set(answer, pop, rtest::group(kind, {"192.0.2.10"}, bundles));
  return set ? std::move(*set) : routing::DestinationBundleSet{};
}

// Two bundles: the cheaper one (egress "e-cheap") with two routes of close RTT.
routing::DestinationBundleSet two_bundles(int kind = 3) {
  return bundle_set({rtest::bundle("e-dear", 9.0, {{.id = 7, .entry_node = "n7", .entry_addr = "198.51.100.7:7000"}},
                                   "203.0.113.9:7000"),
                     rtest::bundle("e-cheap", 2.0,
                                   {{.id = 11, .entry_node = "n1", .entry_addr = "198.51.100.1:7000", .rtt_ms = 20.0},
                                    {.id = 12, .entry_node = "n2", .entry_addr = "198.51.100.2:7000", .rtt_ms = 25.0}})},
                    kind);
}

class StoreFixture : public ::testing::Test {
 protected:
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1);
  DestinationRouteStore store;

  void set_overrides(state::RoutingTestOverrides overrides) { state->routes().set_routing_test_overrides(overrides); }
  void set_first_mile_generation(std::uint64_t generation) {
    state->probing().first_mile_measurements().store(state::FirstMileMeasurements(generation, {}, {}));
  }
};

// ---- resolution -------------------------------------------------------------------

TEST_F(StoreFixture, ResolutionUnderTheRoutingTestOverrides) {
  struct Case {
    const char* name;
    state::RoutingTestOverrides overrides;
    routing::DestinationBundleSet set;
    enum { Resolved, Filtered, None } expected;
  };
  const std::vector<Case> cases = {
      {"no overrides", {}, two_bundles(), Case::Resolved},
      {"a Valve relay destination names its pop", {}, two_bundles(1), Case::Resolved},
      {"force one path filters no route", {.force_one_overlay_path = true}, two_bundles(), Case::Resolved},
      {"exact hops 3 match", {.exact_route_hops = 3}, two_bundles(), Case::Resolved},
      {"exact hops 5 refuse every route", {.exact_route_hops = 5}, two_bundles(), Case::Filtered},
      {"single hop: entries are not the egress", {.require_single_hop = true}, two_bundles(), Case::Filtered},
      {"no bundle at all, hop filter set", {.exact_route_hops = 3}, routing::DestinationBundleSet{}, Case::None},
      {"no bundle at all, only force one path", {.force_one_overlay_path = true}, routing::DestinationBundleSet{},
       Case::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestinationCandidateEntry entry{c.set, 1, c.set.bundles.size(), 0};
    const auto result = resolve_stored_bundle(entry, kServer, BundleCandidateSource::LocalInventory, c.overrides);
    switch (c.expected) {
      case Case::Resolved: {
        const auto* resolved = std::get_if<std::shared_ptr<const ResolvedCandidate>>(&result);
        ASSERT_TRUE(resolved);
        const state::OverlayRouteRecord& route = *(*resolved)->route;
        EXPECT_EQ(route.egress_node_id, "e-cheap");
        EXPECT_EQ(route.destination, kServer);
        ASSERT_FALSE(route.ingress_routes.empty());
        EXPECT_EQ(route.ingress_routes[0].route_id, 11u);
        EXPECT_EQ(route.ingress_routes[0].entry_addr, util::SocketAddress::v4({198, 51, 100, 1}, 7000));
        // Two close routes make two paths, unless one path is forced.
        EXPECT_EQ(route.ingress_routes.size(), c.overrides.force_one_overlay_path ? 1u : 2u);
        EXPECT_EQ(route.single_route, c.overrides.force_one_overlay_path);
        EXPECT_EQ(route.ingress_routes[0].full_route_rtt_ms, 20.0);
        EXPECT_EQ(route.route_cost, 2.0);
        EXPECT_EQ(route.valve_pop_code, c.set.destination_kind == 1 ? std::optional<std::string>("fra") : std::nullopt);
        EXPECT_EQ((*resolved)->destination_pop_id, "fra");
        EXPECT_EQ((*resolved)->source, BundleCandidateSource::LocalInventory);
        break;
      }
      case Case::Filtered: {
        const auto* filtered = std::get_if<FilteredCandidate>(&result);
        ASSERT_TRUE(filtered);
        EXPECT_EQ(filtered->destination_pop_id, "fra");
        EXPECT_EQ(filtered->destination_kind, 3u);
        break;
      }
      case Case::None:
        EXPECT_TRUE(std::holds_alternative<NoStoredBundle>(result));
        break;
    }
  }
}

TEST_F(StoreFixture, AFreshAnswerIsStoredAndSharedByEveryPortOfTheAddress) {
  EXPECT_FALSE(store.select_stored_bundle_for_request(*state, kServer)) << "nothing stored yet";
  const auto fresh = store.select_stored_bundle(*state, two_bundles(), kServer);
  const auto* resolved = std::get_if<std::shared_ptr<const ResolvedCandidate>>(&fresh);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)->source, BundleCandidateSource::VexorExactResponse);
  EXPECT_EQ(store.stored_bundle_counts(*kServer.v4_bits()), (BundleCounts{2, 3}));

  const auto other_port = util::SocketAddress::v4({192, 0, 2, 10}, 27016);
  const auto stored = store.select_stored_bundle_for_request(*state, other_port);
  ASSERT_TRUE(stored);
  const auto* again = std::get_if<std::shared_ptr<const ResolvedCandidate>>(&*stored);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->source, BundleCandidateSource::LocalInventory);
  EXPECT_EQ((*again)->route->destination, other_port);

  // A later answer without a selectable bundle stores nothing: the earlier entry stays.
  EXPECT_TRUE(std::holds_alternative<NoStoredBundle>(
      store.select_stored_bundle(*state, routing::DestinationBundleSet{}, kServer)));
  EXPECT_EQ(store.stored_bundle_counts(*kServer.v4_bits()), (BundleCounts{2, 3}));

  // The stored entry is judged under the overrides of the moment.
  set_overrides({.exact_route_hops = 5});
  const auto filtered = store.select_stored_bundle_for_request(*state, kServer);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(std::holds_alternative<FilteredCandidate>(*filtered));
  EXPECT_EQ(store.stored_bundle_counts(0x01020304u), (BundleCounts{0, 0}));
}

// ---- merges -----------------------------------------------------------------------

TEST_F(StoreFixture, ConcurrentMergesAllSurvive) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  const auto proto = two_bundles();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        const state::Ipv4Bits key = 0x0A000000u + static_cast<state::Ipv4Bits>(t * 1000 + i);
        store.store_destination_candidates({{key, make_candidate_entry(store, proto)}});
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  const auto map = store.candidates();
  EXPECT_EQ(map->size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::size_t seen = 0;
  map->for_each([&](state::Ipv4Bits, const DestinationCandidateEntry&) { ++seen; });
  EXPECT_EQ(seen, map->size());
}

// An install built from an earlier answer racing a later one for the same address
// never lands over it, whichever publishes first.
TEST_F(StoreFixture, AnEarlierAnswerNeverReplacesALaterOne) {
  const state::Ipv4Bits key = *kServer.v4_bits();
  const auto proto = two_bundles();
  for (int round = 0; round < 200; ++round) {
    const auto earlier = make_candidate_entry(store, proto);
    const auto later = make_candidate_entry(store, proto);
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go.load()) {
      }
      store.store_destination_candidates({{key, earlier}});
    });
    std::thread b([&] {
      while (!go.load()) {
      }
      store.store_destination_candidates({{key, later}});
    });
    go.store(true);
    a.join();
    b.join();
    ASSERT_EQ(store.candidates()->find(key), later) << "round " << round;
  }
  EXPECT_EQ(store.candidates()->size(), 1u);
}

// ---- first-mile generations -------------------------------------------------------

TEST_F(StoreFixture, FirstMileRefusalsFollowTheGeneration) {
  logging::CaptureSink capture(logging::Level::kDebug);
  set_first_mile_generation(8);

  struct Case {
    const char* name;
    FallbackClass fallback_class;
    std::uint32_t reason;
    std::uint64_t request_generation;
    std::optional<std::uint64_t> kept;
    bool stale_logged;
  };
  const std::vector<Case> cases = {
      {"answered under 7 while 8 is current", FallbackClass::Retryable, 10, 7, std::nullopt, true},
      {"rate_limited is never kept", FallbackClass::Retryable, 7, 8, std::nullopt, false},
      {"no_routes with the first-mile reason is never kept", FallbackClass::NoRoutes, 10, 8, std::nullopt, false},
      {"timeout is never kept", FallbackClass::Timeout, 0, 8, std::nullopt, false},
      {"answered under 8", FallbackClass::Retryable, 10, 8, 8u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    EXPECT_EQ(cache_first_mile_unavailable(*state, c.fallback_class, c.reason, c.request_generation), c.kept);
    const auto stale = capture.find("stale first-mile unavailable response not cached");
    ASSERT_EQ(stale.size(), c.stale_logged ? 1u : 0u);
    if (c.stale_logged) {
      EXPECT_EQ(stale[0].target, kTarget);
      EXPECT_EQ(stale[0].level, logging::Level::kDebug);
      EXPECT_EQ(stale[0].field("reason"), "client_first_mile_ineligible");
      EXPECT_EQ(stale[0].field("request_first_mile_generation"), "7");
      EXPECT_EQ(stale[0].field("current_first_mile_generation"), "8");
    }
  }
  const auto marker = state::cached_first_mile_unavailable(*state);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->generation, 8u);
  set_first_mile_generation(9);
  EXPECT_FALSE(state::cached_first_mile_unavailable(*state)) << "generation 9 asks again";
}

// ---- events -----------------------------------------------------------------------

std::vector<std::string> names(const logging::CapturedEvent& event) {
  std::vector<std::string> out;
  for (const auto& f : event.fields) out.push_back(f.name);
  return out;
}

TEST(DestinationRouteStoreEvents, MessagesLevelsAndFieldsInOrder) {
  logging::CaptureSink capture(logging::Level::kDebug);
  struct Case {
    const char* message;
    logging::Level level;
    std::vector<std::string> fields;
    std::function<void()> emit;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Case> cases = {
      {"overlay bundle candidate filtered",
       logging::Level::kInfo,
       {"dest", "bundle_count", "route_count", "reason"},
       [] { log_bundle_candidate_filtered(kServer, 2, 3); },
       {{"dest", "192.0.2.10:27015"}, {"reason", "routing_test_override_filtered"}}},
      {"overlay bundle candidate resolved",
       logging::Level::kDebug,
       {"dest", "source", "bundle_count", "route_count", "vexor_request_elapsed_ms"},
       [] { log_bundle_candidate_resolved(kServer, BundleCandidateSource::VexorExactResponse, 2, 3, 41); },
       {{"source", "VexorExactResponse"}, {"vexor_request_elapsed_ms", "41"}}},
      {"overlay bundle candidate unavailable",
       logging::Level::kInfo,
       {"dest", "fallback_class", "reason", "client_request_id", "vexor_request_elapsed_ms"},
       [] { log_bundle_candidate_unavailable(kServer, FallbackClass::Timeout, 0, "req-1", 3000); },
       {{"fallback_class", "timeout"}, {"reason", "timeout"}, {"client_request_id", "req-1"}}},
      {"overlay bundle candidate unavailable",
       logging::Level::kInfo,
       {"dest", "fallback_class", "reason", "client_request_id", "first_mile_generation", "vexor_request_elapsed_ms"},
       [] { log_bundle_unavailable_for_generation(kServer, FallbackClass::Retryable, 10, "req-2", 8u, 12); },
       {{"reason", "client_first_mile_ineligible"}, {"first_mile_generation", "8"}}},
      {"overlay bundle candidate unavailable",
       logging::Level::kInfo,
       {"dest", "fallback_class", "reason", "client_request_id", "vexor_request_elapsed_ms"},
       [] { log_bundle_unavailable_for_generation(kServer, FallbackClass::NoRoutes, 4, "req-3", std::nullopt, 12); },
       {{"fallback_class", "no_routes"}, {"reason", "dest_excluded"}}},
      {"overlay bundle candidate unavailable suppressed",
       logging::Level::kDebug,
       {"dest", "fallback_class", "reason", "first_mile_generation"},
       [] { log_bundle_candidate_suppressed(kServer, FallbackClass::Retryable, 8, 8); },
       {{"fallback_class", "retryable"}, {"reason", "client_candidate_set_empty"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fields));
    capture.clear();
    c.emit();
    const auto events = capture.find(c.message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(names(events[0]), c.fields);
    for (const auto& [name, value] : c.values) EXPECT_EQ(events[0].field(name), value) << name;
  }
}

// ---- runtime guard ------------------------------------------------------------------

TEST_F(StoreFixture, AnAnswerOfAReplacedRunOrPolicyIsNotApplied) {
  state->control().install_runtime_identity(5);
  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  const auto egress = util::SocketAddress::v4({203, 0, 113, 3}, 7000);

  EXPECT_FALSE(apply_route_answer_if_current(*state, 4, policy, store, two_bundles(), kServer)) << "replaced run";
  EXPECT_FALSE(apply_route_answer_if_current(*state, 5, policy + 1, store, two_bundles(), kServer)) << "policy moved";
  EXPECT_EQ(store.candidates()->size(), 0u);
  EXPECT_FALSE(state->probing().valve_sdr_relay_nodes().load()->contains(egress));

  const auto applied = apply_route_answer_if_current(
      *state, 5, policy, store,
      bundle_set({rtest::bundle("e1", 1.0, {{.id = 3, .entry_node = "n3", .entry_addr = "198.51.100.3:7000"}})}),
      kServer);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const ResolvedCandidate>>(*applied));
  const auto nodes = state->probing().valve_sdr_relay_nodes().load();
  ASSERT_TRUE(nodes->contains(egress));
  EXPECT_TRUE(nodes->at(egress).seen_as_egress);
  const auto entry = util::SocketAddress::v4({198, 51, 100, 3}, 7000);
  ASSERT_TRUE(nodes->contains(entry));
  EXPECT_TRUE(nodes->at(entry).seen_as_entry);
}

// ---- stored route RTTs --------------------------------------------------------------

TEST_F(StoreFixture, CompareStoredRouteRtts) {
  // Route 1 is answered twice (the later answer counts); route 3's RTT is no
  // usable value; route 4 is never answered.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  store.select_stored_bundle(
      *state,
      bundle_set({rtest::bundle("e1", 1.0,
                                {{.id = 1, .entry_node = "n1", .entry_addr = "198.51.100.1:7000", .rtt_ms = 30.0},
                                 {.id = 2, .entry_node = "n2", .entry_addr = "198.51.100.2:7000", .rtt_ms = 40.0}}),
                  rtest::bundle("e2", 2.0,
                                {{.id = 1, .entry_node = "n1", .entry_addr = "198.51.100.1:7000", .rtt_ms = 45.0},
                                 {.id = 3, .entry_node = "n3", .entry_addr = "198.51.100.3:7000", .rtt_ms = nan},
                                 {.id = 5, .entry_node = "n5", .entry_addr = "198.51.100.5:7000", .rtt_ms = 0.0}})}),
      kServer);
  const state::Ipv4Bits key = *kServer.v4_bits();
  using C = StoredRouteRttComparison;
  struct Case {
    const char* name;
    std::size_t count;
    std::uint64_t a;
    std::uint64_t b;
    C expected;
  };
  const std::vector<Case> stored_cases = {
      {"one route", 1, 1, 2, {.single_route = true}},
      {"two equal ids", 2, 2, 2, {.single_route = true}},
      {"no routes", 0, 1, 2, {}},
      {"three routes", 3, 1, 2, {}},
      {"last match wins; B faster", 2, 1, 2, {true, 45.0, true, 40.0, true, false}},
      {"B slower", 2, 2, 1, {true, 40.0, true, 45.0, false, false}},
      {"NaN is unknown", 2, 3, 2, {false, 0.0, true, 40.0, false, false}},
      {"zero is unknown", 2, 2, 5, {true, 40.0, false, 0.0, false, false}},
      {"unanswered id", 2, 4, 1, {false, 0.0, true, 45.0, false, false}},
  };
  for (const Case& c : stored_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_stored_route_rtts(*state, store, key, c.count, c.a, c.b), c.expected);
  }
  EXPECT_EQ(compare_stored_route_rtts(*state, store, 0x01020304u, 2, 1, 2), C{}) << "nothing stored";

  // An installed overlay decision over exactly A and B answers with the RTTs it was
  // chosen with; any other pair still reads the stored entry.
  auto route = std::make_shared<state::OverlayRouteRecord>();
  route->ingress_routes.resize(2);
  route->ingress_routes[0].route_id = 1;
  route->ingress_routes[0].full_route_rtt_ms = 50.0;
  route->ingress_routes[1].route_id = 2;
  route->ingress_routes[1].full_route_rtt_ms = 10.0;
  auto routes = state::new_ipv4_map<state::RouteEntry>();
  routes.emplace(key, state::RouteEntry{9, nullptr, state::SharedRoute{route}});
  state->packet_path().destination_routes().store(routes);
  const std::vector<Case> installed_cases = {
      {"installed pair", 2, 1, 2, {true, 50.0, true, 10.0, true, false}},
      {"installed pair reversed", 2, 2, 1, {true, 10.0, true, 50.0, false, false}},
      {"another pair reads the store", 2, 1, 3, {true, 45.0, false, 0.0, false, false}},
      {"single route stays single", 1, 1, 2, {.single_route = true}},
  };
  for (const Case& c : installed_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_stored_route_rtts(*state, store, key, c.count, c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace tolv::destination_route_store
