// The session context and session-started event of an active route.

#include "session_telemetry/session_events.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "session_telemetry/telemetry_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

namespace api = ::tolv::api::v1;

std::string text_attribute(const google::protobuf::Struct& attributes, const std::string& name) {
  const auto found = attributes.fields().find(name);
  return found == attributes.fields().end() ? "<none>" : found->second.string_value();
}

// The route of test::overlay_route with three entries and the decision's own paths.
pb::ActiveRoute decided_route() {
  // The padded id checks trimming: AnOverlayRoutesBundleAndPaths expects the context's session id
  // to come out as "s1".
  pb::ActiveRoute route = test::overlay_route(" s1 ");
  // Drops the helper's entries so the bundle has exactly the three built below, in this order.
  route.clear_route_entries();
  // The third entry sits on egress-1, the node every decided path ends at, which the first test
  // expects to produce an empty ingress.
  const char* entries[][2] = {{"entry-1", "41"}, {"entry-2", "42"}, {"egress-1", "43"}};
  for (const auto& [node, id] : entries) {
    auto& entry = *route.add_route_entries();
    entry.set_entry_node_id(node);
    // The id text is parsed so the entries carry route ids 41, 42 and 43, which add_path callers
    // refer to as strings.
    entry.set_route_id(std::stoull(id));
    // Two hops matches the two hops add_path builds; TopologyCompleteOnlyForAWholeDecidedPath
    // shows that 3 breaks completeness while 0 counts as not given.
    entry.set_hop_count(2);
    entry.set_entry_label(std::string("label-") + node);
    entry.set_route_label(std::string("route-") + id);
  }
  // The decision copies this route's own egress and server address; changing either one makes it a
  // decision about some other route.
  auto& decided = *route.mutable_selection_explanation()->mutable_route();
  decided.set_egress_node_id(route.egress_node_id());
  decided.set_destination(route.game_server_addr());
  return route;
}

// Appends a decided path of two hops, the entry node then egress-1, with pop and city derived from
// each node name; the route id is a string so tests can pass ids such as "+41" or "42a".
pb::TransportDecisionPath& add_path(pb::ActiveRoute& route, std::string route_id, std::string entry,
                                    bool complete = true) {
  auto& path = *route.mutable_selection_explanation()->mutable_route()->add_paths();
  path.set_route_id(std::move(route_id));
  path.set_entry_node_id(entry);
  path.set_topology_complete(complete);
  for (const std::string& node : {entry, std::string("egress-1")}) {
    auto& hop = *path.add_hops();
    hop.set_node_id(node);
    hop.set_pop_id("pop-" + node);
    hop.set_city("city-" + node);
  }
  return path;
}

// Checks that the route cost becomes the bundle score, that bundle paths are ranked by position,
// and that decided paths attach to entries only through a route id that parses as the entry's
// number.
TEST(SessionContextFromRoute, AnOverlayRoutesBundleAndPaths) {
  pb::ActiveRoute route = decided_route();
  route.set_route_cost(12.5);
  // A NaN estimate must be left out of the attributes altogether, not written as a number.
  route.set_estimated_rtt_ms(std::nan(""));
  add_path(route, "+41", "entry-1");
  add_path(route, "42a", "entry-2");
  // Both this id and "42a" must fail to match entry 42, leaving that entry with no decided path.
  add_path(route, "-42", "entry-2");

  const api::SessionContext context = session_context_from_route(route);
  EXPECT_EQ(context.session_id(), "s1");
  EXPECT_EQ(context.game(), "cs2.exe");
  EXPECT_EQ(context.relay_mode(), "corvan");
  EXPECT_EQ(context.game_mode(), "");
  EXPECT_EQ(context.destination_pop_id(), "fra");
  EXPECT_EQ(text_attribute(context.attributes(), "destination_kind"), "sdr");
  EXPECT_EQ(context.attributes().fields().at("selected_at_ms").number_value(), 1000.0);
  EXPECT_FALSE(context.attributes().fields().contains("estimated_rtt_ms"));
  ASSERT_EQ(context.route_bundles_size(), 1);
  const api::RouteBundle& bundle = context.route_bundles(0);
  EXPECT_EQ(bundle.rank(), 0u);
  EXPECT_EQ(bundle.score(), 12.5);
  EXPECT_EQ(text_attribute(bundle.attributes(), "egress_label"), "Frankfurt");
  ASSERT_EQ(bundle.paths_size(), 3);
  // Each path's rank is its index: 0, 1, 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bundle.paths(i).rank(), static_cast<std::uint32_t>(i));

  const api::RoutePath& through_entry = bundle.paths(0);
  EXPECT_EQ(through_entry.ingress_node_id(), "entry-1");
  EXPECT_EQ(text_attribute(through_entry.attributes(), "ingress_label"), "label-entry-1");
  EXPECT_EQ(through_entry.hops_size(), 2) << "route id +41 names entry 41";
  EXPECT_EQ(through_entry.hops(1).city(), "city-egress-1");
  EXPECT_TRUE(through_entry.topology_complete());

  // An entry with no matching decided path still sets topology_complete, explicitly false, rather
  // than leaving it unset.
  EXPECT_EQ(bundle.paths(1).hops_size(), 0) << "neither 42a nor -42 is route 42";
  ASSERT_TRUE(bundle.paths(1).has_topology_complete());
  EXPECT_FALSE(bundle.paths(1).topology_complete());

  const api::RoutePath& at_egress = bundle.paths(2);
  EXPECT_EQ(at_egress.ingress_node_id(), "") << "an entry at the egress node has no ingress";
  EXPECT_EQ(text_attribute(at_egress.attributes(), "ingress_label"), "");
  EXPECT_EQ(text_attribute(at_egress.attributes(), "route_label"), "route-43");
}

