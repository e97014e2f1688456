#pragma once
// Per-game-flow state of returning overlay frames: drops duplicates and, for
// routes that ask for ordered delivery, holds packets that arrive ahead of a
// gap and releases them in order. A frame far from the flow's stream moves
// nothing until further frames confirm that stream (return_flow_state.hpp).
// Decides only; the data plane delivers.

#include <chrono>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "runtime/roads/return_flow_state.hpp"
#include "util/socket_address.hpp"

namespace tolv::runtime {

namespace return_acceptance {
struct Buffered {};
struct Duplicate {};
struct Obsolete {};
// Far ahead of the flow's stream and not (yet) confirmed by further frames.
struct UnconfirmedJump {};
struct Deliver {
  std::uint64_t sequence;
  std::span<const std::uint8_t> payload;  // the caller's buffer
};
struct DeliverList {
  std::vector<std::vector<std::uint8_t>> payloads;
};
}  // namespace return_acceptance

using ReturnAcceptance = std::variant<return_acceptance::Buffered, return_acceptance::Duplicate,
                                      return_acceptance::Obsolete, return_acceptance::Deliver,
                                      return_acceptance::DeliverList, return_acceptance::UnconfirmedJump>;

// `now_ms`: wall-clock Unix ms (the window's stamps); `now`: the monotonic
// instant the obsolete-drop warning is limited by.
ReturnAcceptance return_path_accept(ReturnFlowState& state, const util::SocketAddress& game_addr,
                                    const util::SocketAddress& source, std::uint64_t sequence, std::uint64_t now_ms,
                                    std::uint32_t hold_ms, bool ordered, std::span<const std::uint8_t> payload,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tolv::runtime
