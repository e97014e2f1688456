/*
 * Exercises the active-route runtime against the real state store: promotion thresholds, the
 * switch rules between competing flows, idle handover and deactivation, first-packet expiry,
 * refusals, session finalization and the packet figures a closed session reports. Tests bump flow
 * counters by hand between ticks, so each tick sees an exact movement against the previous sample.
 * Outcomes are read from the context, from the store's published route and ended-session records,
 * and from captured log lines by message and field. The first flow_entry call for a destination
 * fixes its flow age, which the switch tests rely on.
 */
#include "runtime/route_activation/active_route.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "runtime/decisions/destination_tracking.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "runtime/route_activation/runtime_test_support.hpp"
#include "runtime/route_activation/traffic_sessions.hpp"
#include "state/client_core_state.hpp"
#include "state/route_lookups.hpp"

namespace tolv::runtime {
namespace {

using testing::v4;

// The real state store and a run's context on one manual clock; route-map
// entries are written straight into the store's cell.
class ActiveRouteTest : public ::testing::Test {
 protected:
  // NothingIsPromotedWhileCaptureIsDisabled shows that promotion waits while target capture is
  // disabled, so every test starts with the gate open and capture enabled, checked before the body
  // runs.
  void SetUp() override {
    state->capture().set_capture_gate(true);
    state->capture().request_target_capture(state::TargetProcessCapture::Enabled);
    ASSERT_EQ(state->capture().current_target_capture(), state::TargetProcessCapture::Enabled);
  }

  std::shared_ptr<const state::OverlayRouteRecord> overlay(const util::SocketAddress& dest, std::int32_t kind = 3,
                                                           std::optional<std::string> pop = std::nullopt) {
    // Most tests use kind 3 with no POP code as a plain overlay route, while kind 1 with a POP
    // code is what the tests treat as an SDR route. The single ingress route has an empty label
    // field, which is why the promotion log names its POP as [fra].
    auto route = std::make_shared<state::OverlayRouteRecord>();
    route->destination = dest;
    route->destination_kind = kind;
    route->valve_pop_code = std::move(pop);
    route->session_id = "route-session";
    route->egress_addr = v4(198, 51, 100, 9, 4500);
    route->egress_node_id = "egress-1";
    route->ingress_routes.push_back({11, "r", "entry-1", "fra", v4(198, 51, 100, 1, 4500), "", 2, {}, {}});
    return route;
  }

  void set_entry(const util::SocketAddress& dest, state::RouteEntry entry) {
    // Copies the current map, replaces any entry for dest keyed by its IPv4 bits and stores the
    // whole map back, so dest must be an IPv4 address.
    auto routes = state->packet_path().destination_routes().snapshot();
    routes.insert_or_assign(*dest.v4_bits(), std::move(entry));
    state->packet_path().destination_routes().store(std::move(routes));
  }
  void set_overlay(const util::SocketAddress& dest, std::uint64_t id,
                   std::shared_ptr<const state::OverlayRouteRecord> route) {
    // The entry's id is the decision id a promotion must match; AStaleDecisionIsNotPromoted shows
    // that a candidate carrying an older id is refused.
    set_entry(dest, state::RouteEntry{id, nullptr, state::SharedRoute{std::move(route)}});
  }
  void set_direct(const util::SocketAddress& dest, std::uint64_t id) {
    set_entry(dest, state::RouteEntry{id, nullptr,
                                      state::InlineRoute{dest, std::make_shared<const std::string>("pop-d"), 5, 0, 3,
                                                         state::ForwardingDecisionReason::RouteRequestTimedOut}});
  }

