#include "runtime/roads/return_path.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "util/saturating.hpp"

namespace tolv::runtime {

namespace {

constexpr std::string_view kReturnPathTarget = "tolv_service::transport::return_path";

// Takes the released sequences' payloads out of the hold, skipping the ones
// that were never stored.
void take_released(ReturnFlowState& state, const std::vector<std::uint64_t>& released,
                   std::vector<std::vector<std::uint8_t>>& out) {
  for (std::uint64_t s : released) {
    if (auto it = state.held_payloads.find(s); it != state.held_payloads.end()) {
      out.push_back(std::move(it->second));
      state.held_payloads.erase(it);
    }
  }
}

enum class StreamDistance : std::uint8_t { Near, FarAhead, FarBehind };

// Where a sequence lies from the flow's stream: beyond its newest sequence
// (in ordered mode the newest held one), or before its oldest one still
// wanted (in ordered mode the last one delivered).
StreamDistance stream_distance(const overlay_protocol::SequenceWindow& w, std::uint64_t sequence) {
  std::optional<std::uint64_t> oldest = w.highest;
  std::optional<std::uint64_t> newest = w.highest;
  if (w.ordered && w.next_expected) {
    oldest = *w.next_expected - 1;
    newest = w.held.empty() ? *oldest : std::max(*oldest, w.held.rbegin()->first);
  }
  if (!oldest) return StreamDistance::Near;
  if (sequence > *newest && sequence - *newest > kSequenceJumpLimit) return StreamDistance::FarAhead;
  if (sequence < *oldest && *oldest - sequence > kSequenceJumpLimit) return StreamDistance::FarBehind;
  return StreamDistance::Near;
}

// Gathers a far-off frame; true once it completes a stream the flow should
// move to. A frame out of reach of the gathered ones starts anew, and a
// repeated frame adds nothing, so one forged frame sent many times never
// confirms itself.
bool confirms_jump(ReturnFlowState& state, std::uint64_t sequence) {
  auto& candidate = state.jump_candidate;
  if (candidate && candidate->highest) {
    const std::uint64_t top = *candidate->highest;
    if ((sequence > top ? sequence - top : top - sequence) > 63) candidate.reset();
  }
  if (!candidate) candidate.emplace(false, 0);
  overlay_protocol::sequence_window_check(*candidate, sequence, 0);
  return candidate->accepted >= kSequenceJumpConfirmations;
}

// The stream starts again at the next sequence; the counters stay. What was
// held belongs to the stream given up and is dropped, as on a reset.
void restart_stream(ReturnFlowState& state) {
  auto& w = state.window;
  w.highest.reset();
  w.seen_bitmap = 0;
  w.next_expected.reset();
  w.held.clear();
  state.held_payloads.clear();
  state.jump_candidate.reset();
}

}  // namespace

ReturnAcceptance return_path_accept(ReturnFlowState& state, const util::SocketAddress& game_addr,
                                    const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t now_ms,
                                    std::uint32_t hold_ms, bool ordered, std::span<const std::uint8_t> payload,
                                    std::chrono::steady_clock::time_point now) {
  namespace ra = return_acceptance;
  if (ordered != state.ordered || hold_ms != state.hold_ms) state = ReturnFlowState(hold_ms, ordered);
  if (const auto distance = stream_distance(state.window, sequence); distance != StreamDistance::Near) {
    if (confirms_jump(state, sequence)) {
      restart_stream(state);
    } else if (distance == StreamDistance::FarAhead) {
      return ra::UnconfirmedJump{};
    }
    // Far behind: dropped by the window as too old, as before.
  }
  switch (overlay_protocol::sequence_window_check(state.window, sequence, now_ms)) {
    case overlay_protocol::SequenceVerdict::Accepted: {
      state.jump_candidate.reset();  // the flow's own stream is alive
      auto released = collect_sequence_gaps(state.window, now_ms);
      if (released.empty()) return ra::Deliver{sequence, payload};
      ra::DeliverList list;
      list.payloads.reserve(released.size() + 1);
      list.payloads.emplace_back(payload.begin(), payload.end());
      take_released(state, released, list.payloads);
      return list;
    }
    case overlay_protocol::SequenceVerdict::Buffered: {
      state.jump_candidate.reset();
      if (state.held_payloads.size() < kMaxHeldReturnPayloads) {
        state.held_payloads.insert_or_assign(sequence, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      }
      auto released = collect_sequence_gaps(state.window, now_ms);
      ra::DeliverList list;
      take_released(state, released, list.payloads);
      if (list.payloads.empty()) return ra::Buffered{};
      return list;
    }
    case overlay_protocol::SequenceVerdict::Duplicate:
      return ra::Duplicate{};
    case overlay_protocol::SequenceVerdict::TooOld:
      if (auto held_back = measurement::allow_event_at(state.obsolete_drop_limiter, now)) {
        const std::uint64_t burst = util::saturating_add(*held_back, 1);
        TOLV_WARN(kReturnPathTarget, "return dedup obsolete drop — path asymmetry",
                  {{"game_addr", game_addr.to_string()},
                   {"src", source.to_string()},
                   {"seq", sequence},
                   {"burst", burst}});
      }
      return ra::Obsolete{};
  }
  return ra::Duplicate{};
}

}  // namespace tolv::runtime
