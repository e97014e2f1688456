/*
 * Tests the wire-statistics queue and collector against blobs built from messages or raw bytes.
 * The cases cover the queue's overwrite of its oldest blob, the 64-blob limit per call, blobs that
 * fail to decode, and the exact JSON and times of a snapshot. They also cover the count and
 * JSON-byte bounds of the history, connection changes, empty statistics, and every prefix and bit
 * flip of a full blob. The Collector fixture shares one queue with collector c, which starts at
 * monotonic 1 h and wall 1'700'000'000 s. Several tests build fresh collectors on that same queue,
 * so each collect call drains what was just pushed.
 */
#include "gns_wire_stats/gns_wire_stats_collector.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gns_wire_stats/gns_test_support.hpp"
#include "gns_wire_stats/link_stats.hpp"
#include "proto/json/tolv_api_json.hpp"

namespace tolv::gns_wire_stats {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace api = ::tolv::api::v1;
using Side = GnsWireStatsSide;

// This builds a message whose only statistics field is the instantaneous ping.
CMsgSteamSocketsUdpStats instantaneous_ping(std::uint32_t ping_ms) {
  CMsgSteamSocketsUdpStats m;
  m.mutable_stats()->mutable_instantaneous()->set_ping_ms(ping_ms);
  return m;
}

// This builds a message whose only statistics field is the lifetime connected seconds.
CMsgSteamSocketsUdpStats lifetime_seconds(std::uint32_t seconds) {
  CMsgSteamSocketsUdpStats m;
  m.mutable_stats()->mutable_lifetime()->set_connected_seconds(seconds);
  return m;
}

// This builds a message with flags and no statistics, which decodes but yields no snapshot and no
// samples.
CMsgSteamSocketsUdpStats flags_only() {
  CMsgSteamSocketsUdpStats m;
  m.set_flags(1);
  return m;
}

// This returns the blob's used bytes, in the form that raw_protobuf stores them, for comparison.
std::string raw(const GnsWireStatsBlob& blob) {
  return std::string(reinterpret_cast<const char*>(blob.bytes.data()), blob.length);
}

class Collector : public ::testing::Test {
 protected:
  const Instant start = Instant{} + 1h;
  const WallTime wall = WallTime{} + std::chrono::seconds(1'700'000'000);
  std::shared_ptr<GnsWireStatsQueue> queue = std::make_shared<GnsWireStatsQueue>();
  GnsWireStatsCollector c{queue, start, wall};

  // Queues `blob` and collects it.
  void collect(const GnsWireStatsBlob& blob) {
    queue->push(blob);
    collect_gns_wire_stats_blobs(c);
  }
};

// The default queue holds 64 blobs. Ids 0 to 64 are 65 pushes, so id 0 is overwritten and the
// queue pops ids 1 to 64, oldest first.
TEST(GnsWireStatsQueue, AFullQueueLosesItsOldestBlob) {
  GnsWireStatsQueue queue;
  for (std::uint32_t id = 0; id < 65; ++id) queue.push(blob_of(flags_only(), Side::kClient, id));
  EXPECT_EQ(queue.queue_overwritten.load(), 1u);
  std::vector<std::uint32_t> ids;
  while (auto blob = queue.pop()) ids.push_back(blob->connection_id);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 64u);
}

// A 128-slot queue holds all 70 blobs, so the first call stops at 64 and leaves 6 for the second.
TEST(GnsWireStatsCollect, OneCallTakesAtMost64Blobs) {
  auto roomy = std::make_shared<GnsWireStatsQueue>(128);
  GnsWireStatsCollector c(roomy, Instant{}, WallTime{});
  for (int i = 0; i < 70; ++i) roomy->push(blob_of(flags_only()));
  collect_gns_wire_stats_blobs(c);
  EXPECT_EQ(c.decoded_blobs, 64u);
  EXPECT_EQ(roomy->size(), 6u);
  collect_gns_wire_stats_blobs(c);
  EXPECT_EQ(c.decoded_blobs, 70u);
  EXPECT_EQ(roomy->size(), 0u);
}

// A blob that is not decoded counts as a decode error and changes nothing else. A length
// past the slot is a capture fault: the slot is not read beyond its end. The blob of
// 1025 bytes would decode if its 1025th byte, which lies outside the slot, were read;
// the longer ones would be read far past it.
TEST_F(Collector, BlobsThatAreNotDecodedChangeNothingButTheirCount) {
  GnsWireStatsBlob claims_1025 = blob_of(std::vector<std::uint8_t>{0x12, 0xFC, 0x07}, Side::kClient, 9);
  claims_1025.bytes[1023] = 0x18;  // field 3, whose value would be the byte after the slot
  claims_1025.length = 1025;
  // An unknown field of 4090 bytes, whose end lies far past the slot.
  GnsWireStatsBlob claims_4096 = blob_of(std::vector<std::uint8_t>{0x12, 0xFA, 0x1F}, Side::kClient, 9);
  claims_4096.length = 4096;
  // A length of size_t's maximum fails the slot-length check without any reading.
  GnsWireStatsBlob claims_all = claims_4096;
  claims_all.length = std::numeric_limits<std::size_t>::max();
  // The first two cases have lengths within the slot and fail in the decoder. The last three fail
  // the length check before decoding.
  const std::vector<std::pair<const char*, GnsWireStatsBlob>> cases = {
      {"stats with wire type 0", blob_of(std::vector<std::uint8_t>{0x08, 0x01}, Side::kClient, 9)},
      {"random bytes", blob_of(std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x13}, Side::kClient, 9)},
      {"length 1025", claims_1025},
      {"length 4096", claims_4096},
      {"length beyond any buffer", claims_all},
  };
  // A good blob goes ahead of each bad one, so the checks show the bad blob left the good blob's
  // state untouched.
  const GnsWireStatsBlob first = blob_of(instantaneous_ping(30), Side::kClient, 7);
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    GnsWireStatsCollector fresh(queue, start, wall);
    queue->push(first);
    queue->push(blob);
    collect_gns_wire_stats_blobs(fresh);
    EXPECT_EQ(fresh.decode_errors, 1u);
    EXPECT_EQ(fresh.decoded_blobs, 1u);
    EXPECT_EQ(fresh.snapshots.size(), 1u);
    EXPECT_EQ(fresh.client.connection_id, 7u);
    EXPECT_EQ(fresh.client.connection_changes, 0u);
    ASSERT_TRUE(fresh.client.current);
    EXPECT_EQ(fresh.client.current->raw_protobuf, raw(first));
  }
}

