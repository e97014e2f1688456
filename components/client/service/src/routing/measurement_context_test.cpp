/*
 * Unit tests for the measurement plan built from a route answer and for the per-route entry
 * targets. Most cases start from one baseline answer for POP "fra": a PENDRA echo context with an
 * egress target, plus a kind-2 group whose single bundle holds route 42. Each case then changes
 * one thing and checks both legs of the plan. The direct leg is either a representative target or
 * a reason, with its expected flag. The overlay leg is either a plan or a reason, with a flag for
 * whether the route answer caused it.
 */
#include "routing/measurement_context.hpp"

#include <gtest/gtest.h>

#include "routing/route_test_support.hpp"

namespace tolv::routing {
namespace {

using test::bundle;
using test::group;

// Builds a context for "fra" with only its kind and strategy set, so it carries no representative
// target of either role; cases add targets as they need them.
pb::DestinationDirectMeasurementContext context(int kind, int strategy) {
  pb::DestinationDirectMeasurementContext c;
  c.set_destination_pop_id("fra");
  c.set_destination_kind(static_cast<pb::DestinationKind>(kind));
  c.set_direct_measurement_strategy(static_cast<pb::DirectMeasurementStrategy>(strategy));
  return c;
}

constexpr int kEcho = pb::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;

// The baseline answer used by most tests. The context and the group agree on kind 2, and the
// group's first destination IP is IPv4, so both legs come out measurable.
RouteAnswer pendra_answer() {
  RouteAnswer answer;
  auto c = context(2, kEcho);
  c.mutable_representative_egress_node_echo_target()->set_node_id("node-a");
  c.mutable_representative_egress_node_echo_target()->set_addr("192.0.2.1:9000");
  answer.direct_measurement_contexts["fra"] = c;
  answer.destination_groups["fra"] =
      group(2, {"203.0.113.50"},
            {bundle("node-c", 1.0, {{.id = 42, .entry_node = "node-b", .entry_addr = "198.51.100.2:7000"}},
                    "203.0.113.3:7000")});
  return answer;
}

TEST(DestinationMeasurementContext, ThePlanKeyExample) {
  const auto plan = destination_measurement_context(pendra_answer(), "fra", {});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->plan_key,
            "waiting-route-v2|3:fra|2|2|direct|6:egress|6:node-a|14:192.0.2.1:9000|overlay|12:203.0.113.50|6:node-c|"
            "16:203.0.113.3:7000|1|42|6:node-b|17:198.51.100.2:7000|");
  const auto& target = std::get<RepresentativeTarget>(plan->direct);
  EXPECT_EQ(target.role, "egress");
  const auto& overlay = std::get<OverlayMeasurementPlan>(plan->overlay);
  EXPECT_TRUE(overlay.single_route);
  EXPECT_EQ(overlay.primary_rtt_ms, 20.0);
  // With one route there is no alternate, so no comparable RTT is set even though the primary RTT
  // is.
  EXPECT_FALSE(overlay.primary_comparable_rtt_ms);
  EXPECT_EQ(overlay.route_targets.at(0).entry_socket_text, "198.51.100.2:7000");
}

TEST(DestinationMeasurementContext, LegsAndTheirReasons) {
  struct Case {
    std::string name;
    std::function<void(RouteAnswer&)> change;
    state::RoutingTestOverrides overrides{};
    std::string direct;  // "egress"/"ingress", or the reason
    bool direct_expected = true;
    std::string overlay;  // "overlay", or the reason
    bool from_route_error = false;
    int kind = 2;
  };
  // The case below expects this exact hop count to exclude every route of the baseline bundle.
  state::RoutingTestOverrides seven;
  seven.exact_route_hops = 7;
  // The fallback cases show that a fallback reason turns off the overlay leg whatever the groups
  // hold, and that reason 2 is not flagged as a route error while 7 is. The kind-mismatch case
  // shows that the plan reports kind 0 when the context's kind disagrees with the group's. The
  // IPv6 case shows that only the first destination IP is used and that it must parse as IPv4.
  const std::vector<Case> cases = {
      {"both legs", [](RouteAnswer&) {}, {}, "egress", true, "overlay"},
      {"steamworks strategy",
       [](RouteAnswer& a) { a.direct_measurement_contexts["fra"] = context(2, pb::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR); },
       {}, "direct measurement capability unavailable", false, "overlay"},
      {"ingress target only",
       [](RouteAnswer& a) {
         auto& c = a.direct_measurement_contexts["fra"];
         c.clear_representative_egress_node_echo_target();
         c.mutable_representative_ingress_node_echo_target()->set_node_id("in");
         c.mutable_representative_ingress_node_echo_target()->set_addr("192.0.2.2:1");
       },
       {}, "ingress", true, "overlay"},
      {"no target",
       [](RouteAnswer& a) { a.direct_measurement_contexts["fra"].clear_representative_egress_node_echo_target(); }, {},
       "PENDRA direct measurement has no representative egress target", true, "overlay"},
      {"blank node id",
       [](RouteAnswer& a) {
         a.direct_measurement_contexts["fra"].mutable_representative_egress_node_echo_target()->set_node_id(" ");
       },
       {}, "PENDRA direct measurement representative target has no node_id", true, "overlay"},
      {"target without port",
       [](RouteAnswer& a) {
         a.direct_measurement_contexts["fra"].mutable_representative_egress_node_echo_target()->set_addr("192.0.2.1");
       },
       {}, "PENDRA direct measurement representative target address: invalid socket address syntax", true,
       "overlay"},
      {"fallback 2 whatever the groups hold", [](RouteAnswer& a) { a.fallback_reason = 2; }, {}, "egress", true,
       "selected bundle unavailable: no routes (DestKnownNoEligiblePaths)", false},
      {"fallback 7", [](RouteAnswer& a) { a.fallback_reason = 7; }, {}, "egress", true,
       "selected bundle unavailable: by_destination_pop returned retryable fallback: RateLimited", true},
      {"group kind 2, context kind 1",
       [](RouteAnswer& a) { a.direct_measurement_contexts["fra"].set_destination_kind(pb::DESTINATION_KIND_SDR); }, {},
       "egress", true, "overlay", false, 0},
      {"IPv6 first destination ip",
       [](RouteAnswer& a) {
         auto& g = a.destination_groups["fra"];
         g.clear_destination_ips();
         g.add_destination_ips("2001:db8::1");
         g.add_destination_ips("203.0.113.50");
       },
       {}, "egress", true,
       "selected bundle unavailable: invalid response: destination_pop destination_ip: invalid IPv4 address syntax",
       true},
      {"no destination ips", [](RouteAnswer& a) { a.destination_groups["fra"].clear_destination_ips(); }, {}, "egress",
       true, "selected bundle unavailable: invalid response: destination_pop group has no destination_ips", true},
      {"overrides exclude every route", [](RouteAnswer&) {}, seven, "egress", true,
       "selected bundle unavailable under routing test overrides", false},
      {"context but no group", [](RouteAnswer& a) { a.destination_groups.clear(); }, {}, "egress", true,
       "selected bundle unavailable: by_destination_pop returned no routes: Unspecified", true},
      {"no context and no group",
       [](RouteAnswer& a) {
         a.destination_groups.clear();
         a.direct_measurement_contexts.clear();
       },
       {}, "destination measurement context unavailable: by_destination_pop returned no routes: Unspecified", true,
       "selected bundle unavailable: by_destination_pop returned no routes: Unspecified", true, 0},
  };
  // Every case starts from a fresh baseline, so no change leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteAnswer answer = pendra_answer();
    c.change(answer);
    const auto plan = destination_measurement_context(answer, "fra", c.overrides);
    ASSERT_TRUE(plan);
    // A target carries its role in the same `direct` column that otherwise holds the reason text.
    if (const auto* target = std::get_if<RepresentativeTarget>(&plan->direct)) {
      EXPECT_EQ(target->role, c.direct);
    } else {
      const auto& why = std::get<DirectUnavailable>(plan->direct);
      EXPECT_EQ(why.reason, c.direct);
      EXPECT_EQ(why.direct_expected, c.direct_expected);
    }
    if (std::holds_alternative<OverlayMeasurementPlan>(plan->overlay)) {
      EXPECT_EQ("overlay", c.overlay);
    } else {
      const auto& why = std::get<OverlayUnavailable>(plan->overlay);
      EXPECT_EQ(why.reason, c.overlay);
      EXPECT_EQ(why.overlay_from_route_error, c.from_route_error);
    }
    EXPECT_EQ(plan->destination_kind, c.kind);
  }
}

