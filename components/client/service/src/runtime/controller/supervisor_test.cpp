/*
 * Drives supervise_runtime through the controller fixture and through direct rt.run calls with
 * hand-written loops. The tests check that capture requests open and close the local proxy socket
 * and move the lifecycle, and that a busy proxy port is stored as an error while the run stays
 * Ready. They also check that a lifecycle refusal stays quiet only during a stop, that the
 * wire-statistics drain is bounded by one second of the manual clock, and that each run
 * preparation applies configuration and opens a new socket. RecordingControlPlane records
 * configuration-event tokens and what runtime_stopped saw, to pin the teardown order.
 * DriverPollTest drives the simulated driver to see a single capture retry.
 */
#include "runtime/controller/supervisor.hpp"

#include <algorithm>
#include <future>
#include <mutex>

#include "control_plane/control_plane.hpp"
#include "interceptor/asio_support.hpp"
#include "logging/capture.hpp"
#include "platform/nf_driver.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "runtime/controller/runtime_controller_test_support.hpp"
#include "runtime/startup/routing_slots.hpp"

namespace tolv::runtime {
namespace {

using state::ClientLifecycle;
using state::TargetProcessCapture;
using test::ControllerFixture;

class SupervisorTest : public ControllerFixture {
 protected:
  // Whether a UDP socket could bind `address` now.
  bool port_free(const util::SocketAddress& address) {
    // The throwaway socket is closed when it goes out of scope, so the probe itself does not hold
    // the port after returning.
    boost::asio::ip::udp::socket probe(rt.ex());
    boost::system::error_code ec;
    probe.open(boost::asio::ip::udp::v4(), ec);
    probe.bind(interceptor::detail::to_endpoint(address), ec);
    // Any bind error, such as address in use, means the port is taken.
    return !ec;
  }
};

TEST_F(SupervisorTest, CaptureChangesOpenAndCloseTheProxyAndMoveTheLifecycle) {
  // A fixed port, so that the test can see it freed and bound again.
  boost::asio::ip::udp::socket pick(rt.ex(), {boost::asio::ip::address_v4::loopback(), 0});
  // The port is picked by the operating system, then released; the proxy binds it when capture is
  // applied.
  const std::uint16_t port = pick.local_endpoint().port();
  pick.close();
  state::ClientConfig config = test::proxy_config();
  std::get<state::ClientConfig::LocalProxy>(config.capture).listen = util::SocketAddress::v4({127, 0, 0, 1}, port);
  configure(config);
  const util::SocketAddress listen = util::SocketAddress::v4({127, 0, 0, 1}, port);

  // real_loop runs the actual data-plane loop, so the proxy really binds the port.
  auto c = controller(test::real_loop());
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(test::eventually([&] { return lifecycle() == ClientLifecycle::Intercepting; }));
  // The bound port shows the interceptor is open while the lifecycle is Intercepting.
  EXPECT_FALSE(port_free(listen));
  EXPECT_TRUE(state->control().target_capture_applied());

  // Disabling capture closes the proxy and returns the lifecycle to Ready without ending the run.
  state->capture().request_target_capture(TargetProcessCapture::Disabled);
  ASSERT_TRUE(test::eventually([&] { return lifecycle() == ClientLifecycle::Ready; }));
  EXPECT_TRUE(port_free(listen));
  EXPECT_FALSE(state->control().target_capture_applied());

  state->capture().request_target_capture(TargetProcessCapture::Enabled);
  ASSERT_TRUE(test::eventually([&] { return lifecycle() == ClientLifecycle::Intercepting; }));
  EXPECT_FALSE(port_free(listen));
  // Logged once the lifecycle has moved: wait for it rather than race it.
  ASSERT_TRUE(test::eventually([&] { return capture.find("target process capture update applied").size() >= 3; }));
  const auto applied = capture.find("target process capture update applied");
  // Three applied updates are the initial enable, the disable and the re-enable; index 1 is the
  // disable.
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[1].field("target_process_capture"), "disabled");

