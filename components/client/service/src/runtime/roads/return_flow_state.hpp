#pragma once

// What the return path keeps per game server address: the sequence window of
// the flow's returning frames and the payloads held ahead of a gap. The
// runtime context keeps these in its return-flow cache; the return path
// decides with them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "client/measurement/event_rate_limiter.hpp"
#include "networking/overlay-protocol/sequence_window.hpp"

namespace tolv::runtime {

// A return flow holds at most this many payloads.
inline constexpr std::size_t kMaxHeldReturnPayloads = 1024;
// One obsolete-drop warning per flow and interval.
inline constexpr util::Duration kObsoleteDropWarningInterval = util::Duration::from_secs(30);
// Relay frames carry no proof of where they come from, so a frame further
// than this from its flow's stream, ahead or behind, is not believed on its
// own: one forged sequence would otherwise move the window past every
// genuine reply. Shorter runs of loss move the window as always.
inline constexpr std::uint64_t kSequenceJumpLimit = 1024;
// Distinct frames of one far-off stream, with no new frame of the flow's
// stream among them, after which the flow moves over to it (an egress that
// starts counting again, or a loss run longer than the limit).
inline constexpr std::uint64_t kSequenceJumpConfirmations = 3;

struct ReturnFlowState {
  ReturnFlowState() = default;
  ReturnFlowState(std::uint32_t hold, bool ordered_mode)
      : window(ordered_mode, hold), hold_ms(hold), ordered(ordered_mode) {}

  overlay_protocol::SequenceWindow window;
  measurement::EventRateLimiter obsolete_drop_limiter{std::nullopt, 0, kObsoleteDropWarningInterval};
  std::uint32_t hold_ms = 0;  // also the window's max_gap_age
  bool ordered = false;
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_payloads;
  // The far-off frames seen since the flow's stream last moved, as a plain
  // window of their own; absent while there are none.
  std::optional<overlay_protocol::SequenceWindow> jump_candidate;
};

}  // namespace tolv::runtime
