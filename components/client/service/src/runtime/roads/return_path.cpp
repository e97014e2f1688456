#include "runtime/roads/return_path.hpp"

#include "logging/log.hpp"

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

}  // namespace

ReturnAcceptance return_path_accept(ReturnFlowState& state, const util::SocketAddress& game_addr,
                                    const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t now_ms,
                                    std::uint32_t hold_ms, bool ordered, std::span<const std::uint8_t> payload,
                                    std::chrono::steady_clock::time_point now) {
  namespace ra = return_acceptance;
  if (ordered != state.ordered || hold_ms != state.hold_ms) state = ReturnFlowState(hold_ms, ordered);
  switch (overlay_protocol::sequence_window_check(state.window, sequence, now_ms)) {
    case overlay_protocol::SequenceVerdict::Accepted: {
      auto released = collect_sequence_gaps(state.window, now_ms);
      if (released.empty()) return ra::Deliver{sequence, payload};
      ra::DeliverList list;
      list.payloads.reserve(released.size() + 1);
      list.payloads.emplace_back(payload.begin(), payload.end());
      take_released(state, released, list.payloads);
      return list;
    }
    case overlay_protocol::SequenceVerdict::Buffered: {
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
        const std::uint64_t burst = *held_back == UINT64_MAX ? UINT64_MAX : *held_back + 1;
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
