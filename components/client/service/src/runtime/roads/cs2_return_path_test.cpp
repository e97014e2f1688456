/*
 * Tests the relay milestone logs against a manual clock and a capturing log sink. The tests cover
 * when the forward line appears and at which level, that flows without a relay route are ignored,
 * and when the ready and active relay lines fire. They also check that milestones reached while
 * filtered stay used up. The fixture fills a flow with pop, egress, ingress and route ids, and its
 * forward helper raises overlay_selected by one before each call.
 */
#include "runtime/roads/cs2_return_path.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

// Two relay destinations on the same port; only their being distinct matters to these tests.
const auto kRelay = util::SocketAddress::v4(0x9B850101u, 27015);
const auto kSecondRelay = util::SocketAddress::v4(0x9B850102u, 27015);

class Cs2ReturnPath : public ::testing::Test {
 protected:
  // Makes dest a relay flow in ctx, creating it if absent; the pop defaults to "fra".
  FlowStats& relay_flow(const util::SocketAddress& dest, std::string pop = "fra") {
    FlowStats& f = ctx.flows[dest];
    f.relay_pop = std::move(pop);
    f.egress_node = "egress-1";
    f.ingress_nodes = {"in-1"};
    f.route_ids = {42};
    return f;
  }
  // One more game packet over the overlay, then the operation the loop calls.
  void forward(const util::SocketAddress& dest, int packets = 1) {
    for (int i = 0; i < packets; ++i) {
      ++ctx.flows[dest].overlay_selected;
      forward_cs2_relay_packet(ctx, dest);
    }
  }
  std::vector<logging::CapturedEvent> forwarded() const { return capture.find("cs2 relay packet forwarded"); }

  // Declared before ctx so that it is built first: members are initialised in declaration order,
  // and new_runtime_context reads the clock.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  RuntimeContext ctx = new_runtime_context(clock);
  // Captures DEBUG and above for the fixture's lifetime.
  logging::CaptureSink capture{logging::Level::kDebug};
};

TEST_F(Cs2ReturnPath, ForwardLinesAfterFourThenEvery128PacketsOrFiveSeconds) {
  relay_flow(kRelay);
  // Three packets stay under the 4-packet threshold.
  forward(kRelay, 3);
  EXPECT_TRUE(forwarded().empty()) << "three packets are not yet a relay flow";
  forward(kRelay);
  auto lines = forwarded();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].field("overlay_selected"), "4");
  EXPECT_EQ(lines[0].field("relay_pop"), "fra");
  EXPECT_EQ(lines[0].field("route_ids"), "[42]");
  const auto status = capture.find("sdr demo status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].field("reason"), "packet forwarded");

  // (packets sent, time passed before the last of them, lines in total afterwards)
  struct Step {
    int packets;
    std::chrono::milliseconds wait;
    std::size_t lines;
  };
  // Continues from the INFO line at packet 4. The next 127 packets stay short at 127 since that
  // line, and the one after makes 128. Then 1 packet after 4.999 s counts as only 4 whole seconds,
  // and 1 ms more reaches 5 s.
  const std::vector<Step> steps = {
      {127, 0ms, 1},     // within 5 s and under 128
      {1, 0ms, 2},       // the 128th since the last line
      {1, 4999ms, 2},    // 4.999 s are 4 whole seconds
      {1, 1ms, 3},       // 5 s after the last line, with 2 packets only
  };
  for (const auto& step : steps) {
    // Sends packets minus one at once, waits, then sends the last packet.
    forward(kRelay, step.packets - 1);
    clock->advance(step.wait);
    forward(kRelay);
    lines = forwarded();
    ASSERT_EQ(lines.size(), step.lines) << step.packets;
    // Only the first line of the run is INFO.
    EXPECT_EQ(lines.back().level, step.lines == 1 ? logging::Level::kInfo : logging::Level::kDebug);
  }
  EXPECT_EQ(capture.find("sdr demo status").size(), 1u) << "the summary comes with the first line only";

  // A second relay flow has no INFO line of its own: its first line comes with
  // its 128th packet, at DEBUG.
  relay_flow(kSecondRelay, "ams");
  // 127 packets of a flow with no previous line time: neither rule is met, so the total stays at
  // 3.
  forward(kSecondRelay, 127);
  EXPECT_EQ(forwarded().size(), 3u);
  forward(kSecondRelay);
  lines = forwarded();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back().field("relay_pop"), "ams");
  EXPECT_EQ(lines.back().level, logging::Level::kDebug) << "the INFO line is once per run";
}

TEST_F(Cs2ReturnPath, FlowsWithoutARelayRouteAreLeftAlone) {
  // A pop but no egress node is not a relay route, even with large counts.
  FlowStats& no_egress = relay_flow(kRelay);
  no_egress.egress_node.reset();
  no_egress.returns = no_egress.injected = 20;
  forward(kRelay, 40);
  log_cs2_return_observed(ctx, kRelay);
  observe_cs2_return(ctx, kRelay);
  log_cs2_return_observed(ctx, kSecondRelay);  // no flow at all
  observe_cs2_return(ctx, kSecondRelay);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(ctx.cs2_relay_forward_logged);
  EXPECT_FALSE(no_egress.return_observed || no_egress.return_injected || no_egress.active_relay_inferred);
  // The lookups did not insert the unknown destination.
  EXPECT_FALSE(ctx.flows.contains(kSecondRelay));
}