  // One loop tick one second later.
  void tick() {
    // Advancing before evaluating makes the counters added since the last tick this tick's
    // movement, and each tick counts as one window for the idle checks.
    clock->advance(std::chrono::seconds(1));
    evaluate_active_route(ctx, *state);
  }
  void add_overlay(const util::SocketAddress& dest, std::uint64_t packets, std::uint64_t injected = 0) {
    // Selected and sent grow together so both overlay columns move; injected stands for replies,
    // which SDR candidates also need.
    FlowStats& flow = flow_entry(ctx, dest);
    flow.overlay_selected += packets;
    flow.overlay_sent += packets;
    flow.injected += injected;
  }
  std::optional<util::SocketAddress> active() const { return ctx.active_destination(); }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  RuntimeContext ctx = new_runtime_context(clock);
  logging::CaptureSink logs;
  const util::SocketAddress a = v4(10, 0, 0, 1, 27015);
  const util::SocketAddress b = v4(10, 0, 0, 2, 27015);
};

// Each case reaches its selected total with selected − 1 packets before the baseline tick and one
// after it, so the second tick sees movement. With 31 the route stays out and with 32 it is
// promoted. An SDR route with 100 packets also needs 16 injected replies rather than 15.
TEST_F(ActiveRouteTest, CandidatesNeedEnoughPacketsAndForSdrEnoughReplies) {
  struct Case {
    std::uint64_t selected;
    std::uint64_t injected;
    bool sdr;
    bool promoted;
  };
  const Case cases[] = {{31, 0, false, false}, {32, 0, false, true}, {100, 15, true, false}, {100, 16, true, true}};
  for (const Case& k : cases) {
    // A fresh context and a cleared published route keep flow ids, samples and sessions from
    // carrying over between cases.
    RuntimeContext fresh = new_runtime_context(clock);
    std::swap(ctx, fresh);
    clear_active_route(ctx, *state);
    set_overlay(a, 7, k.sdr ? overlay(a, 1, "fra") : overlay(a));
    add_overlay(a, k.selected - 1, k.injected);
    tick();  // first sight: baseline only
    add_overlay(a, 1);
    tick();
    EXPECT_EQ(active().has_value(), k.promoted) << k.selected << "/" << k.injected;
  }
}

TEST_F(ActiveRouteTest, AnSdrRouteWithoutItsPopCodeIsNeverACandidate) {
  // Kind 1 without a POP code stays out even with 200 packets and 200 replies.
  set_overlay(a, 7, overlay(a, 1));
  add_overlay(a, 100, 100);
  tick();
  add_overlay(a, 100, 100);
  tick();
  EXPECT_FALSE(active());
}

class SwitchTest : public ActiveRouteTest {
 protected:
  // `first` active and moving at 10 a tick; `second` has flow ready.
  void activate(const util::SocketAddress& first, const util::SocketAddress& second) {
    // First's flow entry is created before second's, so it is the older flow. Both are first seen
    // with 40 packets, and on the next tick only first moves and is promoted.
    set_overlay(first, 1, overlay(first));
    set_overlay(second, 2, overlay(second));
    add_overlay(first, 40);
    add_overlay(second, 40);
    tick();
    add_overlay(first, 10);
    tick();
    ASSERT_EQ(active(), first);
  }
};

TEST_F(SwitchTest, ANewerFlowNeedsTwiceTheActivityAndSixteenMore) {
  activate(a, b);  // a is older (flow id 1)
  add_overlay(a, 10);
  add_overlay(b, 25);
  // 25 is at least twice 10, but it is only 15 more, one short of the sixteen.
  tick();
  EXPECT_EQ(active(), a) << "25 - 10 is below the margin";
  add_overlay(a, 10);
  // 26 − 10 = 16 meets the margin and 26 is at least twice 10, so the newer b takes over.
  add_overlay(b, 26);
  tick();
  EXPECT_EQ(active(), b);
}

TEST_F(ActiveRouteTest, AnOlderFlowNeverTakesOverAMovingActiveFlow) {
  flow_entry(ctx, a);  // a gets flow id 1
  set_overlay(a, 1, overlay(a));
  set_overlay(b, 2, overlay(b));
  add_overlay(b, 40);
  tick();
  add_overlay(b, 10);
  tick();
  ASSERT_EQ(active(), b);
  add_overlay(a, 40);
  tick();
  // Each tick b moves by one and a by a thousand, yet on the overlay side the older a never
  // replaces the moving b.
  for (int i = 0; i < 3; ++i) {
    add_overlay(b, 1);
    add_overlay(a, 1000);
    tick();
    EXPECT_EQ(active(), b);
  }
}

// The same race on either transport: the overlay side and the direct side
// share their switch rule except for the age of the flows.
class EitherTransport : public ActiveRouteTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool direct() const { return GetParam(); }
  void ready(const util::SocketAddress& dest, std::uint64_t id) {
    if (direct()) {
      set_direct(dest, id);
    } else {
      set_overlay(dest, id, overlay(dest));
    }
  }
  void send(const util::SocketAddress& dest, std::uint64_t packets) {
    if (direct()) {
      flow_entry(ctx, dest).direct_sent += packets;
    } else {
      add_overlay(dest, packets);
    }
  }
};

TEST_P(EitherTransport, AnOlderBusierFlowTakesOverOnlyOnTheDirectSide) {
  flow_entry(ctx, a);  // a is the older flow
  ready(a, 1);
  ready(b, 2);
  send(b, 40);
  tick();
  send(b, 10);
  tick();
  ASSERT_EQ(active(), b);
  send(a, 40);
  tick();
  send(b, 10);
  send(a, 36);  // twice b's 10 and 26 more
  tick();
  // The same counts switch the direct side to the older a, while the overlay side keeps b because
  // a is older.
  EXPECT_EQ(active(), direct() ? a : b);
}

// The parameter names each instance Direct or Overlay in test output.
INSTANTIATE_TEST_SUITE_P(ActiveRoute, EitherTransport, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Direct" : "Overlay";
                         });

