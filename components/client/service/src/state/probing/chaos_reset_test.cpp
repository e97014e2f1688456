/*
 * Checks that clear_chaos_config on an empty configuration answers false and leaves the routing
 * generation alone. On a configured one it must empty the rules, keep the revision and epoch, and
 * bump the routing generation exactly once.
 */
#include <gtest/gtest.h>

#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"

namespace tolv::state {
namespace {

TEST(ClearChaosConfig, ClearsRulesKeepsRevisionAndOrigin) {
  auto state = new_client_core_state(1);
  auto routing = state->probing().routing_generation().subscribe();
  EXPECT_FALSE(state->probing().clear_chaos_config()) << "already empty";
  EXPECT_EQ(routing.borrow(), 0u);

  ChaosState configured;
  ChaosPathRule rule;
  rule.route_id = 7;
  configured.path_rules.push_back(rule);
  configured.revision = 12;
  const auto origin = configured.epoch;
  state->probing().chaos_config().store(configured);

  EXPECT_TRUE(state->probing().clear_chaos_config());
  const auto cleared = state->probing().chaos_config().load();
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(cleared->revision, 12u);
  EXPECT_EQ(cleared->epoch, origin);
  // The single bump comes from the clear; the direct store above did not move the generation.
  EXPECT_EQ(routing.borrow(), 1u);
  EXPECT_FALSE(state->probing().clear_chaos_config());
  EXPECT_EQ(routing.borrow(), 1u);
}

}  // namespace
}  // namespace tolv::state
