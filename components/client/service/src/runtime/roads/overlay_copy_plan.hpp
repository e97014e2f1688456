#pragma once
// Which overlay copies one game packet becomes: up to three frames over one
// or two paths, the delayed duplicate spaced by the loss-mitigation setting.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "state/routes/routes.hpp"

namespace tolv::runtime {

struct PlannedCopy {
  util::SocketAddress node;
  std::uint64_t route_id = 0;
  std::chrono::nanoseconds delay{0};
  std::uint8_t copy_index = 0;
};

struct ForwardingPlan {
  std::array<PlannedCopy, 3> entries{};
  std::uint8_t count = 0;  // the first `count` entries are sent
};

// Bits 1-5 hold the delay + 1 in ms; 0 means the default 10 ms.
std::chrono::nanoseconds copy_spacing(std::uint64_t loss_mitigation_word);

// Empty (count 0) when the route has no path or its first path no node
// (an entry address with port 0).
ForwardingPlan plan_overlay_copies(const state::OverlayRouteRecord& route, std::uint64_t loss_mitigation_word);

}  // namespace tolv::runtime
