#include <gtest/gtest.h>

#include "probe_runners/active_route_quality/active_route_quality.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners::active_route_quality {
namespace {

using namespace std::chrono_literals;
using probe_observability::ProbeSurface;

pb::ActiveRoute overlay_route() {
  pb::ActiveRoute route;
  route.set_state(2);
  route.set_traffic_session_id("ts1");
  route.set_target_process("cs2.exe");
  route.set_game_server_addr("192.0.2.10:27015");
  route.set_egress_addr("198.51.100.1:4000");
  route.set_destination_kind(3);
  for (auto [id, addr] : {std::pair<std::uint64_t, const char*>{11, "203.0.113.1:5000"}, {0, "203.0.113.9:5000"},
                         {12, "203.0.113.2:5000"}, {13, "not an address"}}) {
    auto* e = route.add_route_entries();
    e->set_route_id(id);
    e->set_entry_addr(addr);
    e->set_entry_node_id("n" + std::to_string(id));
    e->set_hop_count(2);
  }
  return route;
}

struct ReportFixture : ::testing::Test {
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  ActiveRouteProbePlan plan = *state::active_route_probe_target(overlay_route());
};

TEST_F(ReportFixture, StaleStartAndProbePathRecords) {
  pb::ActiveRoute route = overlay_route();
  route.mutable_selection_explanation()->set_decision_id("");
  auto stale = build_stale_quality(route, 5);
  EXPECT_TRUE(stale.stale());
  EXPECT_FALSE(stale.has_decision_id()) << "an empty decision id is none";
  EXPECT_EQ(stale.route_fingerprint(), state::route_fingerprint(route));
  EXPECT_FALSE(stale.has_overlay_probe_path());

  plan.decision_route = "d1";
  auto start = build_active_route_quality(plan, std::nullopt, std::nullopt, false, 7);
  EXPECT_FALSE(start.stale());
  EXPECT_FALSE(start.has_direct());
  EXPECT_FALSE(start.has_overlay());
  EXPECT_FALSE(start.has_overlay_loss_window_uniform());
  EXPECT_EQ(start.decision_id(), "d1");
  EXPECT_EQ(start.overlay_probe_path(), "198.51.100.1|11@203.0.113.1>192.0.2.10,12@203.0.113.2>192.0.2.10");
}

TEST_F(ReportFixture, WindowUniformity) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> words;  // none: a probe sent with no setting
    std::optional<bool> uniform;
  } cases[] = {{"one setting", {(4u << 7) | 3, (4u << 7) | 3}, true},
               {"another revision", {(4u << 7) | 3, (5u << 7) | 3}, false},
               {"a probe without setting", {(4u << 7) | 3, std::nullopt}, std::nullopt},
               {"empty window", {}, std::nullopt}};
  for (const Case& c : cases) {
    ActiveRouteProbeState overlay(nullptr, ProbeSurface::ActiveRouteOverlay, clock);
    std::uint64_t seq = 1;
    for (const auto& word : c.words) {
      if (word) {
        overlay.fold_probe_event({AttemptStarted{seq, clock->now(), std::nullopt}}, *word);
        overlay.record_reply(seq, 10ms, std::nullopt);
      } else {
        overlay.record_copy_timeout(seq);
      }
      ++seq;
    }
    pb::ActiveRouteQuality record;
    apply_window_uniformity(record, overlay);
    ASSERT_EQ(record.has_overlay_loss_window_uniform(), c.uniform.has_value()) << c.name;
    if (!c.uniform) continue;
    EXPECT_EQ(record.overlay_loss_window_uniform(), *c.uniform) << c.name;
    EXPECT_EQ(record.has_overlay_loss_mitigation(), *c.uniform) << c.name;
    if (*c.uniform) {
      EXPECT_EQ(record.overlay_loss_mitigation().settings_revision(), 4u);
      EXPECT_EQ(record.overlay_loss_mitigation().manual_delay_ms(), 0u);
    }
  }
}

TEST_F(ReportFixture, DirectOutcomesWithoutADirectLegNeverMakeATickDue) {
  auto state = state::new_client_core_state(1, clock);
  ActiveRouteProbeState direct(nullptr, ProbeSurface::ActiveRouteDirect, clock);
  ActiveRouteProbeState overlay(nullptr, ProbeSurface::ActiveRouteOverlay, clock);
  for (std::uint64_t s = 1; s <= 500; ++s) direct.record_copy_timeout(s);
  RouteQualityContext context;
  const auto published = state->sessions().active_route_quality_generation().subscribe();
  evaluate_and_publish_quality(*state, plan, false, direct, overlay, context, 1, *clock);
  EXPECT_EQ(direct.outcomes_since_evaluation(), 500u);
  for (std::uint64_t s = 1; s <= 64; ++s) overlay.record_copy_timeout(s);
  evaluate_and_publish_quality(*state, plan, false, direct, overlay, context, 1, *clock);
  EXPECT_EQ(overlay.outcomes_since_evaluation(), 0u) << "the overlay path was due";
  EXPECT_EQ(direct.outcomes_since_evaluation(), 500u);
}

TEST_F(ReportFixture, RecordedRoutesFollowTheCopyPlan) {
  RouteQualityContext context;
  context.route_entries = build_route_quality_records(plan, overlay_route(), clock);
  ASSERT_EQ(context.route_entries.size(), 2u);
  EXPECT_EQ(context.route_entries[1].path.route_id(), "12");
  EXPECT_EQ(context.route_entries[1].path.entry_node_id(), "n12");
  EXPECT_FALSE(context.route_entries[1].path.topology_complete());
  auto records = recorded_routes(context, CopyChoice{1, false});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], context.route_entries[1].record) << "copy 0 goes to the second route's record";
  EXPECT_EQ(records[1], context.route_entries[0].record);
  EXPECT_EQ(recorded_routes(context, CopyChoice{1, true}).size(), 1u);

  // A plan whose routes repeat an id gets one entry.
  plan.hops.push_back(plan.hops[0]);
  EXPECT_EQ(build_route_quality_records(plan, overlay_route(), clock).size(), 2u);

  auto state = state::new_client_core_state(1, clock);
  EXPECT_EQ(copy_plan_for_routes(*state, 1, {11}), (CopyChoice{0, true}));
  EXPECT_EQ(copy_plan_for_routes(*state, 1, {11, 11}), (CopyChoice{0, true}));
  EXPECT_EQ(copy_plan_for_routes(*state, 1, {11, 12}), (CopyChoice{0, false}));
  EXPECT_EQ(copy_plan_for_routes(*state, 1, {11, 12, 13}), (CopyChoice{0, false}));
}

TEST(GenerationIds, CountFromOneAndStopAtTheEnd) {
  std::atomic<std::uint64_t> counter{1};
  EXPECT_EQ(next_generation_id(counter), 1u);
  EXPECT_EQ(next_generation_id(counter), 2u);
  counter = UINT64_MAX;
  EXPECT_THROW(next_generation_id(counter), ProberInvariant);
}

}  // namespace
}  // namespace tolv::probe_runners::active_route_quality
