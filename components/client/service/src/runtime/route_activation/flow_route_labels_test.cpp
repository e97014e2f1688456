/*
 * Installs relay catalog entries and forwarding decisions in a fresh core state, then checks
 * describe_flow_route against one expected label set per destination, covering relay naming, route
 * attribution and each way the labels fall back to unknown.
 */
#include "runtime/route_activation/flow_route_labels.hpp"

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

const auto kRelay = util::SocketAddress::v4(0x9B850101u, 27015);    // 155.133.1.1
const auto kPlain = util::SocketAddress::v4(0x01020304u, 27015);    // 1.2.3.4
const auto kOverlay = util::SocketAddress::v4(0x0A000001u, 27016);  // 10.0.0.1
const auto kPending = util::SocketAddress::v4(0x0A000002u, 27017);
const auto kDirect = util::SocketAddress::v4(0x0A000003u, 27018);
const auto kBare = util::SocketAddress::v4(0x0A000004u, 27019);  // overlay route without ids or names

TEST(FlowRouteLabels, DestinationAndRouteLabels) {
  auto state = state::new_client_core_state(1);
  state::SdrRelayCatalog relays;
  relays.relay_addresses.emplace(0x9B850101u, "fra");
  state->probing().sdr_relay_catalog().store(relays);

  auto route = std::make_shared<state::OverlayRouteRecord>();
  // There are two ingress routes, and the expected labels show that only the front one (42,
  // entry-7) is reported.
  route->ingress_routes = {{42, "", "entry-7", "", util::SocketAddress::v4(0x0B000001u, 1), "", 1, {}, {}},
                           {43, "", "entry-8", "", util::SocketAddress::v4(0x0B000002u, 1), "", 1, {}, {}}};
  route->egress_node_id = "egress-3";
  auto& routes = state->routes();
  // The relay address gets the same route, so its row carries both the relay name and the route
  // ids; kBare's empty record yields unknown for all three.
  for (const auto& [dest, record] : {std::pair{kOverlay, route}, std::pair{kRelay, route},
                                     std::pair{kBare, std::make_shared<state::OverlayRouteRecord>()}}) {
    ASSERT_FALSE(routes.begin_forwarding_decision(dest, 9, 0));
    ASSERT_TRUE(routes.accept_forwarding_decision_entry(dest, 9, state::SharedRoute{record}, nullptr));
  }
  // kPending's decision is begun but never accepted, and kDirect's is an inline route, so both
  // expect unknown labels.
  ASSERT_FALSE(routes.begin_forwarding_decision(kPending, 9, 0));
  ASSERT_FALSE(routes.begin_forwarding_decision(kDirect, 9, 0));
  ASSERT_TRUE(routes.accept_forwarding_decision_entry(
      kDirect, 9, state::InlineRoute{kDirect, nullptr, 0, 0, 0, state::ForwardingDecisionReason::VexorNoRoutes},
      nullptr));

  // The IPv6 loopback has no IPv4 bits, so neither the catalog nor the route table is consulted.
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  struct Case {
    util::SocketAddress dest;
    FlowRouteLabels labels;
  };
  const Case cases[] = {
      {kRelay, {"relay-fra", "42", "entry-7", "egress-3"}},
      {kPlain, {"dest-1.2.3.4:27015", "unknown", "unknown", "unknown"}},
      {kOverlay, {"dest-10.0.0.1:27016", "42", "entry-7", "egress-3"}},
      {kPending, {"dest-10.0.0.2:27017", "unknown", "unknown", "unknown"}},
      {kDirect, {"dest-10.0.0.3:27018", "unknown", "unknown", "unknown"}},
      {kBare, {"dest-10.0.0.4:27019", "unknown", "unknown", "unknown"}},
      {util::SocketAddress::v6(v6, 27015), {"dest-[::1]:27015", "unknown", "unknown", "unknown"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_flow_route(*state, c.dest), c.labels) << c.dest.to_string();
  }
}

}  // namespace
}  // namespace tolv::runtime
