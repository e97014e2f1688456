#pragma once
// Outbound packets counted by path, with a milestone line every thousand, and
// the line of a destination's first forwarded packet.

#include <array>
#include <cstdint>
#include <optional>

#include "state/packet_path/packet_counters.hpp"
#include "state/routes/routes.hpp"

namespace tolv::runtime {

struct FirstForwardTiming;

// The counters as read right after the increment that made the total a
// multiple of 1000: overlay, direct, fallback, then the six fallback reasons.
struct OutboundMilestone {
  std::uint64_t total = 0;
  std::array<std::uint64_t, 9> counters{};
  friend bool operator==(const OutboundMilestone&, const OutboundMilestone&) = default;
};

std::optional<OutboundMilestone> count_overlay_sent(state::PacketCounters& counters);
std::optional<OutboundMilestone> count_direct_sent(state::PacketCounters& counters);
// Reasons 12..17 count as fallback sends (and their own counter); every other
// reason, none included, as a plain direct send.
std::optional<OutboundMilestone> count_direct_send_by_reason(state::PacketCounters& counters,
                                                             state::ForwardingDecisionReason reason);
// INFO "outbound packet milestone" when there is one.
void log_outbound_milestone(const std::optional<OutboundMilestone>& milestone);
// INFO "first destination packet forwarded"; the two route-ready timings only
// when both are known.
void log_first_destination_forward(const FirstForwardTiming& timing);

}  // namespace tolv::runtime
