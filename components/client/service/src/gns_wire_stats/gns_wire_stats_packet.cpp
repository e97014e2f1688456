/*
 * Checks one data packet that carries an inline statistics blob, then either queues a copy of the
 * blob or adds to one failure counter on the shared queue. The checks run in a fixed order: header
 * length and flags, the varint length right after the 7-byte header, that length against the bytes
 * left and the frames flag, and only then against the blob capacity.
 */
#include "gns_wire_stats/gns_wire_stats_packet.hpp"

#include <algorithm>
#include <optional>

namespace tolv::gns_wire_stats {
namespace {

constexpr std::size_t kHeaderBytes = 7;
constexpr std::uint8_t kDataPacket = 0x80;
constexpr std::uint8_t kInlineStats = 0x01;
// Data frames follow the blob; with this flag at least two bytes of them must.
constexpr std::uint8_t kFramesFollow = 0x02;

struct Varint {
  std::uint64_t value;
  std::size_t bytes;
};

// A protobuf varint at the front of `bytes`: at most 10 bytes and 64 bits.
std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const std::uint8_t b = bytes[i];
    // A tenth byte can add only bit 63, so any value above 1 would overflow 64 bits; ten bytes of
    // 0x80 fail here.
    if (i == 9 && b > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  // Reached only when the input ends before a byte without the continuation bit.
  return std::nullopt;
}

}  // namespace

void record_gns_wire_stats_packet(GnsWireStatsQueue& queue, std::span<const std::uint8_t> packet,
                                  GnsWireStatsSide side, Instant captured_at) noexcept {
  queue.blobs_seen.fetch_add(1, std::memory_order_relaxed);
  auto malformed = [&] { queue.malformed_packets.fetch_add(1, std::memory_order_relaxed); };
  if (packet.size() < kHeaderBytes) return malformed();
  if ((packet[0] & (kDataPacket | kInlineStats)) != (kDataPacket | kInlineStats)) return malformed();
  if (packet[0] == 0xFF && packet[1] == 0xFF && packet[2] == 0xFF && packet[3] == 0xFF) return malformed();
  if (packet.size() == kHeaderBytes) return malformed();
  const auto length = read_varint(packet.subspan(kHeaderBytes));
  // Lengths of 2^32 or more count as malformed, not oversized.
  if (!length || length->value >= (std::uint64_t{1} << 32)) return malformed();
  const std::size_t blob_at = kHeaderBytes + length->bytes;
  const std::size_t after_varint = packet.size() - blob_at;
  // after_varint cannot underflow, because the varint was read from bytes inside the packet, so
  // blob_at is at most packet.size().
  if (after_varint < length->value) return malformed();
  // With the frames flag at least two bytes must follow the blob: length 3 with one trailing byte
  // fails, and with two it passes.
  if ((packet[0] & kFramesFollow) != 0 && after_varint - length->value <= 1) return malformed();
  // Capacity is checked after framing, so a 1025-byte length with only 1024 bytes present counts
  // as malformed, not oversized.
  if (length->value > kGnsWireStatsBlobBytes) {
    queue.oversized_blobs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  GnsWireStatsBlob blob;
  blob.captured_at = captured_at;
  blob.side = side;
  blob.connection_id = static_cast<std::uint32_t>(packet[1]) | static_cast<std::uint32_t>(packet[2]) << 8 |
                       static_cast<std::uint32_t>(packet[3]) << 16 | static_cast<std::uint32_t>(packet[4]) << 24;
  blob.length = static_cast<std::size_t>(length->value);
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(blob_at), blob.length, blob.bytes.begin());
  queue.push(blob);
}

}  // namespace tolv::gns_wire_stats
