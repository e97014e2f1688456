/*
 * Drives the destination-tracking functions with a manual clock shared by a fresh client core
 * state and runtime context in each fixture. A destination is first noted and its pending packets
 * counted; apply_forwarding_decision then sets route readiness only when its id matches the route
 * entry installed by set_direct, and flow_route_timing turns these stamps into one timing for the
 * first forward. Further tests cover IPv6 exclusion, the 500 ms mark step and the 5 s return-path
 * reset measured on the monotonic clock, and the teardown of sessions and flow handles when
 * capture is switched off.
 */
#include "runtime/decisions/destination_tracking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "runtime/route_activation/active_route.hpp"
#include "runtime/route_activation/flow_table.hpp"
#include "rt/notify.hpp"
#include "runtime/route_activation/runtime_test_support.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using testing::v4;

class DestinationTracking : public ::testing::Test {
 protected:
  // Copies the destination-routes snapshot, replaces the IPv4 entry with a route carrying decision
  // id `id` and an inline route to `dest` itself, and stores it back; this id is what makes a
  // decision current or stale in the tests below.
  void set_direct(const util::SocketAddress& dest, std::uint64_t id) {
    auto routes = state->packet_path().destination_routes().snapshot();
    routes.insert_or_assign(*dest.v4_bits(),
                            state::RouteEntry{id, nullptr, state::InlineRoute{dest, nullptr, 0, 0, 3,
                                                                              state::ForwardingDecisionReason::None}});
    state->packet_path().destination_routes().store(std::move(routes));
  }
  std::uint64_t unix_now() const { return state::unix_millis(*clock); }
  // Inserts an empty return-path state only if none exists, so a later peek returning null shows
  // that the code under test removed it.
  ReturnFlowState& return_flow(const util::SocketAddress& game) {
    return ctx.return_flows.get_or_insert(game, [] { return ReturnFlowState(0, false); });
  }

  // The same clock is handed to the state and the context, so one advance moves every stamp the
  // tests compare.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  RuntimeContext ctx = new_runtime_context(clock);
  const util::SocketAddress a = v4(10, 0, 0, 1, 27015);
  // Same IPv4 host as `a`, so it shares the first-packet record, which is keyed by the address
  // bits alone.
  const util::SocketAddress a_other_port = v4(10, 0, 0, 1, 27016);
  const util::SocketAddress relay = v4(198, 51, 100, 7, 4500);
};

// Route id 5 is current, so decision 4 returns false and touches neither relay's return path nor
// readiness; decision 5 then succeeds and drops relay's return-path state.
TEST_F(DestinationTracking, AStaleDecisionChangesNothing) {
  set_direct(a, 5);
  note_direct_destination(ctx, a, 90, clock->now());
  return_flow(relay);
  EXPECT_FALSE(apply_forwarding_decision(ctx, *state, a, 4, relay));
  EXPECT_NE(ctx.return_flows.peek(relay), nullptr);
  EXPECT_FALSE(ctx.first_packets.at(*a.v4_bits()).route_ready_at);
  EXPECT_TRUE(apply_forwarding_decision(ctx, *state, a, 5, relay));
  EXPECT_EQ(ctx.return_flows.peek(relay), nullptr) << "the candidate's return path starts afresh";
}

// Trace: first seen at 0 with 90 bytes; two pending packets, one per port; readiness at 200 ms; a
// repeated apply at 300 ms keeps it; forward at 350 ms gives 350 in all, 200 to readiness and 150
// after it.
TEST_F(DestinationTracking, TheFirstAppliedDecisionSetsRouteReadiness) {
  set_direct(a, 5);
  note_direct_destination(ctx, a, 90, clock->now());
  note_direct_destination(ctx, a_other_port, 10, clock->now());  // shares the first record
  record_pending_packet(ctx, a, 70);
  record_pending_packet(ctx, a_other_port, 71);
  clock->advance(200ms);
  ASSERT_TRUE(apply_forwarding_decision(ctx, *state, a, 5, std::nullopt));
  const Instant ready = clock->now();
  clock->advance(100ms);
  ASSERT_TRUE(apply_forwarding_decision(ctx, *state, a, 5, std::nullopt));
  EXPECT_EQ(ctx.first_packets.at(*a.v4_bits()).route_ready_at, ready);
  clock->advance(50ms);
  const auto timing = flow_route_timing(ctx, a, 64, kForwardPathDirect, 12, clock->now());
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->first_seen_to_first_forward_ms, 350u);
  EXPECT_EQ(timing->first_seen_to_route_ready_ms, 200u);
  EXPECT_EQ(timing->route_ready_to_first_forward_ms, 150u);
  // Both pending packets count here because the ports share the record, while the flow of `a`
  // alone counts the single one sent to it.
  EXPECT_EQ(timing->dropped_packets_before_forward, 2u);
  EXPECT_EQ(timing->first_packet_len, 90u);
  EXPECT_EQ(timing->forwarded_packet_len, 64u);
  EXPECT_EQ(ctx.flows.at(a).drops, 1u);
  EXPECT_FALSE(flow_route_timing(ctx, a, 64, kForwardPathDirect, 12, clock->now())) << "only the first forward";
}

