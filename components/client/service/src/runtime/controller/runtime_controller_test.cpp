/*
 * Drives RuntimeController through ControllerFixture with data-plane loops written per test that
 * idle, fail, end early or ignore cancellation. After each start and stop it checks the lifecycle,
 * run generation, slot contents, published errors, log records and the waiting runner's revision.
 */
#include "runtime/controller/runtime_controller.hpp"

#include <atomic>

#include "logging/capture.hpp"
#include "runtime/controller/runtime_controller_test_support.hpp"

namespace tolv::runtime {
namespace {

using state::ClientLifecycle;
using test::ControllerFixture;

class ControllerTest : public ControllerFixture {};

// Revision of the waiting runner's published quality; it rises by one for each target list the
// runner takes in, including the empty list every stop sends.
std::uint64_t waiting_revision(const RuntimeController& c) {
  return c.waiting_measurement_quality()->borrow()->revision;
}

// One path through configure, start, a refused start, two stops and a second start, with one
// generation per successful start.
TEST_F(ControllerTest, StartStopAndGenerationsFollowTheSlotTable) {
  auto c = controller(test::idle_loop());
  // Not configured: nothing happens.
  EXPECT_EQ(start(*c), std::unexpected(std::string("client core is not configured")));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Idle);
  EXPECT_EQ(c->run_generation(), 0u);

  configure();
  ASSERT_TRUE(start(*c));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Preparing);
  EXPECT_EQ(c->run_generation(), 1u);
  EXPECT_EQ(state->control().current_runtime_identity(), 1u);
  EXPECT_TRUE(c->waiting_measurement_cell()->read()->has_value());
  // A rebind while no target is wanted changes nothing the runner publishes.
  EXPECT_EQ(waiting_revision(*c), 0u);
  // A started run has bound its overlay socket, so the published local port is no longer 0.
  const std::uint16_t first_port = state->control().overlay_local_port();
  EXPECT_NE(first_port, 0u);

  // A live run is left alone.
  EXPECT_EQ(start(*c), std::unexpected(std::string("runtime already running")));
  // The refused start takes no generation.
  EXPECT_EQ(c->run_generation(), 1u);

  ASSERT_TRUE(stop(*c));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Configured);
  EXPECT_FALSE(c->waiting_measurement_cell()->read()->has_value());
  // The stop's empty target list was taken in.
  EXPECT_EQ(waiting_revision(*c), 1u);
  EXPECT_FALSE(state->control().target_capture_applied());
  // end_run put the connection state back to 0.
  EXPECT_EQ(state->control().snapshot_control().control_plane_state, 0u);
  // Stop twice: the same again.
  ASSERT_TRUE(stop(*c));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Configured);

  ASSERT_TRUE(start(*c));
  EXPECT_EQ(c->run_generation(), 2u);
  // Each of the two stops raised the revision once and the start's rebind did not: 0 + 1 + 1 = 2.
  EXPECT_EQ(waiting_revision(*c), 2u);
  EXPECT_NE(state->control().overlay_local_port(), 0u);
  // A replaced run's answers are refused.
  EXPECT_EQ(state::run_if_current_runtime(state->control(), 1, [] { return 1; }), std::nullopt);
  EXPECT_EQ(state::run_if_current_runtime(state->control(), 2, [] { return 1; }), 1);
  ASSERT_TRUE(stop(*c));
}

TEST_F(ControllerTest, TheSlotHoldsTheProbeRegistryOfItsOwnRun) {
  // Measurement jobs take the registry from the slot: it must be the one the
  // run's loop matches overlay replies in, and a new run must get a new one.
  std::atomic<const void*> in_loop{nullptr};
  auto c = controller([&in_loop](RunResources& run) -> boost::asio::awaitable<DataPlaneResult> {
    in_loop.store(run.probes.get());
    co_await run.token.cancelled();
    co_return DataPlaneResult{};
  });
  configure();
  using Registry = std::shared_ptr<overlay_probe::OverlayProbeRegistry>;
  const auto slot_registry = [&] {
    return rt.run([&]() -> boost::asio::awaitable<Registry> {
      auto guard = co_await c->runtime_slot().lock();
      co_return c->running_runtime() ? c->running_runtime()->probes : nullptr;
    }());
  };
  ASSERT_TRUE(start(*c));
  const Registry first = slot_registry();  // kept, so the second cannot reuse its address
  ASSERT_NE(first, nullptr);
  // The loop stores the registry on its own task, so the test polls until it shows up.
  ASSERT_TRUE(test::eventually([&] { return in_loop.load() == first.get(); }));
  ASSERT_TRUE(stop(*c));

  ASSERT_TRUE(start(*c));
  const Registry second = slot_registry();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(test::eventually([&] { return in_loop.load() == second.get(); }));
  EXPECT_NE(second, first);
  ASSERT_TRUE(stop(*c));
}