  // The stop closes the interceptor with the run.
  ASSERT_TRUE(stop(*c));
  // After stop returns, the resources are gone, so the port is free again and no failure was
  // logged.
  EXPECT_TRUE(port_free(listen));
  EXPECT_FALSE(state->control().target_capture_applied());
  EXPECT_FALSE(capture.contains("runtime task failed"));
}

TEST_F(SupervisorTest, AProxyPortInUseIsStoredAndTheRunGoesOnReady) {
  // holder keeps the port bound for the whole test, so the proxy's bind must fail.
  boost::asio::ip::udp::socket holder(rt.ex(), {boost::asio::ip::address_v4::loopback(), 0});
  state::ClientConfig config = test::proxy_config();
  std::get<state::ClientConfig::LocalProxy>(config.capture).listen =
      util::SocketAddress::v4({127, 0, 0, 1}, holder.local_endpoint().port());
  configure(config);
  auto c = controller(test::real_loop());
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  // The run does not fail: it settles on Ready with the capture error stored in the control
  // snapshot.
  ASSERT_TRUE(test::eventually([&] { return lifecycle() == ClientLifecycle::Ready; }));
  const auto message = state->control().snapshot_control().error_message;
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("failed to update target process capture: ")) << *message;
  const auto warned = capture.find("target process capture update failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("target_process_capture"), "enabled");
  ASSERT_TRUE(stop(*c));
}

TEST_F(SupervisorTest, AStepRefusedBecauseAStopBeganEndsTheRunQuietly) {
  configure();
  // The stop set stopping; its cancellation has not reached the run yet.
  auto loop = [&](RunResources& run) -> boost::asio::awaitable<DataPlaneResult> {
    // Forces Stopping as a stop would, before any cancellation; complete_preparation then refuses.
    state->control().force_lifecycle_for_test(ClientLifecycle::Stopping, true);
    auto prepared = run.state->control().complete_preparation();
    EXPECT_FALSE(prepared);
    co_return std::unexpected(RunError::refused(prepared.error()));
  };
  auto prepared = prepare_client_core_run(state, nullptr, test::proxy_config(), rt::CancellationToken(),
                                          test::loopback_sockets(rt.ex()));
  ASSERT_TRUE(prepared);
  logging::CaptureSink capture;
  // Never cancelled, so only the Stopping check keeps this failure quiet.
  rt::CancellationToken runtime_token;
  rt.run(supervise_runtime(std::move(*prepared), runtime_token, state, loop));
  EXPECT_FALSE(capture.contains("runtime task failed"));
  // No terminal error was published, so the lifecycle stays Stopping instead of becoming Errored.
  EXPECT_EQ(lifecycle(), ClientLifecycle::Stopping);

  // The same refusal outside a stop is a failure.
  auto again = prepare_client_core_run(state, nullptr, test::proxy_config(), rt::CancellationToken(),
                                       test::loopback_sockets(rt.ex()));
  ASSERT_TRUE(again);
  auto refusing = [](RunResources&) -> boost::asio::awaitable<DataPlaneResult> {
    // The same refusal kind, but the lifecycle is Configured rather than Stopping.
    co_return std::unexpected(RunError::refused(state::ClientCoreError::invalid_state("prepare_complete",
                                                                                     ClientLifecycle::Configured)));
  };
  state->control().force_lifecycle_for_test(ClientLifecycle::Configured, true);
  rt.run(supervise_runtime(std::move(*again), runtime_token, state, refusing));
  const auto failed = capture.find("runtime task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "prepare_complete not allowed while lifecycle is configured");
  // Publishing the terminal error moved the lifecycle to Errored.
  EXPECT_EQ(lifecycle(), ClientLifecycle::Errored);
}

// A wire-statistics worker whose drain the test holds; the drain moves the clock past
// the supervisor's second first.
class HeldDrainWorker final : public GnsWireStatsWorker {
 public:
  // With hold true, drain blocks until release; with hold false it returns at once.
  explicit HeldDrainWorker(std::shared_ptr<state::ManualClock> clock, bool hold) : clock_(std::move(clock)), hold_(hold) {}
  bool feature_enabled() const override { return true; }
  std::shared_ptr<GnsWireStatsCapture> start_capture(std::string_view, const util::SocketAddress&) override {
    return nullptr;
  }
  void drain() override {
    ++drains;
    if (!hold_) return;
    // Advancing the manual clock one second fires the supervisor's deadline while this drain is
    // still blocked, so the race ends on the timer without real waiting.
    clock_->advance(std::chrono::seconds(1));
    // Blocks this blocking-pool thread until the test calls release.
    released_.get_future().wait();
  }
  // Unblocks the drain after the assertions, so the thread is not left waiting.
  void release() { released_.set_value(); }
  std::atomic<int> drains{0};

 private:
  std::shared_ptr<state::ManualClock> clock_;
  bool hold_;
  std::promise<void> released_;
};

TEST_F(SupervisorTest, TheRunsEndDrainsTheWireStatisticsWorkerForASecondAtMost) {
  configure();
  state->control().set_gns_wire_stats_enabled(true);
  for (const bool hold : {false, true}) {
    auto worker = std::make_shared<HeldDrainWorker>(clock, hold);
    auto prepared = prepare_client_core_run(state, nullptr, test::proxy_config(), rt::CancellationToken(),
                                            test::loopback_sockets(rt.ex()));
    ASSERT_TRUE(prepared);
    // Every run gets this test's worker from the spawner.
    prepared->gns_wire_stats_spawner = [worker] { return worker; };
    logging::CaptureSink capture;
    // A loop that succeeds at once, so only start-up and teardown are exercised.
    auto ends = [](RunResources&) -> boost::asio::awaitable<DataPlaneResult> { co_return DataPlaneResult{}; };
    rt.run(supervise_runtime(std::move(*prepared), rt::CancellationToken(), state, ends));
    // Drained exactly once per run, whether held or not.
    EXPECT_EQ(worker->drains.load(), 1) << hold;
    // The timeout warning appears only for the held drain.
    EXPECT_EQ(capture.contains("gns wire stats worker drain timed out"), hold);
    // Released only after the run has ended, so the checks above ran while the drain was still
    // blocked.
    if (hold) worker->release();
  }
}

TEST_F(SupervisorTest, RunPreparationAppliesTheConfigurationAndOpensAFreshSocket) {
  state::ClientConfig config = test::proxy_config();
  // The surrounding spaces are trimmed when the configuration is applied.
  config.target_exe = "  game.exe ";
  config.sdr = true;
  config.profile_id = 1;
  int opened = 0;
  auto sockets = test::loopback_sockets(rt.ex());
  // Counts factory calls to show each preparation opens its own socket.
  OverlaySocketFactory counting = [&] {
    ++opened;
    return sockets();
  };
  auto first = prepare_client_core_run(state, nullptr, config, rt::CancellationToken(), counting);
  ASSERT_TRUE(first);
  EXPECT_EQ(state->control().target_exe(), "game.exe");
  EXPECT_TRUE(state->packet_path().sdr_enabled());
  EXPECT_EQ(state->control().profile_id(), 1u);
  // The state publishes the port the new socket bound.
  EXPECT_EQ(state->control().overlay_local_port(), first->overlay_socket->local_endpoint().port());

  // The packet filter's own executable wins unless it is blank.
  config.capture = state::ClientConfig::TargetProcess{" cs2.exe "};
  // Without a profile id, the state falls back to 0.
  config.profile_id.reset();
  auto second = prepare_client_core_run(state, nullptr, config, rt::CancellationToken(), counting);
  ASSERT_TRUE(second);
  EXPECT_EQ(state->control().target_exe(), "cs2.exe");
  EXPECT_EQ(state->control().profile_id(), 0u);
  // A second preparation opens a new socket rather than reusing the first.
  EXPECT_NE(first->overlay_socket, second->overlay_socket);
  EXPECT_EQ(state->control().overlay_local_port(), second->overlay_socket->local_endpoint().port());
  // A blank process name falls back to target_exe.
  config.capture = state::ClientConfig::TargetProcess{" "};
  ASSERT_TRUE(prepare_client_core_run(state, nullptr, config, rt::CancellationToken(), counting));
  EXPECT_EQ(state->control().target_exe(), "game.exe");
  // Three successful preparations opened three sockets.
  EXPECT_EQ(opened, 3);

  // A failed open still leaves the settings applied.
  config.target_exe = "other.exe";
  // The factory fails, and its error text passes through unchanged.
  auto failed = prepare_client_core_run(state, nullptr, config, rt::CancellationToken(),
                                        []() -> std::expected<SharedOverlaySocket, util::ErrorChain> {
                                          return std::unexpected(util::ErrorChain("overlay socket create"));
                                        });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "overlay socket create");
  EXPECT_EQ(state->control().target_exe(), "other.exe");
}

// A control plane without a session that hands out real configuration events and
// remembers what it was given.
class RecordingControlPlane final : public control_plane::ControlPlane {
 public:
  // new_api_client supplies real configuration events to hand out.
  explicit RecordingControlPlane(std::shared_ptr<state::ClientCoreState> s)
      : state(std::move(s)), client(control_plane::new_api_client(state, false)) {}

