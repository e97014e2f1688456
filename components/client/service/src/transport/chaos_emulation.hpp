#pragma once

// Chaos link emulation on the data path: finding the rule of a copy or a
// datagram in the store's chaos state, and holding back or dropping overlay
// probe replies. The loss and delay draws are the overlay protocol's
// (chaos_link.hpp). Per datagram: one snapshot load, a scan of the few
// rules, no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "networking/overlay-protocol/chaos_link.hpp"
#include "networking/overlay-protocol/scheduler.hpp"
#include "state/probing/chaos_state.hpp"
#include "util/socket_address.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::transport {

inline constexpr std::size_t kProbeReplyLength = 64;

// A probe reply held back by chaos: its bytes and where it came from.
struct DelayedProbeReply {
  std::array<std::uint8_t, kProbeReplyLength> bytes{};
  util::SocketAddress source;
};
using ProbeReplyScheduler = overlay_protocol::DeadlineScheduler<DelayedProbeReply>;

// The probe transport's entry for overlay probe replies.
class OverlayProbeReplyHandler {
 public:
  virtual ~OverlayProbeReplyHandler() = default;
  // Whether the reply was taken (matched to a pending probe copy).
  virtual bool handle_overlay_probe_reply(std::span<const std::uint8_t> datagram, const util::SocketAddress& source) = 0;
};

// The first rule for the copy's route id; null when none.
const state::ChaosPathRule* find_chaos_rule_outbound(const state::ChaosState& snapshot, std::uint64_t route_id);

// The first rule for the route id whose node address is present and equal
// to `source` (family, address and port; for IPv6 also flow info and scope id).
const state::ChaosPathRule* find_chaos_rule_inbound(const state::ChaosState& snapshot, std::uint64_t route_id,
                                                    const util::SocketAddress& source);

// Offered every non-data datagram of the overlay socket first. False when it
// is not a probe reply (shorter than 2 bytes or not starting 00 07). A probe
// reply is taken: dropped when shorter than 64 bytes or by the inbound rule's
// loss; handed to `handler` at once without delay; else, when exactly 64
// bytes, scheduled on `replies` after the rule's inbound delay (a full
// scheduler drops it silently).
bool delay_probe_reply_by_chaos(ProbeReplyScheduler& replies, std::span<const std::uint8_t> datagram,
                                const util::SocketAddress& source, OverlayProbeReplyHandler& handler,
                                const state::ClientCoreState& state,
                                overlay_protocol::ChaosRandom& random = overlay_protocol::thread_chaos_random());

}  // namespace tolv::transport
