/*
 * Tests of the flow table's counting operations, run against a fixture's runtime context and its
 * controllable clock. Each test drives the public counting calls and then reads the FlowStats
 * records in `ctx.flows` directly. Together they check that records and ids are made on first
 * sight, that counters saturate, and that the first captured packet of a period takes the baseline
 * and claims a waiting session handle. They also check which payloads reach a wire-statistics
 * capture and how a session handle stops accounting once its recording ends.
 */
#include "runtime/route_activation/flow_table.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "gns_wire_stats/gns_wire_stats_collector.hpp"
#include "runtime/route_activation/runtime_test_support.hpp"

namespace tolv::runtime {
namespace {

using testing::ContextFixture;
using testing::v4;

class FlowTable : public ::testing::Test, protected ContextFixture {
 protected:
  const util::SocketAddress a = v4(10, 0, 0, 1, 27015);
  const util::SocketAddress b = v4(10, 0, 0, 2, 27015);
  // Same address as `a` but another port, so it gets a record of its own.
  const util::SocketAddress c = v4(10, 0, 0, 1, 27016);
};

// Three different calls each create a record, so ids follow the order of first sight (1, 2, 3)
// whichever call came first.
TEST_F(FlowTable, AnyFirstCountingCreatesTheRecordWithIdsInOrderOfFirstSight) {
  count_flow_drop(ctx, a, 40);
  count_flow_injected(ctx, b, std::nullopt, 10);
  count_flow_event(ctx, c, 10, std::nullopt);
  count_flow_drop(ctx, a, 41);
  ASSERT_EQ(ctx.flows.size(), 3u);
  EXPECT_EQ(ctx.flows.at(a).flow_id, 1u);
  EXPECT_EQ(ctx.flows.at(b).flow_id, 2u);
  EXPECT_EQ(ctx.flows.at(c).flow_id, 3u);
  const FlowStats& only_drops = ctx.flows.at(a);
  EXPECT_EQ(only_drops.drops, 2u);
  // A drop also records the payload length, so the second drop's 41 replaces the first drop's 40.
  EXPECT_EQ(only_drops.last_payload_len, 41u);
  EXPECT_EQ(only_drops.intercepted + only_drops.direct_sent + only_drops.returns + only_drops.injected, 0u);
  EXPECT_EQ(only_drops.routes_resolved, 0u);
  // find_flow never creates a record, so an unseen address answers null.
  EXPECT_EQ(find_flow(ctx, v4(1, 2, 3, 4, 5)), nullptr);
}

// From UINT64_MAX - 1 the next id is UINT64_MAX, and it stays there, so two records can end up
// with the same top id.
TEST_F(FlowTable, FlowIdsSaturateInsteadOfWrapping) {
  ctx.next_flow_id = UINT64_MAX - 1;
  EXPECT_EQ(flow_entry(ctx, a).flow_id, UINT64_MAX);
  EXPECT_EQ(flow_entry(ctx, b).flow_id, UINT64_MAX);
}

// The baseline takes the flow's counters as they stand when the first packet arrives:
// overlay_selected 100 becomes the baseline's game_packets, and returns 7 its returns.
TEST_F(FlowTable, OnlyTheFirstCapturedPacketOfAPeriodTakesTheBaseline) {
  const std::vector<std::uint8_t> payload(20, 0x01);
  FlowStats& flow = flow_entry(ctx, a);
  flow.overlay_selected = 100;
  flow.returns = 7;
  flow.intercepted = 3;
  const Instant first = now();
  mark_flow_routed(ctx, a, payload, first);
  EXPECT_TRUE(flow.accounting_started);
  EXPECT_EQ(flow.first_packet_baseline.game_packets, 100u);
  EXPECT_EQ(flow.first_packet_baseline.returns, 7u);
  EXPECT_EQ(flow.accounting_packet_mark, 10u);
  EXPECT_EQ(flow.first_seen_at, first);
  // Raising overlay_selected before a second packet must leave the baseline at 100 and
  // first_seen_at at the first instant.
  flow.overlay_selected = 150;
  advance(std::chrono::seconds(1));
  mark_flow_routed(ctx, a, payload, now());
  EXPECT_EQ(flow.first_packet_baseline.game_packets, 100u);
  EXPECT_EQ(flow.first_seen_at, first);
  // intercepted started at 3 and each of the two calls adds one, giving 5.
  EXPECT_EQ(flow.intercepted, 5u);
  EXPECT_EQ(flow.last_payload_len, 20u);
}

TEST_F(FlowTable, DirectSendsSplitByReason) {
  struct Case {
    std::optional<std::uint8_t> reason;
    bool fallback;
  };
  // Reasons 12, 13 and 17 count as fallbacks; 11, 18 and no reason count as plain direct sends.
  const std::vector<Case> cases = {{12, true}, {13, true}, {17, true}, {11, false}, {18, false}, {std::nullopt, false}};
  for (const Case& k : cases) {
    // A fresh context for each case keeps every count starting from zero.
    RuntimeContext fresh = new_runtime_context(clock);
    count_flow_event(fresh, a, 60, k.reason);
    const FlowStats& flow = fresh.flows.at(a);
    // value_or(255) labels the no-reason case in a failure message.
    EXPECT_EQ(flow.direct_fallback, k.fallback ? 1u : 0u) << int(k.reason.value_or(255));
    EXPECT_EQ(flow.direct_sent, k.fallback ? 0u : 1u) << int(k.reason.value_or(255));
    // Every direct send stamps the clock's current unix milliseconds as the flow's last outbound
    // time.
    EXPECT_EQ(flow.last_outbound_at_ms, state::unix_millis(*clock));
  }
}

// A capture that keeps a copy of each offered payload and its direction for the tests to inspect.
class RecordingCapture : public GnsWireStatsCapture {
 public:
  void offer(std::span<const std::uint8_t> payload, std::uint8_t direction, Instant) override {
    offers.emplace_back(payload.begin(), payload.end());
    directions.push_back(direction);
  }
  void finish(std::string_view reason) override { finished.emplace_back(reason); }
  std::vector<std::vector<std::uint8_t>> offers;
  std::vector<std::uint8_t> directions;
  std::vector<std::string> finished;
};

TEST_F(FlowTable, OnlyGnsShapedPayloadsAreOfferedToTheCapture) {
  struct Case {
    std::vector<std::uint8_t> payload;
    bool offered;
  };
  // The table fixes, case by case, which payloads mark_flow_routed passes to the capture.
  const std::vector<Case> cases = {
      {{}, false},
      {{0x81, 0x00, 0x00}, true},
      {{0x80, 0x00, 0x00, 0x00, 0x00}, false},
      {{0x01, 0x00, 0x00, 0x00, 0x00}, false},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false},
      {{0xFF, 0xFF, 0xFF}, true},
      {{0xFF, 0xFF, 0xFF, 0xFE, 0x00}, true},
  };
  for (const Case& k : cases) {
    RuntimeContext fresh = new_runtime_context(clock);
    auto capture = std::make_shared<RecordingCapture>();
    flow_entry(fresh, a).gns_capture = capture;
    mark_flow_routed(fresh, a, k.payload, now());
    EXPECT_EQ(capture->offers.size(), k.offered ? 1u : 0u) << k.payload.size();
    if (k.offered) {
      // Packets captured on the way out are offered with the outbound direction.
      EXPECT_EQ(capture->directions.at(0), kGnsDirectionOutbound);
    }
    // Each packet counts as intercepted whether or not it was offered.
    EXPECT_EQ(fresh.flows.at(a).intercepted, 1u);
  }
}

// A capture that queues what it is offered, as the game integration's does.
class QueueingCapture : public GnsWireStatsCapture {
 public:
  // Maps the direction to a blob side and cuts the payload to the blob's buffer before pushing it
  // onto the capture's queue.
  void offer(std::span<const std::uint8_t> payload, std::uint8_t direction, Instant at) override {
    gns_wire_stats::GnsWireStatsBlob blob;
    blob.captured_at = at;
    blob.side = direction == kGnsDirectionOutbound ? gns_wire_stats::GnsWireStatsSide::kClient
                                                   : gns_wire_stats::GnsWireStatsSide::kServer;
    blob.length = std::min(payload.size(), blob.bytes.size());
    std::copy_n(payload.begin(), blob.length, blob.bytes.begin());
    queue()->push(blob);
  }
  void finish(std::string_view) override {}
};

// The packet path offers into the capture's queue and goes on when it is full; the
// worker's collector drains that same queue.
TEST_F(FlowTable, OffersReachTheCollectorThroughTheCapturesQueue) {
  auto capture = std::make_shared<QueueingCapture>();
  flow_entry(ctx, a).gns_capture = capture;
  const std::vector<std::uint8_t> payload = {0x81, 0x00, 0x00};
  // 70 offers go in; the queue is expected to keep 64 and to count the 6 it overwrote.
  for (int i = 0; i < 70; ++i) mark_flow_routed(ctx, a, payload, now());
  EXPECT_EQ(capture->queue()->queue_overwritten.load(), 6u);

  gns_wire_stats::GnsWireStatsCollector collector(capture->queue(), now(), {});
  gns_wire_stats::collect_gns_wire_stats_blobs(collector);
  // Each of the 64 kept blobs is either decoded or counted as an error, and draining leaves the
  // queue empty.
  EXPECT_EQ(collector.decoded_blobs + collector.decode_errors, 64u);
  EXPECT_EQ(capture->queue()->size(), 0u);
}

// Each counter starts at or next to UINT64_MAX, and every call must leave it pinned at the top
// instead of wrapping to zero.
TEST_F(FlowTable, CountersSaturateAtTheTop) {
  FlowStats& flow = flow_entry(ctx, a);
  flow.intercepted = UINT64_MAX;
  flow.overlay_selected = UINT64_MAX;
  flow.overlay_sent = UINT64_MAX - 1;
  flow.injected = UINT64_MAX;
  flow.game_injection_accepted = UINT64_MAX;
  flow.drops = UINT64_MAX;
  mark_flow_routed(ctx, a, std::vector<std::uint8_t>{1}, now());
  count_overlay_game_packet(ctx, a, 9, 1);
  // overlay_sent starts at UINT64_MAX - 1, and the outcome's copies push it past the top, so it
  // stops at UINT64_MAX.
  add_overlay_send_counts(ctx, a, {3, 4, 0, 0});
  record_flow_return_injected(ctx, a, 5, 1);
  count_flow_drop(ctx, a, 1);
  EXPECT_EQ(flow.intercepted, UINT64_MAX);
  EXPECT_EQ(flow.accounting_packet_mark, UINT64_MAX);
  EXPECT_EQ(flow.overlay_selected, UINT64_MAX);
  EXPECT_EQ(flow.overlay_sent, UINT64_MAX);
  EXPECT_EQ(flow.injected, UINT64_MAX);
  EXPECT_EQ(flow.game_injection_accepted, UINT64_MAX);
  EXPECT_EQ(flow.drops, UINT64_MAX);
  // The sequence is still recorded when the counters beside it are saturated.
  EXPECT_EQ(flow.last_sequence, 5u);
}

// The first outcome's copies add up to more than 32 bits and count as UINT32_MAX; the second adds
// 2, so the total is UINT32_MAX + 2. Failures total 4 and chaos drops 2 over the two calls.
TEST_F(FlowTable, OverlaySendCountsAddTheirCopiesWithTheCopySumCappedAt32Bits) {
  add_overlay_send_counts(ctx, a, {UINT32_MAX, 5, 2, 3});
  add_overlay_send_counts(ctx, a, {1, 1, 0, 1});
  const FlowStats& flow = ctx.flows.at(a);
  EXPECT_EQ(flow.overlay_sent, std::uint64_t{UINT32_MAX} + 2);
  EXPECT_EQ(flow.overlay_copy_failures, 4u);
  EXPECT_EQ(flow.overlay_copies_chaos_dropped, 2u);
}

// The handle is queued and claimed 3 ms later, so its start offset is 3,000,000 ns.
TEST_F(FlowTable, TheFirstPacketClaimsAWaitingSessionHandle) {
  auto handle = testing::queue_session_handle(ctx, now());
  advance(std::chrono::milliseconds(3));
  auto got = mark_flow_routed(ctx, a, std::vector<std::uint8_t>{1, 2}, now());
  EXPECT_EQ(got, handle);
  EXPECT_TRUE(ctx.session_handles_outstanding);
  EXPECT_EQ(handle->start_offset_ns.load(), 3'000'000u);
  EXPECT_EQ(session_metrics_for_flow(ctx, a), handle);
  // A later packet of the same period claims nothing more.
  auto second = testing::queue_session_handle(ctx, now());
  mark_flow_routed(ctx, a, std::vector<std::uint8_t>{1}, now());
  // The second queued handle keeps its unclaimed marker, because only the first packet of a period
  // claims one.
  EXPECT_EQ(second->start_offset_ns.load(), packet_analysis::kUnclaimed);
  // Ended recording no longer accounts for the flow.
  handle->closed.store(1);
  // Once the handle is closed, session_metrics_for_flow answers null, but the flow's record still
  // holds the handle.
  EXPECT_EQ(session_metrics_for_flow(ctx, a), nullptr);
  EXPECT_EQ(count_flow_return(ctx, a, 1, 1), handle);  // the return count still hands it back
}

// Returns still count on the flow after the handle is abandoned, but the handle's total stops at
// the one return it saw while live.
TEST_F(FlowTable, ReturnsAreRecordedOnALiveRecorderOnly) {
  auto handle = testing::queue_session_handle(ctx, now());
  mark_flow_routed(ctx, a, std::vector<std::uint8_t>{1}, now());
  record_flow_return(ctx, a, v4(192, 0, 2, 1, 4000), 77, 30, now(), 2);
  EXPECT_EQ(handle->total.load(), 1u);
  handle->abandoned.store(1);
  record_flow_return(ctx, a, v4(192, 0, 2, 1, 4000), 78, 30, now(), 2);
  EXPECT_EQ(handle->total.load(), 1u);
  const FlowStats& flow = ctx.flows.at(a);
  EXPECT_EQ(flow.returns, 2u);
  EXPECT_EQ(flow.last_sequence, 78u);
}

}  // namespace
}  // namespace tolv::runtime
