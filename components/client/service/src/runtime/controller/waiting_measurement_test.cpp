/*
 * Tests the generation factory and the controller's target change. The first test drives the
 * factory directly over a hand-filled cell: it checks when the unbound warning appears, and which
 * binding and tracker a loop sees. The fixture tests go through a built controller whose measure
 * loops wait for cancellation. They check each failure kind, how a change binds and clears the
 * cell, and that a runner silent past the limit frees the runtime slot.
 */
#include "runtime/controller/waiting_measurement.hpp"

#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "runtime/controller/runtime_controller_test_support.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

TEST(WaitingMeasurementRuntimeSourceTest, StartsThroughTheBindingItFoundWithAFreshTracker) {
  rt::test::TestRuntime rt;
  auto cell = std::make_shared<WaitingMeasurementCell>();
  std::vector<std::string> measured;
  std::vector<std::shared_ptr<WaitingArmTracker>> trackers;
  WaitingMeasurementRuntimeSource source(
      cell, [&](WaitingMeasurementRuntime binding, WaitingMeasurementTarget target, WaitingStatusSender status,
                rt::CancellationToken, std::shared_ptr<WaitingArmTracker> arms) -> boost::asio::awaitable<void> {
        measured.push_back(target.destination_pop_id + "@" +
                           std::to_string(binding.settings.direct_vs_overlay_target_sample_count) + "#" +
                           std::to_string(status.epoch));
        trackers.push_back(arms);
        co_return;
      });
  auto [tx, rx] = rt::mpsc::channel<probe_runners::WaitingStatusMessage>(4);
  logging::CaptureSink capture;
  // Unbound: the warning comes when the loop first runs, not when it is made.
  auto unbound = source({"a", "p", "g"}, WaitingStatusSender{"a", tx, 1}, rt::CancellationToken());
  // Making the start already yields a tracker with no running arms, before the loop is driven.
  ASSERT_NE(unbound.arms, nullptr);
  EXPECT_EQ(unbound.arms->running(), 0u);
  EXPECT_FALSE(capture.contains("waiting measurement runtime unavailable"));
  rt.run(std::move(unbound.loop));
  const auto warned = capture.find("waiting measurement runtime unavailable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_EQ(warned[0].target, "tolv_service::runtime");

  *cell->write() = WaitingMeasurementRuntime{state::new_client_core_state(1), nullptr, DirectVsOverlaySettings{}, nullptr, nullptr};
  // Target b and epoch 7 make the recorded string show which call and binding the loop saw.
  auto bound = source({"b", "p", "g"}, WaitingStatusSender{"b", tx, 7}, rt::CancellationToken());
  cell->write()->reset();  // a started loop keeps its binding
  // The loop is driven after the cell was reset, yet it still measures through the binding copied
  // at the call.
  rt.run(std::move(bound.loop));
  // 256 is the sample count the test expects from default DirectVsOverlaySettings, and 7 is the
  // sender's epoch.
  EXPECT_EQ(measured, std::vector<std::string>{"b@256#7"});
  ASSERT_EQ(trackers.size(), 1u);
  // The tracker handed to the measure function is the same object returned in the start.
  EXPECT_EQ(trackers[0], bound.arms);
}

using probe_runners::WaitingTargetsFailure;
using Kind = WaitingTargetsFailure::Kind;
using Targets = std::vector<WaitingMeasurementTarget>;

class WaitingTargetsTest : public test::ControllerFixture {
 protected:
  // Loops that run until cancelled, or (stubborn) until aborted.
  std::shared_ptr<RuntimeController> waiting_controller(bool stubborn = false,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    RuntimeControllerParts parts;
    parts.data_plane = test::idle_loop();
    parts.acknowledgement_limit = limit;
    // The stubborn branch awaits a fresh token that nothing cancels, so such a loop never reaches
    // the run's token.
    parts.measure = [stubborn](WaitingMeasurementRuntime, WaitingMeasurementTarget, WaitingStatusSender,
                               rt::CancellationToken token,
                               std::shared_ptr<WaitingArmTracker>) -> boost::asio::awaitable<void> {
      if (stubborn) {
        rt::CancellationToken never;
        co_await never.cancelled();
      }
      co_await token.cancelled();
    };
    return build(std::move(parts));
  }

  // Runs the change to completion on the test runtime and returns its result.
  WaitingTargetsResult set(RuntimeController& c, Targets targets) {
    return rt.run(c.runtime_set_waiting_measurement_targets(std::move(targets)));
  }
  bool bound(RuntimeController& c) { return c.waiting_measurement_cell()->read()->has_value(); }
};

TEST_F(WaitingTargetsTest, FailureTableOfTheTargetChange) {
  configure();
  auto c = waiting_controller();
  auto failure = [](Kind kind, std::string text) -> WaitingTargetsResult {
    return std::unexpected(WaitingTargetsFailure{kind, std::move(text)});
  };
  // These checks run before start and still fail with invalid_argument, so target validation comes
  // before the running check.
  EXPECT_EQ(set(*c, {{" ", "p", "g"}}), failure(Kind::invalid_argument, "destination_pop_id must not be empty"));
  EXPECT_EQ(set(*c, {{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}, {"e", "p", "g"}}),
            failure(Kind::invalid_argument, "at most 4 waiting measurement targets are allowed"));
  // A valid list while stopped is refused and leaves the cell empty.
  EXPECT_EQ(set(*c, {{"a", "p", "g"}}), failure(Kind::not_running, "client runtime is not running"));
  EXPECT_FALSE(bound(*c));

  // An empty list needs no run.
  auto cleared = set(*c, {});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->targets.empty());
  // The generation counts accepted lists: 1 here, and 2 after the next one.
  EXPECT_EQ(cleared->generation, 1u);

  ASSERT_TRUE(start(*c));
  // The cell is emptied by hand, so the next accepted list must store the binding again.
  c->waiting_measurement_cell()->write()->reset();
  // The padding is trimmed and the second entry with the same destination is dropped, leaving one
  // target.
  auto taken = set(*c, {{" a ", "p", "g"}, {"a", "q", "h"}});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->targets, (Targets{{"a", "p", "g"}}));
  EXPECT_EQ(taken->generation, 2u) << "the runner's revision";
  EXPECT_TRUE(bound(*c)) << "the run is bound again";
  ASSERT_TRUE(set(*c, {}));
  EXPECT_FALSE(bound(*c)) << "an empty list clears the binding";

  // A gone runner: unavailable, and a binding stored for the list stays.
  c->stop_waiting_runner_for_test();
  // Once the runner is stopped, a list fails as unavailable even though the run is going.
  EXPECT_EQ(set(*c, {{"a", "p", "g"}}), failure(Kind::unavailable, "waiting measurement runner stopped"));
  EXPECT_TRUE(bound(*c));
  // Unlike the stopped-run case above, an empty list also fails here, so the binding is not
  // cleared.
  EXPECT_EQ(set(*c, {}), failure(Kind::unavailable, "waiting measurement runner stopped"));
  EXPECT_TRUE(bound(*c));
  ASSERT_TRUE(stop(*c));
}

