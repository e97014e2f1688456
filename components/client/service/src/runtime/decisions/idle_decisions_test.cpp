#include "runtime/decisions/idle_decisions.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/route_lookups.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kIdleMs = 30'000;
const auto kServer = util::SocketAddress::v4(0x0A000001u, 27015);
const auto kServerOtherPort = util::SocketAddress::v4(0x0A000001u, 27016);
const auto kQuiet = util::SocketAddress::v4(0x0A000002u, 27015);
const auto kReturnsOnly = util::SocketAddress::v4(0x0A000003u, 27015);
const auto kNeverMoved = util::SocketAddress::v4(0x0A000004u, 27015);

class IdleDecisions : public ::testing::Test {
 protected:
  IdleDecisions() : state(state::new_client_core_state(1, clock)), ctx(new_runtime_context(clock)) {
    for (const auto& dest : {kServer, kQuiet, kReturnsOnly, kNeverMoved}) decide(dest, 5);
  }
  void decide(const util::SocketAddress& dest, std::uint64_t id) {
    state->routes().begin_forwarding_decision(dest, id, 0);
    state->routes().accept_forwarding_decision_entry(
        dest, id, state::InlineRoute{dest, nullptr, 0, 0, 0, state::ForwardingDecisionReason::None}, nullptr);
  }
  // A flow whose outbound and return last moved `out_ago` and `ret_ago` ago (none: never).
  void flow(const util::SocketAddress& dest, std::optional<std::chrono::milliseconds> out_ago,
            std::optional<std::chrono::milliseconds> ret_ago) {
    FlowStats& f = ctx.flows[dest];
    const Instant now = clock->now();
    if (out_ago) f.last_outbound_at = now - *out_ago;
    if (ret_ago) f.last_return_at = now - *ret_ago;
    // The Unix stamps say nothing about ages: a wall clock stepped far back.
    f.last_outbound_at_ms = 1;
    f.last_return_at_ms = 1;
  }
  bool decided(const util::SocketAddress& dest) const {
    return state::destination_decision_id(*state, dest).has_value();
  }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state;
  RuntimeContext ctx;
  logging::CaptureSink capture;
};

TEST_F(IdleDecisions, QuietDestinationsLoseTheirDecisionActiveOnesKeepIt) {
  clock->advance(1h);
  flow(kServer, 31s, 31s);             // idle, but its other port is active
  flow(kServerOtherPort, 1s, 40s);     // active
  flow(kQuiet, 30s, 45s);              // idle: exactly the threshold
  flow(kReturnsOnly, 10min, 29'999ms); // returns keep it active
  flow(kNeverMoved, std::nullopt, std::nullopt);

  clear_idle_forwarding_decision(*state, ctx, clock->now(), kIdleMs);
  EXPECT_TRUE(decided(kServer));
  EXPECT_FALSE(decided(kQuiet));
  EXPECT_TRUE(decided(kReturnsOnly));
  EXPECT_FALSE(decided(kNeverMoved));
  EXPECT_FALSE(ctx.flows.contains(kServer));
  EXPECT_TRUE(ctx.flows.contains(kServerOtherPort));
  EXPECT_FALSE(ctx.flows.contains(kQuiet));
  const auto cleared = capture.find("idle forwarding decision cleared");
  ASSERT_EQ(cleared.size(), 2u);
}

}  // namespace
}  // namespace tolv::runtime
