// The controller with the service's own data-plane loop on loopback: a proxy run
// whose game server is reached direct, and the start-up phase's outcomes.

#include "runtime/data_plane/data_plane_services.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "runtime/data_plane/loopback_peer.hpp"
#include "runtime/controller/runtime_controller_test_support.hpp"

namespace tolv::runtime {
namespace {

using state::ClientLifecycle;
using Bytes = std::vector<std::uint8_t>;

// Raw bytes of the text, with no terminator, used as datagram payloads.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class RuntimeServicesTest : public test::ControllerFixture {
 protected:
  // A proxy run in front of `server`, listening on a port that was free a moment ago.
  void configure_proxy() {
    state::ClientConfig config = test::proxy_config();
    auto& proxy = std::get<state::ClientConfig::LocalProxy>(config.capture);
    util::SocketAddress free_port;
    {
      // The peer binds a free loopback port and is destroyed at the closing brace, which releases
      // the port before the proxy is told to listen on it.
      runtime::test::LoopbackPeer probe;
      free_port = probe.address();
    }
    proxy.listen = free_port;
    proxy.destination = server.address();
    // listen is where the test client sends. proxy.destination makes the loopback server this
    // run's game server.
    listen = free_port;
    configure(config);
  }

  std::optional<Bytes> receive(const runtime::test::LoopbackPeer& peer, util::SocketAddress* from = nullptr) {
    Bytes buf(2048);
    const std::size_t n = peer.receive(buf, from);
    // A receive of 0 bytes is read as nothing arriving, so an empty datagram also gives nullopt.
    if (n == 0) return std::nullopt;
    buf.resize(n);
    return buf;
  }

