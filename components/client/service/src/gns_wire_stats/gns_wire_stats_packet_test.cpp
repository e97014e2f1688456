/*
 * Feeds each payload in a table to a fresh queue and checks the outcome. Every call counts once in
 * blobs_seen and in at most one failure counter, and only accepted packets queue a blob carrying
 * the header's connection id and the blob bytes. A second test pushes past the 64 slots to show
 * that the oldest blob is the one displaced.
 */
#include "gns_wire_stats/gns_wire_stats_packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolv::gns_wire_stats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A data packet with an inline blob: flags, connection id 0x04030201, sequence, then the
// length bytes, `blob` bytes of 0xAB and `trailer` bytes of frames.
Bytes packet(std::uint8_t flags, Bytes length, std::size_t blob, std::size_t trailer = 0) {
  // Bytes 1 to 4 read little-endian as 0x04030201; the last two header bytes are the sequence.
  Bytes p{flags, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01};
  p.insert(p.end(), length.begin(), length.end());
  p.insert(p.end(), blob, 0xAB);
  p.insert(p.end(), trailer, 0x00);
  return p;
}

enum class Outcome { kQueued, kMalformed, kOversized };

TEST(RecordGnsWireStatsPacket, FramingChecksInOrder) {
  struct Case {
    const char* label;
    Bytes payload;
    Outcome outcome;
    // Checked only for queued cases; the other outcomes leave it 0.
    std::size_t blob_bytes = 0;
  };
  // Varint cases: {0x82, 0x00} decodes to 2 with a redundant zero byte, {0x80, 0x08} is 8 << 7 =
  // 1024, and {0x81, 0x08} is 1025, one above the blob capacity.
  const Case cases[] = {
      {"7-byte data packet", {0x81, 1, 2, 3, 4, 0, 1}, Outcome::kMalformed},
      {"shorter than the header", {0x81, 1, 2}, Outcome::kMalformed},
      {"empty", {}, Outcome::kMalformed},
      {"no data bit", packet(0x01, {1}, 1), Outcome::kMalformed},
      {"no statistics bit", packet(0x80, {1}, 1), Outcome::kMalformed},
      {"FF FF FF FF", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0xAB}, Outcome::kMalformed},
      {"varint cut by the end", packet(0x81, {0x80}, 0), Outcome::kMalformed},
      {"varint of 11 bytes", packet(0x81, Bytes(10, 0x80), 0, 1), Outcome::kMalformed},
      {"varint above 64 bits", packet(0x81, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 0),
       Outcome::kMalformed},
      {"length 2^32", packet(0x81, {0x80, 0x80, 0x80, 0x80, 0x10}, 0), Outcome::kMalformed},
      {"length 5, 4 bytes left", packet(0x81, {5}, 4), Outcome::kMalformed},
      {"frames flag, one trailing byte", packet(0x83, {3}, 3, 1), Outcome::kMalformed},
      {"frames flag, two trailing bytes", packet(0x83, {3}, 3, 2), Outcome::kQueued, 3},
      {"no frames flag, nothing after", packet(0x81, {3}, 3), Outcome::kQueued, 3},
      {"empty blob", packet(0x81, {0}, 0), Outcome::kQueued, 0},
      {"padded varint", packet(0x81, {0x82, 0x00}, 2), Outcome::kQueued, 2},
      {"1024 bytes", packet(0x81, {0x80, 0x08}, 1024), Outcome::kQueued, 1024},
      {"1025 bytes", packet(0x81, {0x81, 0x08}, 1025), Outcome::kOversized},
      {"1025 bytes, cut", packet(0x81, {0x81, 0x08}, 1024), Outcome::kMalformed},
  };
  const Instant at = Instant{} + std::chrono::seconds(5);
  for (const Case& c : cases) {
    // A fresh queue per case keeps counters and blobs from carrying over between cases.
    GnsWireStatsQueue queue;
    record_gns_wire_stats_packet(queue, c.payload, GnsWireStatsSide::kServer, at);
    EXPECT_EQ(queue.blobs_seen, 1u) << c.label;
    EXPECT_EQ(queue.malformed_packets, c.outcome == Outcome::kMalformed ? 1u : 0u) << c.label;
    EXPECT_EQ(queue.oversized_blobs, c.outcome == Outcome::kOversized ? 1u : 0u) << c.label;
    EXPECT_EQ(queue.queue_overwritten, 0u) << c.label;
    const auto blob = queue.pop();
    ASSERT_EQ(blob.has_value(), c.outcome == Outcome::kQueued) << c.label;
    if (!blob) continue;
    EXPECT_EQ(blob->length, c.blob_bytes) << c.label;
    EXPECT_EQ(blob->connection_id, 0x04030201u) << c.label;
    EXPECT_EQ(blob->side, GnsWireStatsSide::kServer) << c.label;
    EXPECT_EQ(blob->captured_at, at) << c.label;
    // Checks the whole array, so bytes past length must stay zero and the copy may write only
    // length bytes.
    for (std::size_t i = 0; i < blob->bytes.size(); ++i) {
      ASSERT_EQ(blob->bytes[i], i < c.blob_bytes ? 0xAB : 0x00) << c.label << " byte " << i;
    }
  }
}

TEST(RecordGnsWireStatsPacket, SixtyFifthBlobPushesOutTheOldest) {
  GnsWireStatsQueue queue;
  // 65 pushes into 64 slots: the push of id 64 displaces id 0, leaving ids 1 to 64 in order.
  for (std::uint8_t i = 0; i < 65; ++i) {
    Bytes p = packet(0x81, {1}, 1);
    p[1] = i;  // the connection id tells the blobs apart
    record_gns_wire_stats_packet(queue, p, GnsWireStatsSide::kClient, Instant{});
  }
  EXPECT_EQ(queue.blobs_seen, 65u);
  EXPECT_EQ(queue.queue_overwritten, 1u);
  std::vector<std::uint32_t> ids;
  while (auto blob = queue.pop()) ids.push_back(blob->connection_id & 0xFF);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 64u);
}

}  // namespace
}  // namespace tolv::gns_wire_stats