TEST_F(SwitchTest, TheSecondQuietTickHandsOverToANewerFlow) {
  activate(a, b);
  // b's 5 is far below the margin, so the handover that follows comes from a standing still, as
  // counted in overlay_switch_idle, not from b's lead.
  add_overlay(b, 5);
  tick();
  EXPECT_EQ(active(), a);
  EXPECT_EQ(ctx.overlay_switch_idle, 1);
  add_overlay(b, 5);
  tick();
  EXPECT_EQ(active(), b);
  EXPECT_EQ(ctx.overlay_switch_idle, 0);
}

TEST_F(SwitchTest, FiveStillTicksDeactivateAndAnyChangeRestartsTheCount) {
  activate(a, b);
  // Four still ticks count four idle windows, one short of deactivation.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(ctx.active_idle_windows, 4);
  flow_entry(ctx, a).returns += 1;  // one counter moves
  // The idle check watches returns too, so a single return resets the count to zero.
  tick();
  EXPECT_EQ(ctx.active_idle_windows, 0);
  for (int i = 0; i < 4; ++i) tick();
  ASSERT_EQ(active(), a);
  logs.clear();
  tick();
  EXPECT_FALSE(active());
  const auto idle = logs.find("active route idle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].field("flow"), a.to_string());
  EXPECT_EQ(idle[0].field("idle_windows"), "5");
  // Idle deactivation keeps the traffic session entry and marks it idle instead of erasing it.
  ASSERT_EQ(ctx.traffic_sessions.count(a), 1u);
  EXPECT_TRUE(ctx.traffic_sessions.at(a).idle);
  // The promoted decision was cleared so the destination decides afresh.
  EXPECT_FALSE(state::destination_decision_id(*state, a));
  const auto ended = state->sessions().last_ended_traffic_session();
  EXPECT_EQ(ended->end_reason(), 1);
}

TEST_F(ActiveRouteTest, AnActiveDestinationWithoutAFlowIsDeactivated) {
  set_overlay(a, 1, overlay(a));
  add_overlay(a, 40);
  tick();
  add_overlay(a, 10);
  tick();
  ASSERT_EQ(active(), a);
  // Clearing every flow leaves the active destination with no stats row for the next evaluation to
  // read.
  ctx.flows.clear();
  tick();
  EXPECT_TRUE(logs.contains("active route missing flow stats"));
  EXPECT_FALSE(active());
}

TEST_F(ActiveRouteTest, FirstPacketsExpireFifteenSecondsAfterTheirRouteWasReady) {
  set_direct(a, 3);
  note_direct_destination(ctx, a, 120, clock->now());
  ASSERT_TRUE(apply_forwarding_decision(ctx, *state, a, 3, std::nullopt));
  // 14.9 s after the forwarding decision the first packet is still held. Another 100 ms reaches 15
  // 000 ms and expires it, so expiry happens once 15 s have passed since the route was ready.
  clock->advance(std::chrono::milliseconds(14'900));
  evaluate_active_route(ctx, *state);
  EXPECT_EQ(ctx.first_packets.size(), 1u);
  clock->advance(std::chrono::milliseconds(100));
  evaluate_active_route(ctx, *state);
  EXPECT_TRUE(ctx.first_packets.empty());
  const auto expired = logs.find("first destination packet forward expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].field("dest_ip"), "10.0.0.1");
  EXPECT_EQ(expired[0].field("route_ready_to_expired_ms"), "15000");
  EXPECT_EQ(expired[0].field("first_packet_len"), "120");
}

TEST_F(ActiveRouteTest, NothingIsPromotedWhileCaptureIsDisabled) {
  // Overlay a gets enough packets and direct b gets a decision, yet with capture disabled neither
  // is promoted. The 15 s advance plus the tick still lets b's first packet expire.
  state->capture().request_target_capture(state::TargetProcessCapture::Disabled);
  set_overlay(a, 1, overlay(a));
  note_direct_destination(ctx, b, 1, clock->now());
  set_direct(b, 2);
  apply_forwarding_decision(ctx, *state, b, 2, std::nullopt);
  add_overlay(a, 40);
  tick();
  add_overlay(a, 40);
  clock->advance(std::chrono::seconds(15));
  tick();
  EXPECT_FALSE(active());
  EXPECT_TRUE(ctx.first_packets.empty()) << "first packets still expire";
}

TEST_F(ActiveRouteTest, PromotingTheSameRouteObjectTwiceChangesNothing) {
  auto route = overlay(a);
  set_overlay(a, 4, route);
  add_overlay(a, 40);
  ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, route, 4, nullptr, 1, 1}));
  logs.clear();
  // The second call passes the same shared route object, so it returns false and logs nothing.
  EXPECT_FALSE(promote_overlay_active_route(ctx, *state, {a, route, 4, nullptr, 1, 1}));
  EXPECT_TRUE(logs.events().empty());
  // An equal copy is another route: it replaces the first within one session.
  auto copy = std::make_shared<state::OverlayRouteRecord>(*route);
  EXPECT_TRUE(promote_overlay_active_route(ctx, *state, {a, copy, 4, nullptr, 1, 1}));
  EXPECT_EQ(ctx.traffic_sessions.size(), 1u);
  EXPECT_TRUE(logs.find("traffic session state changed").empty());
}

TEST_F(ActiveRouteTest, PromotionLogsFiguresWithFixedDecimals) {
  struct Case {
    std::optional<double> rtt;
    std::optional<double> cost;
    std::string rtt_text;
    std::string cost_text;
  };
  // 12.34 logs as 12.3 and 3.0 as 3.00, while missing values log as unknown and none.
  const Case cases[] = {{12.34, 3.0, "12.3", "3.00"}, {std::nullopt, std::nullopt, "unknown", "none"}};
  // Each case uses a new route object and a higher decision id, so neither the same-object rule
  // nor the stale-decision rule refuses it.
  std::uint64_t id = 10;
  for (const Case& k : cases) {
    auto route = std::make_shared<state::OverlayRouteRecord>(*overlay(a));
    route->estimated_rtt_ms = k.rtt;
    route->route_cost = k.cost;
    set_overlay(a, ++id, route);
    logs.clear();
    ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, route, id, nullptr, 1, 1}));
    const auto lines = logs.find("tolv active route promoted");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("rtt_ms"), k.rtt_text);
    EXPECT_EQ(lines[0].field("cost"), k.cost_text);
    EXPECT_EQ(lines[0].field("ingress"), "[fra]") << "an empty entry label logs the POP";
    EXPECT_EQ(lines[0].field("egress"), "egress-1");
    EXPECT_EQ(lines[0].field("dst"), a.to_string());
  }
  // The store's published route reflects the last promotion and carries the traffic session id
  // kept in the context's overlay route.
  const auto published = state->sessions().active_route().load();
  EXPECT_EQ(published->state(), state::kActiveRouteOverlay);
  EXPECT_EQ(published->egress_label(), "egress-1");
  EXPECT_EQ(published->egress_pop_id(), "");
  EXPECT_EQ(published->traffic_session_id(), ctx.overlay_active_route->traffic_session_id);
}