TEST_F(Cs2ReturnPath, ReturnPathReadyOnTheFirstInjectionAfterAnOverlayReply) {
  FlowStats& f = relay_flow(kRelay);
  // With returns and injected both zero, neither per-flow milestone fires.
  log_cs2_return_observed(ctx, kRelay);
  observe_cs2_return(ctx, kRelay);
  EXPECT_TRUE(capture.events().empty()) << "nothing counted yet";

  f.returns = 1;  // a reply came back over the overlay
  log_cs2_return_observed(ctx, kRelay);
  EXPECT_EQ(capture.find("cs2 return observed").size(), 1u);
  EXPECT_FALSE(ctx.cs2_return_path_ready_logged) << "no reply has reached the game yet";

  f.injected = 1;  // and reached the game
  // The injection completes the pair, so the same call logs both the injected and the ready line.
  observe_cs2_return(ctx, kRelay);
  EXPECT_EQ(capture.find("cs2 return injected").size(), 1u);
  const auto ready = capture.find("cs2 return path ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("returns"), "1");
  EXPECT_EQ(ready[0].field("injected"), "1");
  EXPECT_EQ(capture.find("sdr demo status").back().field("reason"), "return path ready");

  // Later replies and a second flow log their own DEBUG lines, never a second ready line.
  f.returns = f.injected = 5;
  log_cs2_return_observed(ctx, kRelay);
  observe_cs2_return(ctx, kRelay);
  FlowStats& second = relay_flow(kSecondRelay);
  second.returns = second.injected = 1;
  log_cs2_return_observed(ctx, kSecondRelay);
  observe_cs2_return(ctx, kSecondRelay);
  EXPECT_EQ(capture.find("cs2 return observed").size(), 2u);
  EXPECT_EQ(capture.find("cs2 return injected").size(), 2u);
  EXPECT_EQ(capture.find("cs2 return path ready").size(), 1u);
}

TEST_F(Cs2ReturnPath, ActiveRelayNeeds32OutAnd16InOncePerRun) {
  struct Case {
    std::uint64_t outbound, injected;
    std::optional<double> rtt, cost;
    bool inferred;
  };
  const std::vector<Case> cases = {
      {31, 100, 10.0, 1.0, false},
      {100, 15, 10.0, 1.0, false},
      {32, 16, std::nullopt, 2.5, true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh context, which clears the run's active-relay flag; after the swap,
    // fresh holds the old context and is destroyed at the end of the iteration.
    RuntimeContext fresh = new_runtime_context(clock);
    std::swap(ctx, fresh);
    capture.clear();
    // relay_flow now writes into the swapped-in context.
    FlowStats& f = relay_flow(kRelay);
    f.overlay_selected = c.outbound;
    f.injected = c.injected;
    f.estimated_rtt_ms = c.rtt;
    f.route_cost = c.cost;
    observe_cs2_return(ctx, kRelay);
    const auto lines = capture.find("cs2 active relay inferred");
    ASSERT_EQ(lines.size(), c.inferred ? 1u : 0u) << c.outbound << "/" << c.injected;
    EXPECT_EQ(f.active_relay_inferred, c.inferred);
    if (c.inferred) {
      EXPECT_EQ(lines[0].level, logging::Level::kInfo);
      // An empty value is written as none, and a set one with two decimals.
      EXPECT_EQ(lines[0].field("estimated_rtt_ms"), "none");
      EXPECT_EQ(lines[0].field("route_cost"), "2.50");
      EXPECT_EQ(lines[0].field("outbound"), "32");
    }
  }
  // ctx is still the last case's context, whose active line was already logged.
  FlowStats& second = relay_flow(kSecondRelay);
  second.overlay_selected = 500;
  second.injected = 500;
  observe_cs2_return(ctx, kSecondRelay);
  EXPECT_EQ(capture.find("cs2 active relay inferred").size(), 1u) << "once per run";
  EXPECT_FALSE(second.active_relay_inferred);
}

// Uses its own sink and context, without the fixture's DEBUG sink.
TEST(Cs2ReturnPathLevels, MilestonesReachedWhileFilteredAreNotLoggedLater) {
  auto clock = std::make_shared<state::ManualClock>();
  RuntimeContext ctx = new_runtime_context(clock);
  FlowStats& f = ctx.flows[kRelay];
  f.relay_pop = "fra";
  f.egress_node = "egress-1";
  f.overlay_selected = 40;
  f.returns = 20;
  f.injected = 20;
  {
    // Only WARN and above pass, so every milestone is reached silently.
    logging::CaptureSink warn_only(logging::Level::kWarn);
    forward_cs2_relay_packet(ctx, kRelay);
    log_cs2_return_observed(ctx, kRelay);
    observe_cs2_return(ctx, kRelay);
    EXPECT_TRUE(warn_only.events().empty());
  }
  // The run flags were set although nothing was written.
  EXPECT_TRUE(ctx.cs2_relay_forward_logged && ctx.cs2_return_path_ready_logged && ctx.cs2_active_relay_logged);
  logging::CaptureSink debug(logging::Level::kDebug);
  // One packet since the previous line and no clock advance, so no forward line is due.
  f.overlay_selected = 41;
  forward_cs2_relay_packet(ctx, kRelay);
  log_cs2_return_observed(ctx, kRelay);
  observe_cs2_return(ctx, kRelay);
  EXPECT_TRUE(debug.events().empty()) << "no INFO forward line, no ready or active line later";
}

}  // namespace
}  // namespace tolv::runtime
