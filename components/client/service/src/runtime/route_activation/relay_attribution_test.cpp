/*
 * Tests of relay attribution that capture the log output and read the flow records. A helper
 * builds route records with two ingress paths and optional pop, RTT and cost. The tests check the
 * log fields and that the logs fire once per flow while the attribution follows the newest route.
 * They also check that labels are shared by session id, and that the status summary covers only
 * flows with a relay pop.
 */
#include "runtime/route_activation/relay_attribution.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/routes/routes.hpp"

namespace tolv::runtime {
namespace {

const auto kDest = util::SocketAddress::v4(0x0A000001u, 27015);

// The two ingress paths have route ids 42 and 43 and entry nodes "in-1" and "in-2"; their other
// fields are left empty.
std::shared_ptr<const state::OverlayRouteRecord> route(std::optional<std::string> pop, std::optional<double> rtt,
                                                       std::optional<double> cost) {
  auto r = std::make_shared<state::OverlayRouteRecord>();
  r->valve_pop_code = std::move(pop);
  r->estimated_rtt_ms = rtt;
  r->route_cost = cost;
  r->egress_addr = util::SocketAddress::v4(0x0B000001u, 5000);
  r->ingress_routes = {{42, "", "in-1", "", {}, "", 1, {}, {}}, {43, "", "in-2", "", {}, "", 1, {}, {}}};
  return r;
}

TEST(RelayAttribution, LoggedOncePerFlowAttributionFollowsTheRoute) {
  logging::CaptureSink capture;
  RuntimeContext ctx = new_runtime_context();
  // With no pop and no cost, the fields read "unknown" and "none", and an RTT of 23.456 is shown
  // as "23.46".
  note_flow_relay_route(ctx, kDest, route(std::nullopt, 23.456, std::nullopt));
  const auto available = capture.find("cs2 relay route available");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].field("relay_pop"), "unknown");
  EXPECT_EQ(available[0].field("egress_node"), "unknown");
  EXPECT_EQ(available[0].field("estimated_rtt_ms"), "23.46");
  EXPECT_EQ(available[0].field("route_cost"), "none");
  EXPECT_EQ(available[0].field("route_ids"), "[42, 43]");
  EXPECT_EQ(available[0].field("ingress_nodes"), R"(["in-1", "in-2"])");
  EXPECT_EQ(capture.find("cs2 packet routed").size(), 1u);
  // The record was made by note_flow_relay_route, which assigns no flow id.
  EXPECT_EQ(ctx.flows.at(kDest).flow_id, 0u);

  // A new route object is copied over the old attribution, but neither log line repeats.
  note_flow_relay_route(ctx, kDest, route("fra", 10.0, 1.5));
  EXPECT_EQ(capture.find("cs2 relay route available").size(), 1u) << "once per flow";
  EXPECT_EQ(ctx.flows.at(kDest).relay_pop, "fra");
  EXPECT_EQ(ctx.flows.at(kDest).route_cost, 1.5);
}

TEST(RelayAttribution, RouteLabelsAreOneSharedTextPerSessionId) {
  RuntimeContext ctx = new_runtime_context();
  const auto dest_b = util::SocketAddress::v4(0x0A000002u, 27015);
  auto first = std::make_shared<state::OverlayRouteRecord>();
  first->session_id = "session-a";
  // A copy is a different object with the same session id, so its label must still be the pointer
  // made for `first`.
  auto same_id = std::make_shared<state::OverlayRouteRecord>(*first);
  auto other = std::make_shared<state::OverlayRouteRecord>(*first);
  other->session_id = "session-b";

  note_flow_relay_route(ctx, kDest, first);
  const auto label = ctx.flows.at(kDest).route_label;
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, "session-a");
  note_flow_relay_route(ctx, dest_b, same_id);
  EXPECT_EQ(ctx.flows.at(dest_b).route_label, label) << "another route object, the same key";
  note_flow_relay_route(ctx, kDest, other);
  EXPECT_EQ(*ctx.flows.at(kDest).route_label, "session-b");
  note_flow_relay_route(ctx, kDest, first);
  EXPECT_EQ(ctx.flows.at(kDest).route_label, label);
  // Two distinct ids, so two interned texts, however many route objects and flows used them.
  EXPECT_EQ(ctx.route_labels.size(), 2u);
}

TEST(RelayAttribution, DemoStatusCountsRelayFlowsOnly) {
  RuntimeContext ctx = new_runtime_context();
  const char* pops[] = {"waw", "ams", "sto", "fra", "lhr", "mad", "par"};
  // Seven relay flows with 10 selected packets each give an outbound total of 70; i < 2 marks two
  // as routed, and only i == 0 (waw) is return-ready.
  for (std::uint32_t i = 0; i < 7; ++i) {
    FlowStats& f = ctx.flows[util::SocketAddress::v4(0x0A000000u + i, 1)];
    f.relay_pop = pops[i];
    f.overlay_selected = 10;
    f.relay_route_logged = i < 2;
    f.return_observed = f.return_injected = i == 0;
  }
  // The flow with no pop is left out, so its 1000 packets don't reach the outbound total.
  ctx.flows[util::SocketAddress::v4(0x0A0000FFu, 1)].overlay_selected = 1000;  // no relay
  // The sink captures at DEBUG level, since the status function returns early otherwise.
  logging::CaptureSink capture(logging::Level::kDebug);
  log_sdr_demo_status(ctx, "packet forwarded");
  const auto status = capture.find("sdr demo status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].field("reason"), "packet forwarded");
  EXPECT_EQ(status[0].field("forwarded_dests"), "7");
  // All seven pops were forwarded, but only the first five in sorted order are listed, which
  // leaves out sto and waw.
  EXPECT_EQ(status[0].field("forwarded_relays"), R"(["ams", "fra", "lhr", "mad", "par"])");
  EXPECT_EQ(status[0].field("routed_dests"), "2");
  EXPECT_EQ(status[0].field("return_ready_relays"), R"(["waw"])");
  EXPECT_EQ(status[0].field("outbound"), "70");
}

}  // namespace
}  // namespace tolv::runtime