TEST_F(ActiveRouteTest, AStaleDecisionIsNotPromoted) {
  // The map holds decision 9, so an overlay candidate with 8 is stale, and neither refused call
  // opens a traffic session.
  set_overlay(a, 9, overlay(a));
  EXPECT_FALSE(promote_overlay_active_route(ctx, *state, {a, overlay(a), 8, nullptr, 1, 1}));
  EXPECT_FALSE(promote_direct_active_route(ctx, *state, {testing::v6_destination(1), nullptr, 0, 0, 0, 9, nullptr, 1}));
  EXPECT_FALSE(active());
  EXPECT_TRUE(ctx.traffic_sessions.empty());
}

TEST_F(ActiveRouteTest, ANewDestinationReplacesTheOldSessionInOrder) {
  set_overlay(a, 1, overlay(a));
  set_overlay(b, 2, overlay(b));
  ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, overlay(a), 1, nullptr, 1, 1}));
  logs.clear();
  // Promoting b finalizes a's session before making b's current, which leaves one entry in the
  // context.
  ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {b, overlay(b), 2, nullptr, 1, 2}));
  const auto lines = logs.find("traffic session state changed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("dst"), a.to_string());
  EXPECT_EQ(lines[0].field("from"), "current");
  EXPECT_EQ(lines[0].field("to"), "finalized");
  EXPECT_EQ(lines[1].field("dst"), b.to_string());
  EXPECT_EQ(lines[1].field("from"), "new");
  EXPECT_EQ(lines[1].field("to"), "current");
  EXPECT_EQ(state->sessions().last_ended_traffic_session()->end_reason(), 2);
  EXPECT_EQ(ctx.traffic_sessions.size(), 1u);
}