TEST_F(Collector, ABlobWithFlagsOnlyTracksItsConnectionAlone) {
  collect(blob_of(flags_only(), Side::kClient, 11));
  EXPECT_EQ(c.decoded_blobs, 1u);
  EXPECT_TRUE(c.snapshots.empty());
  EXPECT_EQ(c.snapshots_dropped, 0u);
  EXPECT_EQ(c.retained_json_bytes, 0u);
  EXPECT_EQ(c.client.connection_id, 11u);
  EXPECT_FALSE(c.client.current);
  EXPECT_FALSE(c.client.lifetime);
  EXPECT_FALSE(c.server.connection_id);
}

TEST_F(Collector, ASnapshotRecordsTheBlob) {
  // This server blob is captured 1.500250 s after the start. The snapshot gets elapsed 1500 ms,
  // truncated, and an observed time 1.500250 s past the wall start.
  const GnsWireStatsBlob blob = blob_of(instantaneous_ping(30), Side::kServer, 4242, start + 1500250us);
  collect(blob);
  ASSERT_EQ(c.snapshots.size(), 1u);
  const api::Cs2GnsStatsSnapshot& s = c.snapshots[0];
  std::string json;
  ASSERT_TRUE(proto_json::serialize_cs2_gns_stats_snapshot(s, json));
  const std::string expected =
      R"({"observedAt":"2023-11-14T22:13:21.500250+00:00","elapsedMs":"1500","reporter":"CS2_GNS_STATS_REPORTER_SERVER",)"
      R"("connectionId":4242,"stats":{"instantaneous":{"ping_ms":30.0}},"rawProtobuf":"CgQKAige"})";
  EXPECT_EQ(json, expected);
  // The retained byte count equals the length of the snapshot's JSON text, exactly.
  EXPECT_EQ(c.retained_json_bytes, expected.size());
  EXPECT_EQ(s.raw_protobuf(), raw(blob));

  EXPECT_EQ(c.server.connection_id, 4242u);
  ASSERT_TRUE(c.server.current);
  EXPECT_EQ(c.server.current->stats.ping_ms(), 30u);
  EXPECT_EQ(c.server.current->raw_protobuf, raw(blob));
  EXPECT_EQ(c.server.current->captured_at, blob.captured_at);
  EXPECT_FALSE(c.server.lifetime);
  // The server's blob leaves the client side untouched.
  EXPECT_FALSE(c.client.connection_id);
  EXPECT_FALSE(c.client.current);
}

