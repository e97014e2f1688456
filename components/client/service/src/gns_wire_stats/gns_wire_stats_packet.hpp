#pragma once

// The packet path's half of the wire statistics: the inline statistics blob of one game
// packet, checked, counted and queued for the session's collector.
//
//   record_gns_wire_stats_packet(*queue, payload, GnsWireStatsSide::kClient, now);
//
// A GameNetworkingSockets data packet starts with a 7-byte header (flags, the recipient's
// connection id little-endian, a sequence number); flag 0x01 puts a varint length and the
// blob right behind it. Nothing allocates, throws or logs: every call counts in
// `blobs_seen` and at most one of `malformed_packets` and `oversized_blobs`.

#include <cstdint>
#include <span>

#include "gns_wire_stats/gns_wire_stats_queue.hpp"

namespace tolv::gns_wire_stats {

void record_gns_wire_stats_packet(GnsWireStatsQueue& queue, std::span<const std::uint8_t> packet,
                                  GnsWireStatsSide side, Instant captured_at) noexcept;

}  // namespace tolv::gns_wire_stats
