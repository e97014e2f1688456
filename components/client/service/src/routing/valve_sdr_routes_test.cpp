/*
 * Tests for the Valve relay route code: parsing a RouteAnswer into per-address bundle sets,
 * copying first-mile figures into routes, building and ordering one route choice per relay
 * address, and the error display texts. Answers are built with the support helpers group and
 * bundle, parsed, and checked both by result and by the WARN events a CaptureSink records. The
 * finishing tests run the parsed map through apply_valve_sdr_first_mile and then
 * finish_valve_sdr_routes, since the choices carry the first-mile RTTs that the apply step wrote
 * into the routes.
 */
#include "routing/valve_sdr_routes.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "routing/route_test_support.hpp"

namespace tolv::routing {
namespace {

using test::bundle;
using test::group;

// Turns dotted IPv4 text into the map's key; the optional is dereferenced unchecked, so only texts
// known to parse belong here.
std::uint32_t ip(std::string_view text) { return *util::parse_ipv4_bits(text); }

// Route ids in stored order, so a test can check which routes a merge kept and in what order; it
// reads through info without a null check.
std::vector<std::uint64_t> route_ids(const OverlayBundle& b) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : b.routes) ids.push_back(r.info->route_id);
  return ids;
}

// Trace: ams's bundle 0 loses its egress and is dropped with one warning, so fra's bundles 0 and 2
// meet no filed bundle and stay separate, while both groups' bundle 1 end at edge-a and merge.
TEST(ParseValveSdrBundles, MergeByNumberOnlyAtTheSameEgressAndFirstGroupWins) {
  RouteAnswer answer;
  // "ams" sorts before "fra", so it is the first group for 10.0.0.1.
  auto ams = group(1, {"10.0.0.1"}, {bundle("", 1, {}), bundle("edge-a", 4, {{.id = 1}})});
  // This is the bundle behind the single "egress missing" warning and the reason the shared
  // address ends with three bundles, not four.
  ams.mutable_bundle_candidates(0)->clear_egress();
  answer.destination_groups["ams"] = ams;
  auto fra = group(2, {"10.0.0.1", "10.0.0.2"},
                   {bundle("edge-z", 3, {{.id = 5}}), bundle("edge-a", 9, {{.id = 2}}),
                    bundle("edge-q", 1, {{.id = 6}})});
  // Only fra carries a context, so the shared address keeps ams's empty one, while the address
  // only fra lists takes fra's.
  fra.mutable_direct_measurement_context()->set_destination_pop_id("fra");
  answer.destination_groups["fra"] = fra;

  // Made before the parse, so the warnings it logs are recorded.
  logging::CaptureSink capture;
  const ValveSdrBundleMap parsed = parse_valve_sdr_bundles(answer);
  ASSERT_EQ(parsed.size(), 2u);
  const DestinationBundleSet& shared = parsed.at(ip("10.0.0.1"));
  EXPECT_EQ(shared.destination_pop_id, "ams");
  EXPECT_EQ(shared.destination_kind, 1);
  EXPECT_EQ(shared.direct_measurement_context.destination_pop_id(), "") << "the first group had no context";
  ASSERT_EQ(shared.bundles.size(), 3u);
  // Sorted by cost: fra's number 2 (1), fra's number 0 (3), then number 1 with both groups' routes (4).
  EXPECT_EQ(shared.bundles[0].egress_node_id, "edge-q");
  EXPECT_EQ(shared.bundles[1].egress_node_id, "edge-z");
  EXPECT_EQ(shared.bundles[2].egress_node_id, "edge-a");
  EXPECT_EQ(route_ids(shared.bundles[2]), (std::vector<std::uint64_t>{1, 2})) << "first group's routes first";
  EXPECT_EQ(shared.bundles[2].cost_f32, 4.0f) << "the earlier bundle's cost stays";
  EXPECT_EQ(parsed.at(ip("10.0.0.2")).destination_pop_id, "fra");
  EXPECT_EQ(parsed.at(ip("10.0.0.2")).direct_measurement_context.destination_pop_id(), "fra");
  EXPECT_EQ(capture.find("valve sdr bundle egress missing").size(), 1u);

  // Same number, another egress node: kept apart, so no route is labelled with an egress it does not end at.
  RouteAnswer split;
  // Both groups file bundle number 0 for the same address, at different egress nodes.
  split.destination_groups["a"] = group(1, {"10.0.0.1"}, {bundle("edge-1", 1, {{.id = 1}})});
  split.destination_groups["b"] = group(1, {"10.0.0.1"}, {bundle("edge-2", 2, {{.id = 2}})});
  const auto apart = parse_valve_sdr_bundles(split).at(ip("10.0.0.1"));
  ASSERT_EQ(apart.bundles.size(), 2u);
  // Cost 1 against 2 and group order agree here, so the first group's bundle comes first.
  EXPECT_EQ(route_ids(apart.bundles[0]), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(route_ids(apart.bundles[1]), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(apart.bundles[1].egress_node_id, "edge-2");
}

// Every bundle ends up with no usable route, so both addresses that parse are dropped. The IPv6
// text counts as unparseable beside the plain bad text, which gives a count of 2. Route id 0
// counts as missing, both in sto and in nul.
TEST(ParseValveSdrBundles, EveryUnusablePartIsLoggedAndSkipped) {
  RouteAnswer answer;
  auto g = group(1, {"not-an-ip", "2001:db8::1", "10.0.0.3"},
                 {bundle("bad-egress", 1, {{.id = 1}}, "nowhere"),
                  bundle("edge", 2,
                         {{.id = 0},
                          {.id = 4, .entry_node = "", .entry_addr = ""},
                          {.id = 5, .entry_node = "n5", .entry_addr = "198.51.100.9"}})});
  answer.destination_groups["sto"] = g;
  // "nul" sorts before "sto", so its id-0 route is one of the two "route id missing" events.
  answer.destination_groups["nul"] = group(1, {"10.0.0.4"}, {bundle("edge", 1, {{.id = 0}})});

  logging::CaptureSink capture;
  const ValveSdrBundleMap parsed = parse_valve_sdr_bundles(answer);
  EXPECT_TRUE(parsed.empty()) << "addresses whose bundles lost every route get no entry";
  struct Expect {
    std::string message;
    std::size_t count;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Expect> expected = {
      {"valve sdr destination ip unparseable", 2, {{"valve_pop_code", "sto"}, {"destination_ip", "not-an-ip"}}},
      {"valve sdr bundle egress unparseable", 1,
       {{"valve_pop_code", "sto"}, {"egress_node_id", "bad-egress"}, {"parsed_egress", "nowhere"}}},
      {"valve sdr route id missing", 2, {}},
      {"valve sdr route entry missing", 1, {{"route_id", "4"}}},
      {"valve sdr route entry unparseable", 1,
       {{"route_id", "5"}, {"entry_node_id", "n5"}, {"entry_addr", "198.51.100.9"}}},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.message);
    const auto events = capture.find(e.message);
    // ASSERT makes events[0] safe to read below; only the first event's fields are checked, which
    // for the IP warning is "not-an-ip", listed first.
    ASSERT_EQ(events.size(), e.count);
    EXPECT_EQ(events[0].target, "tolv_service::routing::by_valve_sdr");
    EXPECT_EQ(events[0].level, logging::Level::kWarn);
    for (const auto& [name, value] : e.fields) EXPECT_EQ(events[0].field(name), value) << name;
  }
}

// Both bundles cost 2.0; the fra address has two routes from entry nodes n1 and nx with RTTs 30
// and 31, and the group with an empty code has one route of RTT 10, which tests the relay_pop
// fallback.
ValveSdrBundleMap two_relays() {
  RouteAnswer answer;
  answer.destination_groups["fra"] =
      group(1, {"10.0.0.1"},
            {bundle("edge", 2.0, {{.id = 1, .entry_node = "n1", .rtt_ms = 30.0}, {.id = 2, .entry_node = "nx", .rtt_ms = 31.0}})});
  answer.destination_groups[""] = group(1, {"10.0.0.2"}, {bundle("edge", 2.0, {{.id = 3, .rtt_ms = 10.0}})});
  return parse_valve_sdr_bundles(answer);
}

// The costs tie, so the empty-code relay comes first though its address is higher.
TEST(FinishValveSdrRoutes, FirstMileFiguresChoicesAndTheirOrder) {
  ValveSdrBundleMap parsed = two_relays();
  // Only n1 is in the table, so only route 1 gets figures; its first figure, 4.0, later shows up
  // as that route's first-mile RTT.
  apply_valve_sdr_first_mile(parsed, {{"n1", {4.0, 1.0, 0.0, 9.0}}});
  const auto& route = parsed.at(ip("10.0.0.1")).bundles[0].routes[0];
  EXPECT_EQ(route.first_mile_figures[0], 4.0);
  EXPECT_EQ(route.first_mile_figures[3], 9.0);
  EXPECT_FALSE(parsed.at(ip("10.0.0.1")).bundles[0].routes[1].first_mile_figures[0]) << "nx is not in the table";

  // Empty overrides select both of fra's routes, so the counts below all read 2 routes out of 2.
  const auto choices = finish_valve_sdr_routes(parsed, {});
  ASSERT_EQ(choices.size(), 2u);
  // Equal cost: the lower estimated RTT first.
  EXPECT_EQ(choices[0].relay_pop, "10.0.0.2") << "an empty code reads as the address when a bundle was chosen";
  EXPECT_EQ(choices[1].relay_pop, "fra");
  EXPECT_EQ(choices[1].selected_route_ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(choices[1].selected_ingress_nodes, (std::vector<std::string>{"n1", "nx"}));
  EXPECT_EQ(choices[1].selected_first_mile_rtts_ms, (std::vector<std::optional<double>>{4.0, std::nullopt}));
  EXPECT_EQ(choices[1].selected_full_route_rtts_ms, (std::vector<std::optional<double>>{30.0, 31.0}));
  EXPECT_EQ(choices[1].selected_egress_node, "edge");
  EXPECT_EQ(choices[1].bundle_count, 1u);
  EXPECT_EQ(choices[1].total_route_count, 2u);
  EXPECT_EQ(choices[1].selected_route_count, 2u);

  state::RoutingTestOverrides none_pass;
  // With exactly 4 hops demanded, no route in these bundles is selected, yet each address still
  // gets a choice.
  none_pass.exact_route_hops = 4;
  const auto unselected = finish_valve_sdr_routes(parsed, none_pass);
  // The empty-code relay stays first; without a selection its POP stays empty.
  EXPECT_EQ(unselected[0].relay_pop, "") << "no address fallback without a selection";
  EXPECT_FALSE(unselected[0].selected_cost);
  EXPECT_EQ(unselected[0].selected_route_count, 0u);
}

// order_of gives each row its own address in row order, so map order equals row order, and it
// overwrites cost and estimated RTT after parsing.
TEST(FinishValveSdrRoutes, SortIsStableAndStopsAtNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::optional<double> cost;
    std::optional<double> rtt;
    std::string pop;
  };
  const auto order_of = [](const std::vector<Row>& rows) {
    ValveSdrBundleMap parsed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      RouteAnswer answer;
      answer.destination_groups[rows[i].pop] =
          group(1, {"10.0.1." + std::to_string(i)}, {bundle("edge", 1.0, {{.id = 1, .rtt_ms = 5.0}})});
      auto one = parse_valve_sdr_bundles(answer);
      OverlayBundle& b = one.begin()->second.bundles[0];
      b.cost = rows[i].cost;
      b.estimated_rtt_ms = rows[i].rtt;
      // Addresses differ, so merge always moves the single entry over.
      parsed.merge(one);
    }
    std::vector<std::string> pops;
    for (const auto& c : finish_valve_sdr_routes(parsed, {})) pops.push_back(c.relay_pop);
    return pops;
  };
  // d (2, 1) beats c (2, none) on RTT presence; b (3) follows; a has no cost and goes last.
  EXPECT_EQ(order_of({{std::nullopt, 1.0, "a"}, {3.0, 1.0, "b"}, {2.0, std::nullopt, "c"}, {2.0, 1.0, "d"}}),
            (std::vector<std::string>{"d", "c", "b", "a"}));
  // Equal cost and RTT: the POP decides, y before z.
  EXPECT_EQ(order_of({{1.0, 1.0, "z"}, {1.0, 1.0, "y"}}), (std::vector<std::string>{"y", "z"}));
  // Comparisons with NaN are false, so b never ranks before or after a or c, and c cannot move
  // past it; the input order stands.
  EXPECT_EQ(order_of({{3.0, 1.0, "a"}, {nan, 1.0, "b"}, {1.0, 1.0, "c"}}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ValveSdrRouteError, DisplayTexts) {
  using K = ValveSdrRouteError::Kind;
  // Transport and Decode add their message after a fixed prefix; the other kinds ignore it.
  EXPECT_EQ(ValveSdrRouteError(K::EmptyBundle).display(), "by_valve_sdr returned an empty bundle");
  EXPECT_EQ(ValveSdrRouteError(K::CandidateIngressSetEmpty).display(), "client candidate-Ingress set empty");
  EXPECT_EQ(ValveSdrRouteError(K::RateLimited).display(), "rate limited by Vexor (§6.5)");
  EXPECT_EQ(ValveSdrRouteError(K::ProtoVersionUnsupported).display(), "proto version unsupported by Vexor");
  EXPECT_EQ(ValveSdrRouteError(K::Transport, "x").display(), "route transport error: x");
  EXPECT_EQ(ValveSdrRouteError(K::Decode, "y").display(), "response decode error: y");
}

}  // namespace
}  // namespace tolv::routing
