/*
 * Tests how a wire-stats session ends and how its report is split into chunks. The Report fixture
 * builds a collector over a shared queue, with a fixed monotonic start and wall time. Each test
 * pushes blobs onto that queue and calls finish, which drains them into an optional
 * Cs2GnsWireStats. It then checks the captured log events and the JSON of the chunks that
 * chunk_gns_wire_stats returns. The chunk tests build snapshots whose JSON has an exact length, so
 * they can probe where kGnsChunkJsonLimit makes a cut.
 */
#include "gns_wire_stats/gns_wire_stats_report.hpp"

#include <gtest/gtest.h>

#include "gns_wire_stats/gns_test_support.hpp"
#include "logging/capture.hpp"
#include "proto/json/tolv_api_json.hpp"

namespace tolv::gns_wire_stats {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace api = ::tolv::api::v1;

// Destination of every finished session. Its printed form is checked as the "dst" log field and as
// destinationAddr.
const util::SocketAddress kServer = util::SocketAddress::v4(0xC0000201u, 27015);

class Report : public ::testing::Test {
 protected:
  // Ages and the collection duration are measured from this instant. For example, finish(start +
  // 2500ms) gives collectionDurationMs 2500.
  const Instant start = Instant{} + 1h;
  const WallTime wall = WallTime{} + std::chrono::seconds(1'700'000'000);
  std::shared_ptr<GnsWireStatsQueue> queue = std::make_shared<GnsWireStatsQueue>();
  // Declared after queue, so the queue exists before the collector is built over it.
  GnsWireStatsCollector collector{queue, start, wall};

  // Moves the collector out, so each test can call finish only once.
  std::optional<api::Cs2GnsWireStats> finish(Instant end) {
    return finish_gns_wire_stats_session(std::move(collector), "s-1", kServer,
                                         "TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT", end);
  }
};

// Counters and blobs without any statistics give no report. They give exactly one "unavailable"
// event that carries the counters, and no session summary.
TEST_F(Report, NoStatisticsNoReport) {
  logging::CaptureSink capture;
  queue->malformed_packets = 3;
  queue->oversized_blobs = 1;
  queue->blobs_seen = 5;
  // One byte that does not decode as protobuf; it accounts for decode_errors 1.
  const std::uint8_t not_protobuf[] = {0xFF};
  queue->push(blob_of(std::span(not_protobuf)));
  CMsgSteamSocketsUdpStats flags;
  flags.set_flags(1);
  queue->push(blob_of(flags));  // a connection id and counters make no report
  // Both blobs are drained at finish, yet neither holds statistics, so no report comes back.
  EXPECT_EQ(finish(start + 2s), std::nullopt);
  const auto events = capture.find("gns wire stats unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tolv_service::gns_wire_stats");
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{{"traffic_session_id", "s-1"},
                                                                             {"dst", "192.0.2.1:27015"},
                                                                             {"blobs_seen", "5"},
                                                                             {"decoded_blobs", "1"},
                                                                             {"malformed_packets", "3"},
                                                                             {"oversized_blobs", "1"},
                                                                             {"decode_errors", "1"},
                                                                             {"snapshots_dropped", "0"}}) {
    // Streams the field name so a failure says which field differs.
    EXPECT_EQ(events[0].field(name), value) << name;
  }
  EXPECT_FALSE(capture.contains("gns wire stats session summary"));
}

TEST_F(Report, OneSideWithoutSnapshotsIsOneChunkNumberedZero) {
  logging::CaptureSink capture;
  // No snapshot fits any more, but the statistics are kept.
  collector.retained_json_bytes = kMaxGnsHistoryJsonBytes;
  CMsgSteamSocketsUdpStats ping;
  ping.mutable_stats()->mutable_instantaneous()->set_ping_ms(21);
  // Server-side blob with connection id 9 at start + 500ms. At end start + 2500ms its
  // current_age_ms is 2500 - 500 = 2000.
  queue->push(blob_of(ping, GnsWireStatsSide::kServer, 9, start + 500ms));
  auto report = finish(start + 2500ms);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->has_client_reported());
  ASSERT_TRUE(report->has_server_reported());
  EXPECT_EQ(report->server_reported().current_age_ms(), 2000u);
  EXPECT_EQ(report->collection_duration_ms(), 2500u);
  // The history budget is already full, so the blob's snapshot is dropped. That gives
  // snapshots_dropped 1 and the "history incomplete" event before the summary.
  EXPECT_EQ(report->health().snapshots_dropped(), 1u);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "gns wire stats history incomplete");
  EXPECT_EQ(events[1].message, "gns wire stats session summary");
  // A side that reported nothing is still logged, with null values and zero connection changes.
  EXPECT_EQ(events[1].field("client_reported"),
            R"({"connection_id":null,"connection_changes":0,"current":null,"current_age_ms":null,"lifetime":null,"lifetime_age_ms":null})");
  EXPECT_EQ(events[1].field("server_reported"),
            R"({"connection_id":9,"connection_changes":0,"current":{"ping_ms":21},"current_age_ms":2000,"lifetime":null,"lifetime_age_ms":null})");

  // Without snapshots a report still makes exactly one chunk, with index 0.
  auto chunks = chunk_gns_wire_stats(std::move(*report));
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  std::string json;
  ASSERT_TRUE(proto_json::serialize_cs2_gns_wire_stats(chunks->front(), json));
  // The chunk JSON omits the client side. It writes 64-bit counts such as collectionDurationMs as
  // strings and ping_ms as a double.
  EXPECT_EQ(json,
            R"({"trafficSessionId":"s-1","destinationAddr":"192.0.2.1:27015",)"
            R"("endReason":"TRAFFIC_SESSION_END_REASON_IDLE_TIMEOUT","collectionDurationMs":"2500",)"
            R"("serverReported":{"connectionId":9,"current":{"ping_ms":21.0},"currentAgeMs":"2000",)"
            R"("currentRawProtobuf":"CgQKAigV"},)"
            R"("health":{"decodedBlobs":"1","snapshotsDropped":"1"},"eventName":"cs2.gns_wire_stats",)"
            R"("decoderSchemaRevision":"d534c19aa760df3fb75fd20db13ba1932b8a5463"})");
}

