#pragma once

// What the return path keeps per game server address: the sequence window of
// the flow's returning frames and the payloads held ahead of a gap. The
// runtime context keeps these in its return-flow cache; the return path
// decides with them.

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "client/measurement/event_rate_limiter.hpp"
#include "networking/overlay-protocol/sequence_window.hpp"

namespace tolv::runtime {

// A return flow holds at most this many payloads.
inline constexpr std::size_t kMaxHeldReturnPayloads = 1024;
// One obsolete-drop warning per flow and interval.
inline constexpr util::Duration kObsoleteDropWarningInterval = util::Duration::from_secs(30);

struct ReturnFlowState {
  ReturnFlowState() = default;
  ReturnFlowState(std::uint32_t hold, bool ordered_mode)
      : window(ordered_mode, hold), hold_ms(hold), ordered(ordered_mode) {}

  overlay_protocol::SequenceWindow window;
  measurement::EventRateLimiter obsolete_drop_limiter{std::nullopt, 0, kObsoleteDropWarningInterval};
  std::uint32_t hold_ms = 0;  // also the window's max_gap_age
  bool ordered = false;
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_payloads;
};

}  // namespace tolv::runtime
