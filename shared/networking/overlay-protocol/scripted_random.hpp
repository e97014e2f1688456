#pragma once

// Test support: a ChaosRandom that hands out scripted draws in order and
// counts them; running out of script fails the test.

#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "networking/overlay-protocol/chaos_link.hpp"

namespace tolv::overlay_protocol::test {

class ScriptedRandom final : public ChaosRandom {
 public:
  explicit ScriptedRandom(std::vector<std::uint64_t> draws) : draws_(draws.begin(), draws.end()) {}
  std::uint32_t next_u32() override { return static_cast<std::uint32_t>(take()); }
  std::uint64_t next_u64() override { return take(); }
  int taken = 0;

 private:
  std::uint64_t take() {
    ++taken;
    if (draws_.empty()) {
      ADD_FAILURE() << "more draws than scripted";
      return 0;
    }
    const std::uint64_t v = draws_.front();
    draws_.pop_front();
    return v;
  }
  std::deque<std::uint64_t> draws_;
};

// The largest 32-bit draw whose product with 100 has the high half `r`; its
// low half is at least 2^32 - 100, so it is never drawn again.
constexpr std::uint32_t percent_draw(std::uint32_t r) {
  return static_cast<std::uint32_t>(((std::uint64_t{r + 1} << 32) - 1) / 100);
}

// A 64-bit draw that becomes the unit fraction `f` (63 bits, low bit dropped).
constexpr std::uint64_t unit_draw(double f) { return static_cast<std::uint64_t>(f * 0x1p63) << 1; }

}  // namespace tolv::overlay_protocol::test