// A snapshot whose JSON is exactly `length` bytes.
api::Cs2GnsStatsSnapshot snapshot_of_length(std::size_t length) {
  // The loop below adds a raw_protobuf of growing size and tries several connection ids until the
  // JSON length matches.
  api::Cs2GnsStatsSnapshot s;
  s.set_reporter(api::CS2_GNS_STATS_REPORTER_CLIENT);
  s.set_elapsed_ms(1);
  std::string json;
  s.set_connection_id(0);
  EXPECT_TRUE(proto_json::serialize_cs2_gns_stats_snapshot(s, json));
  // Four base64 characters per three raw bytes, plus the member's own text.
  const std::size_t near = length > json.size() + 64 ? (length - json.size() - 64) / 4 * 3 : 0;
  // Base64 output grows in steps of four characters per three raw bytes. Trying ids with different
  // digit counts changes the length by a few bytes, so the gaps between those steps can be hit.
  for (std::size_t raw = near;; ++raw) {
    s.set_raw_protobuf(std::string(raw, 'x'));
    for (std::uint32_t id : {0u, 1u, 12u, 123u}) {
      s.set_connection_id(id);
      json.clear();
      EXPECT_TRUE(proto_json::serialize_cs2_gns_stats_snapshot(s, json));
      if (json.size() == length) return s;
      // The loop treats id 0 as the shortest form. Once it overshoots, larger raw sizes only grow
      // longer, so no exact length is left to find.
      if (id == 0 && json.size() > length) {
        ADD_FAILURE() << "no snapshot of " << length << " bytes";
        return s;
      }
    }
  }
}

// Serialized length of a whole report, the quantity the chunk limit is checked against.
std::size_t json_length(const api::Cs2GnsWireStats& report) {
  std::string json;
  EXPECT_TRUE(proto_json::serialize_cs2_gns_wire_stats(report, json));
  return json.size();
}

TEST(ChunkGnsWireStats, CutsAtTheEstimateOf196608Bytes) {
  api::Cs2GnsWireStats skeleton;
  skeleton.set_traffic_session_id("s-1");
  skeleton.set_event_name("cs2.gns_wire_stats");
  // Allowance for a chunk's fixed members on top of the skeleton's own JSON.
  const std::size_t base = json_length(skeleton) + 128;
  const std::size_t first = 100'000;
  for (const std::size_t extra : {0, 1}) {
    api::Cs2GnsWireStats report = skeleton;
    *report.add_snapshots() = snapshot_of_length(first);
    *report.add_snapshots() = snapshot_of_length(kGnsChunkJsonLimit - base - (first + 1) - 1 + extra);
    auto chunks = chunk_gns_wire_stats(report);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_EQ(chunks->size(), extra == 0 ? 1u : 2u);
    for (std::uint32_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      EXPECT_EQ(chunk.snapshot_chunk_index(), i);
      EXPECT_EQ(chunk.snapshot_chunk_count(), chunks->size());
      EXPECT_EQ(chunk.traffic_session_id(), "s-1");
      // Every chunk, split or not, serializes within the limit.
      EXPECT_LE(json_length(chunk), kGnsChunkJsonLimit);
    }
    if (extra == 1) {
      // A split keeps the snapshots in order: the first chunk has the first snapshot and the
      // second chunk has the other.
      EXPECT_EQ((*chunks)[0].snapshots(0).raw_protobuf(), report.snapshots(0).raw_protobuf());
      EXPECT_EQ((*chunks)[1].snapshots(0).raw_protobuf(), report.snapshots(1).raw_protobuf());
    }
  }
}

TEST(ChunkGnsWireStats, OversizedSkeleton) {
  api::Cs2GnsWireStats report;
  // The session id alone already reaches the JSON limit.
  report.set_traffic_session_id(std::string(kGnsChunkJsonLimit, 'i'));
  // Without snapshots the report goes as it is.
  auto alone = chunk_gns_wire_stats(report);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 1u);
  // With one, every chunk would be too long: nothing goes.
  *report.add_snapshots() = snapshot_of_length(200);
  auto chunks = chunk_gns_wire_stats(report);
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error(), "gns wire stats chunk exceeds json byte limit");
}

TEST(ChunkGnsWireStats, ALargeSnapshotIsNeverAloneOutsideAChunk) {
  api::Cs2GnsWireStats report;
  // Cut greedily in order. 1000 + 98000 fit, but a third snapshot would pass the limit; two 98000
  // snapshots fit together; the last 1000 starts a third chunk.
  for (std::size_t length : {1000, 98'000, 98'000, 98'000, 1000}) *report.add_snapshots() = snapshot_of_length(length);
  auto chunks = chunk_gns_wire_stats(report);
  ASSERT_TRUE(chunks);
  std::vector<int> sizes;
  for (const auto& chunk : *chunks) sizes.push_back(chunk.snapshots_size());
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
}

}  // namespace
}  // namespace tolv::gns_wire_stats
