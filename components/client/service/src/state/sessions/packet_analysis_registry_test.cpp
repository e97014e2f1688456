#include "state/sessions/packet_analysis_registry.hpp"

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

TEST(PacketAnalysisRegistry, TheLoopSharesTheOneReadyQueue) {
  auto state = new_client_core_state(1);
  const auto first = capture_ready_queue(*state);
  const auto second = capture_ready_queue(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->capacity(), packet_analysis::kReadyQueueCapacity);
}

}  // namespace
}  // namespace tolv::state
