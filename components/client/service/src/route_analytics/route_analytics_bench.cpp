// Converting a route request event of `groups` destination groups of five bundles of
// eight routes: 25 (a 1,000-route answer) and 200 (the largest).

#include <benchmark/benchmark.h>

#include "route_analytics/route_event_conversion.hpp"
#include "routing/route_answer.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::route_analytics {
namespace {

namespace pb = tolv::api::v1;

// Each group holds 5 bundles of 8 routes, which is 40 routes. So 25 groups give 1,000 routes and
// 200 groups give 8,000.
state::RouteEvent route_request_event(int groups) {
  routing::RouteAnswer answer;
  for (int g = 0; g < groups; ++g) {
    pb::BundleCandidates group;
    group.set_destination_kind(pb::DESTINATION_KIND_PENDRA);
    // The last octet is g % 250, so groups up to 200 all get distinct addresses.
    group.add_destination_ips("10.0.0." + std::to_string(g % 250));
    for (int b = 0; b < 5; ++b) {
      pb::BundleCandidate& bundle = *group.add_bundle_candidates();
      bundle.set_cost(1.5 + b);
      bundle.mutable_egress()->set_node_id("egress-" + std::to_string(b));
      bundle.mutable_egress()->set_addr("9.9.9.9:27015");
      for (int r = 0; r < 8; ++r) {
        pb::RouteCandidate& route = *bundle.add_routes();
        // The route id packs group, bundle and route: g=2, b=3, r=4 gives 234. Because b and r
        // stay below 10, ids never collide.
        route.set_route_id(static_cast<std::uint64_t>(g * 100 + b * 10 + r));
        route.set_cost(2.0);
        route.set_rtt_ms(30.0 + r);
        route.set_hop_count(3);
        route.mutable_entry()->set_node_id("entry-" + std::to_string(r));
        // Every route carries three hops: its entry, a shared middle node and its bundle's egress.
        for (const std::string& id : {"entry-" + std::to_string(r), std::string("middle"), "egress-" + std::to_string(b)}) {
          route.add_hops()->set_node_id(id);
        }
      }
    }
    // Keys "pop-0", "pop-1", ... are distinct, so no group replaces another in the map.
    answer.destination_groups.emplace("pop-" + std::to_string(g), std::move(group));
  }
  state::RouteRequestRecord record;
  record.answer = std::make_shared<const routing::RouteAnswer>(std::move(answer));
  record.context.route_request_id = "req";
  record.context.request_kind = 1;
  record.outcome = 1;
  // The event is stamped at 1,714,564,800,250 ms under a fixed user id.
  return state::RouteEvent{std::move(record), 1'714'564'800'250, std::string("user")};
}

void BM_ConvertRouteRequestEvent(benchmark::State& bench) {
  // The event is built once outside the loop. Because the conversion takes it by value, each
  // iteration copies it, but the answer sits behind a shared pointer and is not duplicated.
  const state::RouteEvent event = route_request_event(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    pb::AnalyticsEvent converted = convert_route_analytics_event(event);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_ConvertRouteRequestEvent)->Arg(25)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolv::route_analytics
