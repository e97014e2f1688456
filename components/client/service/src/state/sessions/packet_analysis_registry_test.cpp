#include "state/sessions/packet_analysis_registry.hpp"

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

TEST(PacketAnalysisRegistry, TheLoopSharesTheOneWaitingQueue) {
  auto state = new_client_core_state(1);
  const auto first = share_waiting_recorders(*state);
  const auto second = share_waiting_recorders(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->capacity(), kWaitingRecordersCapacity);
  EXPECT_EQ(first.use_count(), 3) << "the registry's handle and the two shares";
}

}  // namespace
}  // namespace tolv::state
