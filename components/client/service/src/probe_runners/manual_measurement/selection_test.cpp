/*
 * Checks that a plan built from a two-route answer yields a transport candidate carrying each
 * route as answered, and that a plan without a bundle yields none. The answer gives "fra" a
 * representative egress echo target and one bundle with routes 41 and 42, and only route 41 gets a
 * hop list. Each route passes through routing::destination_measurement_context,
 * measurement_route_plan and transport_candidate_of in that order.
 */
#include "probe_runners/manual_measurement/selection.hpp"

#include <gtest/gtest.h>

#include "probe_runners/manual_measurement/route_source.hpp"
#include "routing/route_test_support.hpp"

namespace tolv::probe_runners {
namespace {

namespace rtest = routing::test;

// A Pendra destination whose cheapest bundle has two close routes, the first with
// its hop list.
routing::RouteAnswer two_route_answer() {
  routing::RouteAnswer answer;
  routing::pb::DestinationDirectMeasurementContext context;
  context.set_destination_pop_id("fra");
  context.set_destination_kind(routing::pb::DESTINATION_KIND_PENDRA);
  context.set_direct_measurement_strategy(routing::pb::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  context.mutable_representative_egress_node_echo_target()->set_node_id("node-e");
  context.mutable_representative_egress_node_echo_target()->set_addr("192.0.2.1:9000");
  answer.direct_measurement_contexts["fra"] = context;
  auto bundle = rtest::bundle("node-e", 1.0,
                              {{.id = 41, .entry_node = "node-a", .entry_addr = "198.51.100.1:7000", .rtt_ms = 20.0},
                               {.id = 42, .entry_node = "node-b", .entry_addr = "198.51.100.2:7000", .rtt_ms = 25.0}},
                              "203.0.113.3:7000");
  // Hops are added only to the first route, so route 41 carries three hops and route 42 none.
  for (const char* node : {"node-a", "node-m", "node-e"}) bundle.mutable_routes(0)->add_hops()->set_node_id(node);
  answer.destination_groups["fra"] = rtest::group(2, {"203.0.113.50"}, {bundle});
  return answer;
}

// The prediction describes the routes a plan's candidate carries: each as the
// route provider answered it.
TEST(MeasurementCandidate, CarriesTheAnsweredRoutes) {
  // Empty overrides, so the plan reflects the answer alone.
  const auto context = routing::destination_measurement_context(two_route_answer(), "fra", {});
  ASSERT_TRUE(context) << context.error();
  const auto plan = measurement_route_plan(*context);
  ASSERT_TRUE(plan) << plan.error();
  const auto candidate = transport_candidate_of(*plan);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->egress_node_id, "node-e");
  ASSERT_EQ(candidate->routes.size(), 2U);

  struct Expected {
    std::uint64_t id;
    std::string label;
    std::string entry;
    std::vector<std::string> hops;
  };
  // Route 42 expects no hops because only route 41 received them above, yet both routes expect a
  // hop_count of 3.
  const Expected expected[] = {{41, "Path A", "node-a", {"node-a", "node-m", "node-e"}}, {42, "Path B", "node-b", {}}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const PredictionRoute& route = candidate->routes[i];
    EXPECT_EQ(route.route_id, expected[i].id);
    // route is set only when the plan matched an entry with the selected route of the same index
    // and id.
    ASSERT_TRUE(route.route);
    EXPECT_EQ(route.route->route_id, expected[i].id);
    EXPECT_EQ(route.route->route_label, expected[i].label);
    EXPECT_EQ(route.route->entry_node_id, expected[i].entry);
    EXPECT_EQ(route.route->hops, expected[i].hops);
    EXPECT_EQ(route.route->hop_count, 3U);
  }

  // A copy with the bundle removed exercises the no-candidate branch.
  MeasurementRoutePlan without_bundle = *plan;
  without_bundle.bundle.reset();
  EXPECT_FALSE(transport_candidate_of(without_bundle));
}

}  // namespace
}  // namespace tolv::probe_runners