TEST_F(ActiveRouteTest, ARoutingPolicyChangeEndsTheSessionButTheFirstGenerationOnlyCounts) {
  set_overlay(a, 1, overlay(a));
  ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, overlay(a), 1, nullptr, 1, 1}));
  EXPECT_TRUE(logs.find("traffic session finalized").empty());
  // A new policy generation makes sync_routing_policy end the session and clear the route, and the
  // context then holds 99 as its generation.
  state->routes().force_policy_generation_for_test(99);
  sync_routing_policy(ctx, *state);
  EXPECT_FALSE(active());
  EXPECT_EQ(state->sessions().last_ended_traffic_session()->end_reason(), 5);
  EXPECT_EQ(ctx.routing_policy_generation, 99u);
}

TEST_F(ActiveRouteTest, ADirectPromotionOfAnOverlaySessionIsRefused) {
  set_overlay(a, 1, overlay(a));
  ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, overlay(a), 1, nullptr, 1, 1}));
  set_direct(a, 1);
  // a is already an overlay session, so a direct promotion for it is rejected with a warning and
  // the overlay route stays.
  EXPECT_FALSE(promote_direct_active_route(
      ctx, *state, {a, std::make_shared<const std::string>("p"), 3, 2, 0, 1, nullptr, 1}));
  const auto warn = logs.find("traffic session transport change rejected");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("transport"), "Direct");
  EXPECT_TRUE(ctx.overlay_active_route);
}

TEST_F(ActiveRouteTest, ADirectSessionClosesWithDirectColumnsAndNoAccounting) {
  set_direct(a, 5);
  FlowStats& flow = flow_entry(ctx, a);
  flow.direct_sent = 40;
  flow.direct_fallback = 2;
  flow.injected = 30;
  tick();
  flow.direct_sent += 10;
  tick();
  ASSERT_EQ(active(), a);
  EXPECT_EQ(state->sessions().active_route().load()->state(), state::kActiveRouteDirect);
  deactivate_active_route(ctx, *state);
  const auto ended = state->sessions().last_ended_traffic_session();
  // Forwarded packets are 50 sent plus 2 fallbacks = 52, and returns are the 30 injected.
  EXPECT_EQ(ended->transport(), 2);
  EXPECT_EQ(ended->end_reason(), 1);
  EXPECT_EQ(ended->metrics().fwd_tx(), 52u);
  EXPECT_EQ(ended->metrics().return_rx(), 30u);
  EXPECT_FALSE(ended->has_packet_accounting());
  EXPECT_EQ(ended->route().state(), state::kActiveRouteDirect);
}

TEST_F(ActiveRouteTest, OverlayAccountingCountsFromTheFirstPacketBaseline) {
  set_overlay(a, 1, overlay(a));
  FlowStats& flow = flow_entry(ctx, a);
  flow.overlay_selected = 100;
  // Marking the flow routed at 100 selected packets sets the accounting baseline and start time
  // 1500 ms before promotion.
  mark_flow_routed(ctx, a, std::vector<std::uint8_t>{1}, clock->now());
  clock->advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, overlay(a), 1, nullptr, 1, 1}));
  const TrafficSessionEntry& entry = ctx.traffic_sessions.at(a);
  EXPECT_EQ(*entry.accounting_started_at_ms, state::unix_millis(*clock) - 1500);
  // 180 − 100 = 80 packets, counted both as observed and as submitted for this period.
  flow.overlay_selected = 180;
  finalize_active_traffic_session(ctx, *state, TrafficSessionEndReason::ServiceStopping);
  const auto ended = state->sessions().last_ended_traffic_session();
  EXPECT_EQ(ended->end_reason(), 4);
  EXPECT_EQ(ended->packet_accounting().game_packets_observed(), 80u);
  EXPECT_EQ(ended->packet_accounting().overlay_packets_submitted(), 80u);
  EXPECT_FALSE(flow.accounting_started) << "the next packet opens a new period";
}

