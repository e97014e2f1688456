/*
 * Drives the flow and route statistics logs with a manual clock and a debug-level capture sink,
 * then checks the captured events: the twelve-row cut and its sums, tie-breaking by label, the
 * ten-second throttle, and route windows and kind changes.
 */
#include "runtime/route_activation/flow_stats_logs.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh clock, core state, runtime context and capture sink, so events never
// carry over between tests.
class FlowStatsLogs : public ::testing::Test {
 protected:
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  RuntimeContext ctx = new_runtime_context(clock);
  logging::CaptureSink capture{logging::Level::kDebug};
};

TEST_F(FlowStatsLogs, TwelveBusiestFlowsWithSumsOverTheirRows) {
  log_flow_stats(ctx, *state, true);
  EXPECT_TRUE(capture.events().empty()) << "an empty table writes nothing";

  // Flow i counts overlay_sent and returns of i each, so its ranked total is 2i, and flows 20 down
  // to 9 are the twelve kept.
  for (std::uint32_t i = 1; i <= 20; ++i) {
    FlowStats& f = ctx.flows[util::SocketAddress::v4(0x0A000000u + i, 27015)];
    f.overlay_sent = i;                  // flow i has total 2i (+1000 for the uncounted field)
    f.returns = i;
    f.game_injection_accepted = 1000;    // left out of the total
  }
  log_flow_stats(ctx, *state, false);
  const auto summary = capture.find("flow stats summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].field("flow_count"), "12");
  // Only the kept rows are summed: overlay_sent of flows 9 through 20 is 174.
  EXPECT_EQ(summary[0].field("overlay_sent"), std::to_string((9 + 20) * 12 / 2));
  EXPECT_EQ(summary[0].field("final_summary"), "false");
  const auto rows = capture.find("flow stats row");
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front().field("dest"), "10.0.0.20:27015");
  EXPECT_EQ(rows.back().field("dest"), "10.0.0.9:27015");
  EXPECT_EQ(rows.front().field("flow"), "dest-10.0.0.20:27015");
  EXPECT_EQ(rows.front().field("route"), "unknown");
}

// Equal totals go by label: "dest-..." sorts before "relay-...".
TEST_F(FlowStatsLogs, EqualTotalsAreOrderedByLabel) {
  state::SdrRelayCatalog relays;
  relays.relay_addresses.emplace(0x01010101u, "ams");
  state->probing().sdr_relay_catalog().store(relays);
  // All three flows total 5, so order falls to the label; the catalogued address becomes relay-ams
  // and sorts last.
  for (const auto& dest : {util::SocketAddress::v4(0x01010101u, 1), util::SocketAddress::v4(0x09090909u, 1),
                           util::SocketAddress::v4(0x02020202u, 1)}) {
    ctx.flows[dest].direct_sent = 5;
  }
  log_flow_stats(ctx, *state, true);
  const auto rows = capture.find("flow stats row");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].field("flow"), "dest-2.2.2.2:1");
  EXPECT_EQ(rows[1].field("flow"), "dest-9.9.9.9:1");
  EXPECT_EQ(rows[2].field("flow"), "relay-ams");
  EXPECT_EQ(rows[2].field("final_summary"), "true");
}

TEST_F(FlowStatsLogs, PeriodicLogWaitsTenSeconds) {
  ctx.flows[util::SocketAddress::v4(0x0A000001u, 1)].drops = 1;
  ctx.flow_stats_logged_at = clock->now();
  // 9999 ms after the stamp is short of 10 seconds, so nothing is logged.
  maybe_log_flow_stats(ctx, *state, clock->now() + 9999ms);
  EXPECT_FALSE(capture.contains("flow stats summary"));
  maybe_log_flow_stats(ctx, *state, clock->now() + 10s);
  EXPECT_EQ(capture.find("flow stats summary").size(), 1u);
  // The stamp moved to the 10-second log, so 15 s is only 5 s later and nothing new is written.
  maybe_log_flow_stats(ctx, *state, clock->now() + 15s);
  EXPECT_EQ(capture.find("flow stats summary").size(), 1u);
}

TEST_F(FlowStatsLogs, RouteKindChangesAndThirtySecondWindows) {
  const state::Ipv4Bits dest = 0x0A000001u;
  const auto label = std::make_shared<const std::string>("42");
  const Instant t0 = clock->now();
  // Direct packets at 0 s and 1 s establish the route once; the overlay packet at 2 s is a kind
  // change.
  log_route_stats(ctx, dest, nullptr, kRouteKindDirect, false, t0);
  log_route_stats(ctx, dest, nullptr, kRouteKindDirect, false, t0 + 1s);
  log_route_stats(ctx, dest, label, kRouteKindOverlay, false, t0 + 2s);
  // Another object with the same text is another route.
  log_route_stats(ctx, dest, std::make_shared<const std::string>("42"), kRouteKindOverlay, false, t0 + 3s);
  log_route_stats(ctx, dest, label, kRouteKindOverlay, false, t0 + 4s);
  log_route_stats(ctx, dest, nullptr, kRouteKindDirect, false, t0 + 29s);
  EXPECT_FALSE(capture.contains("route stats"));
  // 45 s is at least 30 s after the window opened at 0 s, so the window is flushed and a new one
  // opens at 45 s holding this packet alone.
  log_route_stats(ctx, dest, label, kRouteKindOverlay, true, t0 + 45s);  // a new window
  // New destinations log only their establishment, chosen by kind and on_relay.
  log_route_stats(ctx, 0x0A000002u, nullptr, kRouteKindDirect, true, t0);
  log_route_stats(ctx, 0x0A000003u, label, kRouteKindOverlay, true, t0);

  std::vector<std::string> seen;
  for (const auto& e : capture.events()) seen.push_back(e.message);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "route established direct", "route kind changed direct to overlay",
                      "route kind changed overlay to direct", "route stats", "route kind changed direct to overlay",
                      "route established direct to relay", "route established overlay"}));
  const auto stats = capture.find("route stats");
  // Counts follow first-seen order: direct at 0, 1 and 29 s, the shared label at 2 and 4 s, and
  // the other "42" object at 3 s.
  EXPECT_EQ(stats[0].field("counts"), R"([("direct", 3), ("42", 2), ("42", 1)])");
  EXPECT_EQ(stats[0].field("dest_ip"), "10.0.0.1");
  EXPECT_EQ(stats[0].field("window_s"), "30");
  EXPECT_EQ(capture.find("route kind changed overlay to direct")[0].level, logging::Level::kWarn);
  const auto& window = ctx.route_stats_windows.at(dest);
  EXPECT_EQ(window.window_start, t0 + 45s);
  ASSERT_EQ(window.counts.size(), 1u);
  EXPECT_EQ(window.counts[0].second, 1u);
}

}  // namespace
}  // namespace tolv::runtime