TEST_F(WaitingTargetsTest, ASilentRunnerReleasesTheSlotAfterTheLimit) {
  configure();
  // The runner's stop of a stubborn loop takes 100 ms; the change waits 50 ms.
  auto c = waiting_controller(true, std::chrono::milliseconds(50));
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(set(*c, {{"a", "p", "g"}}));
  logging::CaptureSink capture;
  // The change is spawned rather than run, so the test can advance the clock while the change
  // waits.
  auto change = rt::spawn(rt.ex(), "change", c->runtime_set_waiting_measurement_targets({}));
  // This waits until at least two sleepers are on the test clock, so the advance below reaches the
  // timers it must expire.
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() >= 2; }));
  clock->advance(std::chrono::milliseconds(50));
  auto changed = rt.run(change.join());
  ASSERT_TRUE(changed);
  // The 50 ms limit ran out before the runner replied, so the change reports unavailable.
  EXPECT_EQ(*changed, (WaitingTargetsResult(std::unexpected(
                         WaitingTargetsFailure{Kind::unavailable, "waiting measurement runner did not reply"}))));
  EXPECT_FALSE(capture.contains("runtime wait timed out")) << "the local API's change logs nothing";
  // The slot is free again: a start is answered at once.
  EXPECT_EQ(start(*c), std::unexpected(std::string("runtime already running")));
  // The further 100 ms lets the runner's stop of the stubborn loop finish, so the final stop
  // succeeds.
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(stop(*c));
}

}  // namespace
}  // namespace tolv::runtime
