/*
 * Table-driven tests of route answer handling: fallback reason validation and error display,
 * conversion of a by-address answer, bundle conversion, best-bundle selection under the routing
 * test overrides, NaN-tolerant cost sorting, picking a route for an IPv4 address, direct context
 * lookup and the single destination POP. The helpers `bundle` and `group` build the protobuf
 * bundles and destination groups. `set_of` and `selected_ids` wrap `destination_bundle_set` and
 * `select_best_bundle` for the choice table. Each test builds its own `RouteAnswer`, so no state
 * is shared between tests.
 */
#include "routing/route_answer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "routing/route_test_support.hpp"

namespace tolv::routing {
namespace {

using test::bundle;
using test::group;
using test::RouteSpec;

// A quiet NaN, used as a route RTT and as a bundle cost to check that neither breaks conversion,
// sorting or selection.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row pins four things for one raw number: its validated form, its enum name, and the error
// it stands for. Gaps such as 3, values past 10 and negatives read as 0 and give no error. 1, 2
// and 4 mean no routes, 5, 7 and 10 are retryable, and 6 means the protocol is unsupported.
TEST(RouteFallbackReason, NamesValidationAndTheErrorEachStandsFor) {
  struct Case {
    std::int64_t value;
    std::int32_t valid;
    std::string_view name;
    std::string error;  // display of fallback_unavailability; empty: none
  };
  const std::vector<Case> cases = {
      {0, 0, "ROUTE_FALLBACK_REASON_UNSPECIFIED", ""},
      {1, 1, "ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY", "by_destination_pop returned no routes: SingleRouteOnly"},
      {2, 2, "ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS",
       "by_destination_pop returned no routes: DestKnownNoEligiblePaths"},
      {3, 0, "ROUTE_FALLBACK_REASON_UNSPECIFIED", ""},
      {4, 4, "ROUTE_FALLBACK_REASON_DEST_EXCLUDED", "by_destination_pop returned no routes: DestExcluded"},
      {5, 5, "ROUTE_FALLBACK_REASON_EDGE_BIND_UNAVAILABLE",
       "by_destination_pop returned retryable fallback: EdgeBindUnavailable"},
      {6, 6, "ROUTE_FALLBACK_REASON_PROTO_VERSION_UNSUPPORTED", "by_destination_pop protocol unsupported"},
      {7, 7, "ROUTE_FALLBACK_REASON_RATE_LIMITED", "by_destination_pop returned retryable fallback: RateLimited"},
      {10, 10, "ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE",
       "by_destination_pop returned retryable fallback: ClientFirstMileIneligible"},
      {11, 0, "ROUTE_FALLBACK_REASON_UNSPECIFIED", ""},
      {-1, 0, "ROUTE_FALLBACK_REASON_UNSPECIFIED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validate_route_fallback_reason(c.value), c.valid);
    EXPECT_EQ(route_fallback_reason_name(c.value), c.name);
    const auto error = fallback_unavailability(c.value);
    // A reason without an error compares as the empty string, so rows with 0 expect "".
    EXPECT_EQ(error ? error->display() : "", c.error);
  }
  EXPECT_EQ(RouteProviderError::timeout().display(), "by_destination_pop RPC timed out");
  EXPECT_EQ(RouteProviderError::transport("x").display(), "routing transport error: x");
  EXPECT_EQ(RouteProviderError::invalid_response("y").display(), "invalid response: y");
  // Pins the numeric value of the invalid-response kind, so reordering the error kinds fails here.
  EXPECT_EQ(static_cast<int>(RouteProviderError::invalid_response("y").kind()), 5);
}

TEST(ConvertRouteAnswer, ValidatesKindsReasonsAndStrategiesAndKeepsOneEntryEndpoint) {
  pb::RouteByDestinationAddrResponse raw;
  raw.mutable_routing_snapshot()->set_corvan_pop_matrix_seq(11);
  // Set to a nonzero value only to show that conversion drops it.
  raw.mutable_routing_snapshot()->set_destination_endpoints_seq(99);
  raw.mutable_routing_snapshot()->set_pop_cordon_seq(7);
  // 3 is not a defined reason, so the converted `fallback_reason` becomes 0.
  raw.set_fallback_reason(static_cast<pb::RouteFallbackReason>(3));
  (*raw.mutable_non_routable_destination_ips())["10.0.0.9"] = static_cast<pb::RouteFallbackReason>(42);
  (*raw.mutable_non_routable_destination_ips())["10.0.0.8"] = pb::ROUTE_FALLBACK_REASON_DEST_EXCLUDED;
  // Kind 9 lies outside 0..3, so the converted group reads kind 0. Its bundle starts with one
  // default route at index 0.
  pb::BundleCandidates g = group(9, {"10.0.0.5"}, {bundle("edge", 1.0, {{}})});
  // A second route with only an ingress endpoint, at index 1 after the helper's route. Conversion
  // should move the ingress into `entry` and clear the ingress.
  pb::RouteCandidate& only_ingress = *g.mutable_bundle_candidates(0)->add_routes();
  only_ingress.set_route_id(8);
  *only_ingress.mutable_ingress() = test::endpoint("ing", "192.0.2.7:1");
  // Strategy 77 is not one of the three known ones, so `direct_strategy` reads it as unavailable.
  g.mutable_direct_measurement_context()->set_direct_measurement_strategy(
      static_cast<pb::DirectMeasurementStrategy>(77));
  (*raw.mutable_bundle_candidates_by_destination_pop())["fra"] = g;
  pb::DestinationDirectMeasurementContext ctx;
  ctx.set_destination_kind(pb::DESTINATION_KIND_PENDRA);
  ctx.set_direct_measurement_strategy(pb::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  (*raw.mutable_direct_measurement_contexts_by_destination_pop())["ams"] = ctx;

  const RouteAnswer answer = convert_route_answer(raw);
  ASSERT_TRUE(answer.routing_snapshot);
  EXPECT_EQ(answer.routing_snapshot->corvan_pop_matrix_seq, 11u);
  EXPECT_EQ(answer.routing_snapshot->pop_cordon_seq, 7u);
  EXPECT_EQ(answer.routing_snapshot->destination_endpoints_seq, 0u) << "the provider's counter is not carried";
  EXPECT_EQ(answer.fallback_reason, 0);
  EXPECT_EQ(answer.non_routable_destination_ips.at("10.0.0.9"), 0);
  EXPECT_EQ(answer.non_routable_destination_ips.at("10.0.0.8"), 4);
  const DestinationGroup& fra = answer.destination_groups.at("fra");
  EXPECT_EQ(fra.destination_kind(), 0);
  EXPECT_EQ(direct_strategy(fra.direct_measurement_context()), DirectStrategy::Unavailable);
  const pb::RouteCandidate& converted = fra.bundle_candidates(0).routes(1);
  EXPECT_EQ(converted.entry().node_id(), "ing");
  EXPECT_FALSE(converted.has_ingress());
  EXPECT_EQ(direct_strategy(answer.direct_measurement_contexts.at("ams")), DirectStrategy::RepresentativeNodeEcho);
}

// Routes with id 0, with no entry, or with an entry address that does not parse (ids 0, 2 and 3)
// are dropped without failing the bundle. Ids 4, 5 and 6 are kept in order. Of these, only id 6
// has an RTT that is finite and above 0. The bundle's estimate follows route 4, the first one
// kept, so it stays empty.
TEST(ToOverlayBundle, DropsUnusableRoutesSilentlyAndRefusesABadEgress) {
  pb::BundleCandidate b = bundle("edge", 2.5,
                                 {{.id = 0},
                                  {.id = 2, .entry_node = "", .entry_addr = ""},
                                  {.id = 3, .entry_addr = "not-an-address"},
                                  {.id = 4, .rtt_ms = 0.0},
                                  {.id = 5, .rtt_ms = kNaN},
                                  {.id = 6, .rtt_ms = 12.5, .hop_count = 4}});
  const auto converted = to_overlay_bundle(b);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->routes.size(), 3u);
  EXPECT_EQ(converted->routes[0].info->route_id, 4u);
  EXPECT_FALSE(converted->routes[0].full_route_rtt_ms) << "rtt 0";
  EXPECT_FALSE(converted->routes[1].full_route_rtt_ms) << "NaN rtt";
  EXPECT_EQ(converted->routes[2].full_route_rtt_ms, 12.5);
  EXPECT_EQ(converted->routes[2].estimated_rtt_ms, 12.5);
  EXPECT_FALSE(converted->estimated_rtt_ms) << "the first kept route's";
  EXPECT_EQ(converted->cost_f32, 2.5f);

  // Without an egress the whole bundle is refused, not just a route.
  pb::BundleCandidate no_egress = b;
  no_egress.clear_egress();
  EXPECT_EQ(to_overlay_bundle(no_egress).error().kind, BundleConversionError::EgressMissing);
  // A host name in place of a numeric egress address fails to parse and refuses the bundle.
  EXPECT_EQ(to_overlay_bundle(bundle("edge", 1, {{}}, "edge.example:7")).error().kind,
            BundleConversionError::EgressUnparseable);
}

DestinationBundleSet set_of(std::vector<pb::BundleCandidate> bundles, int kind = 1) {
  RouteAnswer answer;
  const auto g = group(kind, {"10.0.0.5"}, bundles);
  return *destination_bundle_set(answer, "fra", g);
}

// Primary route id first, then the alternate's if one was chosen; empty when nothing was selected.
std::vector<std::uint64_t> selected_ids(const std::optional<BundleSelection>& s) {
  if (!s) return {};
  std::vector<std::uint64_t> ids{s->primary->info->route_id};
  if (s->alternate != nullptr) ids.push_back(s->alternate->info->route_id);
  return ids;
}

TEST(SelectBestBundle, ChoiceTable) {
  // Each override object sets a single filter, so each case exercises one rule.
  state::RoutingTestOverrides none;
  state::RoutingTestOverrides single_hop;
  single_hop.require_single_hop = true;
  state::RoutingTestOverrides four_hops;
  four_hops.exact_route_hops = 4;
  state::RoutingTestOverrides one_path;
  one_path.force_one_overlay_path = true;
  state::RoutingTestOverrides three_or_four;
  three_or_four.require_three_or_four_hops = true;

  struct Case {
    std::string name;
    std::vector<pb::BundleCandidate> bundles;
    state::RoutingTestOverrides overrides;
    std::string egress;  // empty: no selection
    std::vector<std::uint64_t> ids;
  };
  // The alternate bound is inclusive: 20 + 15.625 = 35.625 passes, 35.7 does not. The cost cases
  // match an order where -0.0 sits below +0.0, a positive NaN above every number and a negative
  // NaN below every number. A tie keeps the earlier bundle.
  const std::vector<Case> cases = {
      {"alternate within 15.625 ms", {bundle("a", 1, {{.id = 1, .rtt_ms = 20.0}, {.id = 2, .rtt_ms = 35.625}})},
       none, "a", {1, 2}},
      {"not at 35.7 ms", {bundle("a", 1, {{.id = 1, .rtt_ms = 20.0}, {.id = 2, .rtt_ms = 35.7}})}, none, "a", {1}},
      {"same route id is never the alternate",
       {bundle("a", 1, {{.id = 1, .rtt_ms = 20.0}, {.id = 1, .rtt_ms = 21.0}, {.id = 3, .rtt_ms = 22.0}})}, none, "a",
       {1, 3}},
      {"force one path", {bundle("a", 1, {{.id = 1, .rtt_ms = 20.0}, {.id = 2, .rtt_ms = 21.0}})}, one_path, "a", {1}},
      {"primary without rtt has no alternate", {bundle("a", 1, {{.id = 1, .rtt_ms = 0.0}, {.id = 2, .rtt_ms = 1.0}})},
       none, "a", {1}},
      {"equal costs keep the first", {bundle("first", 2, {{.id = 1}}), bundle("second", 2, {{.id = 2}})}, none,
       "first", {1}},
      {"-0.0 replaces +0.0", {bundle("plus", 0.0, {{.id = 1}}), bundle("minus", -0.0, {{.id = 2}})}, none, "minus",
       {2}},
      {"cheaper later bundle wins", {bundle("dear", 5, {{.id = 1}}), bundle("cheap", 1, {{.id = 2}})}, none, "cheap",
       {2}},
      {"single hop needs the egress as entry",
       {bundle("edge", 1, {{.id = 1, .entry_node = "other"}, {.id = 2, .entry_node = "edge"}})}, single_hop, "edge",
       {2}},
      {"an empty egress id never matches", {bundle("", 1, {{.id = 1, .entry_node = ""}})}, single_hop, "", {}},
      {"exact hop count", {bundle("a", 1, {{.id = 1, .hop_count = 4}})}, four_hops, "a", {1}},
      {"no route with four hops", {bundle("a", 1, {{.id = 1, .hop_count = 3}})}, four_hops, "", {}},
      {"three or four", {bundle("a", 1, {{.id = 1, .hop_count = 2}, {.id = 2, .hop_count = 4}})}, three_or_four, "a",
       {2}},
      {"a later number replaces a NaN cost", {bundle("nan", kNaN, {{.id = 1}}), bundle("two", 2, {{.id = 2}})}, none,
       "two", {2}},
      {"a NaN cost never replaces a number", {bundle("two", 2, {{.id = 1}}), bundle("nan", kNaN, {{.id = 2}})}, none,
       "two", {1}},
      {"-NaN is below every number", {bundle("two", 2, {{.id = 1}}), bundle("minus-nan", -kNaN, {{.id = 2}})}, none,
       "minus-nan", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses destination kind 1 through the default of `set_of`.
    const DestinationBundleSet set = set_of(c.bundles);
    const auto selection = select_best_bundle(set, c.overrides);
    EXPECT_EQ(selection ? selection->bundle->egress_node_id : "", c.egress);
    EXPECT_EQ(selected_ids(selection), c.ids);
  }
}

// Exact-hop filtering reads the answered `hop_count` of 4, not the five hops actually listed.
TEST(SelectBestBundle, FiveListedHopsWithHopCountFourPassExactFour) {
  pb::BundleCandidate b = bundle("a", 1, {{.id = 1, .hop_count = 4}});
  for (int i = 0; i < 5; ++i) b.mutable_routes(0)->add_hops()->set_node_id("h" + std::to_string(i));
  state::RoutingTestOverrides four;
  four.exact_route_hops = 4;
  const DestinationBundleSet set = set_of({b});
  ASSERT_EQ(set.bundles[0].routes[0].info->hops.size(), 5u);
  EXPECT_EQ(selected_ids(select_best_bundle(set, four)), (std::vector<std::uint64_t>{1}));
}

// Traces the insertion sort with plain "<". For {3, 2, NaN, 1, 0}, 2 moves before 3, and NaN stays
// because "NaN < 3" is false. 1 stops behind NaN, and 0 passes only 1, giving the original
// positions 1, 0, 2, 4, 3.
TEST(SortBundlesByCost, StableAndNoEntryPassesANaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> costs;
    std::vector<int> order;  // original positions after sorting
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, {1, 2, 0}},
      {{2, 1, 2, 1}, {1, 3, 0, 2}},
      {{3, nan, 1}, {0, 1, 2}},
      {{3, 2, nan, 1, 0}, {1, 0, 2, 4, 3}},
      {{-nan, 1, 0}, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<OverlayBundle> bundles;
    for (std::size_t i = 0; i < c.costs.size(); ++i) {
      OverlayBundle b;
      b.cost_f32 = c.costs[i];
      // The egress id carries the original index so the sorted order can be read back.
      b.egress_node_id = std::to_string(i);
      bundles.push_back(b);
    }
    sort_bundles_by_cost(bundles);
    std::vector<int> order;
    for (const auto& b : bundles) order.push_back(std::stoi(b.egress_node_id));
    EXPECT_EQ(order, c.order);
  }
}

TEST(PickRouteForIp, FallbackFirstThenTheCheapestMatchingGroup) {
  const std::uint32_t addr = *util::parse_ipv4_bits("10.0.0.5");
  RouteAnswer answer;
  // The unparseable "not-ip" is skipped; the group still matches through its second address.
  answer.destination_groups["fra"] = group(1, {"not-ip", "10.0.0.5"}, {bundle("f", 3, {{.id = 1}})});
  answer.destination_groups["ams"] = group(1, {"10.0.0.5"}, {bundle("a", 3, {{.id = 2}})});
  // Cheapest overall, but for another address, so it must not be picked.
  answer.destination_groups["lhr"] = group(1, {"10.0.0.6"}, {bundle("l", 1, {{.id = 3}})});
  // Its only route has id 0 and is dropped, so the group has no usable bundle and is passed over.
  answer.destination_groups["waw"] = group(1, {"10.0.0.5"}, {bundle("w", 3, {{.id = 0}})});  // no usable bundle

  auto picked = pick_route_for_ip(answer, addr);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->set.destination_pop_id, "ams") << "equal costs go to the smaller POP id";
  EXPECT_EQ(picked->addr, addr);

  // At cost 2, fra now beats ams's 3, so cost decides before the POP id does.
  answer.destination_groups["fra"] = group(1, {"10.0.0.5"}, {bundle("f", 2, {{.id = 1}})});
  EXPECT_EQ(pick_route_for_ip(answer, addr)->set.destination_pop_id, "fra");

  answer.fallback_reason = 3;  // not a reason: converted answers never carry it, but it reads as none
  EXPECT_TRUE(pick_route_for_ip(answer, addr));
  // A set fallback reason wins over the matching groups and becomes the error.
  answer.fallback_reason = 7;
  EXPECT_EQ(pick_route_for_ip(answer, addr).error(), RouteProviderError::retryable_fallback(7));
  answer.fallback_reason = 6;
  EXPECT_EQ(pick_route_for_ip(answer, addr).error(), RouteProviderError::protocol_unsupported());
  answer.fallback_reason = 0;
  // With no fallback and no group for the address, the error is no routes with reason 0.
  EXPECT_EQ(pick_route_for_ip(answer, *util::parse_ipv4_bits("10.9.9.9")).error(), RouteProviderError::no_routes(0));
}

TEST(DestinationContext, LookupOrderAndTheDefaultOfAPendraGroup) {
  RouteAnswer answer;
  answer.destination_groups["fra"] = group(2, {"10.0.0.5"}, {bundle("f", 1, {{.id = 1}})});
  // A group without its own context is an invalid response, while an unknown POP is no routes.
  EXPECT_EQ(destination_pop_direct_context(answer, "fra").error(),
            RouteProviderError::invalid_response("destination_pop group has no direct_measurement_context"));
  EXPECT_EQ(destination_pop_direct_context(answer, "xyz").error(), RouteProviderError::no_routes(0));

  // The bundle set does not fail for a kind-2 group without a context; it substitutes the default
  // context.
  const auto set = destination_bundle_set(answer, "fra", answer.destination_groups["fra"]);
  ASSERT_TRUE(set) << "a PENDRA group without any context gets the default one";
  EXPECT_EQ(direct_strategy(set->direct_measurement_context), DirectStrategy::Unavailable);
  EXPECT_EQ(set->direct_measurement_context.destination_pop_id(), "");

  // The fallback reason is checked before the groups, so the known POP now yields no routes with
  // reason 2.
  answer.fallback_reason = 2;
  EXPECT_EQ(destination_pop_direct_context(answer, "fra").error(), RouteProviderError::no_routes(2));
  pb::DestinationDirectMeasurementContext ctx;
  ctx.set_destination_pop_id("fra");
  // Succeeds even with the fallback still set, so the answer's own context map is consulted before
  // the fallback check.
  answer.direct_measurement_contexts["fra"] = ctx;
  EXPECT_TRUE(destination_pop_direct_context(answer, "fra")) << "the answer's map comes first";
}

TEST(SingleDestinationPop, OnlyOneContextWhoseTrimmedIdIsItsKey) {
  RouteAnswer answer;
  EXPECT_FALSE(single_destination_pop(answer));
  pb::DestinationDirectMeasurementContext ctx;
  // The id carries a no-break space and a trailing space; trimmed it equals the key "fra".
  ctx.set_destination_pop_id("\u00a0fra ");
  // Kind 9 is outside the valid kinds, so the result reports kind 0.
  ctx.set_destination_kind(static_cast<pb::DestinationKind>(9));
  answer.direct_measurement_contexts["fra"] = ctx;
  EXPECT_EQ(single_destination_pop(answer), (SingleDestinationPop{"fra", 0}));
  // A second context, even an identical one, means no single POP.
  answer.direct_measurement_contexts["ams"] = ctx;
  EXPECT_FALSE(single_destination_pop(answer));
  answer.direct_measurement_contexts.erase("fra");
  EXPECT_FALSE(single_destination_pop(answer)) << "key ams, id fra";
}

}  // namespace
}  // namespace tolv::routing