// The published metrics and a closed session's report read a flow through
// one column table; every counter differs so a swapped column shows.
TEST(FlowPacketCounters, EachTransportReadsItsOwnColumn) {
  FlowStats flow;
  flow.overlay_selected = 1;
  flow.overlay_sent = 2;
  flow.returns = 3;
  flow.injected = 4;
  flow.direct_sent = 5;
  flow.direct_fallback = 6;
  flow.return_duplicate_copies_removed = 7;
  flow.return_obsolete_copies_dropped = 8;
  flow.drops = 9;
  flow.last_outbound_at_ms = 10;
  flow.last_return_at_ms = 11;
  struct Case {
    bool direct;
    std::uint64_t fwd_tx, path_copies_tx, return_rx, game_rx;
  };
  // Overlay reads selected, sent, returns and injected in that order. Direct reads 5 + 6 = 11 for
  // both forward columns and injected for both return columns. Both give dedup_dropped as 7 + 8 =
  // 15.
  for (const Case& k : {Case{false, 1, 2, 3, 4}, Case{true, 11, 11, 4, 4}}) {
    SCOPED_TRACE(k.direct ? "direct" : "overlay");
    state::PacketMetrics m;
    set_flow_packet_counters(m, flow, k.direct);
    EXPECT_EQ(m.fwd_tx(), k.fwd_tx);
    EXPECT_EQ(m.path_copies_tx(), k.path_copies_tx);
    EXPECT_EQ(m.return_rx(), k.return_rx);
    EXPECT_EQ(m.game_rx(), k.game_rx);
    EXPECT_EQ(m.dedup_dropped(), 15u);
    EXPECT_EQ(m.drops(), 9u);
    EXPECT_EQ(m.direct_fallbacks(), 6u);
    EXPECT_EQ(m.last_tx_ms(), 10u);
    EXPECT_EQ(m.last_rx_ms(), 11u);
  }
}

TEST(SessionPacketAccounting, ReturnsAfterDedupSaturate) {
  testing::ContextFixture f;
  const auto dest = v4(10, 0, 0, 3, 1);
  struct Case {
    std::uint64_t returns, duplicates, obsolete;
    bool reportable;
    std::optional<std::uint64_t> after;
  };
  // 50 − 10 − 5 = 35, and 50 − 60 − 5 saturates at 0; an unreportable session leaves the field
  // unset.
  const Case cases[] = {{50, 10, 5, true, 35}, {50, 60, 5, true, 0}, {50, 10, 5, false, std::nullopt}};
  for (const Case& k : cases) {
    FlowStats& flow = flow_entry(f.ctx, dest);
    flow.returns = k.returns;
    flow.return_duplicate_copies_removed = k.duplicates;
    flow.return_obsolete_copies_dropped = k.obsolete;
    PacketAccountingBaseline above;
    above.game_packets = 7;  // below its baseline the difference is 0
    const auto m = session_packet_accounting(f.ctx, dest, above, 1000, k.reportable);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->has_return_packets_after_dedup(), k.after.has_value());
    if (k.after) {
      EXPECT_EQ(m->return_packets_after_dedup(), *k.after);
    }
    EXPECT_EQ(m->game_packets_observed(), 0u);
    EXPECT_EQ(m->window_started_at_ms(), 1000u);
  }
  // Without an accounting start time no accounting message is produced.
  EXPECT_FALSE(session_packet_accounting(f.ctx, dest, {}, std::nullopt, true));
}

// The decision tasks replace the route map from other threads while the loop
// evaluates; the loop reads one snapshot per pass.
TEST_F(ActiveRouteTest, ReplacingTheRouteMapDuringEvaluationIsSafe) {
  set_overlay(a, 1, overlay(a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::uint64_t id = 1;
    while (!stop.load()) {
      auto routes = state::new_ipv4_map<state::RouteEntry>();
      // id % 2 + 1 alternates the decision id between 1 and 2, and each store brings a new route
      // object, so the entry the loop reads keeps changing between its reads.
      routes.insert_or_assign(*a.v4_bits(), state::RouteEntry{id % 2 + 1, nullptr, state::SharedRoute{overlay(a)}});
      state->packet_path().destination_routes().store(std::move(routes));
      ++id;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Forty packets a tick keep a moving, so promotions are attempted while the writer runs.
    add_overlay(a, 40);
    tick();
  }
  stop = true;
  writer.join();
  // The promotions, which load the map again, ran during the race too.
  EXPECT_FALSE(logs.find("tolv active route promoted").empty());
}

}  // namespace
}  // namespace tolv::runtime