TEST_F(ControllerTest, TwoStartsAtOnceGiveOneRun) {
  configure();
  auto c = controller(test::idle_loop());
  // Both starts run concurrently; the slot mutex orders them, and whichever comes second finds a
  // live run and is refused.
  auto both = rt.run([&]() -> boost::asio::awaitable<std::pair<RuntimeResult, RuntimeResult>> {
    auto a = rt::spawn(rt.ex(), "a", c->start_runtime());
    auto b = rt::spawn(rt.ex(), "b", c->start_runtime());
    co_return std::pair{*co_await a.join(), *co_await b.join()};
  }());
  EXPECT_NE(both.first.has_value(), both.second.has_value());
  const RuntimeResult& refused = both.first ? both.second : both.first;
  EXPECT_EQ(refused, std::unexpected(std::string("runtime already running")));
  EXPECT_EQ(c->run_generation(), 1u);
  ASSERT_TRUE(stop(*c));
}

TEST_F(ControllerTest, FailedPreparationUsesNoGenerationAndTheNextStartIsARetry) {
  configure();
  std::atomic<bool> fail{true};
  RuntimeControllerParts parts;
  auto sockets = test::loopback_sockets(rt.ex());
  // The socket factory fails while `fail` is set, so the first start fails in preparation and the
  // second, with fail cleared, succeeds.
  parts.open_overlay_socket = [&]() -> std::expected<SharedOverlaySocket, util::ErrorChain> {
    if (fail) return std::unexpected(util::ErrorChain("overlay socket bind", util::ErrorChain("address in use")));
    return sockets();
  };
  parts.data_plane = test::idle_loop();
  auto c = build(std::move(parts));
  logging::CaptureSink capture;

  // The chain's joined text is both what start answers and what the snapshot keeps.
  EXPECT_EQ(start(*c), std::unexpected(std::string("overlay socket bind: address in use")));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Errored);
  EXPECT_EQ(c->run_generation(), 0u);
  const auto snapshot = state->control().snapshot_control();
  // A plain error chain is published as Unknown / RuntimeFailure.
  EXPECT_EQ(snapshot.error_type, static_cast<std::uint8_t>(state::TerminalErrorType::Unknown));
  EXPECT_EQ(snapshot.error_code, static_cast<std::uint8_t>(state::TerminalErrorCode::RuntimeFailure));
  EXPECT_EQ(snapshot.error_message, "overlay socket bind: address in use");
  ASSERT_EQ(capture.find("runtime terminal error published").size(), 1u);

  fail = false;
  // The lifecycle is Errored, so this start goes through retry_preparing and clears the error
  // message.
  ASSERT_TRUE(start(*c));
  EXPECT_TRUE(capture.contains("runtime retry requested"));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Preparing);
  EXPECT_EQ(c->run_generation(), 1u);
  EXPECT_FALSE(state->control().snapshot_control().error_message.has_value());
  ASSERT_TRUE(stop(*c));
}

TEST_F(ControllerTest, ARunFailingOnItsOwnIsPublishedAndReplacedByTheRetry) {
  configure();
  struct Case {
    RunError error;
    state::TerminalErrorType type;
    state::TerminalErrorCode code;
    std::string text;
  };
  // One plain chain and one typed terminal error: the snapshot keeps the type and code the loop
  // gave, or Unknown / RuntimeFailure for the chain.
  const Case cases[] = {
      {RunError::chain(util::ErrorChain("overlay receive failed", util::ErrorChain("connection refused"))),
       state::TerminalErrorType::Unknown, state::TerminalErrorCode::RuntimeFailure,
       "overlay receive failed: connection refused"},
      {RunError::terminal({state::TerminalErrorType::Preparing, state::TerminalErrorCode::ValveSdrInitialRoutesUnavailable,
                           "valve sdr initial routes unavailable"}),
       state::TerminalErrorType::Preparing, state::TerminalErrorCode::ValveSdrInitialRoutesUnavailable,
       "valve sdr initial routes unavailable"},
  };
  for (const Case& k : cases) {
    auto c = controller(test::failing_loop(k.error));
    logging::CaptureSink capture;
    ASSERT_TRUE(start(*c));
    ASSERT_TRUE(test::eventually([&] { return run_finished(*c); }));
    EXPECT_EQ(lifecycle(), ClientLifecycle::Errored);
    // The failure is logged once at error level with cancelled false, since no stop cancelled the
    // run.
    const auto failed = capture.find("runtime task failed");
    ASSERT_EQ(failed.size(), 1u) << k.text;
    EXPECT_EQ(failed[0].level, logging::Level::kError);
    EXPECT_EQ(failed[0].target, "tolv_service::runtime");
    EXPECT_EQ(failed[0].field("error"), k.text);
    EXPECT_EQ(failed[0].field("cancelled"), "false");
    const auto snapshot = state->control().snapshot_control();
    EXPECT_EQ(snapshot.error_type, static_cast<std::uint8_t>(k.type));
    EXPECT_EQ(snapshot.error_code, static_cast<std::uint8_t>(k.code));
    EXPECT_EQ(snapshot.error_message, k.text);

    // Errored: the finished run is removed and the start is a retry.
    ASSERT_TRUE(start(*c));
    EXPECT_TRUE(capture.contains("runtime retry requested"));
    // The retry replaces the finished run and takes generation 2.
    EXPECT_EQ(c->run_generation(), 2u);
    ASSERT_TRUE(test::eventually([&] { return run_finished(*c); }));
    ASSERT_TRUE(stop(*c));
    EXPECT_EQ(lifecycle(), ClientLifecycle::Configured);
    state->control().install_runtime_identity(1);
  }
}