// Only IPv4 destinations get a record, so an IPv6 one yields no timing and no applied decision.
TEST_F(DestinationTracking, IPv6DestinationsAreNeverRecorded) {
  const auto v6 = testing::v6_destination(27015);
  note_direct_destination(ctx, v6, 10, clock->now());
  record_pending_packet(ctx, v6, 10);
  EXPECT_TRUE(ctx.first_packets.empty());
  EXPECT_FALSE(flow_route_timing(ctx, v6, 10, kForwardPathOverlay, kNoDirectReason, clock->now()));
  EXPECT_FALSE(apply_forwarding_decision(ctx, *state, v6, 1, std::nullopt));
}

// With no applied decision, route_ready_at stays unset, so both readiness fields are empty while
// the total time is still reported.
TEST_F(DestinationTracking, AForwardWithoutADecisionHasNoReadinessTimes) {
  note_direct_destination(ctx, a, 90, clock->now());
  const auto timing = flow_route_timing(ctx, a, 64, kForwardPathOverlay, kNoDirectReason, clock->now());
  ASSERT_TRUE(timing);
  EXPECT_FALSE(timing->first_seen_to_route_ready_ms);
  EXPECT_FALSE(timing->route_ready_to_first_forward_ms);
}

// At 300 ms the age is reported but the mark stays, being under 500 ms; at 600 ms it moves to now.
// flow_destination_entry answers like a first mark, so it keeps a mark apart from the outbound
// one.
TEST_F(DestinationTracking, MarksMoveInStepsOfAtLeastHalfASecond) {
  EXPECT_EQ(touch_flow(ctx, a, unix_now(), clock->now()), unix_now()) << "a first mark counts from 0";
  const std::uint64_t first = ctx.destinations.at(a).outbound_mark_ms;
  clock->advance(300ms);
  EXPECT_EQ(touch_flow(ctx, a, unix_now(), clock->now()), 300u);
  EXPECT_EQ(ctx.destinations.at(a).outbound_mark_ms, first);
  clock->advance(300ms);
  EXPECT_EQ(touch_flow(ctx, a, unix_now(), clock->now()), 600u);
  EXPECT_EQ(ctx.destinations.at(a).outbound_mark_ms, unix_now());
  clock->advance(600ms);
  EXPECT_EQ(flow_destination_entry(ctx, a, unix_now(), clock->now()), unix_now());
  clock->advance(600ms);
  EXPECT_EQ(flow_destination_entry(ctx, a, unix_now(), clock->now()), 600u);
}

TEST_F(DestinationTracking, AFivePauseResetsTheReturnPathButNotOneMillisecondLess) {
  struct Case {
    std::chrono::milliseconds pause;
    bool reset;
  };
  // 4999 ms keeps the return path and 5000 ms resets it, so the reset takes effect from exactly
  // 5000 ms.
  for (const Case k : {Case{4999ms, false}, Case{5000ms, true}}) {
    RuntimeContext fresh = new_runtime_context(clock);
    // A fresh context per case keeps the first case's marks and return flow from leaking into the
    // second.
    std::swap(ctx, fresh);
    touch_flow(ctx, a, unix_now(), clock->now());
    return_flow(a);
    clock->advance(k.pause);
    touch_flow(ctx, a, unix_now(), clock->now());
    EXPECT_EQ(ctx.return_flows.peek(a) == nullptr, k.reset) << k.pause.count();
  }
}

