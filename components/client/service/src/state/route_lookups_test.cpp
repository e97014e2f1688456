/*
 * Tests the read-only route lookups against a fresh core state and hand-built ActiveRoute
 * messages. The destination tests write entries straight into the packet-path table. The
 * active-route tests start from one overlay route whose four entries mix a usable IPv4 hop, a zero
 * route id, an unparseable address and an IPv6 hop, then change one field at a time.
 */
#include "state/route_lookups.hpp"

#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

using R = ForwardingDecisionReason;

// ---- destination lookups ---------------------------------------------------------------

TEST(DirectRouteReasons, CodeTable) {
  // Every named reason with its expected code. Several reasons share code 12, and None maps to 0.
  const std::pair<R, std::uint32_t> table[] = {
      {R::DirectVsOverlayDirectCqsHigher, 16},
      {R::DirectVsOverlayMissingOverlayCqs, 17},
      {R::DirectVsOverlayDirectRttLower, 7},
      {R::DirectVsOverlayDirectCostLower, 8},
      {R::DirectVsOverlayMissingDirectRtt, 9},
      {R::DirectVsOverlayMissingOverlayRtt, 10},
      {R::DirectVsOverlayDirectMeasurementUnavailable, 11},
      {R::OverlayUnavailable, 12},
      {R::DirectVsOverlayOverlayProviderTimedOut, 13},
      {R::ForwardingDecisionBudgetElapsed, 14},
      {R::ClientPreferencesDisabled, 12},
      {R::BypassTrieSdrOff, 1},
      {R::RouteRequestTimedOut, 2},
      {R::RouteRequestFailed, 15},
      {R::VexorRetryableFallback, 3},
      {R::VexorNoRoutes, 4},
      {R::VexorProtocolUnsupported, 5},
      {R::VexorInvalidResponse, 6},
      {R::RoutingTestOverrideFiltered, 12},
      {R::None, 0},
  };
  for (const auto& [reason, code] : table) {
    EXPECT_EQ(direct_route_reason_code(static_cast<std::uint8_t>(reason)), code)
        << forwarding_decision_reason_name(reason);
  }
  // 19 is the first byte beyond the table.
  EXPECT_EQ(direct_route_reason_code(19), 0u);
}

class DestinationLookups : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCoreState> state = new_client_core_state(42);
  const util::SocketAddress dst = util::SocketAddress::v4(ipv4_bits(192, 0, 2, 10), 27015);
  const Ipv4Bits key = ipv4_bits(192, 0, 2, 10);

  // Replaces the destination's entry with a decided direct entry that carries no decision record.
  // Its detail is "why" with length 3 and its marker is 9, and it takes the given game mode and
  // reason.
  void store_direct(std::uint64_t decision_id, R reason, std::int32_t game_mode = kGameModeMatchmaking) {
    state->packet_path().destination_routes().update_entry(key, [&](const DestinationRouteMap& current) {
      DestinationRouteMap next = current;
      next.insert_or_assign(key, RouteEntry{decision_id, nullptr,
                                            InlineRoute{dst, std::make_shared<const std::string>("why"), 3, 9,
                                                        game_mode, reason}});
      return next;
    });
  }
};

TEST_F(DestinationLookups, DecisionIdOfAnyEntryButNotOfIpv6) {
  EXPECT_FALSE(destination_decision_id(*state, dst));
  // A pending entry already has a decision id, here 17, and the lookup must report it.
  state->packet_path().mark_destination_pending(key, 17, 1000);
  EXPECT_EQ(destination_decision_id(*state, dst), 17u);
  // A decided entry replaces the pending one, and its own id 18 is reported.
  store_direct(18, R::RouteRequestFailed);
  EXPECT_EQ(destination_decision_id(*state, dst), 18u);
  // The same lookup for an IPv6 destination must give none, even though an IPv4 entry exists.
  EXPECT_FALSE(destination_decision_id(*state, *util::parse_socket_address("[2001:db8::1]:27015")));
}

TEST_F(DestinationLookups, SummaryOfPendingOrMissingEntryIsEmpty) {
  // Covers both no entry and a pending entry. Each must give the non-null empty route data and
  // zero counts.
  for (bool pending : {false, true}) {
    if (pending) state->packet_path().mark_destination_pending(key, 1, 1000);
    const DestinationRouteSummary s = destination_route_summary(*state, dst);
    ASSERT_NE(s.route_data, nullptr);
    EXPECT_TRUE(s.route_data->empty());
    EXPECT_EQ(s.route_data_len, 0u);
    EXPECT_EQ(s.reason_code, 0u);
  }
}

TEST_F(DestinationLookups, SummaryOfADecidedEntry) {
  store_direct(5, R::RouteRequestFailed);
  DestinationRouteSummary s = destination_route_summary(*state, dst);
  EXPECT_EQ(*s.route_data, "why");
  EXPECT_EQ(s.route_data_len, 3u);
  EXPECT_EQ(s.marker, 9u);
  // The default game mode, kGameModeMatchmaking, comes back as 1, and RouteRequestFailed comes
  // back as 15.
  EXPECT_EQ(s.game_mode, 1u);
  EXPECT_EQ(s.reason_code, 15u);
  // Three reasons that share code 12, each stored with the unknown game mode.
  for (R reason : {R::ClientPreferencesDisabled, R::OverlayUnavailable, R::RoutingTestOverrideFiltered}) {
    store_direct(6, reason, kGameModeUnknown);
    s = destination_route_summary(*state, dst);
    EXPECT_EQ(s.reason_code, 12u);
    EXPECT_EQ(s.game_mode, 0u) << "an unknown game mode reads as 0";
  }
}

