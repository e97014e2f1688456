#pragma once

#include <cstdint>

namespace tolv::runtime {

// The copies of one game packet given to the overlay path.
struct OverlaySendOutcome {
  std::uint32_t sent_now = 0;
  std::uint32_t scheduled = 0;
  std::uint32_t chaos_dropped = 0;
  std::uint32_t failed = 0;
};

}  // namespace tolv::runtime
