/*
 * Checks four loss-mitigation planners against tables of cases. plan_overlay_copies turns
 * candidate routes, an order record and a settings word (or a store holding that word) into a list
 * of copies. order_mitigation_routes builds a plan from route ids and, unless the delayed copy is
 * disallowed, an explanation. plan_probe_copies installs the chosen probe flows into a shared sink
 * and marks them. copy_targets_changed compares the current copy_target flags with an earlier
 * observation.
 */
#include "loss_mitigation/loss_mitigation.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::loss_mitigation {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Setting words: bit 0 set, bits 1-5 manual delay + 1, bit 6 no delayed copy.
constexpr std::uint64_t kInitialWord = 1;
// The delay is stored as ms + 1, so a manual 0 ms (encoded 1) differs from "no manual delay" (0).
// For example, 30 ms gives (31 << 1) | 1 = 63. Five bits hold only 0 to 30 ms, and every case here
// stays in that range.
constexpr std::uint64_t word_with_manual(std::uint32_t ms) { return 1 | ((ms + 1) << 1); }
// Bit 6 alone on top of the initial bit: no manual delay, and the delayed duplicate is turned off.
constexpr std::uint64_t kNoDelayedCopy = 1 | 64;

// The second field says whether the route has an address, as the "without address" cases below
// show.
constexpr CandidateRoute kA{11, true};
constexpr CandidateRoute kB{22, true};

// One table row; copies is the complete expected plan, in order.
struct PlanCase {
  const char* name;
  std::vector<CandidateRoute> routes;
  MitigationRouteOrder order;
  std::uint64_t word;
  std::vector<MitigationCopy> copies;
};