// "   " trims to an empty id, which is the only input that yields an error rather than a plan.
// With the Steamworks strategy and no group, the key records neither leg.
TEST(DestinationMeasurementContext, BlankPopIdIsTheOnlyErrorAndStrategyOneKeysNoDirect) {
  EXPECT_EQ(destination_measurement_context(pendra_answer(), "   ", {}).error(), "destination_pop_id must not be empty");
  RouteAnswer answer = pendra_answer();
  answer.direct_measurement_contexts["fra"] = context(2, pb::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR);
  answer.destination_groups.clear();
  const auto plan = destination_measurement_context(answer, "fra", {});
  EXPECT_EQ(plan->plan_key, "waiting-route-v2|3:fra|2|1|no-direct|no-overlay|");
}

// Route 2 is 2 ms from route 1, inside the 15.625 ms window, so it becomes the alternate. Both
// legs then get comparable RTTs, and 18 < 20 marks the alternate as faster.
TEST(DestinationMeasurementContext, ComparableRttsOfTwoRoutes) {
  RouteAnswer answer = pendra_answer();
  answer.destination_groups["fra"] =
      group(2, {"203.0.113.50"}, {bundle("node-c", 1.0, {{.id = 1, .rtt_ms = 20.0}, {.id = 2, .rtt_ms = 18.0}})});
  auto plan = destination_measurement_context(answer, "fra", {});
  const auto& two = std::get<OverlayMeasurementPlan>(plan->overlay);
  EXPECT_EQ(two.primary_comparable_rtt_ms, 20.0);
  EXPECT_EQ(two.alternate_comparable_rtt_ms, 18.0);
  EXPECT_TRUE(two.alternate_faster);
  EXPECT_EQ(two.route_entries.size(), 2u);
}

