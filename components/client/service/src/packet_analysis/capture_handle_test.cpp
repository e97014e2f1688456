/*
 * Tests that a packet capture handle keeps its first confirmation, sequentially and under eight
 * threads racing to settle it, and that finishing is recorded separately.
 */
#include "packet_analysis/capture_handle.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolv::packet_analysis {
namespace {

TEST(PacketCaptureHandle, FirstDecisionStays) {
  PacketCaptureHandle handle;
  EXPECT_EQ(handle.confirmation(), CaptureConfirmation::Undecided);
  EXPECT_TRUE(handle.settle(CaptureConfirmation::Refused));
  EXPECT_FALSE(handle.settle(CaptureConfirmation::Confirmed));
  EXPECT_EQ(handle.confirmation(), CaptureConfirmation::Refused);
  EXPECT_FALSE(handle.finished());
  handle.finish();
  EXPECT_TRUE(handle.finished());
}

// Eight threads alternate Confirmed and Refused; exactly one settle may return true, whichever
// answer it carried.
TEST(PacketCaptureHandle, ConcurrentAnswersDecideOnce) {
  PacketCaptureHandle handle;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (handle.settle(i % 2 == 0 ? CaptureConfirmation::Confirmed : CaptureConfirmation::Refused)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_NE(handle.confirmation(), CaptureConfirmation::Undecided);
}

}  // namespace
}  // namespace tolv::packet_analysis
