/*
 * Tests the listen address choice, the rejection of non-literal addresses, and the bridge task's
 * behaviour when its port is already taken. When the port is taken, the task logs one warning,
 * retries every five seconds until the bind succeeds, and then serves upgrades. It also stops
 * during a retry wait when shutdown is requested. A RecordingClock wraps the manual clock so each
 * test can jump straight to a recorded sleep deadline.
 */
#include "pendra_bridge/bridge.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "pendra_bridge/bridge_test_support.hpp"
#include "state/state_test_support.hpp"

namespace tolv::pendra_bridge {
namespace {

using namespace std::chrono_literals;

// A port held by a listening socket of the test.
class HeldPort {
 public:
  // Binding port 0 lets the system pick a free loopback port; getsockname reads the chosen port
  // back.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      // Records the failure without stopping the test, in which case port_ stays 0.
      ADD_FAILURE() << "hold a port";
    }
    port_ = ntohs(at.sin_port);
  }
  ~HeldPort() { release(); }
  // Setting fd_ to -1 makes a second release, or the destructor after release, a no-op.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(BridgeAddressTest, LoopbackUnlessLocal) {
  EXPECT_EQ(pendra_bridge_address(false), "127.0.0.1:28341");
  EXPECT_EQ(pendra_bridge_address(true), "0.0.0.0:28341");
}

// Each address lacks a literal IPv4 host or a port in 0..65535, and every one must fail with the
// same resolve error.
TEST(BridgeAddressTest, OnlyLiteralAddressesAreBound) {
  rt::test::TestRuntime runtime;
  for (std::string_view address : {"localhost:0", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "x:1", "127.0.0.1:-1"}) {
    auto bound = runtime.run([](std::string a) -> boost::asio::awaitable<std::string> {
      auto b = co_await bind_bridge_listener(std::move(a));
      co_return b ? std::string("bound") : b.error();
    }(std::string(address)));
    EXPECT_EQ(bound, "could not resolve to any address") << address;
  }
}

class BridgeTaskTest : public ::testing::Test {
 protected:
  // Cancels first and then joins, so a test that fails midway does not leave the bridge running
  // past the fixture.
  ~BridgeTaskTest() override {
    parts.token.cancel();
    if (bridge.valid()) (void)state::test::take(bridge);
  }
  void start(std::string address) {
    auto status = rt::watch::channel(desktop_auth::DesktopIdentity{});
    // The sender is kept in the fixture so it stays alive as long as the bridge.
    status_sender.emplace(std::move(status.first));
    bridge = rt::spawn(runtime.ex(), "pendra bridge",
                       run_pendra_bridge(PendraBridgeInputs{.state = parts.core,
                                                            .sign_in = parts.sign_in,
                                                            .auth_status = std::move(status.second),
                                                            .match_record = parts.record,
                                                            .shutdown = parts.token,
                                                            .address = std::move(address),
                                                            .domains = parts.state->domains,
                                                            .clock = clock,
                                                            .http = nullptr}));
  }
  void wait_for_log(std::string_view message, std::size_t count = 1) {
    state::test::wait_until([&] { return capture.find(message).size() >= count; }, message);
  }

  logging::CaptureSink capture{logging::Level::kInfo};
  test::BridgeParts parts;
  // parts is declared before clock, so parts.clock exists when this runs. Advancing parts.clock
  // also moves the recording clock.
  std::shared_ptr<test::RecordingClock> clock = [this] {
    auto recording = std::make_shared<test::RecordingClock>();
    recording->inner = parts.clock;
    return recording;
  }();
  std::optional<rt::WatchSender<desktop_auth::DesktopIdentity>> status_sender;
  rt::test::TestRuntime runtime;
  rt::JoinHandle<void> bridge;
};

TEST_F(BridgeTaskTest, AHeldPortIsRetriedEveryFiveSecondsWithOneWarning) {
  HeldPort held;
  const std::string address = "127.0.0.1:" + std::to_string(held.port());
  start(address);
  wait_for_log("pendra bridge listen failed");
  const auto failed = capture.find("pendra bridge listen failed");
  EXPECT_EQ(failed[0].field("address"), address);
  EXPECT_EQ(failed[0].field("error"), "Address already in use");
  EXPECT_EQ(failed[0].target, kLogTarget);

  // Each wake moves time to the deadline of sleep 1, 2 and 3 in turn, and the port is still held,
  // so three more binds fail.
  for (std::size_t retry = 1; retry <= 3; ++retry) clock->wake_sleep(retry);
  // The fourth sleep is the wait before the bind that will succeed once the port is free.
  state::test::wait_until([&] { return clock->sleeps() == 4; }, "waiting to bind again");
  held.release();
  // The fourth sleep's deadline is 5000 ms out, so 4999 ms is not yet enough and the final 1 ms
  // reaches it.
  parts.clock->advance(4999ms);
  EXPECT_FALSE(capture.contains("pendra bridge listening")) << "not before the 5 s are up";
  parts.clock->advance(1ms);
  wait_for_log("pendra bridge listening");
  // Four failed binds, but only the first one logs.
  EXPECT_EQ(capture.find("pendra bridge listen failed").size(), 1u) << "only the first failure is logged";
  EXPECT_EQ(capture.find("pendra bridge listening")[0].field("address"), address);

  test::RawClient client(held.port());
  client.send(test::upgrade_request());
  // 34 characters is exactly the status line "HTTP/1.1 101 Switching Protocols" with its CRLF.
  EXPECT_EQ(client.read_answer().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  parts.token.cancel();
  (void)state::test::take(bridge);
}

TEST_F(BridgeTaskTest, ShutdownDuringTheWaitEndsTheBridgeWithoutBindingAgain) {
  HeldPort held;
  start("127.0.0.1:" + std::to_string(held.port()));
  wait_for_log("pendra bridge listen failed");
  // The bridge is now in its first retry wait; cancelling there must end it before it binds the
  // freed port.
  state::test::wait_until([&] { return clock->sleeps() == 1; }, "waiting to bind again");
  held.release();
  parts.token.cancel();
  (void)state::test::take(bridge);
  EXPECT_FALSE(capture.contains("pendra bridge listening"));
}

}  // namespace
}  // namespace tolv::pendra_bridge