// The snapshot's times come from the monotonic distance to the start; a wall time that is
// before the epoch or that the clock cannot hold drops the snapshot, not the blob.
TEST(GnsWireStatsCollect, SnapshotTimesFromTheStart) {
  using std::chrono::seconds;
  const Instant start = Instant{} + 1h;
  const WallTime wall = WallTime{} + seconds(1'700'000'000);
  const WallTime wall_max = WallTime::max();
  struct Case {
    const char* name;
    Instant start;
    WallTime start_wall;
    Instant captured_at;
    bool kept;
    std::uint64_t elapsed_ms;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  const std::vector<Case> cases = {
      {"captured before the start", start, wall, start - 5s, true, 0, 1'700'000'000, 0},
      {"captured at the start", start, wall, start, true, 0, 1'700'000'000, 0},
      {"1.5 s later", start, wall, start + 1500ms + 999999ns, true, 1500, 1'700'000'001, 500'999'999},
      {"started before the epoch, observed after", start, WallTime{} - 1s, start + 2s, true, 2000, 1, 0},
      {"observed before the epoch", start, WallTime{} - 10s, start + 1s, false, 0, 0, 0},
      {"observed past the wall clock's end", start, wall_max - 1s, start + 2s, false, 0, 0, 0},
      {"distance past the monotonic clock's range", Instant::min(), wall, Instant::max(), false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto queue = std::make_shared<GnsWireStatsQueue>();
    GnsWireStatsCollector c(queue, k.start, k.start_wall);
    queue->push(blob_of(lifetime_seconds(8), Side::kClient, 7, k.captured_at));
    collect_gns_wire_stats_blobs(c);
    EXPECT_EQ(c.decoded_blobs, 1u);
    // The lifetime sample is kept whether or not the snapshot is.
    ASSERT_TRUE(c.client.lifetime);
    EXPECT_EQ(c.client.lifetime->captured_at, k.captured_at);
    EXPECT_EQ(c.snapshots_dropped, k.kept ? 0u : 1u);
    ASSERT_EQ(c.snapshots.size(), k.kept ? 1u : 0u);
    if (!k.kept) continue;
    EXPECT_EQ(c.snapshots[0].elapsed_ms(), k.elapsed_ms);
    EXPECT_EQ(c.snapshots[0].observed_at().seconds(), k.seconds);
    EXPECT_EQ(c.snapshots[0].observed_at().nanos(), k.nanos);
  }
}

TEST_F(Collector, The2049thSnapshotIsDroppedButItsStatisticsAreKept) {
  // Filling with 2047 default snapshots means the next blob reaches the bound and the one after it
  // is dropped.
  c.snapshots.resize(kMaxGnsSnapshots - 1);
  collect(blob_of(lifetime_seconds(1)));
  EXPECT_EQ(c.snapshots.size(), kMaxGnsSnapshots);
  EXPECT_EQ(c.snapshots_dropped, 0u);
  collect(blob_of(lifetime_seconds(2)));
  EXPECT_EQ(c.snapshots.size(), kMaxGnsSnapshots);
  EXPECT_EQ(c.snapshots_dropped, 1u);
  EXPECT_EQ(c.decoded_blobs, 2u);
  ASSERT_TRUE(c.client.lifetime);
  // The dropped blob's statistics still replace the lifetime sample.
  EXPECT_EQ(c.client.lifetime->stats.connected_seconds(), 2u);
}

TEST(GnsWireStatsCollect, SnapshotJsonBudget) {
  struct Case {
    std::uint64_t retained;
    std::uint64_t length;
    bool fits;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Each pair checks a boundary: the per-snapshot limit of 98'304 bytes, the total of 2'097'152
  // bytes, and both when added together. The two cases with the maximum value would wrap if the
  // check added them.
  const std::vector<Case> cases = {
      {0, 98'304, true},          {0, 98'305, false},         {2'097'000, 152, true},
      {2'097'000, 153, false},    {2'000'000, 97'152, true},  {2'000'000, 97'153, false},
      {2'097'152, 0, true},       {2'097'152, 1, false},      {max, 1, false},
      {1, max, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(gns_snapshot_json_fits(k.retained, k.length), k.fits) << k.retained << " + " << k.length;
  }
}

// With 2,097,000 bytes of history a snapshot of 152 JSON bytes still fits, one of 153
// does not; the two blobs differ in the digits of their ping.
TEST_F(Collector, TheHistoryKeepsAtMost2097152JsonBytes) {
  const GnsWireStatsBlob bytes_152 = blob_of(instantaneous_ping(3), Side::kClient, 0, start);
  const GnsWireStatsBlob bytes_153 = blob_of(instantaneous_ping(30), Side::kClient, 0, start);
  // A one-digit ping and a two-digit ping differ by one JSON byte. This first loop shows the
  // lengths are 152 and 153 before relying on them.
  for (const auto& [blob, length] : {std::pair{bytes_152, 152u}, std::pair{bytes_153, 153u}}) {
    GnsWireStatsCollector measure(queue, start, wall);
    queue->push(blob);
    collect_gns_wire_stats_blobs(measure);
    ASSERT_EQ(measure.retained_json_bytes, length);
  }
  for (const auto& [blob, kept] : {std::pair{bytes_152, true}, std::pair{bytes_153, false}}) {
    GnsWireStatsCollector full(queue, start, wall);
    full.retained_json_bytes = 2'097'000;
    queue->push(blob);
    collect_gns_wire_stats_blobs(full);
    EXPECT_EQ(full.snapshots.size(), kept ? 1u : 0u);
    EXPECT_EQ(full.snapshots_dropped, kept ? 0u : 1u);
    // A kept snapshot brings the total to 2'097'152 exactly, and a dropped one leaves it at
    // 2'097'000.
    EXPECT_EQ(full.retained_json_bytes, kept ? 2'097'152u : 2'097'000u);
    // The instantaneous sample is kept whether the snapshot fits or not.
    EXPECT_TRUE(full.client.current);
  }
}

// A → B → A: two changes; a change clears both samples before the new blob's statistics
// are looked at, also when that blob has none.
TEST_F(Collector, ConnectionChangesClearTheSide) {
  CMsgSteamSocketsUdpStats both = instantaneous_ping(10);
  both.mutable_stats()->mutable_lifetime()->set_connected_seconds(1);
  collect(blob_of(both, Side::kClient, 0xA));
  EXPECT_EQ(c.client.connection_id, 0xAu);
  EXPECT_EQ(c.client.connection_changes, 0u);
  EXPECT_TRUE(c.client.current && c.client.lifetime);

  // A flags-only blob with a new id still counts a change and clears both samples.
  collect(blob_of(flags_only(), Side::kClient, 0xB));
  EXPECT_EQ(c.client.connection_id, 0xBu);
  EXPECT_EQ(c.client.connection_changes, 1u);
  EXPECT_FALSE(c.client.current);
  EXPECT_FALSE(c.client.lifetime);

  // The same id again counts no change.
  collect(blob_of(instantaneous_ping(20), Side::kClient, 0xB));
  EXPECT_EQ(c.client.connection_changes, 1u);
  ASSERT_TRUE(c.client.current);

  // Returning to A counts a second change. Only the lifetime sample from this blob survives the
  // clearing.
  collect(blob_of(lifetime_seconds(5), Side::kClient, 0xA));
  EXPECT_EQ(c.client.connection_id, 0xAu);
  EXPECT_EQ(c.client.connection_changes, 2u);
  EXPECT_FALSE(c.client.current);
  ASSERT_TRUE(c.client.lifetime);
  EXPECT_EQ(c.client.lifetime->stats.connected_seconds(), 5u);

  EXPECT_FALSE(c.server.connection_id);
  EXPECT_EQ(c.server.connection_changes, 0u);
}

TEST_F(Collector, EmptyStatisticsKeepTheOlderSample) {
  CMsgSteamSocketsUdpStats both = instantaneous_ping(10);
  both.mutable_stats()->mutable_lifetime()->set_connected_seconds(1);
  const GnsWireStatsBlob first = blob_of(both, Side::kClient, 7, start + 1s);
  collect(first);

  CMsgSteamSocketsUdpStats empty_instantaneous = lifetime_seconds(2);
  // This makes the instantaneous submessage present but empty, so it carries no fields and must
  // not replace the older sample.
  empty_instantaneous.mutable_stats()->mutable_instantaneous();
  const GnsWireStatsBlob second = blob_of(empty_instantaneous, Side::kClient, 7, start + 2s);
  collect(second);
  ASSERT_TRUE(c.client.current);
  EXPECT_EQ(c.client.current->stats.ping_ms(), 10u);
  EXPECT_EQ(c.client.current->raw_protobuf, raw(first));
  EXPECT_EQ(c.client.current->captured_at, first.captured_at);
  ASSERT_TRUE(c.client.lifetime);
  EXPECT_EQ(c.client.lifetime->stats.connected_seconds(), 2u);
  EXPECT_EQ(c.client.lifetime->raw_protobuf, raw(second));

  CMsgSteamSocketsUdpStats neither;
  // The statistics are present but empty, so a snapshot is still kept with empty fields while both
  // samples stay as they were.
  neither.mutable_stats();
  collect(blob_of(neither, Side::kClient, 7, start + 3s));
  ASSERT_EQ(c.snapshots.size(), 3u);
  EXPECT_TRUE(c.snapshots[2].has_stats());
  EXPECT_TRUE(c.snapshots[2].stats().fields().empty());
  EXPECT_EQ(c.client.lifetime->stats.connected_seconds(), 2u);
  EXPECT_EQ(c.client.current->stats.ping_ms(), 10u);
}

// Blobs are untrusted: every prefix and single bit flip of a full blob is either decoded,
// and then kept as a snapshot (nothing of a decoded blob fails to write), or counted as a
// decode error.
TEST_F(Collector, DamagedBlobsAreDecodedOrCounted) {
  const std::string whole = full_blob_message().SerializeAsString();
  const std::vector<std::uint8_t> bytes(whole.begin(), whole.end());
  std::vector<GnsWireStatsBlob> blobs;
  // The blobs are every prefix from 0 bytes up to the whole message, followed by every single-bit
  // flip.
  for (std::size_t n = 0; n <= bytes.size(); ++n) blobs.push_back(blob_of(std::span(bytes.data(), n)));
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::vector<std::uint8_t> flipped = bytes;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    blobs.push_back(blob_of(flipped));
  }
  std::uint64_t with_stats = 0;
  for (const GnsWireStatsBlob& blob : blobs) {
    // The expected snapshot count comes from decoding each blob directly.
    auto decoded = udp_stats_decode(std::span(blob.bytes.data(), blob.length));
    with_stats += decoded && decoded->has_stats() ? 1 : 0;
  }
  std::uint64_t snapshots = 0;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    queue->push(blobs[i]);
    // The blobs are collected in batches of 64, plus a last partial batch. The history and its
    // byte count are reset after each batch so that neither bound drops a snapshot, which lets the
    // count equal with_stats.
    if (queue->size() < kGnsBlobsPerCollect && i + 1 < blobs.size()) continue;
    collect_gns_wire_stats_blobs(c);
    snapshots += c.snapshots.size();
    c.snapshots.clear();
    c.retained_json_bytes = 0;
  }
  // Each blob ends up either decoded or counted as a decode error, never both and never neither.
  EXPECT_EQ(c.decoded_blobs + c.decode_errors, blobs.size());
  EXPECT_GT(c.decoded_blobs, 0u);
  EXPECT_GT(c.decode_errors, 0u);
  EXPECT_EQ(c.snapshots_dropped, 0u);
  EXPECT_GT(snapshots, 0u);
  EXPECT_EQ(snapshots, with_stats);
}

}  // namespace
}  // namespace tolv::gns_wire_stats
