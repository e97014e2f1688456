/*
 * A test fixture builds one run's worth of state: an overlay route for one destination, an active
 * route promoted from it, two packet captures, a chaos rule, the Valve SDR switch turned on and a
 * quality record. The first test subscribes to four generation counters and clears the log before
 * calling reset_runtime_route_state. It then checks each effect of the reset, and uses the
 * positions of log lines to check their order. The second test resets a store that never carried a
 * run.
 */
#include "runtime/controller/route_state_reset.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "runtime/route_activation/active_route.hpp"
#include "runtime/data_plane/runtime_context.hpp"
#include "runtime/route_activation/runtime_test_support.hpp"
#include "runtime/route_activation/traffic_sessions.hpp"
#include "state/probing/chaos_state.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::runtime {
namespace {

using testing::v4;

// A run that ends with an overlay session current, a packet capture recording,
// a destination decided and chaos configured.
class RouteStateResetTest : public ::testing::Test {
 protected:
  // Runs before each test. It turns on the capture gate and the target-process capture request, so
  // the reset finds the store set up for capturing.
  void SetUp() override {
    state->capture().set_capture_gate(true);
    state->capture().request_target_capture(state::TargetProcessCapture::Enabled);
  }

  void run_with_everything() {
    auto route = std::make_shared<state::OverlayRouteRecord>();
    route->destination = a;
    route->destination_kind = 3;
    route->session_id = "route-session";
    route->egress_addr = v4(198, 51, 100, 9, 4500);
    route->egress_node_id = "egress-1";
    route->ingress_routes.push_back({11, "r", "entry-1", "fra", v4(198, 51, 100, 1, 4500), "", 2, {}, {}});
    // The route map is copied, changed and stored back whole. The entry is keyed by the IPv4 bits
    // of a, the same address later promoted as active.
    auto routes = state->packet_path().destination_routes().snapshot();
    routes.insert_or_assign(*a.v4_bits(), state::RouteEntry{1, nullptr, state::SharedRoute{route}});
    state->packet_path().destination_routes().store(std::move(routes));
    // ASSERT stops the test here if promotion fails, so the later checks never run against a run
    // that has no active route.
    ASSERT_TRUE(promote_overlay_active_route(ctx, *state, {a, route, 1, nullptr, 1, 1}));

    {
      // The recorder stays locked only inside this block and is released before the reset, which
      // has to reach the recorder itself.
      auto recorder = state->sessions().packet_analysis().lock();
      recorder->current_session = packet_analysis::CurrentSessionCapture{.traffic_session_id = "t-1", .capture = capture};
      capture->install_traffic_session_id("t-1");
      // unbound is listed among the captures but not tied to any session. This shows that the
      // reset closes captures no session owns.
      recorder->captures = {capture, unbound};
    }

    state::ChaosState chaos;
    state::ChaosPathRule rule;
    rule.route_id = 11;
    chaos.path_rules.push_back(rule);
    // A non-zero revision and one rule, so reading revision 0 and an empty state afterwards proves
    // the reset changed them.
    chaos.revision = 9;
    state->probing().chaos_config().store(chaos);

    state->packet_path().set_sdr_enabled(true);
    state::ActiveRouteQuality quality;
    // A non-empty session id, so reading "" afterwards shows the record was replaced.
    quality.set_traffic_session_id("traffic-1");
    state->sessions().record_active_route_quality(quality);
  }

  // Index of the first log line with this message; events().size() when none.
  std::size_t first(std::string_view message) const {
    const auto events = logs.events();
    const auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message == message; });
    // When nothing matches, it is events.end(), so the result equals events().size(). The
    // ASSERT_LT checks below rely on that.
    return static_cast<std::size_t>(it - events.begin());
  }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  // The store and the runtime context share one manual clock.
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  RuntimeContext ctx = new_runtime_context(clock);
  std::shared_ptr<packet_analysis::PacketCapture> capture =
      packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{}, nullptr);
  std::shared_ptr<packet_analysis::PacketCapture> unbound =
      packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{}, nullptr);
  logging::CaptureSink logs;
  const util::SocketAddress a = v4(10, 0, 0, 1, 27015);
};

TEST_F(RouteStateResetTest, TheEndOfARunLeavesNoSessionCaptureRouteOrChaosInOrder) {
  run_with_everything();
  // Subscribing after the setup and before the reset means has_changed reports only the reset's
  // own publications.
  auto lifecycle = state->control().lifecycle_generation().subscribe();
  auto routing = state->probing().routing_generation().subscribe();
  auto active_route = state->sessions().active_route_generation().subscribe();
  auto quality = state->sessions().active_route_quality_generation().subscribe();
  // Clears the setup's log lines, so the indices found by first() come from the reset alone.
  logs.clear();

  reset_runtime_route_state(*state, ctx);

  // 1. The session ends as the service stops.
  EXPECT_EQ(state->sessions().last_ended_traffic_session()->end_reason(), end_reason_snapshot_value(TrafficSessionEndReason::ServiceStopping));
  EXPECT_TRUE(ctx.traffic_sessions.empty());
  // 2. Packet analysis closes: the session's capture and the unbound ones.
  EXPECT_EQ(capture->closed.load(), 1u);
  EXPECT_EQ(unbound->closed.load(), 1u);
  EXPECT_FALSE(state->sessions().packet_analysis().lock()->current_session.has_value());
  // 3. No destination keeps a route.
  EXPECT_TRUE(state->packet_path().destination_routes().empty());
  // 4. Chaos starts over at revision 0.
  const auto chaos = state->probing().chaos_config().load();
  EXPECT_TRUE(chaos->empty());
  EXPECT_EQ(chaos->revision, 0u);
  EXPECT_TRUE(routing.has_changed());
  // 5. The run's Valve SDR switch goes, and bypassing with it.
  EXPECT_FALSE(state->packet_path().sdr_enabled());
  // 6. The ended run's quality record is not current any more.
  EXPECT_EQ(state->sessions().active_route_quality()->traffic_session_id(), "");
  EXPECT_TRUE(quality.has_changed());
  // 7. Nothing is published as active, and the watchers are woken.
  EXPECT_FALSE(ctx.active_destination());
  EXPECT_EQ(state->sessions().active_route().load()->state(), state::kActiveRouteWaiting);
  EXPECT_TRUE(active_route.has_changed());
  EXPECT_TRUE(lifecycle.has_changed());

  // The session was finalized while its route was still in place, chaos reset after.
  const std::size_t finalized = first("traffic session state changed");
  const std::size_t chaos_applied = first("chaos config applied");
  ASSERT_LT(finalized, logs.events().size());
  ASSERT_LT(chaos_applied, logs.events().size());
  // Example: if the session log line is at index 2 and the chaos line at index 5, the check
  // passes. If their order were reversed, it would fail.
  EXPECT_LT(finalized, chaos_applied);
}

TEST_F(RouteStateResetTest, ARunThatCarriedNothingIsResetAsWell) {
  auto lifecycle = state->control().lifecycle_generation().subscribe();
  reset_runtime_route_state(*state, ctx);
  // An end reason of 0 and no state-change log line show that no session was finalized. The
  // lifecycle is still published.
  EXPECT_EQ(state->sessions().last_ended_traffic_session()->end_reason(), 0);
  EXPECT_TRUE(logs.find("traffic session state changed").empty());
  EXPECT_TRUE(state->packet_path().destination_routes().empty());
  EXPECT_EQ(state->sessions().active_route().load()->state(), state::kActiveRouteWaiting);
  EXPECT_TRUE(lifecycle.has_changed());
}

}  // namespace
}  // namespace tolv::runtime