// The costs 3, 1 and 2 would reorder the routes if the targets were sorted, so the id order 7, 5,
// 6 shows the targets keep the bundle's order. Only two routes are selected, yet all three become
// targets.
TEST(DestinationMeasurementContext, EveryRouteOfTheBundleIsATargetNotOnlyTheSelectedOnes) {
  RouteAnswer answer = pendra_answer();
  answer.destination_groups["fra"] = group(
      2, {"203.0.113.50"},
      {bundle("node-c", 1.0,
              {{.id = 7, .entry_node = "in-1", .entry_addr = "198.51.100.7:7000", .cost = 3.0},
               {.id = 5, .entry_node = "in-2", .entry_addr = "198.51.100.5:7000", .cost = 1.0},
               {.id = 6, .entry_node = "in-3", .entry_addr = "198.51.100.6:7000", .cost = 2.0}})});
  const auto plan = destination_measurement_context(answer, "fra", {});
  const auto& overlay = std::get<OverlayMeasurementPlan>(plan->overlay);
  EXPECT_EQ(overlay.selected_routes.size(), 2u);
  std::vector<std::uint64_t> ids;
  for (const OverlayRouteTarget& target : overlay.route_targets) {
    ids.push_back(target.route_id);
    EXPECT_EQ(target.entry_label, target.entry_node_id) << "no city, no datacenter";
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{7, 5, 6}));
}