// ---- active route ------------------------------------------------------------------------

ActiveRoute overlay_route() {
  ActiveRoute r;
  r.set_state(kActiveRouteOverlay);
  r.set_traffic_session_id("ts1");
  r.set_target_process("cs2.exe");
  r.set_game_server_addr("192.0.2.10:27015");
  r.set_egress_addr("198.51.100.1:4000");
  r.set_destination_kind(1);
  // Of these four entries, only ids 11 and 13 become probe hops: 0 has no route id and the address
  // of 12 does not parse.
  for (auto [id, addr] : {std::pair<std::uint64_t, const char*>{11, "203.0.113.1:5000"},
                          {0, "203.0.113.2:5000"},
                          {12, "not-an-address"},
                          {13, "[2001:db8::5]:5000"}}) {
    auto* e = r.add_route_entries();
    e->set_route_id(id);
    e->set_entry_addr(addr);
  }
  return r;
}

TEST(RouteFingerprint, DirectAndOverlayForms) {
  ActiveRoute direct;
  direct.set_state(kActiveRouteDirect);
  direct.set_traffic_session_id("ts1");
  direct.set_game_server_addr("192.0.2.10:27015");
  direct.set_egress_addr("ignored");
  // The egress address is set but must not appear in the direct form.
  EXPECT_EQ(route_fingerprint(direct), "3|ts1||192.0.2.10:27015|");
  // All four ids appear, including those that give no hop.
  EXPECT_EQ(route_fingerprint(overlay_route()), "2|ts1|198.51.100.1:4000|192.0.2.10:27015|11,0,12,13");
  // A default message has state 0, so it takes the non-direct form with every field empty.
  EXPECT_EQ(route_fingerprint(ActiveRoute{}), "0||||");
}

TEST(ActiveRouteProbeTargets, BuiltFromUsableHops) {
  auto target = active_route_probe_target(overlay_route());
  ASSERT_TRUE(target);
  const Ipv4Bits server = ipv4_bits(192, 0, 2, 10);
  ASSERT_EQ(target->hops.size(), 2u);
  // Hops keep message order, and each takes the server's IPv4 bits as its destination, including
  // the IPv6 hop.
  EXPECT_EQ(target->hops[0], (ActiveRouteProbeHop{*util::parse_socket_address("203.0.113.1:5000"), 11, server}));
  EXPECT_EQ(target->hops[1], (ActiveRouteProbeHop{*util::parse_socket_address("[2001:db8::5]:5000"), 13, server}));
  EXPECT_EQ(target->traffic_session_id, "ts1");
  EXPECT_FALSE(target->decision_route);
  EXPECT_EQ(target->route_fingerprint, route_fingerprint(overlay_route()));
  EXPECT_EQ(target->target_process, "cs2.exe");
  EXPECT_EQ(target->route_addr, *util::parse_socket_address("198.51.100.1:4000"));
  EXPECT_EQ(target->state, 2u);
  EXPECT_EQ(target->destination_kind, 1u);

  ActiveRoute with_decision = overlay_route();
  with_decision.mutable_selection_explanation()->set_decision_id("d-9");
  // Kind 7 is out of range. The check further down on this same target expects it to read as 0.
  with_decision.set_destination_kind(7);
  target = active_route_probe_target(with_decision);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->decision_route, "d-9");
  ActiveRoute blank_decision = overlay_route();
  blank_decision.mutable_selection_explanation()->set_decision_id("");
  // An explanation that is present but holds an empty decision id still gives no decision_route.
  EXPECT_FALSE(active_route_probe_target(blank_decision)->decision_route) << "an empty decision id is none";
  EXPECT_EQ(target->destination_kind, 0u) << "kinds of 4 and above read as 0";
  // The decision id and the kind differ, so the two targets must compare unequal.
  EXPECT_NE(*target, *active_route_probe_target(overlay_route()));
}

TEST(ActiveRouteProbeTargets, NoneWithoutSomethingToProbe) {
  // Builds the overlay route, applies one edit and returns its probe target.
  auto change = [](auto edit) {
    ActiveRoute r = overlay_route();
    edit(r);
    return active_route_probe_target(r);
  };
  EXPECT_FALSE(change([](ActiveRoute& r) { r.set_state(kActiveRouteWaiting); }));
  EXPECT_FALSE(change([](ActiveRoute& r) { r.set_state(4); })) << "state 4 reads as unspecified";
  EXPECT_FALSE(change([](ActiveRoute& r) { r.set_egress_addr("nope"); }));
  // A game server given as an IPv6 address has no IPv4 bits, so there is no target.
  EXPECT_FALSE(change([](ActiveRoute& r) { r.set_game_server_addr("[2001:db8::9]:27015"); }));
  // A server address without a port must also give none.
  EXPECT_FALSE(change([](ActiveRoute& r) { r.set_game_server_addr("192.0.2.10"); }));
  EXPECT_FALSE(change([](ActiveRoute& r) {
    // Every entry loses its route id, so no hop is left.
    for (auto& e : *r.mutable_route_entries()) e.set_route_id(0);
  })) << "no hop carries a node number";
  // State 3 is still probed and keeps the overlay route's hops.
  EXPECT_TRUE(change([](ActiveRoute& r) { r.set_state(kActiveRouteDirect); }));
}

}  // namespace
}  // namespace tolv::state
