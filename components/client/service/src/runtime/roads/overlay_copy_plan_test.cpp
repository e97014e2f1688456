/*
 * Checks the copy plan against a table of route shapes and loss-mitigation words, rendering each
 * plan as a compact string, and checks backoff delays driven by a scripted random source.
 */
#include "runtime/roads/overlay_copy_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/overlay-protocol/scripted_random.hpp"
#include "runtime/data_plane/data_plane.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

const auto kA = util::SocketAddress::v4(0x0A000001u, 1);
const auto kB = util::SocketAddress::v4(0x0A000002u, 2);
const util::SocketAddress kNone;  // port 0: no node

state::OverlayRouteRecord route(std::vector<std::pair<util::SocketAddress, std::uint64_t>> paths, std::uint8_t preferred,
                                bool single) {
  state::OverlayRouteRecord r;
  // Only the entry address and route id differ between test paths; every other field stays fixed.
  for (const auto& [node, id] : paths) r.ingress_routes.push_back({id, "", "", "", node, "", 1, {}, {}});
  r.preferred_path = preferred;
  r.single_route = single;
  return r;
}

// "A/11+0ms#0" per copy.
std::string describe(const ForwardingPlan& plan) {
  std::string out;
  // Entries past count are ignored, so a slot that was filled but not sent never shows in the
  // string.
  for (std::uint8_t i = 0; i < plan.count; ++i) {
    const auto& c = plan.entries[i];
    if (!out.empty()) out += " ";
    // Nodes are told apart only by comparison with kA; any other address, kNone included, prints
    // as B.
    out += (c.node == kA ? "A/" : "B/") + std::to_string(c.route_id) + "+" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.delay).count()) + "ms#" +
           std::to_string(c.copy_index);
  }
  return out;
}

TEST(OverlayCopyPlan, CopiesByRouteShapeAndSetting) {
  struct Case {
    std::string name;
    state::OverlayRouteRecord route;
    std::uint64_t word;
    std::string plan;
  };
  // Word 0 leaves bits 1-5 at zero, so the delayed copy gets the default 10 ms, and 64 sets the
  // bit that drops it. n << 1 puts n into the spacing bits. Equal route ids, a second path without
  // a node, and single_route each collapse the plan to the preferred path alone.
  const std::vector<Case> cases = {
      {"two routes, default spacing", route({{kA, 11}, {kB, 22}}, 0, false), 0, "A/11+0ms#0 B/22+0ms#0 A/11+10ms#1"},
      {"two routes, second preferred", route({{kA, 11}, {kB, 22}}, 1, false), 0, "B/22+0ms#0 A/11+0ms#0 B/22+10ms#1"},
      {"two routes, delayed copy off", route({{kA, 11}, {kB, 22}}, 0, false), 64, "A/11+0ms#0 B/22+0ms#0"},
      {"one route, spacing 0 ms", route({{kA, 11}}, 0, true), 1u << 1, "A/11+0ms#0 A/11+0ms#1"},
      {"one route, spacing 30 ms", route({{kA, 11}}, 0, true), 31u << 1, "A/11+0ms#0 A/11+30ms#1"},
      {"one route, delayed copy off", route({{kA, 11}}, 0, true), 64, "A/11+0ms#0"},
      {"equal route ids count as one route", route({{kA, 11}, {kB, 11}}, 1, false), 0, "A/11+0ms#0 A/11+10ms#1"},
      {"second path without node", route({{kA, 11}, {kNone, 22}}, 1, false), 0, "A/11+0ms#0 A/11+10ms#1"},
      {"two routes marked single", route({{kA, 11}, {kB, 22}}, 1, true), 0, "B/22+0ms#0 B/22+10ms#1"},
      {"first path without node", route({{kNone, 11}, {kB, 22}}, 0, false), 0, ""},
      {"no path", route({}, 0, true), 0, ""},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case name, so a mismatch in the shared loop points to its row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(plan_overlay_copies(c.route, c.word)), c.plan);
  }
}

TEST(Backoff, DelaysDoubleUpToTheCapWithBoundedJitter) {
  // The draw picks the jitter: 0 is the lowest, 2 * (ms / 5) the highest.
  struct Step {
    std::uint64_t draw;
    std::int64_t sleep_ms;
  };
  Backoff b{100ms, 350ms};
  overlay_protocol::test::ScriptedRandom random({0, 80, 70, 140, 0});
  // The expected sleeps fit current - current/5 + draw. At 100 ms, draw 0 gives 80. Doubled to
  // 200, draw 80 gives 200 - 40 + 80 = 240. Doubling past the 350 ms cap holds it at 350, where
  // draws 70, 140 and 0 give 350, 420 and 280.
  const std::vector<Step> steps = {{0, 80}, {80, 240}, {70, 350}, {140, 420}, {0, 280}};
  for (const auto& s : steps) EXPECT_EQ(util::next_backoff_delay(b, [&] { return random.next_u64(); }).count(), s.sleep_ms);
  EXPECT_EQ(b.current, 350ms);

  Backoff small{4ms, 1000ms};
  // The five scripted values are already used, so the result of 4 holds only because no draw is
  // taken.
  EXPECT_EQ(util::next_backoff_delay(small, [&] { return random.next_u64(); }).count(), 4);  // below 5 ms: no jitter, no draw
  EXPECT_EQ(small.current, 8ms);
}

}  // namespace
}  // namespace tolv::runtime