TEST_F(ControllerTest, AFinishedRunIsRemovedSilentlyWhenTheLifecycleIsNotErrored) {
  configure();
  // Ends with success on its own: nothing is reported.
  auto c = controller([](RunResources&) -> boost::asio::awaitable<DataPlaneResult> { co_return DataPlaneResult{}; });
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(test::eventually([&] { return run_finished(*c); }));
  // Forcing Configured sends the next start down the set_preparing path: the finished run is
  // replaced because its supervisor is done, not because of an error.
  state->control().force_lifecycle_for_test(ClientLifecycle::Configured, true);
  ASSERT_TRUE(start(*c));
  EXPECT_EQ(c->run_generation(), 2u);
  EXPECT_FALSE(capture.contains("runtime retry requested"));
  EXPECT_FALSE(capture.contains("runtime task failed"));
  ASSERT_TRUE(stop(*c));
}

TEST_F(ControllerTest, AStopDuringARunReportsNothingWhateverTheLoopAnswers) {
  configure();
  // The loop answers an error once cancelled, as a loop torn down mid-wait may.
  auto c = controller([](RunResources& run) -> boost::asio::awaitable<DataPlaneResult> {
    // The loop returns its error only after the stop's cancellation; the run was cancelled, so
    // nothing is logged or published.
    co_await run.token.cancelled();
    co_return std::unexpected(RunError::chain(util::ErrorChain("receive aborted")));
  });
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(stop(*c));
  EXPECT_FALSE(capture.contains("runtime task failed"));
  EXPECT_FALSE(capture.contains("runtime terminal error published"));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Configured);
}

TEST_F(ControllerTest, AHangingRunCannotHoldUpAStop) {
  configure();
  rt::CancellationToken release;
  auto c = controller([release](RunResources&) -> boost::asio::awaitable<DataPlaneResult> {
    co_await release.cancelled();  // deaf to the runtime token
    co_return DataPlaneResult{};
  });
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  auto stopping = rt::spawn(rt.ex(), "stop", c->stop_runtime());
  // Time moves only while the stop waits on the clock.
  ASSERT_TRUE(test::eventually([&] {
    // Each time something sleeps on the test clock it jumps 10 s, which reaches the default 10'000
    // ms supervisor_end_limit, so the stuck join is given up.
    if (clock->sleepers() > 0) clock->advance(std::chrono::seconds(10));
    return stopping.is_finished();
  }));
  auto stopped = rt.run(stopping.join());
  ASSERT_TRUE(stopped);
  // The stop still succeeds though the supervisor never ended.
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(lifecycle(), ClientLifecycle::Configured);
  const auto late = capture.find("runtime wait timed out");
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back().level, logging::Level::kWarn);
  // The timed-out wait is the supervisor join, logged with its default limit.
  EXPECT_EQ(late.back().field("wait"), "runtime supervisor end");
  EXPECT_EQ(late.back().field("limit_ms"), "10000");
  // The next start does not wait for the stuck one.
  ASSERT_TRUE(start(*c));
  EXPECT_EQ(c->run_generation(), 2u);
  // Releasing the first loop lets its abandoned supervisor end.
  release.cancel();
  ASSERT_TRUE(stop(*c));
}

TEST_F(ControllerTest, AGoneWaitingRunnerOnlyWarns) {
  configure();
  auto c = controller(test::idle_loop());
  // With the runner's token cancelled, the start's rebind and the stop's cleanup both get an error
  // back in time, so each logs one warning and neither start nor stop fails.
  c->stop_waiting_runner_for_test();
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(stop(*c));
  const auto rebind = capture.find("waiting measurement runtime rebind failed");
  ASSERT_EQ(rebind.size(), 1u);
  EXPECT_EQ(rebind[0].level, logging::Level::kWarn);
  EXPECT_EQ(rebind[0].field("error"), "waiting measurement runner stopped");
  const auto cleanup = capture.find("waiting measurement cleanup failed");
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].field("error"), "waiting measurement runner stopped");
  EXPECT_EQ(lifecycle(), ClientLifecycle::Configured);
}

}  // namespace
}  // namespace tolv::runtime
