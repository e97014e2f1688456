// The local API's jitter-buffer change and the feature flag's gate on several
// threads: neither may lose the other's bits, and no reader may see bit 8 out of
// step with bits 9 and 10.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "state/client_core_state.hpp"

namespace tolv::state {
namespace {

TEST(JitterGateRace, EffectiveBitAlwaysFollowsUserAndGate) {
  auto state = new_client_core_state(2);
  auto& cells = state->packet_path();
  constexpr int kRounds = 100'000;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const std::uint16_t w = cells.send_stamp_setting();
      const bool effective = (w & 0x100) != 0;
      if (effective != ((w & 0x200) != 0 && (w & 0x400) != 0) || (w & 0xff) > 50) broken.fetch_add(1);
    }
  });
  std::thread gate([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 3 == 2) {
        cells.clear_forward_jitter_buffer_gate();
      } else {
        cells.set_forward_jitter_buffer_gate(i % 3 == 0);
      }
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const bool enabled = i % 2 == 0;
    const auto delay = static_cast<std::uint8_t>(i % 51);
    const std::uint16_t stored = cells.update_forward_jitter_buffer(enabled, delay);
    if ((stored & 0xff) != delay || ((stored & 0x200) != 0) != enabled) broken.fetch_add(1);
  }
  gate.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  const std::uint16_t last = cells.send_stamp_setting();
  EXPECT_EQ(last & 0xff, (kRounds - 1) % 51) << "the last delay survives the gate's changes";
  EXPECT_EQ(last & 0x200, 0) << "the last change disabled the buffer";
  EXPECT_EQ(last & 0x100, 0);
}

}  // namespace
}  // namespace tolv::state
