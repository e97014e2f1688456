#pragma once
// A configured state store on a manual clock, a run-time to drive the controller on,
// and scripted data-plane loops.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "rt/test_support.hpp"
#include "runtime/controller/runtime_controller.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::runtime::test {

inline state::ClientConfig proxy_config() {
  state::ClientConfig config;
  config.capture = state::ClientConfig::LocalProxy{
      .listen = util::SocketAddress::v4({127, 0, 0, 1}, 0),
      .destination = util::SocketAddress::v4({127, 0, 0, 1}, 9),
  };
  config.forwarding_decision_budget_ms = 5000;
  config.direct_vs_overlay_measurement_duration_ms = 2000;
  config.direct_vs_overlay_per_probe_timeout_ms = 200;
  config.direct_vs_overlay_target_sample_count = 256;
  config.direct_vs_overlay_max_probe_rate_pps = 128;
  return config;
}

// A loopback socket per call, or the given failure.
inline OverlaySocketFactory loopback_sockets(boost::asio::any_io_executor ex) {
  return [ex]() -> std::expected<SharedOverlaySocket, util::ErrorChain> {
    using boost::asio::ip::udp;
    return std::make_shared<OverlaySocket>(ex, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  };
}

// Waits (on a plain thread) until `done` holds; fails the test after a generous
// time, which only a lost wake-up reaches.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture()
      : clock(std::make_shared<state::ManualClock>()), state(state::new_client_core_state(77, clock)) {}

  void configure(state::ClientConfig config = proxy_config()) { ASSERT_TRUE(state->control().configure(config)); }

  std::shared_ptr<RuntimeController> controller(DataPlaneLoop loop) {
    RuntimeControllerParts parts;
    parts.open_overlay_socket = loopback_sockets(rt.ex());
    parts.data_plane = std::move(loop);
    return build(std::move(parts));
  }
  std::shared_ptr<RuntimeController> build(RuntimeControllerParts parts) {
    if (!parts.open_overlay_socket) parts.open_overlay_socket = loopback_sockets(rt.ex());
    return spawn_measurement_runners(rt.ex(), state, std::move(parts));
  }

  RuntimeResult start(RuntimeController& c) { return rt.run(c.start_runtime()); }
  RuntimeResult stop(RuntimeController& c) { return rt.run(c.stop_runtime()); }
  state::ClientLifecycle lifecycle() const { return state->control().lifecycle(); }
  // The slot's run has ended on its own.
  bool run_finished(RuntimeController& c) {
    return rt.run([&]() -> boost::asio::awaitable<bool> {
      auto guard = co_await c.runtime_slot().lock();
      co_return c.running_runtime() && c.running_runtime()->supervisor.is_finished();
    }());
  }

  rt::test::TestRuntime rt;
  std::shared_ptr<state::ManualClock> clock;
  std::shared_ptr<state::ClientCoreState> state;
};

// Runs until the runtime token is cancelled.
inline DataPlaneLoop idle_loop() {
  return [](RunResources& run) -> boost::asio::awaitable<DataPlaneResult> {
    co_await run.token.cancelled();
    co_return DataPlaneResult{};
  };
}

// The service's own loop, writing no session report.
inline DataPlaneLoop real_loop(DataPlaneServiceSlots slots = {}) {
  return runtime_data_plane(std::move(slots), {}, [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  });
}

// Fails at once with `error`.
inline DataPlaneLoop failing_loop(RunError error) {
  return [error](RunResources&) -> boost::asio::awaitable<DataPlaneResult> { co_return std::unexpected(error); };
}

}  // namespace tolv::runtime::test
