/*
 * Tests sync_gns_wire_stats_worker against a real core state and runtime context. The worker and
 * capture are stubs whose methods do nothing, and the fixture's spawner counts how often it is
 * called.
 */
#include "runtime/data_plane/housekeeping.hpp"

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

class NullCapture : public GnsWireStatsCapture {
 public:
  void offer(std::span<const std::uint8_t>, std::uint8_t, Instant) override {}
  void finish(std::string_view) override {}
};

class NullWorker : public GnsWireStatsWorker {
 public:
  bool feature_enabled() const override { return true; }
  std::shared_ptr<GnsWireStatsCapture> start_capture(std::string_view, const util::SocketAddress&) override {
    return std::make_shared<NullCapture>();
  }
};

class GnsSync : public ::testing::Test {
 protected:
  GnsSync() {
    // The counter lets tests prove that repeated syncs start at most one worker.
    ctx.spawn_gns_wire_stats_worker = [this] {
      ++spawned;
      return std::make_shared<NullWorker>();
    };
  }
  // A capture held by the current traffic session and linked from two flows.
  std::shared_ptr<GnsWireStatsCapture> hold_capture() {
    auto capture = std::make_shared<NullCapture>();
    // The last field stamps the capture with the switch's current revision, which is what the sync
    // compares against, so an unchanged switch keeps it.
    ctx.held_gns_capture = HeldGnsCapture{1, capture, state->control().gns_wire_stats_feature().revision};
    // Two distinct destinations link the same capture, so releasing it must clear more than one
    // flow.
    ctx.flows[util::SocketAddress::v4(0x0A000001u, 1)].gns_capture = capture;
    ctx.flows[util::SocketAddress::v4(0x0A000002u, 1)].gns_capture = capture;
    return capture;
  }
  bool any_flow_linked() const {
    for (const auto& [dest, flow] : ctx.flows) {
      if (flow.gns_capture) return true;
    }
    return false;
  }

  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1);
  RuntimeContext ctx = new_runtime_context(state->shared_clock());
  int spawned = 0;
};

TEST_F(GnsSync, SwitchOffReleasesTheCaptureButKeepsTheWorker) {
  sync_gns_wire_stats_worker(ctx, *state);
  EXPECT_EQ(spawned, 0) << "switched off: no worker";

  state->control().set_gns_wire_stats_enabled(true);
  sync_gns_wire_stats_worker(ctx, *state);
  sync_gns_wire_stats_worker(ctx, *state);
  EXPECT_EQ(spawned, 1) << "one worker, however often the sync runs";
  const auto worker = ctx.gns_wire_stats_worker;

  // Only a weak pointer, so the test itself does not keep the capture alive when it later checks
  // expiry.
  std::weak_ptr<GnsWireStatsCapture> capture = hold_capture();
  sync_gns_wire_stats_worker(ctx, *state);
  EXPECT_TRUE(ctx.held_gns_capture) << "same switch, same revision: kept";

  state->control().set_gns_wire_stats_enabled(false);
  sync_gns_wire_stats_worker(ctx, *state);
  EXPECT_FALSE(ctx.held_gns_capture);
  EXPECT_FALSE(any_flow_linked());
  EXPECT_TRUE(capture.expired()) << "nothing holds the capture any more";
  // Same worker object: switching off neither stops nor replaces it.
  EXPECT_EQ(ctx.gns_wire_stats_worker, worker);
}

TEST_F(GnsSync, ANewRevisionWhileOnReleasesTheCapture) {
  state->control().set_gns_wire_stats_enabled(true);
  sync_gns_wire_stats_worker(ctx, *state);
  hold_capture();
  // Off and on again before the loop saw either change.
  state->control().set_gns_wire_stats_enabled(false);
  // The switch ends up on again, so only the changed revision can make the sync release the
  // capture.
  state->control().set_gns_wire_stats_enabled(true);
  sync_gns_wire_stats_worker(ctx, *state);
  EXPECT_FALSE(ctx.held_gns_capture);
  EXPECT_FALSE(any_flow_linked());
  // The running worker is kept, so the spawner is not called a second time.
  EXPECT_EQ(spawned, 1);
}

// With no spawner set in the context, the switch being on cannot produce a worker.
TEST(GnsSyncWithoutWorker, NoSpawnerNoWorker) {
  auto state = state::new_client_core_state(1);
  RuntimeContext ctx = new_runtime_context(state->shared_clock());
  state->control().set_gns_wire_stats_enabled(true);
  sync_gns_wire_stats_worker(ctx, *state);
  EXPECT_FALSE(ctx.gns_wire_stats_worker);
}

}  // namespace
}  // namespace tolv::runtime
