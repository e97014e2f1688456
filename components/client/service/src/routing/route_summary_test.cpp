/*
 * Tests the route answer summary, its JSON and debug texts, new_route_request and first-mile
 * labels against answers built with the route_test_support helpers.
 */
#include "routing/route_summary.hpp"

#include <gtest/gtest.h>

#include "routing/route_request.hpp"
#include "routing/route_test_support.hpp"

namespace tolv::routing {
namespace {

using test::bundle;
using test::group;

// Expected counts: 28 loop groups plus g98 and g99 make 30 groups. Each loop group has two
// bundles, giving 56 bundles, and only the first bundle has routes (two each), giving 56 routes.
TEST(RouteResponseSummary, CountsSamplesInByteOrderAndTheJsonForm) {
  pb::RouteByValveSdrResponse answer;
  auto& groups = *answer.mutable_bundle_candidates_by_destination_pop();
  // 30 groups, ids g00..g29 plus upper-case ones that sort first; 40 entry nodes overall.
  for (int i = 0; i < 28; ++i) {
    // i = 0 and 1 give "A10" and "A11"; i = 2..27 give "g12".."g37". The eight sampled groups are
    // therefore A10, A11 and g12..g17.
    const std::string pop = (i < 2 ? "A" : "g") + std::to_string(10 + i);
    // The first bundle's egress cycles e0/e1/e2 at cost 5 and has two routes: id i+1 entering at
    // n(10+i), and id 0 entering at n(50+i%12). The second bundle, e9 at cost 2, has no routes.
    groups[pop] = group(1, {"10.0.0.1"},
                        {bundle("e" + std::to_string(i % 3), 5.0,
                                {{.id = static_cast<std::uint64_t>(i + 1), .entry_node = "n" + std::to_string(10 + i)},
                                 {.id = 0, .entry_node = "n" + std::to_string(50 + i % 12)}}),
                         bundle("e9", 2.0, {})});
  }
  // Groups with no bundles count as groups but add nothing else; "g98" and "g99" sort after "g37",
  // so they fall outside the sample.
  groups["g99"] = group(1, {}, {});
  groups["g98"] = group(1, {}, {});
  (*answer.mutable_non_routable_destination_ips())["10.9.9.9"] = pb::ROUTE_FALLBACK_REASON_DEST_EXCLUDED;
  answer.mutable_routing_snapshot()->set_destination_endpoints_seq(5);
  answer.mutable_routing_snapshot()->set_node_cordon_seq(6);

  const TolvApiRouteResponseSummary s = route_response_summary(answer);
  EXPECT_EQ(s.destination_group_count, 30u);
  EXPECT_EQ(s.bundle_count, 56u);
  EXPECT_EQ(s.route_count, 56u);
  EXPECT_EQ(s.non_routable_destination_ip_count, 1u);
  ASSERT_TRUE(s.routing_snapshot);
  EXPECT_EQ(s.routing_snapshot->destination_endpoints_seq, 0u);
  EXPECT_EQ(s.routing_snapshot->node_cordon_seq, 6u);
  ASSERT_EQ(s.destination_group_sample.size(), 8u);
  EXPECT_EQ(s.destination_group_sample[0].destination_group, "A10") << "upper case sorts first";
  EXPECT_EQ(s.destination_group_sample[1].destination_group, "A11");
  EXPECT_EQ(s.destination_group_sample[2].destination_group, "g12");
  EXPECT_EQ(s.destination_group_sample[0].best_bundle_cost, 5.0) << "the first bundle's, not the lowest";
  // Entry nodes are n10..n37 and n50..n61; the twelve smallest in byte order are n10..n21.
  EXPECT_EQ(s.ingress_node_sample.size(), 12u);
  EXPECT_EQ(s.ingress_node_sample.front(), "n10");
  EXPECT_EQ(s.ingress_node_sample.back(), "n21");
  // The node sample holds each egress id once, however many groups share it.
  EXPECT_EQ(s.egress_node_sample, (std::vector<std::string>{"e0", "e1", "e2", "e9"}));
  ASSERT_EQ(s.route_id_sample.size(), 24u) << "more routes follow, route id 0 never counts";
  EXPECT_EQ(s.route_id_sample.front(), 1u);

  const std::string json = route_response_summary_json(s);
  // The JSON writes cost 5.0 as "5".
  EXPECT_TRUE(json.starts_with(
      R"({"destination_group_count":30,"bundle_count":56,"route_count":56,"non_routable_destination_ip_count":1,)"
      R"("routing_snapshot":{"corvan_pop_matrix_seq":0,"terminal_pop_matrix_seq":0,"corvan_node_registry_seq":0,)"
      R"("destination_pops_seq":0,"destination_nodes_seq":0,"destination_endpoints_seq":0,"node_cordon_seq":6,)"
      R"("pop_cordon_seq":0},"destination_group_sample":[{"destination_group":"A10","bundle_count":2,)"
      R"("route_count":2,"best_bundle_cost":5)"))
      << json;
  EXPECT_NE(json.find(R"("egress_node_sample":["e0","e1","e2","e9"],"route_id_sample":[1,2,)"), std::string::npos);
  // No space appears anywhere, which confirms the compact form.
  EXPECT_EQ(json.find(' '), std::string::npos);

  // A default answer has no snapshot, so the snapshot is null and every sample array is empty.
  const TolvApiRouteResponseSummary empty = route_response_summary(pb::RouteByValveSdrResponse{});
  EXPECT_EQ(route_response_summary_json(empty),
            R"({"destination_group_count":0,"bundle_count":0,"route_count":0,"non_routable_destination_ip_count":0,)"
            R"("routing_snapshot":null,"destination_group_sample":[],"ingress_node_sample":[],)"
            R"("egress_node_sample":[],"route_id_sample":[]})");
  EXPECT_EQ(debug_text(empty.routing_snapshot), "None");
}

TEST(DestinationGroupSummary, NoBundleHasNoCostAndEmptyNodeIdsAreSkipped) {
  // The egress and entry node ids are empty, but the default addresses are not, so the endpoints
  // exist. The only thing left out of the samples is the empty id.
  const auto g = group(1, {}, {bundle("", 1.5, {{.id = 3, .entry_node = ""}})});
  const TolvApiDestinationGroupSummary s = destination_group_summary("fra", g);
  EXPECT_EQ(s.best_bundle_cost, 1.5);
  EXPECT_TRUE(s.egress_node_sample.empty());
  EXPECT_TRUE(s.ingress_node_sample.empty());
  EXPECT_EQ(s.route_id_sample, (std::vector<std::uint64_t>{3}));
  // A group with no bundles leaves best_bundle_cost absent.
  EXPECT_FALSE(destination_group_summary("x", group(1, {}, {})).best_bundle_cost);
  EXPECT_EQ(debug_text(std::vector<TolvApiDestinationGroupSummary>{s}),
            "[TolvApiDestinationGroupSummary { destination_group: \"fra\", bundle_count: 1, route_count: 1, "
            "best_bundle_cost: Some(1.5), egress_node_sample: [], ingress_node_sample: [], route_id_sample: [3] }]");
}

TEST(NewRouteRequest, SharedMembersOnly) {
  struct Case {
    std::uint64_t id;
    const char* hex;
  };
  // The hex text is upper case and zero-padded to 16 digits across the full range: 0, 255 and
  // UINT64_MAX.
  const Case cases[] = {{0, "0000000000000000"}, {255, "00000000000000FF"}, {UINT64_MAX, "FFFFFFFFFFFFFFFF"}};
  for (const Case& c : cases) {
    const RouteRequest empty = new_route_request(c.id, {}, {}, {});
    EXPECT_EQ(empty.client_id_hex, c.hex);
    EXPECT_EQ(empty.proto_version, (ProtoVersion{1, 1})) << "even with nothing else in it";
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.payload));
    EXPECT_EQ(empty.exact_route_hops, 0u);
  }
  std::map<std::string, FirstMileMetrics> metrics;
  metrics["fra"] = {.rtt_ewma_ms = 12.5, .jitter_ewma_ms = std::nullopt, .loss_pct = 0.0, .sample_count = 20,
                    .warmup_probes_sent = 3};
  // Candidate lists keep the caller's order; {"b", "a"} is not sorted.
  const RouteRequest request = new_route_request(1, {"b", "a"}, {"fra", "ams"}, metrics);
  EXPECT_EQ(request.candidate_entry_pop_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(request.candidate_ingress_pop_ids, (std::vector<std::string>{"fra", "ams"}));
  EXPECT_EQ(request.first_mile_metrics_by_pop_id, metrics);
}

TEST(FirstMileMetricLabels, MissingFiguresReadNone) {
  std::map<std::string, FirstMileMetrics> metrics;
  metrics["fra"] = {.rtt_ewma_ms = std::nullopt, .jitter_ewma_ms = 1.25, .loss_pct = 0.0, .sample_count = 3,
                    .warmup_probes_sent = 256};
  metrics["ams"] = {.rtt_ewma_ms = 12.0, .jitter_ewma_ms = std::nullopt, .loss_pct = std::nullopt};
  // "ams" comes before "fra" by map order; 12.0 prints as "12", 0.0 as "0", and unset counts as 0.
  EXPECT_EQ(first_mile_metric_labels(metrics),
            (std::vector<std::string>{"ams:rtt=12 jitter=none loss=none samples=0 warmup=0",
                                      "fra:rtt=none jitter=1.25 loss=0 samples=3 warmup=256"}));
  EXPECT_TRUE(first_mile_metric_labels({}).empty());
}

}  // namespace
}  // namespace tolv::routing