TEST(CopyPlan, EdgeCasesTable) {
  // A copy holds the route's position in the list, its id, a delay and whether it is the delayed
  // duplicate.
  const MitigationCopy a0{0, 11, nanoseconds(0), false};
  const MitigationCopy b0{1, 22, nanoseconds(0), false};
  const auto a_dup = [](int ms) { return MitigationCopy{0, 11, milliseconds(ms), true}; };
  const auto b_dup = [](int ms) { return MitigationCopy{1, 22, milliseconds(ms), true}; };
  // With two usable routes the expected plan is the selected route, then the other one, then a
  // duplicate on the selected route, 10 ms late by default. The third field of the order record
  // picks the selected position, and a true fourth field keeps only that route. A route without an
  // address, or a repeated id, drops out. If the first route has no address, the plan is empty.
  const PlanCase cases[] = {
      {"initial word, two routes", {kA, kB}, {}, kInitialWord, {a0, b0, a_dup(10)}},
      {"second route selected", {kA, kB}, {std::nullopt, std::nullopt, 1, false}, kInitialWord,
       {{1, 22, nanoseconds(0), false}, {0, 11, nanoseconds(0), false}, b_dup(10)}},
      {"manual 0 ms: the duplicate leaves at once", {kA, kB}, {}, word_with_manual(0), {a0, b0, a_dup(0)}},
      {"manual 30 ms, one route", {kA}, {}, word_with_manual(30), {a0, a_dup(30)}},
      {"delayed copy off, two routes", {kA, kB}, {}, kNoDelayedCopy, {a0, b0}},
      {"delayed copy off, one route", {kA}, {}, kNoDelayedCopy, {a0}},
      {"same route id twice is one route", {kA, {11, true}}, {std::nullopt, std::nullopt, 1, false}, kInitialWord,
       {a0, a_dup(10)}},
      {"second route without address", {kA, {22, false}}, {std::nullopt, std::nullopt, 1, false}, kInitialWord,
       {a0, a_dup(10)}},
      {"single route from the order record", {kA, kB}, {std::nullopt, std::nullopt, 1, true}, kInitialWord,
       {{1, 22, nanoseconds(0), false}, b_dup(10)}},
      {"no routes", {}, {}, kInitialWord, {}},
      {"first route without address", {{11, false}, kB}, {}, kInitialWord, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CopyPlan plan = plan_overlay_copies(c.routes, c.order, state::loss_mitigation_view(c.word));
    // The plan is exposed as a view, so it is copied into a vector to compare it with the expected
    // copies.
    EXPECT_EQ(std::vector<MitigationCopy>(plan.view().begin(), plan.view().end()), c.copies);
  }
  // Position 2 does not exist in a two-route list, so the planner must throw instead of returning
  // a plan.
  const std::vector<CandidateRoute> two{kA, kB};
  EXPECT_THROW(plan_overlay_copies(two, {std::nullopt, std::nullopt, 2, false}, state::loss_mitigation_view(1)),
               MitigationInvariantViolation);
}

TEST(CopyPlan, ReadsTheStoresWordOnce) {
  auto state = state::new_client_core_state(3);
  const std::vector<CandidateRoute> one{kA};
  // A fresh store's word gives the default 10 ms duplicate delay, which is copies[1] when there is
  // one route.
  EXPECT_EQ(plan_overlay_copies(*state, one, {}).copies[1].delay, milliseconds(10));
  // 62 covers bits 1-5, and 31 << 1 writes 30 + 1 there, which under the layout above is a manual
  // 30 ms.
  ASSERT_TRUE(state->sessions().set_loss_mitigation(62, (31 << 1) & 62));  // manual 30 ms
  EXPECT_EQ(plan_overlay_copies(*state, one, {}).copies[1].delay, milliseconds(30));
  ASSERT_TRUE(state->sessions().set_loss_mitigation(64, 64));
  // With bit 6 set, only the immediate copy remains.
  EXPECT_EQ(plan_overlay_copies(*state, one, {}).count, 1u);
}

// The expected values for one call: plan size, explanation reason (empty means no explanation),
// and how many route RTTs the explanation lists.
struct OrderCase {
  const char* name;
  std::vector<std::uint64_t> ids;
  MitigationRouteOrder order;
  std::optional<std::uint32_t> manual;
  bool allow;
  std::string_view reason;  // empty: no explanation
  std::size_t rtts;
  std::uint8_t count;
};

TEST(OrderMitigationRoutes, ExplanationTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Differing RTTs give faster_route, while equal or missing ones fall back to selected_order. NaN
  // never compares equal, so two NaNs count as different. Identical ids collapse to one route,
  // which ignores the record and lists no RTTs.
  const OrderCase cases[] = {
      {"faster route", {11, 22}, {20.0, 30.0, 0, false}, std::nullopt, true, "faster_route", 2, 3},
      {"equal RTTs", {11, 22}, {20.0, 20.0, 1, false}, std::nullopt, true, "selected_order", 2, 3},
      {"one RTT unknown", {11, 22}, {20.0, std::nullopt, 0, false}, std::nullopt, true, "selected_order", 2, 3},
      {"a NaN differs", {11, 22}, {nan, nan, 0, false}, std::nullopt, true, "faster_route", 2, 3},
      {"same ids ignore the record", {11, 11}, {20.0, 30.0, 1, false}, 5u, true, "single_route", 0, 2},
      {"one id", {11}, {}, std::nullopt, true, "single_route", 0, 2},
      {"delayed copy off: no explanation", {11, 22}, {20.0, 30.0, 0, false}, std::nullopt, false, "", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = order_mitigation_routes(c.order, c.ids, c.manual, c.allow);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->plan.count, c.count);
    if (c.reason.empty()) {
      EXPECT_FALSE(result->explanation);
      continue;
    }
    ASSERT_TRUE(result->explanation);
    EXPECT_EQ(result->explanation->ordering_reason, c.reason);
    EXPECT_EQ(result->explanation->route_rtts.size(), c.rtts);
    EXPECT_EQ(result->explanation->delay_mode, "fixed");
    EXPECT_EQ(result->explanation->ordering_basis, "selected_route_full_rtt");
    EXPECT_EQ(result->explanation->manual_delay_ms, c.manual);
    EXPECT_EQ(result->explanation->default_delay_ms, 10u);
  }
  // A manual delay sets the duplicate's delay directly. An empty or three-id list yields no result
  // at all.
  const auto manual = order_mitigation_routes({}, std::vector<std::uint64_t>{11}, 25u, true);
  EXPECT_EQ(manual->plan.copies[1].delay, milliseconds(25));
  EXPECT_FALSE(order_mitigation_routes({}, std::vector<std::uint64_t>{}, std::nullopt, true));
  EXPECT_FALSE(order_mitigation_routes({}, std::vector<std::uint64_t>{1, 2, 3}, std::nullopt, true));
}

class ProbeCopies : public ::testing::Test {
 protected:
  // Makes n separate default flows, so the flags can be checked one flow at a time.
  std::vector<ProbeRouteFlowRef> flows(std::size_t n) {
    std::vector<ProbeRouteFlowRef> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<ProbeRouteFlow>());
    return out;
  }
  std::vector<std::uint8_t> flags(const std::vector<ProbeRouteFlowRef>& list) {
    std::vector<std::uint8_t> out;
    for (const auto& f : list) out.push_back(f->copy_target);
    return out;
  }
  // Shared across the calls of one test, so later calls replace the sink an earlier call
  // installed.
  ProbeCopySinkHolder holder;
};

