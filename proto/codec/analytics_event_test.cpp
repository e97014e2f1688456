// The analytics event schema in its stored binary form: field numbers and keys as the
// telemetry outbox holds them, the bytes of each message's edge cases, and round trips of
// events of every payload kind through our codec and libprotobuf's.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto/codec/analytics_test_events.hpp"
#include "proto/codec/codec.hpp"
#include "proto/codec/engine.hpp"
#include "proto/codec/test_support.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_codec {
namespace {

using namespace test_support;
namespace pb = tolv::api::v1;
namespace gp = google::protobuf;
using google::protobuf::util::MessageDifferencer;

// The eight little-endian bytes of the double 0.0, as a fixed64 field holds them.
const std::string kZeros = "00 00 00 00 00 00 00 00";
// The bytes the rows expect for kNaN: 0x7FF8000000000000 stored little-endian.
const std::string kNaNBytes = "00 00 00 00 00 00 f8 7f";
// -1 as a varint. A negative value is sign-extended to 64 bits, so it takes the ten-byte maximum:
// nine ff bytes, then 01.
const std::string kMinusOne = "ff ff ff ff ff ff ff ff ff 01";

// Each row builds one message and gives the exact hex its encoding must have. The names state the
// field numbers or edge cases each row fixes.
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
       // An empty timestamp is present and writes 12 00.
       e.mutable_occurred_at();
       // Payload 23 has key 23<<3 | 2 = 186, written ba 01. Its body 10 01 is found, field 2, set
       // to true.
       e.mutable_cs2_console_log_discovery()->set_found(true);
     }),
     "0a 01 65 12 00 ba 01 02 10 01"},
    {"empty routing snapshot", make<pb::RouteRequestCompleted>([](auto& r) { r.mutable_routing_snapshot(); }),
     "1a 00"},
    {"destination nodes seq is 8",
     make<pb::RoutingSnapshot>([](auto& s) {
       s.set_destination_endpoints_seq(9);
       // destination_nodes_seq is field 8, so its key is 8<<3 = 0x40; the endpoints seq at field 5
       // gives 0x28.
       s.set_destination_nodes_seq(4);
     }),
     "28 09 40 04"},
    {"topology false", make<pb::RouteResponseRoute>([](auto& r) { r.set_topology_complete(false); }), "38 00"},
    {"decision evidence is 16",
     make<pb::RouteSelectionDecided>([](auto& d) {
       // An empty decision_id that is set is still written, at field 15 (key 7a). The evidence at
       // 16 needs the two-byte key 82 01.
       d.set_decision_id("");
       d.mutable_decision_evidence();
     }),
     "7a 00 82 01 00"},
    {"context attributes are 20, match id 14",
     make<pb::SessionContext>([](auto& c) {
       // The match id at 14 gives key 0x72, and attributes at 20 give 162, written a2 01.
       c.set_pendra_match_id("");
       c.mutable_attributes();
     }),
     "72 00 a2 01 00"},
    {"session started skips 4",
     make<pb::SessionStarted>([](auto& s) {
       // Lands at field 5 (key 28) with value 1, no key for field 4 appears.
       s.set_client_reported_access_network_type(pb::CLIENT_REPORTED_ACCESS_NETWORK_TYPE_WIFI);
     }),
     "28 01"},
    {"metrics cqs are 21 and 22",
     make<pb::SessionMetrics>([](auto& m) {
       // 21<<3 | 2 = 170 gives aa 01, and 22 gives 178, written b2 01.
       m.mutable_direct_match_cqs();
       m.mutable_overlay_match_cqs();
     }),
     "aa 01 00 b2 01 00"},
    {"first-mile times unpacked",
     make<pb::GameSessionFirstMilePath>([](auto& p) {
       // client_tx_us is field 4 written unpacked, so each value has its own key 20. 300 is the
       // varint ac 02: the low seven bits 0x2c with the continuation bit set, then 2.
       p.add_client_tx_us(5);
       p.add_client_tx_us(300);
       p.add_present(1);
       // copy_index set to 0 is still written as 18 00, ahead of field 4; present lands at field 8
       // as 40 01.
       p.set_copy_index(0);
     }),
     "18 00 20 05 20 ac 02 40 01"},
    {"accounting observation counters",
     make<pb::PacketAccountingObservation>([](auto& o) {
       // Scope value 1 is written at field 3. The explicit zero for other_packets_dropped at field
       // 14 gives 70 00, since 14<<3 = 112.
       o.set_scope(pb::PACKET_ACCOUNTING_SCOPE_SESSION_ENDPOINT_AGGREGATE);
       o.set_other_packets_dropped(0);
     }),
     "18 01 70 00"},
    {"wire stats health 7, chunk count 12",
     make<pb::Cs2GnsWireStats>([](auto& w) {
       // An empty health at field 7 gives 3a 00, and the chunk count at field 12 gives 60 02.
       w.mutable_health();
       w.set_snapshot_chunk_count(2);
     }),
     "3a 00 60 02"},
    {"sequence record monotonic time", make<pb::PacketSequenceRecord>([](auto& r) { r.set_monotonic_time_ns(-1); }),
     "30 ff ff ff ff ff ff ff ff ff 01"},

    // Envelope.
    {"empty event", make<pb::AnalyticsEvent>([](auto&) {}), ""},

    // Game integration.
    {"console log not found", make<pb::Cs2ConsoleLogDiscovery>([](auto& d) { d.set_found(false); }), ""},
    {"summary session id present and empty",
     make<pb::Cs2ConnectionNetworkSummary>([](auto& s) { s.set_traffic_session_id(""); }), "12 00"},
    {"peer connection id 0, no changes, empty current",
     make<pb::Cs2GnsPeerWireStats>([](auto& p) {
       // The explicit zero connection_id at field 1 is written as 08 00, but connection_changes
       // set to 0 writes nothing. The empty current at field 3 gives 1a 00.
       p.set_connection_id(0);
       p.set_connection_changes(0);
       p.mutable_current();
     }),
     "08 00 1a 00"},
    {"snapshots in order, unnamed reporter, raw bytes as given",
     make<pb::Cs2GnsWireStats>([](auto& w) {
       // The snapshots at field 10 (key 52) keep their insertion order. Each body is a single
       // field: elapsed_ms at 2, reporter at 3, or raw_protobuf at 6.
       w.add_snapshots()->set_elapsed_ms(1);
       // Reporter 7 is a bare number and is written as 18 07.
       w.add_snapshots()->set_reporter(static_cast<pb::Cs2GnsStatsReporter>(7));
       // The explicit length 2 keeps the embedded zero byte, and the bytes are copied as given: 32
       // 02 ff 00.
       w.add_snapshots()->set_raw_protobuf(std::string("\xff\x00", 2));
     }),
     "52 02 10 01 52 02 18 07 52 04 32 02 ff 00"},

    // Route requests.
    {"route request defaults", make<pb::RouteRequestCompleted>([](auto& r) { r.set_response_elapsed_ms(0); }), ""},
    {"empty destination ip between two",
     make<pb::RouteResponseDestinationGroup>([](auto& g) {
       // An empty element in a repeated string is written as 1a 00, and the element order is kept.
       g.add_destination_ips("a");
       g.add_destination_ips("");
       g.add_destination_ips("b");
     }),
     "1a 01 61 1a 00 1a 01 62"},
    {"topology true", make<pb::RouteResponseRoute>([](auto& r) { r.set_topology_complete(true); }), "38 01"},
    {"cost -0.0 left out", make<pb::RouteResponseRoute>([](auto& r) { r.set_cost(-0.0); }), ""},
    {"cost NaN written", make<pb::RouteResponseRoute>([](auto& r) { r.set_cost(kNaN); }), "11 " + kNaNBytes},
    {"unnamed fallback reason 3",
     make<pb::RouteRequestCompleted>([](auto& r) { r.set_fallback_reason(static_cast<pb::RouteFallbackReason>(3)); }),
     "28 03"},
    {"negative fallback reason takes ten bytes",
     make<pb::RouteResponseNonRoutableDestination>(
         [](auto& d) { d.set_fallback_reason(static_cast<pb::RouteFallbackReason>(-1)); }),
     "10 " + kMinusOne},

    // Route selection and its evidence.
    {"selection defaults", make<pb::RouteSelectionDecided>([](auto&) {}), ""},
    {"selected bundle empty", make<pb::RouteSelectionDecided>([](auto& d) { d.mutable_selected_bundle(); }), "72 00"},
    {"direct reason 17",
     make<pb::RouteSelectionDecided>([](auto& d) { d.set_direct_reason(pb::DIRECT_ROUTE_REASON_MISSING_OVERLAY_CQS); }),
     "50 11"},
    {"unnamed direct reason 40, elapsed above budget",
     make<pb::RouteSelectionDecided>([](auto& d) {
       // Direct reason 40 writes 50 28, elapsed_ms 9 goes to field 12 (60), and budget_ms 5 to
       // field 13 (68). The encoder accepts an elapsed time above the budget as it is.
       d.set_direct_reason(static_cast<pb::DirectRouteReason>(40));
       d.set_elapsed_ms(9);
       d.set_budget_ms(5);
     }),
     "50 28 60 09 68 05"},
    {"evidence defaults", make<pb::RouteDecisionEvidence>([](auto&) {}), ""},
    {"evidence run start 0", make<pb::RouteDecisionEvidence>([](auto& e) { e.set_run_started_at_ms(0); }), "10 00"},
    {"evidence empty direct, allowance 0.0",
     make<pb::RouteDecisionEvidence>([](auto& e) {
       // The empty direct at field 5 gives 2a 00. The allowance 0.0 at field 7 has key 7<<3 | 1 =
       // 0x39 and is written as eight zero bytes.
       e.mutable_direct();
       e.set_overlay_allowance_ms(0.0);
     }),
     "2a 00 39 " + kZeros},
    {"bundle cost -0.0 left out", make<pb::RouteSelectionBundle>([](auto& b) { b.set_bundle_cost(-0.0); }), ""},
    {"bundle cost NaN written", make<pb::RouteSelectionBundle>([](auto& b) { b.set_bundle_cost(kNaN); }),
     "09 " + kNaNBytes},
    {"three routes, the middle one empty",
     make<pb::RouteSelectionBundle>([](auto& b) {
       // The middle route, with nothing set, still writes 22 00, so the three routes keep their
       // positions.
       b.add_routes()->set_route_id(1);
       b.add_routes();
       b.add_routes()->set_route_id(3);
     }),
     "22 02 08 01 22 00 22 02 08 03"},
    {"missing reason present and empty",
     make<pb::RouteDecisionMeasurement>([](auto& m) { m.set_missing_reason(""); }), "1a 00"},
    {"selection route topology false",
     make<pb::RouteSelectionRoute>([](auto& r) { r.set_topology_complete(false); }), "28 00"},

    // Session lifecycle.
    {"started with empty attributes only", make<pb::SessionStarted>([](auto& s) { s.mutable_attributes(); }),
     "a2 01 00"},
    {"transport applied with empty decision id",
     make<pb::SessionTransportApplied>([](auto& t) { t.set_decision_id(""); }), "12 00"},
    {"previous delay 0", make<pb::LossMitigationChanged>([](auto& c) { c.set_previous_effective_delay_ms(0); }),
     "20 00"},
    {"mitigation mode 2", make<pb::LossMitigationConfiguration>([](auto& c) { c.set_mode(pb::LOSS_MITIGATION_MODE_MANUAL); }),
     "10 02"},
    {"unnamed mitigation mode 7",
     make<pb::LossMitigationConfiguration>([](auto& c) { c.set_mode(static_cast<pb::LossMitigationMode>(7)); }),
     "10 07"},
    {"ended crash free", make<pb::SessionEnded>([](auto& e) { e.set_crash_free(true); }), "28 01"},
    {"timestamp nanos -1", make<gp::Timestamp>([](auto& t) { t.set_nanos(-1); }), "10 " + kMinusOne},
    {"lateness p95 0.0", make<pb::SendLatenessSummary>([](auto& l) { l.set_p95_ms(0.0); }), "19 " + kZeros},

    // Feedback, front end, measurement completed.
    {"feedback score -1", make<pb::FeedbackSubmitted>([](auto& f) { f.set_score(-1); }), "18 " + kMinusOne},
    {"feedback tags a, empty, b",
     make<pb::FeedbackSubmitted>([](auto& f) {
       // As with destination IPs, the empty tag between a and b is written as 2a 00 and the order
       // is kept.
       f.add_tags("a");
       f.add_tags("");
       f.add_tags("b");
     }),
     "2a 01 61 2a 00 2a 01 62"},
    {"feedback empty attributes", make<pb::FeedbackSubmitted>([](auto& f) { f.mutable_attributes(); }), "a2 01 00"},
    {"front end defaults", make<pb::FrontendInteraction>([](auto& f) { f.set_event_name(""); }), ""},
    {"measurement confidence 0.5",
     make<pb::MeasurementCompleted>([](auto& m) { m.set_confidence(0.5); }), "41 00 00 00 00 00 00 e0 3f"},
    {"measurement empty corvan, no direct",
     make<pb::MeasurementCompleted>([](auto& m) {
       // Confidence 0.0 writes nothing, unlike the 0.5 row. Only the empty corvan at field 10 (52
       // 00) remains.
       m.set_confidence(0.0);
       m.mutable_corvan();
     }),
     "52 00"},

    // Network sample batches.
    {"batch defaults", make<pb::GameSessionNetworkSampleBatch>([](auto&) {}), ""},
    {"batch empty overlay id, default sample, route state 9",
     make<pb::GameSessionNetworkSampleBatch>([](auto& b) {
       // The empty overlay id at field 2 is written, route state 9 (a bare number) goes to field
       // 5, and the default sample at field 10 gives 52 00.
       b.set_overlay_session_id("");
       b.set_route_state(static_cast<pb::GameSessionNetworkRouteState>(9));
       b.add_samples();
     }),
     "12 00 28 09 52 00"},
    {"sample loss window false, rate -0.0 left out",
     make<pb::GameSessionNetworkSample>([](auto& s) {
       // False at field 20 is written as a0 01 00, since 20<<3 = 160, while the -0.0 rate is
       // dropped.
       s.set_loss_window_matches_configuration(false);
       s.set_fwd_tx_pps(-0.0);
     }),
     "a0 01 00"},
    {"sample rate NaN written", make<pb::GameSessionNetworkSample>([](auto& s) { s.set_fwd_tx_pps(kNaN); }),
     "61 " + kNaNBytes},
    {"window p50 0.0", make<pb::SessionCqsWindow>([](auto& w) { w.set_rtt_p50_ms(0.0); }), "31 " + kZeros},

    // Probe analytics and measurement failures.
    {"probe summary transport 2, empty direct",
     make<pb::SessionProbeAnalytics>([](auto& p) {
       // Transport 2 is written at field 2 (10 02), and the empty direct at field 4 gives 22 00.
       p.set_selected_transport(pb::SESSION_PROBE_TRANSPORT_OVERLAY);
       p.mutable_direct();
     }),
     "10 02 22 00"},
    {"unnamed probe transport 7",
     make<pb::SessionProbeAnalytics>([](auto& p) { p.set_selected_transport(static_cast<pb::SessionProbeTransport>(7)); }),
     "10 07"},
    {"probe path empty rtt, loss 0.0, evidence complete",
     make<pb::SessionProbePathAnalytics>([](auto& p) {
       // The empty rtt is field 1, and loss 0.0 at field 3 has key 3<<3 | 1 = 0x19 with eight
       // zeros. The evidence flag at field 11 gives 58 01.
       p.mutable_rtt();
       p.set_loss_pct(0.0);
       p.set_cqs_window_evidence_complete(true);
     }),
     "0a 00 19 " + kZeros + " 58 01"},
    {"percentiles defaults", make<pb::SessionProbePercentiles>([](auto& p) { p.set_sample_count(0); }), ""},
    {"failed at the epoch", make<pb::MeasurementFailed>([](auto& f) { f.mutable_failed_at(); }), "5a 00"},

    // First-mile feedback.
    {"first-mile times 5 and 300",
     make<pb::GameSessionFirstMilePath>([](auto& p) {
       // The same list as in the earlier first-mile row, here without copy_index or present, so
       // only the two 20 keys appear.
       p.add_client_tx_us(5);
       p.add_client_tx_us(300);
     }),
     "20 05 20 ac 02"},
    {"first-mile empty path", make<pb::GameSessionFirstMileFeedback>([](auto& f) { f.add_paths(); }), "22 00"},
    {"first-mile feedback defaults", make<pb::GameSessionFirstMileFeedback>([](auto&) {}), ""},

    // Packet sequences and accounting.
    {"sequence batch: empty id left out, producer 2, empty clock and capture",
     make<pb::GameSessionPacketSequenceBatch>([](auto& b) {
       // Here the empty traffic id writes nothing, unlike in the accounting report below. The
       // producer goes to field 4, the clock to 11 (5a), and the capture to 12 (62).
       b.set_traffic_session_id("");
       b.set_producer_kind(pb::PACKET_ACCOUNTING_PRODUCER_KIND_CORVAN_NODE);
       b.mutable_clock();
       b.mutable_capture();
     }),
     "20 02 5a 00 62 00"},
    {"unnamed producer kind 5",
     make<pb::GameSessionPacketSequenceBatch>(
         [](auto& b) { b.set_producer_kind(static_cast<pb::PacketAccountingProducerKind>(5)); }),
     "20 05"},
    {"accounting report: empty id written, producer 2, final",
     make<pb::GameSessionPacketAccountingReport>([](auto& r) {
       // The empty id at field 2 is written (12 00), then the producer at field 5 and final at
       // field 9 (48 01).
       r.set_traffic_session_id("");
       r.set_producer_kind(pb::PACKET_ACCOUNTING_PRODUCER_KIND_CORVAN_NODE);
       r.set_final(true);
     }),
     "12 00 28 02 48 01"},
    {"clock anchor -1, uncertainty 0",
     make<pb::PacketSequenceClock>([](auto& c) {
       // Anchor -1 at field 3 takes the ten-byte varint, and the explicit uncertainty 0 at field 4
       // is still written as 20 00.
       c.set_monotonic_anchor_ns(-1);
       c.set_uncertainty_ns(0);
     }),
     "18 " + kMinusOne + " 20 00"},
    {"capture final", make<pb::PacketSequenceCapture>([](auto& c) { c.set_final(true); }), "20 01"},
    {"one-packet record",
     make<pb::PacketSequenceRecord>([](auto& r) {
       // Sequence at field 1, observation index at field 2, and the monotonic time 0 at field 6
       // written as 30 00.
       r.set_sequence(5);
       r.set_observation_index(9);
       r.set_monotonic_time_ns(0);
     }),
     "08 05 10 09 30 00"},
    {"series defaults", make<pb::PacketSequenceSeries>([](auto&) {}), ""},
    {"series: unnamed outcome 12, empty origin id, default record",
     make<pb::PacketSequenceSeries>([](auto& s) {
       // Outcome 12 is varint 0c at field 3. The empty origin id at field 7 gives 3a 00, and the
       // default record at field 8 gives 42 00.
       s.set_outcome(static_cast<pb::PacketSequenceOutcome>(12));
       s.set_sequence_origin_id("");
       s.add_records();
     }),
     "18 0c 3a 00 42 00"},
    {"observation input 0", make<pb::PacketAccountingObservation>([](auto& o) { o.set_input_packets(0); }), "40 00"},

    // Session context.
    {"context defaults", make<pb::SessionContext>([](auto&) {}), ""},
    {"context default bundle, unnamed fallback 3",
     make<pb::SessionContext>([](auto& c) {
       // The default bundle at field 8 gives 42 00, and fallback reason 3 at field 13 gives 68 03,
       // since 13<<3 = 104.
       c.add_route_bundles();
       c.set_route_fallback_reason(static_cast<pb::RouteFallbackReason>(3));
     }),
     "42 00 68 03"},
    {"route path topology false, score -0.0 left out",
     make<pb::RoutePath>([](auto& p) {
       // False at field 9 is written as 48 00, and score -0.0 is dropped.
       p.set_topology_complete(false);
       p.set_score(-0.0);
     }),
     "48 00"},
    {"route path score NaN written", make<pb::RoutePath>([](auto& p) { p.set_score(kNaN); }), "19 " + kNaNBytes},
    // Attribute entries in key byte order, whatever order they were filled in.
    {"attributes filled b, a",
     make<pb::SessionContext>([](auto& c) {
       (*c.mutable_attributes()->mutable_fields())["b"];
       (*c.mutable_attributes()->mutable_fields())["a"];
     }),
     "a2 01 0e 0a 05 0a 01 61 12 00 0a 05 0a 01 62 12 00"},
    {"attributes filled a, b",
     make<pb::SessionContext>([](auto& c) {
       (*c.mutable_attributes()->mutable_fields())["a"];
       (*c.mutable_attributes()->mutable_fields())["b"];
     }),
     "a2 01 0e 0a 05 0a 01 61 12 00 0a 05 0a 01 62 12 00"},

    // Metrics.
    {"metrics empty direct and overlay cqs",
     make<pb::SessionMetrics>([](auto& m) {
       // The empty direct at field 4 gives 22 00, and the overlay cqs at 22 give b2 01 00.
       m.mutable_direct();
       m.mutable_overlay_match_cqs();
     }),
     "22 00 b2 01 00"},
    {"path metrics p95 0.0", make<pb::SessionPathMetrics>([](auto& m) { m.set_rtt_p95_ms(0.0); }), "09 " + kZeros},
    {"measurement metrics rtt 0.0 left out, loss available false",
     make<pb::MeasurementMetrics>([](auto& m) {
       // rtt 0.0 writes nothing, and loss_available false at field 7 is written as 38 00.
       m.set_rtt_ms(0.0);
       m.set_loss_available(false);
     }),
     "38 00"},
    {"path quality confidence -0.0 left out",
     make<pb::GameSessionNetworkPathQuality>([](auto& q) { q.set_confidence(-0.0); }), ""},
    {"path quality confidence NaN written",
     make<pb::GameSessionNetworkPathQuality>([](auto& q) { q.set_confidence(kNaN); }), "49 " + kNaNBytes},
    {"unnamed aggregation method 7",
     make<pb::SessionCqsMetrics>([](auto& m) { m.set_aggregation_method(static_cast<pb::SessionCqsAggregationMethod>(7)); }),
     "38 07"},
};

