/*
 * Tests the active-route quality report: stale and start records, whether the overlay's
 * loss-mitigation setting held across a probe window, when a tick is due to evaluate, republishing
 * when the copy-target view changes, per-route quality records and their copy order, and the copy
 * plan chosen from stored RTTs or an installed decision. Most tests share one overlay route and
 * the probe plan derived from it through the fixture. The evaluation tests publish through a
 * client core state and watch its quality generation to see whether a tick published anything.
 */
#include <gtest/gtest.h>

#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "routing/route_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
using probe_observability::ProbeSurface;

// Four entries: 11 and 12 are usable, while the entry with id 0 and the one with an unparsable
// address are the two the start record's probe path leaves out.
pb::ActiveRoute overlay_route() {
  pb::ActiveRoute route;
  route.set_state(2);
  route.set_traffic_session_id("ts1");
  route.set_target_process("cs2.exe");
  route.set_game_server_addr("192.0.2.10:27015");
  route.set_egress_addr("198.51.100.1:4000");
  route.set_destination_kind(3);
  for (auto [id, addr] : {std::pair<std::uint64_t, const char*>{11, "203.0.113.1:5000"}, {0, "203.0.113.9:5000"},
                         {12, "203.0.113.2:5000"}, {13, "not an address"}}) {
    auto* e = route.add_route_entries();
    e->set_route_id(id);
    e->set_entry_addr(addr);
    e->set_entry_node_id("n" + std::to_string(id));
    e->set_hop_count(2);
  }
  return route;
}

struct ReportFixture : ::testing::Test {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  // Dereferenced without a check, so the fixture needs active_route_probe_target to accept this
  // route.
  ActiveRouteProbePlan plan = *state::active_route_probe_target(overlay_route());
};

TEST_F(ReportFixture, StaleStartAndProbePathRecords) {
  pb::ActiveRoute route = overlay_route();
  // The field is set but empty, which the stale record must treat as no decision id at all.
  route.mutable_selection_explanation()->set_decision_id("");
  auto stale = build_stale_quality(route, 5);
  EXPECT_TRUE(stale.stale());
  EXPECT_FALSE(stale.has_decision_id()) << "an empty decision id is none";
  // The stale record carries the same fingerprint as the route it was built from, so the two can
  // be matched later.
  EXPECT_EQ(stale.route_fingerprint(), state::route_fingerprint(route));
  EXPECT_FALSE(stale.has_overlay_probe_path());

  plan.decision_route = "d1";
  auto start = build_active_route_quality(plan, std::nullopt, std::nullopt, false, 7);
  EXPECT_FALSE(start.stale());
  EXPECT_FALSE(start.has_direct());
  EXPECT_FALSE(start.has_overlay());
  EXPECT_FALSE(start.has_overlay_loss_window_uniform());
  EXPECT_EQ(start.decision_id(), "d1");
  EXPECT_EQ(start.overlay_probe_path(), "198.51.100.1|11@203.0.113.1>192.0.2.10,12@203.0.113.2>192.0.2.10");
}

// A window is uniform only when every probe carried the same setting word; one probe with no word,
// or no probes at all, leaves the field unset.
TEST_F(ReportFixture, WindowUniformity) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> words;  // none: a probe sent with no setting
    std::optional<bool> uniform;
  } cases[] = {{"one setting", {(4u << 7) | 3, (4u << 7) | 3}, true},
               {"another revision", {(4u << 7) | 3, (5u << 7) | 3}, false},
               {"a probe without setting", {(4u << 7) | 3, std::nullopt}, std::nullopt},
               {"empty window", {}, std::nullopt}};
  for (const Case& c : cases) {
    ActiveRouteProbeState overlay(nullptr, ProbeSurface::ActiveRouteOverlay, clock);
    std::uint64_t seq = 1;
    for (const auto& word : c.words) {
      if (word) {
        // Each probe starts an attempt tagged with its setting word and is then answered after 10
        // ms, so it counts as a complete outcome in the window.
        overlay.fold_probe_event({AttemptStarted{seq, clock->now(), std::nullopt}}, *word);
        overlay.record_reply(seq, 10ms, std::nullopt);
      } else {
        // A timeout is recorded without a setting word, which is what turns the window's answer to
        // unknown.
        overlay.record_copy_timeout(seq);
      }
      ++seq;
    }
    pb::ActiveRouteQuality record;
    apply_window_uniformity(record, overlay);
    ASSERT_EQ(record.has_overlay_loss_window_uniform(), c.uniform.has_value()) << c.name;
    if (!c.uniform) continue;
    EXPECT_EQ(record.overlay_loss_window_uniform(), *c.uniform) << c.name;
    // The mitigation detail is written only when the window was uniform, so a false answer comes
    // without it.
    EXPECT_EQ(record.has_overlay_loss_mitigation(), *c.uniform) << c.name;
    if (*c.uniform) {
      // The expected revision 4 is the value the test shifted above the low seven bits of the
      // word.
      EXPECT_EQ(record.overlay_loss_mitigation().settings_revision(), 4u);
      EXPECT_EQ(record.overlay_loss_mitigation().manual_delay_ms(), 0u);
    }
  }
}