// Mend: ages come from the monotonic clock, so a wall clock stepped an hour
// either way neither resets a busy return path nor swallows a pause.
TEST_F(DestinationTracking, AWallClockStepDoesNotAgeAMark) {
  touch_flow(ctx, a, unix_now(), clock->now());
  return_flow(a);
  clock->advance(100ms);
  // Only 100 ms passed on the monotonic clock, so the wall stamp jumping an hour ahead keeps the
  // return path.
  touch_flow(ctx, a, unix_now() + 3'600'000, clock->now());
  EXPECT_NE(ctx.return_flows.peek(a), nullptr);
  clock->advance(6s);
  // Six monotonic seconds pass the 5 s pause even though the wall stamp went back an hour.
  touch_flow(ctx, a, unix_now() - 3'600'000, clock->now());
  EXPECT_EQ(ctx.return_flows.peek(a), nullptr);
}

// The first flow gets its handle from promoting a direct active route; the second gets a queued
// handle through mark_flow_routed, so both kinds of handle are live when capture goes off.
TEST_F(DestinationTracking, CaptureOffEndsTheSessionAndReleasesEveryHandle) {
  testing::enable_packet_analysis(*state);
  state->capture().set_capture_gate(true);
  state->capture().request_target_capture(state::TargetProcessCapture::Enabled);
  set_direct(a, 5);
  FlowStats& flow = flow_entry(ctx, a);
  flow.direct_sent = 40;
  ASSERT_TRUE(promote_direct_active_route(
      ctx, *state, {a, std::make_shared<const std::string>("p"), 3, 2, 0, 5, nullptr, 1}));
  // The flow holds the handle weakly; locking it keeps it alive so its closed flag can be read
  // after teardown.
  auto handle = flow.session_metrics.lock();
  ASSERT_TRUE(handle);
  // A second flow still holding a live handle of its own.
  const auto b = v4(10, 0, 0, 2, 1);
  auto other = testing::queue_session_handle(ctx, clock->now());
  mark_flow_routed(ctx, b, std::vector<std::uint8_t>{1}, clock->now());
  ASSERT_TRUE(ctx.session_handles_outstanding);
  close_traffic_sessions_on_capture_off(ctx, *state);
  // The ended session reports end reason 3.
  EXPECT_EQ(state->sessions().last_ended_traffic_session()->end_reason(), 3);
  EXPECT_FALSE(ctx.active_destination());
  EXPECT_TRUE(ctx.traffic_sessions.empty());
  EXPECT_EQ(other->closed.load(), 1) << "the release flag is set on a live handle";
  EXPECT_EQ(handle->closed.load(), 1) << "the session's capture closed with its session";
  EXPECT_FALSE(ctx.session_handles_outstanding);
  // The second flow remains in the table but its accounting is reset.
  EXPECT_FALSE(ctx.flows.at(b).accounting_started);
}

// The registry's waiter learns of a released handle only through its wake-up.
TEST_F(DestinationTracking, ReleasingARecordingHandleWakesTheRegistrysWaiter) {
  struct Case {
    std::string_view name;
    bool recording;  // the handle is still in use
    bool bound;      // a traffic session's capture, closed only when the session ends
    bool wakes;
  };
  const Case cases[] = {
      {"a handle still recording is released with a wake-up", true, false, true},
      {"a handle that stopped recording stays with the flow, nobody is woken", false, false, false},
      {"a session's capture is let go without closing it", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State and context are rebuilt per case so a handle closed in one case can't affect the next.
    state = state::new_client_core_state(1, clock);
    ctx = new_runtime_context(clock);
    auto handle = testing::queue_session_handle(ctx, clock->now());
    mark_flow_routed(ctx, a, std::vector<std::uint8_t>{1}, clock->now());
    ASSERT_EQ(ctx.flows.at(a).session_metrics.lock(), handle);
    if (!c.recording) handle->abandoned.store(1);
    if (c.bound) handle->install_traffic_session_id("t-1");

    boost::asio::io_context io;
    bool woken = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await state->sessions().packet_analysis_changed().notified();
          woken = true;
        },
        boost::asio::detached);
    // The first poll runs the coroutine up to its wait, so it is already waiting when the handle
    // is released.
    io.poll();
    release_flow_session_handle(ctx, *state, a);
    // The second poll lets the coroutine finish only if the release notified it.
    io.poll();
    EXPECT_EQ(woken, c.wakes);
    EXPECT_EQ(handle->closed.load(), c.wakes ? 1 : 0);
    // A released handle, including a session-bound one that is let go, leaves the flow's weak
    // pointer expired; a handle that stopped recording stays.
    EXPECT_EQ(ctx.flows.at(a).session_metrics.expired(), c.recording);
    io.stop();
  }
}

}  // namespace
}  // namespace tolv::runtime