TEST(AnalyticsEventSchema, FieldsSitAtTheirStoredNumbers) {
  for (const GoldenRow& row : kKeys) {
    const auto message = row.build();
    const Bytes bytes = encode(*message);
    // Converting both sides to hex normalises the row's spacing, such as the double spaces some
    // rows use between groups.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(row.expected))) << row.name;
    EXPECT_EQ(encoded_length(*message), bytes.size()) << row.name;
    // The bytes read back as libprotobuf reads them (-0.0 as absent, unnamed enumeration
    // numbers kept) and are written back unchanged.
    std::unique_ptr<google::protobuf::Message> back(message->New());
    // The same bytes are read twice, by our decode_into and by libprotobuf's ParseFromArray, into
    // fresh instances of the row's type.
    ASSERT_TRUE(decode_into(bytes, *back).has_value()) << row.name;
    std::unique_ptr<google::protobuf::Message> theirs(message->New());
    ASSERT_TRUE(theirs->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << row.name;
    EXPECT_TRUE(same(*theirs, *back)) << row.name;
    EXPECT_EQ(to_hex(encode(*back)), to_hex(bytes)) << row.name;
  }
}

// Input that decodes to a value written back otherwise: the merge rules, unknown fields
// and groups dropped, numbers cut to their field's width.
struct Reencoding {
  const char* name;
  // A default instance that serves only as the prototype for New().
  const gp::Message* type;
  std::string input;
  std::string expected;
};

// uint32 rows feed 2^32 + 1 (81 80 80 80 10), which keeps 1; 87 … gives 7. The packed run 22 03
// holds 5 and 300 (05 ac 02), and with 20 07 after it everything is written back unpacked. In the
// twice-sent sample, the second 28 04 replaces 28 03 and 30 02 is added, so the length becomes 0d.
const Reencoding kReencodings[] = {
    {"uint32 keeps the low 32 bits: sample period", &pb::GameSessionNetworkSampleBatch::default_instance(),
     "40 81 80 80 80 10", "40 01"},
    {"uint32 keeps the low 32 bits: present", &pb::GameSessionFirstMilePath::default_instance(),
     "40 81 80 80 80 10", "40 01"},
    {"uint32 keeps the low 32 bits: response elapsed", &pb::RouteRequestCompleted::default_instance(),
     "30 87 80 80 80 10", "30 07"},
    {"uint32 keeps the low 32 bits: window duration", &pb::SessionCqsMetrics::default_instance(),
     "30 81 80 80 80 10", "30 01"},
    {"uint32 keeps the low 32 bits: run length", &pb::PacketSequenceRecord::default_instance(),
     "18 81 80 80 80 10", "18 01"},
    {"packed first-mile run, then unpacked", &pb::GameSessionFirstMilePath::default_instance(),
     "22 03 05 ac 02 20 07", "20 05 20 ac 02 20 07"},
    {"bool 2 reads true", &pb::SessionEnded::default_instance(), "28 02", "28 01"},
    {"message field twice merges", &pb::GameSessionNetworkSample::default_instance(),
     "12 0b 09 00 00 00 00 00 00 f0 3f 28 03  12 04 28 04 30 02",
     "12 0d 09 00 00 00 00 00 00 f0 3f 28 04 30 02"},
    {"attributes: the later value of a key wins, entries in key order",
     &pb::SessionContext::default_instance(),
     "a2 01 19  0a 07 0a 01 62 12 02 20 01  0a 05 0a 01 61 12 00  0a 07 0a 01 62 12 02 08 00",
     "a2 01 10 0a 05 0a 01 61 12 00 0a 07 0a 01 62 12 02 08 00"},
    {"started skips field 4", &pb::SessionStarted::default_instance(), "20 01 1a 01 61", "1a 01 61"},
    {"feedback skips field 6", &pb::FeedbackSubmitted::default_instance(), "32 01 78 18 01", "18 01"},
    {"evidence skips field 11", &pb::RouteDecisionEvidence::default_instance(), "58 01 5a 02 08 01 18 01",
     "18 01"},
    {"context skips 15 to 19, groups included", &pb::SessionContext::default_instance(),
     "78 01 83 01 08 01 84 01 99 01 00 00 00 00 00 00 00 00 0a 01 73", "0a 01 73"},
};

TEST(AnalyticsEventSchema, InputIsWrittenBackByTheRules) {
  for (const Reencoding& row : kReencodings) {
    // A fresh, empty message of the row's type.
    std::unique_ptr<gp::Message> m(row.type->New());
    // Skipping must handle every wire type. In the context row, 78 01 is field 15, 83 01 … 84 01
    // is a group at 16, and 99 01 is a fixed64 at 19, leaving only 0a 01 73.
    auto r = decode_into(hex(row.input), *m);
    ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().display();
    EXPECT_EQ(to_hex(encode(*m)), to_hex(hex(row.expected))) << row.name;
  }
}

// libprotobuf writing the schema as another writer may: repeated numbers packed (the
// first-mile lists), from a copy of the schema's files without their packed = false.
class PackedWriter {
 public:
  // Loads the schema file and, recursively, its dependencies into the private pool before any
  // write is made.
  PackedWriter() { add(pb::AnalyticsEvent::descriptor()->file()); }

  // Moves m into the pool's copy of its type by serialising and reparsing, then serialises the
  // copy under the pool's descriptors, whose packed options were cleared. Returns an empty string
  // if reparsing fails.
  std::string write(const gp::Message& m) {
    std::unique_ptr<gp::Message> copy(
        factory_.GetPrototype(pool_.FindMessageTypeByName(m.GetDescriptor()->full_name()))->New());
    if (!copy->ParseFromString(m.SerializeAsString())) return {};
    return copy->SerializeAsString();
  }

 private:
  void add(const gp::FileDescriptor* file) {
    // A file already in the pool is skipped, so a shared dependency is built once. Dependencies go
    // in before the file itself so BuildFile can resolve its imported types.
    if (pool_.FindFileByName(file->name()) != nullptr) return;
    for (int i = 0; i < file->dependency_count(); ++i) add(file->dependency(i));
    gp::FileDescriptorProto proto;
    file->CopyTo(&proto);
    for (auto& message : *proto.mutable_message_type()) {
      // clear_packed removes the explicit option, so the field falls back to the default encoding
      // for its syntax.
      for (auto& field : *message.mutable_field()) field.mutable_options()->clear_packed();
    }
    pool_.BuildFile(proto);
  }

  gp::DescriptorPool pool_;
  // Declared after pool_, so it is constructed after the pool it points to and destroyed before
  // it.
  gp::DynamicMessageFactory factory_{&pool_};
};

// libprotobuf's bytes with map entries sorted by key.
std::string deterministic(const gp::Message& m) {
  std::string out;
  {
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    // Deterministic serialisation writes map entries sorted by key, the order our encoder is
    // expected to use.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

TEST(AnalyticsEventSchema, FilledEventsRoundTripThroughBothCodecs) {
  PackedWriter packed;
  RandomFiller::Options options;
  options.max_depth = 6;
  int packed_differs = 0;
  for (const gp::FieldDescriptor* member : payload_members()) {
    // Thirty seeds for each payload member. NaN is left off here, so MessageDifferencer equality
    // is meaningful.
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
      const pb::AnalyticsEvent event = random_event(member, seed, options);
      const std::string where = member->name() + " seed " + std::to_string(seed);

      // libprotobuf reads ours; ours are its bytes with map entries in key order.
      const Bytes ours = encode(event);
      EXPECT_EQ(ours.size(), encoded_length(event)) << where;
      pb::AnalyticsEvent theirs;
      ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << where;
      EXPECT_TRUE(MessageDifferencer::Equals(event, theirs)) << where;
      // Our bytes must equal libprotobuf's deterministic bytes exactly, not merely parse to the
      // same message.
      EXPECT_EQ(to_hex(ours), to_hex(span_of(deterministic(event)))) << where;

      // We read libprotobuf's, also with packed lists.
      for (const std::string& bytes : {event.SerializeAsString(), packed.write(event)}) {
        auto back = decode<pb::AnalyticsEvent>(std::string_view(bytes));
        ASSERT_TRUE(back.has_value()) << where << ": " << back.error().display();
        EXPECT_TRUE(MessageDifferencer::Equals(event, *back)) << where;
      }
      // Counts events whose packed rewrite differs from the default bytes, which happens only when
      // some repeated field is written differently once packed.
      packed_differs += packed.write(event) != event.SerializeAsString();
    }
  }
  EXPECT_GT(packed_differs, 0) << "some events should hold first-mile lists";
}

TEST(AnalyticsEventSchema, EncodedLengthMatchesWithTwoByteKeysNegativesAndNaN) {
  RandomFiller::Options options;
  options.max_depth = 6;
  // NaN and -0.0 are enabled, so this test compares only bytes and lengths, never messages.
  options.nan = true;
  options.negative_zero = true;
  for (const gp::FieldDescriptor* member : payload_members()) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
      const pb::AnalyticsEvent event = random_event(member, seed, options);
      const std::string where = member->name() + " seed " + std::to_string(seed);
      const Bytes bytes = encode(event);
      EXPECT_EQ(encoded_length(event), bytes.size()) << where;
      // Forcing EncodePath::kReflection must give the same bytes and the same length as encode and
      // encoded_length.
      EXPECT_EQ(detail::encode_with(detail::EncodePath::kReflection, event), bytes) << where;
      EXPECT_EQ(detail::encoded_length_with(detail::EncodePath::kReflection, event), bytes.size()) << where;
      auto back = decode<pb::AnalyticsEvent>(bytes);
      ASSERT_TRUE(back.has_value()) << where << ": " << back.error().display();
      // Decoding and re-encoding must reproduce the bytes, so dropped -0.0 values and written NaN
      // values are stable across a round trip.
      EXPECT_EQ(to_hex(encode(*back)), to_hex(bytes)) << where;
    }
  }
}

}  // namespace
}  // namespace tolv::proto_codec