// Each case builds one route around an entry node "in-1" and checks every text of the resulting
// target.
TEST(RouteMeasurementTargets, TextsOfTheEntryNode) {
  struct Case {
    const char* name;
    std::uint64_t route_id;
    const char* city;
    const char* datacenter;
    const char* addr;
    const char* label;
    const char* socket_text;
  };
  const Case cases[] = {
      {"neither city nor datacenter", 4, "", "", "198.51.100.2:7000", "in-1", "198.51.100.2:7000"},
      {"city alone", 4, "Frankfurt", "", "198.51.100.2:7000", "in-1 [Frankfurt]", "198.51.100.2:7000"},
      {"datacenter alone", 4, "", "fra-2", "198.51.100.2:7000", "in-1 [fra-2]", "198.51.100.2:7000"},
      {"city before datacenter", 4, "Frankfurt", "fra-2", "198.51.100.2:7000", "in-1 [Frankfurt / fra-2]",
       "198.51.100.2:7000"},
      {"IPv6 in brackets", 4, "", "", "[2001:db8::5]:7000", "in-1", "[2001:db8::5]:7000"},
      {"IPv6 scope id inside the brackets", 4, "", "", "[fe80::0:5%3]:07000", "in-1", "[fe80::5%3]:7000"},
      {"route id 0 is the caller's to refuse", 0, "Frankfurt", "", "198.51.100.2:7000", "in-1 [Frankfurt]",
       "198.51.100.2:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::CorvanNodeEndpoint entry = test::endpoint("in-1", c.addr);
    entry.set_city(c.city);
    entry.set_datacenter(c.datacenter);
    pb::RouteCandidate candidate;
    candidate.set_route_id(c.route_id);
    const std::vector<OverlayRoute> routes = {
        make_overlay_route(candidate, entry, util::parse_socket_address(c.addr).value())};
    const auto targets = build_route_measurement_targets(routes);
    ASSERT_EQ(targets.size(), 1u);
    const OverlayRouteTarget& t = targets[0];
    EXPECT_EQ(t.route_id, c.route_id);
    EXPECT_EQ(t.entry_node_id, "in-1");
    EXPECT_EQ(t.entry_addr_text, c.addr);
    EXPECT_EQ(t.entry_socket_text, c.socket_text);
    EXPECT_EQ(t.entry_label, c.label);
    EXPECT_EQ(t.entry_city, c.city);
    // The target holds the same RouteInfo object as the route, not a copy of it.
    EXPECT_EQ(t.info, routes[0].info);
  }
}

// Two routes built from the same candidate still get separate RouteInfo objects. Each build adds
// one reference per route, so the count is before + 2 while both results live and falls back to
// before once they are destroyed.
TEST(RouteMeasurementTargets, EmptyInputAndSharedRoutes) {
  const auto none = build_route_measurement_targets({});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.capacity(), 0u) << "nothing allocated";

  pb::RouteCandidate candidate;
  candidate.set_route_id(9);
  const pb::CorvanNodeEndpoint entry = test::endpoint("in-1", "198.51.100.2:7000");
  const auto addr = util::parse_socket_address(entry.addr()).value();
  const std::vector<OverlayRoute> routes = {make_overlay_route(candidate, entry, addr),
                                            make_overlay_route(candidate, entry, addr)};
  const long before = routes[0].info.use_count();
  {
    const auto first = build_route_measurement_targets(routes);
    const auto second = build_route_measurement_targets(routes);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(routes[0].info.use_count(), before + 2);
    EXPECT_EQ(routes[1].info.use_count(), before + 2);
  }
  EXPECT_EQ(routes[0].info.use_count(), before);
}

}  // namespace
}  // namespace tolv::routing
