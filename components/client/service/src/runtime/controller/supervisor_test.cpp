#include "runtime/controller/supervisor.hpp"

#include "interceptor/asio_support.hpp"
#include "logging/capture.hpp"
#include "platform/nf_driver.hpp"
#include "runtime/controller/runtime_task.hpp"
#include "runtime/controller/runtime_controller_test_support.hpp"

namespace tolv::runtime {
namespace {

using state::ClientLifecycle;
using state::TargetProcessCapture;
using test::ControllerFixture;

class SupervisorTest : public ControllerFixture {
 protected:
  // Whether a UDP socket could bind `address` now.
  bool port_free(const util::SocketAddress& address) {
    boost::asio::ip::udp::socket probe(rt.ex());
    boost::system::error_code ec;
    probe.open(boost::asio::ip::udp::v4(), ec);
    probe.bind(interceptor::detail::to_endpoint(address), ec);
    return !ec;
  }
};

TEST_F(SupervisorTest, CaptureChangesOpenAndCloseTheProxyAndMoveTheLifecycle) {
  // A fixed port, so that the test can see it freed and bound again.
  boost::asio::ip::udp::socket pick(rt.ex(), {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = pick.local_endpoint().port();
  pick.close();
  state::ClientConfig config = test::proxy_config();
  std::get<state::ClientConfig::LocalProxy>(config.capture).listen = util::SocketAddress::v4({127, 0, 0, 1}, port);
  configure(config);
  const util::SocketAddress listen = util::SocketAddress::v4({127, 0, 0, 1}, port);

  auto c = controller(test::real_loop());
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(test::eventually([&] { return lifecycle() == ClientLifecycle::Intercepting; }));
  EXPECT_FALSE(port_free(listen));
  EXPECT_TRUE(state->control().target_capture_applied());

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
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[1].field("target_process_capture"), "disabled");

  // The stop closes the interceptor with the run.
  ASSERT_TRUE(stop(*c));
  EXPECT_TRUE(port_free(listen));
  EXPECT_FALSE(state->control().target_capture_applied());
  EXPECT_FALSE(capture.contains("runtime task failed"));
}

TEST_F(SupervisorTest, AProxyPortInUseIsStoredAndTheRunGoesOnReady) {
  boost::asio::ip::udp::socket holder(rt.ex(), {boost::asio::ip::address_v4::loopback(), 0});
  state::ClientConfig config = test::proxy_config();
  std::get<state::ClientConfig::LocalProxy>(config.capture).listen =
      util::SocketAddress::v4({127, 0, 0, 1}, holder.local_endpoint().port());
  configure(config);
  auto c = controller(test::real_loop());
  logging::CaptureSink capture;
  ASSERT_TRUE(start(*c));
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
    state->control().force_lifecycle_for_test(ClientLifecycle::Stopping, true);
    auto prepared = run.state->control().complete_preparation();
    EXPECT_FALSE(prepared);
    co_return std::unexpected(RunError::refused(prepared.error()));
  };
  auto prepared = prepare_client_core_run(state, nullptr, test::proxy_config(), rt::CancellationToken(),
                                          test::loopback_sockets(rt.ex()));
  ASSERT_TRUE(prepared);
  logging::CaptureSink capture;
  rt::CancellationToken runtime_token;
  rt.run(supervise_runtime(std::move(*prepared), runtime_token, state, loop));
  EXPECT_FALSE(capture.contains("runtime task failed"));
  EXPECT_EQ(lifecycle(), ClientLifecycle::Stopping);

  // The same refusal outside a stop is a failure.
  auto again = prepare_client_core_run(state, nullptr, test::proxy_config(), rt::CancellationToken(),
                                       test::loopback_sockets(rt.ex()));
  ASSERT_TRUE(again);
  auto refusing = [](RunResources&) -> boost::asio::awaitable<DataPlaneResult> {
    co_return std::unexpected(RunError::refused(state::ClientCoreError::invalid_state("prepare_complete",
                                                                                     ClientLifecycle::Configured)));
  };
  state->control().force_lifecycle_for_test(ClientLifecycle::Configured, true);
  rt.run(supervise_runtime(std::move(*again), runtime_token, state, refusing));
  const auto failed = capture.find("runtime task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "prepare_complete not allowed while lifecycle is configured");
  EXPECT_EQ(lifecycle(), ClientLifecycle::Errored);
}

TEST_F(SupervisorTest, RunPreparationAppliesTheConfigurationAndOpensAFreshSocket) {
  state::ClientConfig config = test::proxy_config();
  config.target_exe = "  game.exe ";
  config.sdr = true;
  config.profile_id = 1;
  int opened = 0;
  auto sockets = test::loopback_sockets(rt.ex());
  OverlaySocketFactory counting = [&] {
    ++opened;
    return sockets();
  };
  auto first = prepare_client_core_run(state, nullptr, config, rt::CancellationToken(), counting);
  ASSERT_TRUE(first);
  EXPECT_EQ(state->control().target_exe(), "game.exe");
  EXPECT_TRUE(state->packet_path().sdr_enabled());
  EXPECT_EQ(state->control().profile_id(), 1u);
  EXPECT_EQ(state->control().overlay_local_port(), first->overlay_socket->local_endpoint().port());

  // The packet filter's own executable wins unless it is blank.
  config.capture = state::ClientConfig::TargetProcess{" cs2.exe "};
  config.profile_id.reset();
  auto second = prepare_client_core_run(state, nullptr, config, rt::CancellationToken(), counting);
  ASSERT_TRUE(second);
  EXPECT_EQ(state->control().target_exe(), "cs2.exe");
  EXPECT_EQ(state->control().profile_id(), 0u);
  EXPECT_NE(first->overlay_socket, second->overlay_socket);
  EXPECT_EQ(state->control().overlay_local_port(), second->overlay_socket->local_endpoint().port());
  config.capture = state::ClientConfig::TargetProcess{" "};
  ASSERT_TRUE(prepare_client_core_run(state, nullptr, config, rt::CancellationToken(), counting));
  EXPECT_EQ(state->control().target_exe(), "game.exe");
  EXPECT_EQ(opened, 3);

  // A failed open still leaves the settings applied.
  config.target_exe = "other.exe";
  auto failed = prepare_client_core_run(state, nullptr, config, rt::CancellationToken(),
                                        []() -> std::expected<SharedOverlaySocket, util::ErrorChain> {
                                          return std::unexpected(util::ErrorChain("overlay socket create"));
                                        });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "overlay socket create");
  EXPECT_EQ(state->control().target_exe(), "other.exe");
}

class DriverPollTest : public ControllerFixture {
 protected:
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
  auto capture_rx = state->capture().subscribe_target_capture();

  logging::CaptureSink capture;
  rt::CancellationToken token;
  spawn_runtime_task(rt.ex(), "", token, poll_driver_setup(state));
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(state->capture().capture_retry_armed());
  EXPECT_FALSE(capture_rx.has_changed());

  drv.set_service(platform::nfapi::DriverServiceState{.kernel_driver = true, .running = true});
  ASSERT_TRUE(test::eventually([&] {
    if (clock->sleepers() > 0) clock->advance(std::chrono::seconds(1));
    return !state->capture().capture_retry_armed();
  }));
  EXPECT_TRUE(capture_rx.has_changed());
  EXPECT_EQ(capture.find("capture retry requested after driver setup").size(), 1u);
  token.cancel();
}

}  // namespace
}  // namespace tolv::runtime