TEST_F(ProbeCopies, ChosenFlowsBecomeTheSink) {
  plan_probe_copies({}, {}, holder);
  EXPECT_FALSE(holder.sink) << "no flow: nothing changes";

  auto one = flows(1);
  // A single flow still becomes a one-entry sink and gets its flag set, even though the record
  // selects position 1.
  plan_probe_copies(one, {std::nullopt, std::nullopt, 1, false}, holder);
  ASSERT_EQ(holder.sink->size(), 1u);
  EXPECT_EQ(flags(one), (std::vector<std::uint8_t>{1}));

  auto three = flows(3);
  std::weak_ptr<const ProbeCopySink> before = holder.sink;
  plan_probe_copies(three, {std::nullopt, std::nullopt, 1, false}, holder);
  // The holder held the only owning reference, so replacing it frees the old sink.
  EXPECT_TRUE(before.expired()) << "the replaced sink is released";
  // The selected flow comes first, followed by the other chosen flow. The third flow is left out
  // and keeps flag 0.
  EXPECT_EQ(*holder.sink, (ProbeCopySink{three[1], three[0]}));
  EXPECT_EQ(flags(three), (std::vector<std::uint8_t>{1, 1, 0}));

  auto single = flows(2);
  plan_probe_copies(single, {std::nullopt, std::nullopt, 1, true}, holder);
  EXPECT_EQ(*holder.sink, (ProbeCopySink{single[1]}));
}

TEST_F(ProbeCopies, CopyTargetsChangedTable) {
  auto first = flows(2);
  auto second = flows(1);
  first[0]->copy_target = true;
  // The observation covers the first list's flags, then the second's: {1, 0} from first, then {0}
  // from second.
  const CopyTargetObservation same = std::vector<std::uint8_t>{1, 0, 0};
  EXPECT_FALSE(copy_targets_changed(first, second, same));
  EXPECT_TRUE(copy_targets_changed(first, second, std::nullopt)) << "previous marked absent";
  EXPECT_TRUE(copy_targets_changed(first, second, std::vector<std::uint8_t>{1, 0})) << "count differs";
  EXPECT_TRUE(copy_targets_changed(first, second, std::vector<std::uint8_t>{1, 0, 1})) << "a flag differs";
  second[0]->counter = 63;
  // A flow counter in the second list counts as a change at 64 but not at 63, even when the flags
  // match.
  EXPECT_FALSE(copy_targets_changed(first, second, same)) << "63 does not exceed 63";
  second[0]->counter = 64;
  EXPECT_TRUE(copy_targets_changed(first, second, same));
}

}  // namespace
}  // namespace tolv::loss_mitigation