// Evaluation needs 64 outcomes on a path before it is due; here the third argument is false, where
// the next test passes true, and 500 direct timeouts still never make a tick due.
TEST_F(ReportFixture, DirectOutcomesWithoutADirectLegNeverMakeATickDue) {
  auto state = state::new_client_core_state(1, clock);
  ActiveRouteProbeState direct(nullptr, ProbeSurface::ActiveRouteDirect, clock);
  ActiveRouteProbeState overlay(nullptr, ProbeSurface::ActiveRouteOverlay, clock);
  for (std::uint64_t s = 1; s <= 500; ++s) direct.record_copy_timeout(s);
  RouteQualityContext context;
  const auto published = state->sessions().active_route_quality_generation().subscribe();
  evaluate_and_publish_quality(*state, plan, false, direct, overlay, context, 1, *clock);
  // The direct counter is left at 500 rather than reset, so these outcomes were not consumed.
  EXPECT_EQ(direct.outcomes_since_evaluation(), 500u);
  // Exactly 64 overlay outcomes reach the threshold, and evaluating resets the overlay counter to
  // zero.
  for (std::uint64_t s = 1; s <= 64; ++s) overlay.record_copy_timeout(s);
  evaluate_and_publish_quality(*state, plan, false, direct, overlay, context, 1, *clock);
  EXPECT_EQ(overlay.outcomes_since_evaluation(), 0u) << "the overlay path was due";
  EXPECT_EQ(direct.outcomes_since_evaluation(), 500u);
}

// Below 64 outcomes a tick republishes only when the view of the copy targets
// changed, and then the published report keeps its metrics.
TEST_F(ReportFixture, ANotDueTickRepublishesOnlyAChangedCopyTargetView) {
  auto state = state::new_client_core_state(1, clock);
  const pb::ActiveRoute route = overlay_route();
  // The route must be published and a route episode opened before the evaluation can publish a
  // report for it.
  state->sessions().publish_active_route_state(route, util::parse_socket_address("192.0.2.10:27015").value());
  const auto probed = current_probe_plan(*state);
  ASSERT_TRUE(probed);
  ASSERT_TRUE(state->sessions().open_route_episode(*probed, 1));
  ActiveRouteProbeState direct(nullptr, ProbeSurface::ActiveRouteDirect, clock);
  ActiveRouteProbeState overlay(nullptr, ProbeSurface::ActiveRouteOverlay, clock);
  RouteQualityContext context;
  // The per-route records are what the availability of each individual path in the report is read
  // from.
  context.route_entries = build_route_quality_records(*probed, route, clock);
  auto published = state->sessions().active_route_quality_generation().subscribe();
  // Marks the generation as seen before evaluating, so the return value shows only whether this
  // one tick published.
  auto tick = [&] {
    published.mark_seen();
    evaluate_and_publish_quality(*state, *probed, true, direct, overlay, context, 1, *clock);
    return published.has_changed();
  };
  auto availability = [&] {
    std::vector<bool> out;
    // One flag per individual path, in the order of the route records.
    for (const auto& path : state->sessions().active_route_quality()->individual_paths()) out.push_back(path.available());
    return out;
  };

  EXPECT_TRUE(tick()) << "nothing published yet";
  // No route is a copy target yet, so both paths show as unavailable.
  EXPECT_EQ(availability(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(tick()) << "an unchanged view";
  (void)activate_route_records({context.route_entries[1].record});
  // Activating the second route's record changes the copy-target view, which is enough to
  // republish even though no evaluation was due.
  EXPECT_TRUE(tick()) << "a route became a copy target";
  EXPECT_EQ(availability(), (std::vector<bool>{false, true}));
  // The republished report still has no overlay metrics, because fewer than 64 outcomes were
  // recorded.
  EXPECT_FALSE(state->sessions().active_route_quality()->has_overlay()) << "no evaluation was due";
  EXPECT_FALSE(tick());
}

TEST_F(ReportFixture, RecordedRoutesFollowTheCopyPlan) {
  RouteQualityContext context;
  context.route_entries = build_route_quality_records(plan, overlay_route(), clock);
  // Only routes 11 and 12 from the plan get records.
  ASSERT_EQ(context.route_entries.size(), 2u);
  // The route id is written as text in the path record.
  EXPECT_EQ(context.route_entries[1].path.route_id(), "12");
  EXPECT_EQ(context.route_entries[1].path.entry_node_id(), "n12");
  EXPECT_FALSE(context.route_entries[1].path.topology_complete());
  // The first field picks which route goes first, so copy 0 goes to the route at index 1; with
  // true in the second field only that route is recorded.
  auto records = recorded_routes(context, CopyChoice{1, false});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], context.route_entries[1].record) << "copy 0 goes to the second route's record";
  EXPECT_EQ(records[1], context.route_entries[0].record);
  EXPECT_EQ(recorded_routes(context, CopyChoice{1, true}).size(), 1u);

  // A plan whose routes repeat an id gets one entry.
  plan.hops.push_back(plan.hops[0]);
  // The duplicated hop repeats route 11, so the record count stays at two.
  EXPECT_EQ(build_route_quality_records(plan, overlay_route(), clock).size(), 2u);

}

