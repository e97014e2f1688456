#pragma once
// Names of forwarding decision reasons for the decision log, and the packet-analysis
// record of a packet sent direct because the relay bypass table is off.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "packet_analysis/packet_capture.hpp"

namespace tolv::routing {

// The snake_case name of a reason code; "none" for 255 (and for codes never produced).
[[nodiscard]] std::string_view route_decision_reason_name(std::uint8_t code);

// Records one bypass decision when a capture is given and neither of its stop flags is
// set; the capture's (recorded, sequence) result, or none when nothing was handed on.
std::optional<std::pair<bool, std::uint64_t>> record_bypass_decision_analysis(
    packet_analysis::PacketCapture* recorder, packet_analysis::Instant at, const util::SocketAddress& destination);

}  // namespace tolv::routing
