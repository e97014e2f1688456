#pragma once

// Per-packet and per-decision bookkeeping around the forwarding decisions of
// new destinations: decision application, the first-packet table, the
// destination activity marks and the reset when capture is switched off.

#include <cstdint>
#include <optional>

#include "runtime/data_plane/runtime_context.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::runtime {

inline constexpr std::uint8_t kForwardPathOverlay = 0;
inline constexpr std::uint8_t kForwardPathDirect = 1;
inline constexpr std::uint8_t kNoDirectReason = 255;

struct FirstForwardTiming {
  state::Ipv4Bits dest_ip = 0;
  util::SocketAddress first_packet_dest_addr;
  util::SocketAddress forwarded_dest_addr;
  std::uint8_t path = kForwardPathOverlay;
  std::uint8_t direct_reason = kNoDirectReason;
  std::uint64_t first_seen_to_first_forward_ms = 0;
  std::optional<std::uint64_t> first_seen_to_route_ready_ms;
  std::optional<std::uint64_t> route_ready_to_first_forward_ms;
  std::uint64_t dropped_packets_before_forward = 0;
  std::uint64_t first_packet_len = 0;
  std::uint64_t forwarded_packet_len = 0;
};

// True when the decision is still the destination's current one.
bool apply_forwarding_decision(RuntimeContext& ctx, state::ClientCoreState& state,
                               const util::SocketAddress& destination, std::uint64_t decision_id,
                               const std::optional<util::SocketAddress>& candidate);
void note_direct_destination(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length,
                             Instant captured_at);
void record_pending_packet(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t length);
// Only a destination's first forward gives a timing.
std::optional<FirstForwardTiming> flow_route_timing(RuntimeContext& ctx, const util::SocketAddress& destination,
                                                    std::uint64_t length, std::uint8_t path,
                                                    std::uint8_t direct_reason, Instant now);

// Activity marks move in steps of at least 500 ms. Ages come from `now` (the
// monotonic clock); the Unix stamp is what the mark reports. Both answer the
// milliseconds since the previous mark.
std::uint64_t touch_flow(RuntimeContext& ctx, const util::SocketAddress& destination, std::uint64_t now_unix_ms,
                         Instant now);
std::uint64_t flow_destination_entry(RuntimeContext& ctx, const util::SocketAddress& destination,
                                     std::uint64_t now_unix_ms, Instant now);

// Capture was switched off: the session ends, flows give up their handles,
// no route stays active.
void close_traffic_sessions_on_capture_off(RuntimeContext& ctx, state::ClientCoreState& state);
void release_flow_session_handle(RuntimeContext& ctx, state::ClientCoreState& state,
                                 const util::SocketAddress& destination);

}  // namespace tolv::runtime
