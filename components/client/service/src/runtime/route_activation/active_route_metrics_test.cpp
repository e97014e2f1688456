/*
 * Drives publish_active_route_metrics with a fixture clock and hand-set flow counters, then reads
 * back the packet metrics stored in the sessions state. A destination's first sample reports a
 * 1000 ms window and zero rates. Later samples for the same destination divide each counter's
 * growth by the elapsed milliseconds, with the window held to at least 1 ms. A different
 * destination starts over.
 */
#include <gtest/gtest.h>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "runtime/route_activation/active_route.hpp"
#include "runtime/route_activation/runtime_test_support.hpp"
#include "state/client_core_state.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

const auto kDest = util::SocketAddress::v4(0x0A000001u, 27015);
const auto kOther = util::SocketAddress::v4(0x0A000002u, 27015);

class ActiveRouteMetrics : public ::testing::Test {
 protected:
  void direct_to(const util::SocketAddress& dest) {
    f.ctx.direct_active_route = DirectActiveRoute{dest, std::make_shared<const std::string>(), 0, 0, 0, nullptr};
  }
  state::PacketMetrics publish() {
    publish_active_route_metrics(f.ctx, *state);
    return *state->sessions().packet_metrics();
  }
  testing::ContextFixture f;
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, f.clock);
};

TEST_F(ActiveRouteMetrics, WindowsAndRatesOfSuccessiveSamples) {
  EXPECT_EQ(publish().sample_window_ms(), 0u) << "no active route: an empty message";

  direct_to(kDest);
  f.ctx.flows[kDest].direct_sent = 5000;
  f.ctx.flows[kDest].injected = 4000;
  auto first = publish();
  EXPECT_EQ(first.sample_window_ms(), 1000u) << "first sample";
  EXPECT_EQ(first.fwd_tx_pps(), 0.0);
  EXPECT_EQ(first.fwd_tx(), 5000u);
  // The direct side fills both forward columns from one count and both return columns from
  // another.
  EXPECT_EQ(first.fwd_tx(), first.path_copies_tx());
  EXPECT_EQ(first.return_rx(), first.game_rx());
  EXPECT_FALSE(first.has_packet_accounting());

  f.ctx.flows[kDest].direct_sent += 3;
  auto same_ms = publish();
  EXPECT_EQ(same_ms.sample_window_ms(), 1u) << "never a zero window";
  // Three packets over the 1 ms floor give 3 / 0.001 = 3000 per second.
  EXPECT_EQ(same_ms.fwd_tx_pps(), 3000.0);

  f.advance(500ms);
  f.ctx.flows[kDest].direct_sent += 50;
  f.ctx.flows[kDest].injected += 25;
  auto half_second = publish();
  EXPECT_EQ(half_second.sample_window_ms(), 500u);
  // 50 more sent over 500 ms is 100 per second, and 25 more injected over the same window is 50.
  EXPECT_EQ(half_second.fwd_tx_pps(), 100.0);
  EXPECT_EQ(half_second.game_rx_pps(), 50.0);

  direct_to(kOther);
  f.ctx.flows[kOther].direct_sent = 7;
  f.advance(200ms);
  auto other = publish();
  EXPECT_EQ(other.sample_window_ms(), 1000u) << "another destination starts a new sample";
  EXPECT_EQ(other.fwd_tx_pps(), 0.0);
}

}  // namespace
}  // namespace tolv::runtime
