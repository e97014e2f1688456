/*
 * Tests predict_destination and join_direct_and_prediction against in-process echo nodes driven by
 * a test runtime. Each test builds a PredictionRequest through the fixture, which wires in the one
 * overlay pump's registry, socket and state and the short schedule kShort. The test then runs the
 * coroutine to completion with runtime.run. Results are checked both on the returned
 * ProbeLegResult and on the DirectVsOverlayOverlay counters held in the pump's state.
 */
#include "probe_runners/destination_prediction/destination_prediction.hpp"

#include <gtest/gtest.h>

#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners {
namespace {

using probe_observability::ProbeSurface;
using runtime_transport::test::EntryNode;
namespace api = tolv::api::v1;

// A short leg schedule so each run ends quickly; the no-candidate case compares its planned
// schedule with plan_leg of this same value.
const LegScheduleParams kShort{200, 60, 10, 50};

class PredictionTest : public ::testing::Test {
 protected:
  // Only the strategy and the candidate vary between requests; registry, socket, state and
  // schedule all come from the fixture's single pump, so every run in a test shares its socket and
  // counters.
  PredictionRequest request(api::DirectMeasurementStrategy strategy, std::optional<PredictionCandidate> candidate) {
    PredictionRequest r;
    r.context.set_direct_measurement_strategy(strategy);
    r.overlay_candidate = std::move(candidate);
    r.registry = pump.registry;
    r.overlay_socket = pump.socket;
    r.state = pump.state;
    r.schedule = kShort;
    return r;
  }
  // Route ids are pre-incremented from 100, so the first node gets 101, the second 102 and the
  // third 103; the three-route test checks that each node receives exactly its own id.
  static PredictionCandidate candidate(std::vector<const EntryNode*> nodes) {
    PredictionCandidate c;
    std::uint64_t route = 100;
    for (const auto* node : nodes) c.routes.push_back({node->address(), ++route});
    c.game_server_ip = 0xC0000207;
    return c;
  }
  // Reads the overlay-surface counters from the pump's state; read after a loop of cases, the
  // figures cover every case in it.
  probe_observability::ProbeOutcomeSnapshot counted() {
    return pump.state->probing().probe_outcome_counters()->read(ProbeSurface::DirectVsOverlayOverlay);
  }

  rt::test::TestRuntime runtime;
  test::OverlayPump pump{runtime};
};

TEST_F(PredictionTest, TerminalLegOnlyForTheSteamworksStrategy) {
  // Only with_terminal is configured to supply terminal-leg data, so the sdr case against
  // without_terminal cannot extend its leg.
  EntryNode with_terminal({.first_word = 125, .second_word = 5});
  EntryNode without_terminal;
  const auto sdr = api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR;
  const auto pendra = api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO;
  struct Case {
    const char* what;
    api::DirectMeasurementStrategy strategy;
    const EntryNode* node;
    MeasurementStatus status;
    InsufficientReason reason;
    bool addition;
  };
  const std::vector<Case> cases = {
      {"sdr with a fresh estimate", sdr, &with_terminal, MeasurementStatus::Complete, InsufficientReason::None, true},
      {"sdr without an estimate", sdr, &without_terminal, MeasurementStatus::InsufficientEvidence,
       InsufficientReason::TerminalLegUnavailable, false},
      {"pendra keeps the leg as it is", pendra, &with_terminal, MeasurementStatus::Complete,
       InsufficientReason::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProbeLegResult r = runtime.run(predict_destination(request(c.strategy, candidate({c.node}))));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.terminal_addition.has_value(), c.addition);
    if (c.addition) {
      // With an addition, the reported p95 is the pair's first value plus 12.5, and 12.5 is also
      // held as its second value: the overlay figure extended by the terminal leg.
      EXPECT_DOUBLE_EQ(*r.rtt_p95_ms, r.terminal_addition->first + 12.5);
      EXPECT_EQ(r.terminal_addition->second, 12.5);
    }
    // A missing terminal leg leaves no p95 at all rather than an unextended one.
    if (c.reason == InsufficientReason::TerminalLegUnavailable) {
      EXPECT_FALSE(r.rtt_p95_ms);
    }
  }
  // One total for all three cases, read once after the loop.
  EXPECT_EQ(counted().replies, 30u);
}

TEST_F(PredictionTest, CandidatesWithoutRoutesOrAtAll) {
  // No candidate at all: the leg is Unavailable with OverlayRouteUnavailable, still carries the
  // schedule plan_leg gives for kShort, and counts nothing.
  const ProbeLegResult none = runtime.run(
      predict_destination(request(api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR, std::nullopt)));
  EXPECT_EQ(none.status, MeasurementStatus::Unavailable);
  EXPECT_EQ(none.reason, InsufficientReason::OverlayRouteUnavailable);
  EXPECT_EQ(none.planned_schedule, plan_leg(kShort));
  EXPECT_TRUE(counted().all_zero()) << "nothing counted";

  // A candidate with no routes differs from no candidate: the reason is NoTargets and the run is
  // counted once as unavailable.
  const ProbeLegResult empty = runtime.run(
      predict_destination(request(api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR, PredictionCandidate{})));
  EXPECT_EQ(empty.reason, InsufficientReason::NoTargets);
  EXPECT_EQ(counted().unavailable, 1u);
}

// The UNAVAILABLE strategy makes the direct leg end with UnsupportedStrategy, while the
// prediction, which adds no terminal leg for that strategy, still completes over three routes.
TEST_F(PredictionTest, ThreeRoutesInOrderJoinedWithTheDirectLeg) {
  EntryNode a, b, c;
  DirectLegRequest direct;
  direct.counting = {pump.state->probing().probe_outcome_counters(), ProbeSurface::DirectVsOverlayDirect};
  direct.context = std::make_shared<const api::DestinationDirectMeasurementContext>();
  direct.schedule = kShort;
  direct.clock = pump.clock;
  const auto [direct_result, predicted] = runtime.run(join_direct_and_prediction(
      std::move(direct), request(api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE, candidate({&a, &b, &c}))));
  EXPECT_EQ(direct_result.reason, InsufficientReason::UnsupportedStrategy);
  EXPECT_EQ(predicted.status, MeasurementStatus::Complete);
  ASSERT_FALSE(a.received().empty());
  // Each node sees the route id built for it, 101 to 103 in candidate order.
  EXPECT_EQ(a.received()[0].route_id, 101u);
  EXPECT_EQ(b.received()[0].route_id, 102u);
  EXPECT_EQ(c.received()[0].route_id, 103u);
  // The direct leg counts under DirectVsOverlayDirect, so the overlay counter holds only the
  // prediction's replies.
  EXPECT_EQ(counted().replies, predicted.replies);
}

}  // namespace
}  // namespace tolv::probe_runners