  std::string server_label() const override { return "tolv-api"; }
  std::shared_ptr<control_plane::RouteProvider> route_provider() const override { return nullptr; }
  std::shared_ptr<control_plane::FirstMileBootstrap> first_mile_bootstrap() const override { return nullptr; }
  // Each call records the shutdown token and a weak reference to the events, so the test can see
  // both cancelled and released.
  std::shared_ptr<control_plane::ConfigEvents> config_events(rt::CancellationToken shutdown) const override {
    auto events = control_plane::start_config_events(client, shutdown);
    std::lock_guard lk(mu);
    shutdowns.push_back(shutdown);
    handed_out.push_back(events);
    return events;
  }
  // Never yields a session, so no part of the run gets a live API connection.
  boost::asio::awaitable<std::expected<void, std::string>> wait_for_api_session(rt::CancellationToken) const override {
    co_return std::unexpected(std::string("no session"));
  }
  boost::asio::awaitable<void> reserved_6() const override { co_return; }
  boost::asio::awaitable<void> reserved_7() const override { co_return; }
  // Records what held at the moment of the stop notice: the remaining destination routes and
  // whether the overlay socket still exists.
  boost::asio::awaitable<void> runtime_stopped(std::uint64_t client_instance_id) const override {
    std::lock_guard lk(mu);
    stopped_for.push_back(client_instance_id);
    routes_left_at_stop = state->packet_path().destination_routes().snapshot().size();
    socket_open_at_stop = !overlay_socket.expired();
    co_return;
  }