  runtime::test::LoopbackPeer client, server;
  util::SocketAddress listen;
};

TEST_F(RuntimeServicesTest, WithoutRouteRequestsAGameServerIsReachedDirect) {
  configure_proxy();
  logging::CaptureSink capture;
  auto c = controller(test::real_loop());
  ASSERT_TRUE(start(*c));
  ASSERT_TRUE(test::eventually([&] { return lifecycle() == ClientLifecycle::Intercepting; }));

  // The first packet waits for the decision and is dropped; the decision is direct.
  ASSERT_TRUE(client.send(listen, bytes("first")));
  ASSERT_TRUE(test::eventually([&] { return capture.contains("forwarding decision ready"); }));
  const auto ready = capture.find("forwarding decision ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("selection"), "direct");
  // overlay_unavailable is the reason spawn_forwarding_decision passes when its
  // forwarding-decision slot is empty.
  EXPECT_EQ(ready[0].field("direct_reason"), "overlay_unavailable");
  EXPECT_EQ(ready[0].field("dest"), server.address().to_string());

  ASSERT_TRUE(client.send(listen, bytes("hello")));
  util::SocketAddress proxy_side;
  // proxy_side is the proxy's sending address as the server sees it. Replying there exercises the
  // return path to the client.
  EXPECT_EQ(receive(server, &proxy_side), bytes("hello"));
  ASSERT_TRUE(server.send(proxy_side, bytes("pong")));
  EXPECT_EQ(receive(client), bytes("pong"));

  ASSERT_TRUE(stop(*c));
  EXPECT_FALSE(capture.contains("runtime task failed"));
  // A single spawn line means the run had both an overlay socket and a probe registry, which is
  // the condition spawn_companions checks.
  const auto spawned = capture.find("probe runner spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].field("probe_runner"), "active_route_quality");
  // The run's route state went with it.
  EXPECT_TRUE(state->packet_path().destination_routes().empty());
}

TEST_F(RuntimeServicesTest, TheStartUpPhaseDecidesWhetherTheRunGoesOn) {
  struct Case {
    std::string_view name;
    std::optional<DataPlaneError> error;
    ClientLifecycle lifecycle;
    state::TerminalErrorType type;
    state::TerminalErrorCode code;
  };
  DataPlaneError terminal("no candidate ingresses");
  terminal.terminal =
      state::TerminalLifecycleError{state::TerminalErrorType::Preparing, state::TerminalErrorCode::NoCandidateIngresses,
                                    "no candidate ingresses"};
  // run_result turns a plain DataPlaneError into an error chain, which the controller is expected
  // to report as Unknown and RuntimeFailure. A set terminal field passes its own type and code
  // through.
  const Case cases[] = {
      {"success", std::nullopt, ClientLifecycle::Intercepting, {}, {}},
      {"plain error", DataPlaneError("bypass ranges unavailable"), ClientLifecycle::Errored,
       state::TerminalErrorType::Unknown, state::TerminalErrorCode::RuntimeFailure},
      {"terminal error", terminal, ClientLifecycle::Errored, state::TerminalErrorType::Preparing,
       state::TerminalErrorCode::NoCandidateIngresses},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh state store for each case keeps one case's Errored lifecycle and error codes out of
    // the next case.
    state = state::new_client_core_state(77, clock);
    configure_proxy();
    DataPlaneServiceSlots slots;
    slots.startup_phase = [error = k.error](RunResources&)
        -> boost::asio::awaitable<std::expected<void, DataPlaneError>> {
      if (error) co_return std::unexpected(*error);
      co_return std::expected<void, DataPlaneError>{};
    };
    logging::CaptureSink capture;
    auto c = controller(test::real_loop(slots));
    ASSERT_TRUE(start(*c));
    ASSERT_TRUE(test::eventually([&] { return lifecycle() == k.lifecycle; }));
    if (k.lifecycle == ClientLifecycle::Errored) {
      const auto control = state->control().snapshot_control();
      EXPECT_EQ(control.error_type, static_cast<std::uint8_t>(k.type));
      EXPECT_EQ(control.error_code, static_cast<std::uint8_t>(k.code));
      EXPECT_EQ(capture.find("runtime task failed").size(), 1u);
    }
    ASSERT_TRUE(stop(*c));
  }
}

// Whether two handles share one owner (the fakes below point at nothing).
bool same_owner(const std::shared_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  // owner_before compares control blocks rather than stored pointers. Two handles holding null
  // pointers therefore count as one owner when they share a control block.
  return !a.owner_before(b) && !b.owner_before(a);
}

TEST_F(RuntimeServicesTest, EachRunTakesTheRouteProviderOfItsOwnControlPlane) {
  configure();
  std::vector<std::shared_ptr<const void>> planes, asked, seen;
  RuntimeControllerParts parts;
  parts.new_control_plane = [&](const std::shared_ptr<state::ClientCoreState>&, bool) {
    // An aliasing shared_ptr owns a fresh int but stores a null ControlPlane pointer, so only its
    // ownership identifies which plane it is.
    planes.push_back(std::make_shared<int>(0));
    return SharedControlPlane(planes.back(), static_cast<control_plane::ControlPlane*>(nullptr));
  };
  parts.route_provider = [&](const SharedControlPlane& control_plane) {
    asked.push_back(control_plane);
    // The provider aliases the plane's owner, so same_owner can trace it back to the plane it came
    // from.
    return SharedRouteProvider(control_plane, static_cast<routing::RouteProvider*>(nullptr));
  };
  parts.data_plane = [&](RunResources& run) -> boost::asio::awaitable<DataPlaneResult> {
    seen.push_back(run.route_provider);
    // The run stays up until stop cancels its token.
    co_await run.token.cancelled();
    co_return DataPlaneResult{};
  };
  auto c = build(std::move(parts));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(start(*c));
    ASSERT_TRUE(stop(*c));
  }
  ASSERT_EQ(planes.size(), 2u);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  // Run i must see a provider derived from plane i, not one kept over from the first run.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_owner(asked[i], planes[i]));
    EXPECT_TRUE(same_owner(seen[i], planes[i]));
  }
}

}  // namespace
}  // namespace tolv::runtime