// Without an installed decision over both routes, the stored answer's RTTs choose
// the route that goes first.
TEST_F(ReportFixture, CopyPlanOfRoutesTheDecisionDoesNotCarry) {
  namespace rtest = routing::test;
  auto state = state::new_client_core_state(1, clock);
  const util::SocketAddress server = util::SocketAddress::v4({192, 0, 2, 10}, 27015);
  const state::Ipv4Bits key = *server.v4_bits();
  destination_route_store::DestinationRouteStore store;
  routing::RouteAnswer answer;
  auto set = routing::destination_bundle_set(
      answer, "fra",
      rtest::group(3, {"192.0.2.10"},
                   {rtest::bundle("e1", 1.0,
                                  {{.id = 11, .entry_node = "n11", .entry_addr = "203.0.113.1:5000", .rtt_ms = 40.0},
                                   {.id = 12, .entry_node = "n12", .entry_addr = "203.0.113.2:5000", .rtt_ms = 30.0},
                                   {.id = 14, .entry_node = "n14", .entry_addr = "203.0.113.4:5000", .rtt_ms = 0.0}})}));
  ASSERT_TRUE(set);
  // The stored answer gives route 11 an RTT of 40 ms, route 12 30 ms and route 14 0 ms, all keyed
  // by the game server address.
  store.store_destination_candidates({{key, destination_route_store::make_candidate_entry(store, std::move(*set))}});

  struct Case {
    const char* name;
    const destination_route_store::DestinationRouteStore* store;
    state::Ipv4Bits server;
    std::vector<std::uint64_t> ids;
    CopyChoice expected;
  };
  // Without a decision, the route with the lower known RTT goes first: for 11 then 12, 30 ms beats
  // 40 ms, so index 1 leads; a single or repeated route is marked single, and any missing, zero or
  // extra route gives {0, false}.
  const std::vector<Case> cases = {
      {"one route", &store, key, {11}, {0, true}},
      {"the same route twice", &store, key, {11, 11}, {0, true}},
      {"the second is faster", &store, key, {11, 12}, {1, false}},
      {"the first is faster", &store, key, {12, 11}, {0, false}},
      {"an RTT of 0 is unknown", &store, key, {11, 14}, {0, false}},
      {"a route the answer lacks", &store, key, {11, 13}, {0, false}},
      {"nothing stored for the server", &store, key + 1, {11, 12}, {0, false}},
      {"no store", nullptr, key, {11, 12}, {0, false}},
      {"three routes", &store, key, {11, 12, 13}, {0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_plan_for_routes(*state, c.store, c.server, c.ids), c.expected) << c.name;
  }

  // An installed decision over exactly these routes keeps its own order.
  auto route = std::make_shared<state::OverlayRouteRecord>();
  // The installed decision covers routes 11 and 12 and prefers index 0, which is route 11.
  route->ingress_routes.resize(2);
  route->ingress_routes[0].route_id = 11;
  route->ingress_routes[1].route_id = 12;
  route->preferred_path = 0;
  route->single_route = false;
  auto routes = state::new_ipv4_map<state::RouteEntry>();
  routes.emplace(key, state::RouteEntry{9, nullptr, state::SharedRoute{route}});
  state->packet_path().destination_routes().store(routes);
  // The decision's preferred route 11 leads even though its stored RTT is slower; when the request
  // lists 12 first, route 11 sits at index 1.
  EXPECT_EQ(copy_plan_for_routes(*state, &store, key, {11, 12}), (CopyChoice{0, false}));
  EXPECT_EQ(copy_plan_for_routes(*state, &store, key, {12, 11}), (CopyChoice{1, false}));
}

TEST(GenerationIds, CountFromOneAndStopAtTheEnd) {
  std::atomic<std::uint64_t> counter{1};
  // Returns the counter's current value and then advances it, so a counter starting at 1 yields 1
  // and then 2.
  EXPECT_EQ(next_generation_id(counter), 1u);
  EXPECT_EQ(next_generation_id(counter), 2u);
  counter = UINT64_MAX;
  // At the largest value the call throws rather than wrapping around to zero.
  EXPECT_THROW(next_generation_id(counter), ProberInvariant);
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