  // True once every handed-out events object has been destroyed.
  bool all_events_released() const {
    std::lock_guard lk(mu);
    return std::all_of(handed_out.begin(), handed_out.end(), [](const auto& e) { return e.expired(); });
  }

  std::shared_ptr<state::ClientCoreState> state;
  std::shared_ptr<const control_plane::ApiClient> client;
  // Weak, so observing the socket does not keep it alive.
  std::weak_ptr<OverlaySocket> overlay_socket;
  // Guards the recording members, which config_events and runtime_stopped update from the run's
  // tasks.
  mutable std::mutex mu;
  mutable std::vector<rt::CancellationToken> shutdowns;
  mutable std::vector<std::weak_ptr<control_plane::ConfigEvents>> handed_out;
  mutable std::vector<std::uint64_t> stopped_for;
  mutable std::optional<std::size_t> routes_left_at_stop;
  mutable bool socket_open_at_stop = false;
};

TEST_F(SupervisorTest, AFailedRunEndsItsConfigurationTasksAndTellsTheControlPlaneItStopped) {
  configure();
  auto plane = std::make_shared<RecordingControlPlane>(state);
  auto prepared = prepare_client_core_run(state, plane, test::proxy_config(), rt::CancellationToken(),
                                          test::loopback_sockets(rt.ex()));
  ASSERT_TRUE(prepared);
  // Set after preparation, so the stop notice can tell whether the socket still lives.
  plane->overlay_socket = prepared->overlay_socket;
  // A pending destination route that the teardown's route-state reset must clear before the stop
  // notice.
  state->packet_path().mark_destination_pending(state::ipv4_bits(10, 0, 0, 1), 1, 0);
  // The start-up phase and the watches take the run's configuration events; the run
  // then fails on its own, so nobody cancels the runtime token.
  const DataPlaneServiceSlots slots = routing_service_slots(rt.ex(), {});
  auto loop = [&](RunResources& run) -> boost::asio::awaitable<DataPlaneResult> {
    auto phase = co_await slots.startup_phase(run);
    // The start-up phase returns an error here; the loop still goes on to start the companions.
    EXPECT_FALSE(phase);
    slots.companions(run, run.token, true);
    // While the loop runs, so does what it started.
    EXPECT_FALSE(run.run_child.is_cancelled());
    {
      std::lock_guard lk(plane->mu);
      for (const auto& token : plane->shutdowns) EXPECT_FALSE(token.is_cancelled());
    }
    // A failure nobody asked for: the runtime token stays uncancelled.
    co_return std::unexpected(RunError::chain(util::ErrorChain("run failed")));
  };
  rt::CancellationToken runtime_token;
  logging::CaptureSink capture;
  rt.run(supervise_runtime(std::move(*prepared), runtime_token, state, loop));
  // Reported exactly once, as a failure nobody asked for.
  EXPECT_EQ(capture.find("runtime task failed").size(), 1u);
  EXPECT_FALSE(runtime_token.is_cancelled());

  {
    std::lock_guard lk(plane->mu);
    // Both shutdown tokens were cancelled through the run child token, since the runtime token
    // never was.
    ASSERT_EQ(plane->shutdowns.size(), 2u) << "the start-up phase's and the watches'";
    for (const auto& token : plane->shutdowns) EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(plane->stopped_for, std::vector<std::uint64_t>{state->client_instance_id()});
    // Zero routes at the stop notice shows the route-state reset ran before runtime_stopped.
    EXPECT_EQ(plane->routes_left_at_stop, 0u) << "after the route state reset";
    // The socket was still open at the notice, so the resources are released after it.
    EXPECT_TRUE(plane->socket_open_at_stop) << "before the run's resources go";
  }
  // The three watches hold the events until they end.
  EXPECT_TRUE(test::eventually([&] { return plane->all_events_released(); }));
  // After teardown nothing holds the overlay socket.
  EXPECT_TRUE(plane->overlay_socket.expired());
}

class DriverPollTest : public ControllerFixture {
 protected:
  // SimulatedDriver is a single shared instance, so it is reset before and after each test to keep
  // tests independent.
  DriverPollTest() : drv(platform::nfapi::SimulatedDriver::instance()) { drv.reset(); }
  ~DriverPollTest() override { drv.reset(); }
  platform::nfapi::SimulatedDriver& drv;
};

TEST_F(DriverPollTest, OneRetryOnceTheDriverRuns) {
  // Capture was switched on by the sign-in gate and could not be applied.
  state->capture().set_capture_gate(false);
  state->capture().set_capture_gate(true);
  drv.set_service(std::nullopt);
  ASSERT_TRUE(state->capture().reapply_pending_capture());
  // Subscribed now, so only a later capture change counts.
  auto capture_rx = state->capture().subscribe_target_capture();

  logging::CaptureSink capture;
  rt::CancellationToken token;
  spawn_runtime_task(rt.ex(), "", token, poll_driver_setup(state));
  // Three ticks pass with no driver service, so no retry is requested; waiting for a sleeper first
  // makes sure the poll is parked before the clock moves.
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(state->capture().capture_retry_armed());
  EXPECT_FALSE(capture_rx.has_changed());

  // The driver now reports a running kernel driver, so a following tick requests the retry.
  drv.set_service(platform::nfapi::DriverServiceState{.kernel_driver = true, .running = true});
  // The poll task clears the flag, then publishes and logs: wait for the last of these.
  ASSERT_TRUE(test::eventually([&] {
    // Ticks only while the poll sleeps, since the query may still be running on the blocking pool.
    if (clock->sleepers() > 0) clock->advance(std::chrono::seconds(1));
    return capture.contains("capture retry requested after driver setup");
  }));
  EXPECT_FALSE(state->capture().capture_retry_armed());
  EXPECT_TRUE(capture_rx.has_changed());
  // Exactly one retry: once it is requested the flag is cleared, and later ticks skip the query.
  EXPECT_EQ(capture.find("capture retry requested after driver setup").size(), 1u);
  // The poll ends only through cancellation.
  token.cancel();
}

}  // namespace
}  // namespace tolv::runtime
