// The analytics event schema in its stored binary form: field numbers and keys as the
// telemetry outbox holds them, and round trips of filled events through our codec and
// libprotobuf's.

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "proto/codec/codec.hpp"
#include "proto/codec/test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_codec {
namespace {

using namespace test_support;
namespace pb = tolv::api::v1;
using google::protobuf::util::MessageDifferencer;

const GoldenRow kKeys[] = {
    {"payload 10", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_session_started(); }), "52 00"},
    {"payload 12", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_feedback_submitted(); }), "62 00"},
    {"payload 15", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_measurement_failed(); }), "7a 00"},
    {"payload 16", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_game_session_network_sample_batch(); }),
     "82 01 00"},
    {"payload 17", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_route_request_completed(); }), "8a 01 00"},
    {"payload 20", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_game_session_packet_sequence_batch(); }),
     "a2 01 00"},
    {"payload 25", make<pb::AnalyticsEvent>([](auto& e) { e.mutable_cs2_gns_wire_stats(); }), "ca 01 00"},
    {"id, time and payload 23",
     make<pb::AnalyticsEvent>([](auto& e) {
       e.set_event_id("e");
       e.mutable_occurred_at();
       e.mutable_cs2_console_log_discovery()->set_found(true);
     }),
     "0a 01 65 12 00 ba 01 02 10 01"},
    {"empty routing snapshot", make<pb::RouteRequestCompleted>([](auto& r) { r.mutable_routing_snapshot(); }),
     "1a 00"},
    {"destination nodes seq is 8",
     make<pb::RoutingSnapshot>([](auto& s) {
       s.set_destination_endpoints_seq(9);
       s.set_destination_nodes_seq(4);
     }),
     "28 09 40 04"},
    {"topology false", make<pb::RouteResponseRoute>([](auto& r) { r.set_topology_complete(false); }), "38 00"},
    {"decision evidence is 16",
     make<pb::RouteSelectionDecided>([](auto& d) {
       d.set_decision_id("");
       d.mutable_decision_evidence();
     }),
     "7a 00 82 01 00"},
    {"context attributes are 20, match id 14",
     make<pb::SessionContext>([](auto& c) {
       c.set_pendra_match_id("");
       c.mutable_attributes();
     }),
     "72 00 a2 01 00"},
    {"session started skips 4",
     make<pb::SessionStarted>([](auto& s) {
       s.set_client_reported_access_network_type(pb::CLIENT_REPORTED_ACCESS_NETWORK_TYPE_WIFI);
     }),
     "28 01"},
    {"metrics cqs are 21 and 22",
     make<pb::SessionMetrics>([](auto& m) {
       m.mutable_direct_match_cqs();
       m.mutable_overlay_match_cqs();
     }),
     "aa 01 00 b2 01 00"},
    {"first-mile times unpacked",
     make<pb::GameSessionFirstMilePath>([](auto& p) {
       p.add_client_tx_us(5);
       p.add_client_tx_us(300);
       p.add_present(1);
       p.set_copy_index(0);
     }),
     "18 00 20 05 20 ac 02 40 01"},
    {"accounting observation counters",
     make<pb::PacketAccountingObservation>([](auto& o) {
       o.set_scope(pb::PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE);
       o.set_other_packets_dropped(0);
     }),
     "18 01 70 00"},
    {"wire stats health 7, chunk count 12",
     make<pb::Cs2GnsWireStats>([](auto& w) {
       w.mutable_health();
       w.set_snapshot_chunk_count(2);
     }),
     "3a 00 60 02"},
    {"sequence record monotonic time", make<pb::PacketSequenceRecord>([](auto& r) { r.set_monotonic_time_ns(-1); }),
     "30 ff ff ff ff ff ff ff ff ff 01"},
};

TEST(AnalyticsEventSchema, FieldsSitAtTheirStoredNumbers) {
  for (const GoldenRow& row : kKeys) {
    const auto message = row.build();
    const Bytes bytes = encode(*message);
    EXPECT_EQ(to_hex(bytes), to_hex(hex(row.expected))) << row.name;
    std::unique_ptr<google::protobuf::Message> back(message->New());
    ASSERT_TRUE(decode_into(bytes, *back).has_value()) << row.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*message, *back)) << row.name;
  }
}

TEST(AnalyticsEventSchema, FilledEventsRoundTripThroughBothCodecs) {
  RandomFiller::Options options;
  options.max_depth = 6;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    pb::AnalyticsEvent event;
    RandomFiller(seed, options).fill(event);
    const Bytes ours = encode(event);
    EXPECT_EQ(ours.size(), encoded_length(event)) << "seed " << seed;
    auto back = decode<pb::AnalyticsEvent>(std::span<const std::uint8_t>(ours));
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().display();
    EXPECT_TRUE(MessageDifferencer::Equals(event, *back)) << "seed " << seed;
    pb::AnalyticsEvent theirs;
    ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << "seed " << seed;
    EXPECT_TRUE(MessageDifferencer::Equals(event, theirs)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tolv::proto_codec