// Each case starts from a path that matches in full and changes one thing; only the untouched path
// and a hop count of 0 keep topology_complete true.
TEST(SessionContextFromRoute, TopologyCompleteOnlyForAWholeDecidedPath) {
  struct Case {
    const char* name;
    std::function<void(pb::ActiveRoute&)> bend;
    bool complete;
  };
  const Case cases[] = {
      {"whole path", [](auto&) {}, true},
      {"decision says incomplete", [](auto& r) { r.mutable_selection_explanation()->mutable_route()->mutable_paths(0)->set_topology_complete(false); }, false},
      {"another hop count", [](auto& r) { r.mutable_route_entries(0)->set_hop_count(3); }, false},
      {"hop count not given", [](auto& r) { r.mutable_route_entries(0)->set_hop_count(0); }, true},
      {"decision for another server", [](auto& r) { r.mutable_selection_explanation()->mutable_route()->set_destination("10.0.0.2:27015"); }, false},
      {"hops from another node", [](auto& r) { r.mutable_selection_explanation()->mutable_route()->mutable_paths(0)->mutable_hops(0)->set_node_id("egress-1"); }, false},
  };
  // A fresh route per case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    pb::ActiveRoute route = decided_route();
    add_path(route, "41", "entry-1");
    c.bend(route);
    EXPECT_EQ(session_context_from_route(route).route_bundles(0).paths(0).topology_complete(), c.complete) << c.name;
  }
}

// The assertions expect state 3 to give a direct session with no bundles, destination kind 2 to
// read "pendra", reason codes 3 and 18 to come out as 0 while 4 and 17 pass through, and
// destination kind 4 to become 0 with the attribute "unknown".
TEST(SessionContextFromRoute, CodesAndDirectRoutes) {
  pb::ActiveRoute route = test::overlay_route("s1");
  route.set_state(3);
  route.set_destination_kind(2);
  route.set_valve_pop_code(" ams ");
  route.set_route_fallback_reason(3);
  route.set_direct_reason(18);
  route.set_estimated_rtt_ms(24.0);
  api::SessionContext context = session_context_from_route(route);
  EXPECT_EQ(context.relay_mode(), "direct");
  EXPECT_EQ(context.route_bundles_size(), 0);
  EXPECT_EQ(context.game_mode(), "pendra");
  // The pop code keeps its spaces, unlike the session id.
  EXPECT_EQ(context.destination_pop_id(), " ams ");
  EXPECT_EQ(context.route_fallback_reason(), 0);
  EXPECT_EQ(context.direct_reason(), 0);
  EXPECT_EQ(text_attribute(context.attributes(), "destination_kind"), "pendra");
  // A finite estimate appears in the attributes, unlike the NaN in the first test.
  EXPECT_EQ(context.attributes().fields().at("estimated_rtt_ms").number_value(), 24.0);

  // The same route is reused, so only the three codes set here differ from the first pass.
  route.set_route_fallback_reason(4);
  route.set_direct_reason(17);
  route.set_destination_kind(4);
  context = session_context_from_route(route);
  EXPECT_EQ(context.route_fallback_reason(), 4);
  EXPECT_EQ(context.direct_reason(), 17);
  EXPECT_EQ(context.destination_kind(), 0);
  EXPECT_EQ(text_attribute(context.attributes(), "destination_kind"), "unknown");
}

// Reported access network type 9 is expected as 7, while 1 passes through unchanged; the origin
// supplies the source city and country, and the match id supplies pendra_match_id.
TEST(SessionStartedEvent, OriginMatchAndAccessNetwork) {
  pb::ActiveRoute route = test::overlay_route("s1");
  route.set_client_reported_access_network_type(9);
  pb::SessionOriginContext origin;
  origin.set_city("Berlin");
  origin.set_country("DE");
  const api::AnalyticsEvent event = session_started_event(route, 1'234'567, origin, "match-9");
  // Only the length of the fresh id is checked here; the second event later shows that ids differ
  // between calls.
  EXPECT_EQ(event.event_id().size(), 36u);
  // 1,234,567 ms splits into 1234 whole seconds and 567 ms, which is 567,000,000 ns.
  EXPECT_EQ(event.occurred_at().seconds(), 1234);
  EXPECT_EQ(event.occurred_at().nanos(), 567'000'000);
  const api::SessionStarted& started = event.session_started();
  EXPECT_EQ(started.reason(), "active_route");
  EXPECT_EQ(started.started_at().seconds(), 1234);
  EXPECT_EQ(started.client_reported_access_network_type(), 7);
  EXPECT_EQ(started.session().source_city(), "Berlin");
  EXPECT_EQ(started.session().source_country(), "DE");
  EXPECT_EQ(started.session().pendra_match_id(), "match-9");
  EXPECT_FALSE(started.has_network());
  EXPECT_FALSE(started.has_attributes());

  route.set_client_reported_access_network_type(1);
  // Without a match id the field is left unset rather than set to an empty string, and without an
  // origin the city stays empty.
  const api::AnalyticsEvent plain = session_started_event(route, 1'000, std::nullopt, std::nullopt);
  EXPECT_NE(plain.event_id(), event.event_id());
  EXPECT_EQ(plain.session_started().client_reported_access_network_type(), 1);
  EXPECT_FALSE(plain.session_started().session().has_pendra_match_id());
  EXPECT_EQ(plain.session_started().session().source_city(), "");
}

}  // namespace
}  // namespace tolv::session_telemetry
