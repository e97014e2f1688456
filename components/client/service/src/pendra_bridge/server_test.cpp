#include "pendra_bridge/server.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "pendra_bridge/bridge_test_support.hpp"
#include "state/state_test_support.hpp"

namespace tolv::pendra_bridge {
namespace {

using namespace std::chrono_literals;

// Only a fault net: every close the tests wait for comes long before it.
constexpr auto kFaultNet = 30s;

// The bridge served on a free port; its handshake time runs on the manual clock, its
// silence limit (the WebSocket layer's timer) on the real one.
class BridgeServerTest : public ::testing::Test {
 protected:
  explicit BridgeServerTest(std::chrono::milliseconds silence = BridgeTimeouts{}.silence) {
    parts.state->timeouts.silence = silence;
    served.emplace(parts);
  }
  std::uint16_t port() const { return served->port(); }
  std::unique_ptr<test::RawClient> admitted() {
    auto client = std::make_unique<test::RawClient>(port());
    client->send(test::upgrade_request());
    EXPECT_EQ(client->read_answer().substr(0, 12), "HTTP/1.1 101");
    return client;
  }
  // Sends a valid message and waits until the bridge has handled it.
  void reported(test::RawClient& client, const std::string& user) {
    client.send(test::client_frame(0x1, R"({"state":"READY","userId":")" + user + "\"}"));
    state::test::wait_until([&] { return parts.pending->peek() && parts.pending->peek()->pendra_user_id == user; },
                            "the message handled");
  }
  void wait_for_sleepers(std::size_t n) {
    state::test::wait_until([&] { return parts.clock->sleepers() == n; }, "handshake deadlines set");
  }

  test::BridgeParts parts;
  std::optional<test::ServedBridge> served;
};

// Short enough to wait for.
class BridgePingTest : public BridgeServerTest {
 protected:
  BridgePingTest() : BridgeServerTest(2s) {}
};

TEST_F(BridgeServerTest, WhatIsNotAdmittedWithinTheHandshakeTimeIsClosed) {
  test::RawClient silent(port());
  test::RawClient half(port());
  half.send("GET /pendra-match HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Up");
  test::RawClient refused(port());
  refused.send(test::upgrade_request("https://elsewhere.example"));
  EXPECT_EQ(refused.read_answer().substr(0, 12), "HTTP/1.1 403") << "kept open for another request";
  wait_for_sleepers(3);

  parts.clock->advance(parts.state->timeouts.handshake - 1ms);
  auto in_time = admitted();
  parts.clock->advance(1ms);
  EXPECT_TRUE(silent.closed_within(kFaultNet)) << "nothing sent";
  EXPECT_TRUE(half.closed_within(kFaultNet)) << "half a request";
  EXPECT_TRUE(refused.closed_within(kFaultNet)) << "refused, then nothing";

  // Admission ends the deadline: a whole handshake time later it still reads.
  wait_for_sleepers(0);
  parts.clock->advance(parts.state->timeouts.handshake);
  reported(*in_time, "in_time");
}

TEST_F(BridgeServerTest, BeyondThirtyTwoWaitingForAdmissionANewConnectionIsClosedAtOnce) {
  std::vector<std::unique_ptr<test::RawClient>> waiting;
  for (std::size_t i = 0; i < kMaxUnadmittedConnections; ++i) {
    waiting.push_back(std::make_unique<test::RawClient>(port()));
  }
  wait_for_sleepers(kMaxUnadmittedConnections);
  test::RawClient extra(port());
  EXPECT_TRUE(extra.closed_within(kFaultNet));

  // One leaves: its place is free again for the page.
  waiting.front()->close();
  state::test::wait_until(
      [&] {
        test::RawClient page(port());
        page.send(test::upgrade_request());
        return page.read_answer().starts_with("HTTP/1.1 101");
      },
      "a place for the page");
  wait_for_sleepers(kMaxUnadmittedConnections - 1);
}

TEST_F(BridgePingTest, AnAdmittedPeerThatAnswersNoPingIsClosedAndItsPermitFreed) {
  auto silent = admitted();
  auto answering = admitted();
  // Pinged halfway through the silence; answered, it is pinged again a half later.
  for (int ping = 0; ping < 2; ++ping) {
    const auto frame = answering->read_frame();
    ASSERT_TRUE(frame) << "ping " << ping;
    EXPECT_EQ(frame->first, 0x9);
    answering->send(test::client_frame(0xA, frame->second));
  }
  EXPECT_TRUE(silent->closed_within(kFaultNet));
  state::test::wait_until([&] { return parts.state->connections.available() == kConnectionPermits - 1; },
                          "the silent peer's permit back");
  reported(*answering, "answering");
}

}  // namespace
}  // namespace tolv::pendra_bridge
