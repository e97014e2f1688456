/*
 * Pins the binary form of the session-telemetry messages. Golden rows build a message, compare its
 * encoding with fixed bytes and check that decoding and encoding again gives the same bytes.
 * Reencode rows show what decoding keeps, merges, skips or normalizes. Error rows check the field
 * path a decode failure names, innermost field first. Keys in the hex follow the protobuf wire
 * format, (field number << 3) | wire type, so 0x0a is field 1 length-delimited, 0x69 is field 13
 * fixed64, and fields from 16 on take two key bytes.
 */
#include <limits>

#include <gtest/gtest.h>

#include "proto/codec/test_support.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"

namespace tolv::proto_session_telemetry {
namespace {

using namespace proto_codec::test_support;

// A NaN is not zero, so fields with implicit presence still write it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every decode error display starts with this, so the error rows list only the path and the cause.
const std::string kPrefix = "failed to decode Protobuf message: ";

// ---------------------------------------------------------------------------------------
// Encoding: the bytes each message gives, and that they decode back to the same bytes.

class Golden : public ::testing::TestWithParam<GoldenRow> {};

// Runs the same checks for any message type, using the row's builder for the message.
TEST_P(Golden, WritesTheExpectedBytes) {
  const auto m = GetParam().build();
  const Bytes bytes = proto_codec::encode(*m);
  EXPECT_EQ(to_hex(bytes), GetParam().expected);
  // Capacity equal to size shows the vector was allocated at exactly the encoded length.
  EXPECT_EQ(bytes.capacity(), bytes.size());
  EXPECT_EQ(proto_codec::encoded_length(*m), bytes.size());
  // New() gives an empty message of the row's concrete type.
  std::unique_ptr<google::protobuf::Message> back(m->New());
  auto r = proto_codec::decode_into(bytes, *back);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Re-encoding the decoded copy must give the same bytes, so decoding keeps everything encoding
  // writes.
  EXPECT_EQ(to_hex(proto_codec::encode(*back)), GetParam().expected);
}

// +0.0 as a little-endian fixed64.
const std::string k8Zeros = "00 00 00 00 00 00 00 00";
// The quiet NaN's bit pattern in little-endian order.
const std::string kNaNBytes = "00 00 00 00 00 00 f8 7f";
// A negative 32- or 64-bit integer is sign-extended to 64 bits, so -1 takes ten varint bytes.
const std::string kMinus1 = "ff ff ff ff ff ff ff ff ff 01";

// An expected value of "" means the message encodes to no bytes at all.
INSTANTIATE_TEST_SUITE_P(
    SessionTelemetry, Golden,
    ::testing::Values(
        // Record and sample.
        GoldenRow{"RecordWithoutPayload", make<pb::SessionNetworkTelemetryRecord>([](auto&) {}), ""},
        GoldenRow{"RecordWithEmptySample",
                  make<pb::SessionNetworkTelemetryRecord>([](auto& m) { m.mutable_sample(); }), "0a 00"},
        GoldenRow{"RecordWithSnapshot", make<pb::SessionNetworkTelemetryRecord>([](auto& m) {
                    // The snapshot is field 2 of the record, so its key is 0x12 with length 3 for
                    // the inner key, length and one text byte.
                    m.mutable_snapshot()->set_traffic_session_id("a");
                  }),
                  "12 03 0a 01 61"},
        GoldenRow{"SampleWithPacketMetricsOnly", make<pb::SessionNetworkTelemetrySample>([](auto& m) {
                    // fwd_tx is field 1 of the packet metrics, which are field 3 of the sample.
                    m.mutable_packet_metrics()->set_fwd_tx(1);
                  }),
                  "1a 02 08 01"},
        GoldenRow{"SampleMembersInOrder", make<pb::SessionNetworkTelemetrySample>([](auto& m) {
                    // Set in reverse order, the members are still written by ascending field
                    // number.
                    m.mutable_packet_metrics();
                    m.mutable_active_route_quality();
                    m.mutable_active_route();
                  }),
                  "0a 00 12 00 1a 00"},
        // Active route messages.
        GoldenRow{"OptionalDoublesAtZero", make<pb::ActiveRoute>([](auto& m) {
                    // Both doubles have explicit presence: 0.0 is written as field 13 and field 14
                    // with eight zero bytes.
                    m.set_estimated_rtt_ms(0.0);
                    m.set_route_cost(0.0);
                  }),
                  "69 " + k8Zeros + " 71 " + k8Zeros},
        GoldenRow{"NegativeStateTakesTenBytes", make<pb::ActiveRoute>([](auto& m) { m.set_state(-1); }),
                  "08 " + kMinus1},
        GoldenRow{"Uint32PidIsZeroExtended",
                  make<pb::ActiveRoute>([](auto& m) { m.set_target_pid(4294967295u); }), "20 ff ff ff ff 0f"},
        GoldenRow{"TwoByteKeysOfActiveRoute", make<pb::ActiveRoute>([](auto& m) {
                    // Fields 17 to 23 of ActiveRoute each take two key bytes; 8a 01 is varint 138,
                    // field 17 wire type 2.
                    m.set_traffic_session_id("a");
                    m.set_direct_reason(1);
                    m.set_route_fallback_reason(10);
                    m.set_destination_pop_id("b");
                    m.mutable_selection_explanation();
                    m.set_client_reported_access_network_type(2);
                    m.mutable_current_copy_plan();
                  }),
                  "8a 01 01 61 90 01 01 98 01 0a a2 01 01 62 aa 01 00 b0 01 02 ba 01 00"},
        GoldenRow{"QualityPresenceFields", make<pb::ActiveRouteQuality>([](auto& m) {
                    // The empty text is written as field 8, but only one of the two false booleans
                    // appears (field 10), so only that one has explicit presence.
                    m.set_decision_id("");
                    m.set_overlay_loss_window_uniform(false);
                    m.set_stale(false);
                  }),
                  "42 00 50 00"},
        GoldenRow{"IndividualPathWithEmptyMetric",
                  make<pb::IndividualPathQuality>([](auto& m) { m.mutable_metric(); }), "1a 00"},
        // Packet and send-latency messages.
        GoldenRow{"PacketMetricsDefaults", make<pb::PacketMetrics>([](auto& m) {
                    // All three fields have implicit presence; zero, negative zero and the empty
                    // text each leave nothing.
                    m.set_fwd_tx(0);
                    m.set_fwd_tx_pps(-0.0);
                    m.set_traffic_session_id("");
                  }),
                  ""},
        GoldenRow{"PacketMetricsRateNaN", make<pb::PacketMetrics>([](auto& m) { m.set_fwd_tx_pps(kNaN); }),
                  "41 " + kNaNBytes},
        GoldenRow{"PacketMetricsTwoByteKeys", make<pb::PacketMetrics>([](auto& m) {
                    // Fields 16, 17 and 18 of PacketMetrics: 82 01, 8a 01 and 92 01.
                    m.set_traffic_session_id("a");
                    m.mutable_packet_accounting();
                    m.mutable_delayed_forward_send_lateness();
                  }),
                  "82 01 01 61 8a 01 00 92 01 00"},
        GoldenRow{"AccountingOptionalZero", make<pb::ClientPacketAccountingMetrics>([](auto& m) {
                    // Field 7 has explicit presence, so zero is written as 38 00.
                    m.set_return_packets_after_dedup(0);
                  }),
                  "38 00"},
        GoldenRow{"LatenessPresenceFields", make<pb::DelayedForwardSendLateness>([](auto& m) {
                    // An empty game member (field 1) and an explicitly set zero count (field 3)
                    // both appear.
                    m.mutable_game();
                    m.set_game_send_failures(0);
                  }),
                  "0a 00 18 00"},
        GoldenRow{"LatenessSummaryP50Zero",
                  make<pb::SendLatenessSummary>([](auto& m) { m.set_p50_ms(0.0); }), "11 " + k8Zeros},
        GoldenRow{"ManualDelayZeroIsWritten",
                  make<pb::LossMitigationObservation>([](auto& m) { m.set_manual_delay_ms(0); }), "10 00"},
        // Transport selection explanation.
        GoldenRow{"AllowanceZeroIsWritten", make<pb::TransportDecisionEvidence>([](auto& m) {
                    // Field 4 with explicit presence, written as a fixed64 zero.
                    m.set_overlay_allowance_ms(0.0);
                  }),
                  "21 " + k8Zeros},
        GoldenRow{"ReferenceIntervalZeroAndNegativeZero", make<pb::SendDelayExplanation>([](auto& m) {
                    // Only field 10 remains: negative zero and one of the two zero delays are
                    // dropped, while the other delay has explicit presence.
                    m.set_reference_interval_ms(-0.0);
                    m.set_automatic_delay_ms(0);
                    m.set_manual_delay_ms(0);
                  }),
                  "50 00"},
        GoldenRow{"ReferenceIntervalNaN", make<pb::SendDelayExplanation>([](auto& m) {
                    // Field 5 as fixed64 with the NaN bit pattern.
                    m.set_reference_interval_ms(kNaN);
                  }),
                  "29 " + kNaNBytes},
        GoldenRow{"TopologyCompleteFalse",
                  make<pb::TransportDecisionPath>([](auto& m) { m.set_topology_complete(false); }), "38 00"},
        GoldenRow{"OptionalEmptyTextsOfEvidence", make<pb::TransportDecisionEvidence>([](auto& m) {
                    // The direct member (field 2) is written before fields 7 and 8 although it was
                    // set after them, and its two empty texts appear as fields 4 and 10.
                    m.set_overlay_candidate("");
                    m.set_direct_strategy("");
                    m.mutable_direct()->set_missing_reason("");
                    m.mutable_direct()->set_cqs_profile_id("");
                  }),
                  "12 04 22 00 52 00 3a 00 42 00"},
        GoldenRow{"SendDelayAboveInt32MaxIsUnsigned",
                  make<pb::TransportDecisionCopy>([](auto& m) { m.set_send_delay_ms(2147483648u); }),
                  "10 80 80 80 80 08"},
        GoldenRow{"NegativeSelectedTransport",
                  make<pb::TransportSelectionExplanation>([](auto& m) { m.set_selected_transport(-1); }),
                  "08 " + kMinus1},
        // Traffic session snapshot.
        GoldenRow{"SnapshotDefaults", make<pb::TrafficSessionSnapshot>([](auto& m) {
                    // Enumerations at zero leave nothing.
                    m.set_transport(pb::TRAFFIC_SESSION_TRANSPORT_UNSPECIFIED);
                    m.set_end_reason(pb::TRAFFIC_SESSION_END_REASON_UNSPECIFIED);
                  }),
                  ""},
        GoldenRow{"EmptyMatchIdIsWritten",
                  make<pb::TrafficSessionSnapshot>([](auto& m) { m.set_pendra_match_id(""); }), "5a 00"},
        GoldenRow{"EnumerationsOutsideTheirTables", make<pb::TrafficSessionSnapshot>([](auto& m) {
                    // Enumeration values outside the declared ones are kept and written as they
                    // are: -3 as ten sign-extended varint bytes, 9 as one byte.
                    m.set_transport(static_cast<pb::TrafficSessionTransport>(-3));
                    m.set_end_reason(static_cast<pb::TrafficSessionEndReason>(9));
                  }),
                  "10 fd ff ff ff ff ff ff ff ff 01 18 09"},
        GoldenRow{"ProbeMetricsLossZeroAndCompleteFalse", make<pb::SessionProbeMetrics>([](auto& m) {
                    // loss_pct at 0.0 is written as field 3; complete at false is not.
                    m.set_loss_pct(0.0);
                    m.set_complete(false);
                  }),
                  "19 " + k8Zeros},
        GoldenRow{"SnapshotProbeSummaryKey", make<pb::TrafficSessionSnapshot>([](auto& m) {
                    // 0x7a is field 15, the highest field that still fits a one-byte key.
                    m.mutable_probe_summary()->set_version(3);
                  }),
                  "7a 02 08 03"},
        // Completed session outcome.
        GoldenRow{"OutcomeDefaults", make<pb::CompletedSessionOutcome>([](auto&) {}), ""},
        GoldenRow{"OutcomeEmptyPath", make<pb::CompletedSessionOutcome>([](auto& m) { m.mutable_direct(); }),
                  "52 00"},
        GoldenRow{"OutcomeUnsigned32", make<pb::CompletedSessionOutcome>([](auto& m) {
                    // uint32 is not sign-extended, so its maximum takes five varint bytes where
                    // int32 -1 takes ten.
                    m.set_calculation_version(4294967295u);
                    m.set_timeout_ms(4294967295u);
                  }),
                  "30 ff ff ff ff 0f 48 ff ff ff ff 0f"},
        GoldenRow{"PercentilesP50ZeroCountZero", make<pb::SessionOutcomePercentiles>([](auto& m) {
                    // p50_ms at 0.0 is written as field 1; a zero sample_count is not.
                    m.set_p50_ms(0.0);
                    m.set_sample_count(0);
                  }),
                  "09 " + k8Zeros},
        GoldenRow{"MatchCqsMethod",
                  make<pb::CompletedSessionMatchCqs>([](auto& m) {
                    m.set_method(pb::SESSION_CQS_AGGREGATION_METHOD_WINDOW_MEAN_WORST_FIVE_PERCENT_V1);
                  }),
                  "28 01"},
        GoldenRow{"MatchCqsNegativeLossBasis", make<pb::CompletedSessionMatchCqs>([](auto& m) {
                    // A negative enumeration value takes ten bytes like any negative int32.
                    m.set_loss_basis(static_cast<pb::SessionCqsLossBasis>(-1));
                  }),
                  "30 " + kMinus1},
        GoldenRow{"WindowEvidenceFalse", make<pb::SessionOutcomePath>([](auto& m) {
                    // A false boolean with implicit presence leaves nothing.
                    m.set_cqs_window_evidence_complete(false);
                  }),
                  ""},
        // Score result.
        GoldenRow{"ScoreEmptyComponents", make<pb::ScoreResult>([](auto& m) { m.mutable_components(); }),
                  "32 00"},
        GoldenRow{"ScoreNaN", make<pb::ScoreResult>([](auto& m) { m.set_score(kNaN); }), "09 " + kNaNBytes},
        GoldenRow{"ScoreNegativeZero", make<pb::ScoreResult>([](auto& m) { m.set_score(-0.0); }), ""},
        GoldenRow{"ScoreNegativeProfile", make<pb::ScoreResult>([](auto& m) { m.set_profile(-1); }),
                  "78 " + kMinus1},
        GoldenRow{"HistoryLastField", make<pb::HistoryAdjustment>([](auto& m) {
                    // Field 15 as fixed64; f0 3f are the top bytes of 1.0 in little-endian order.
                    m.set_good_game_quality_threshold(1.0);
                  }),
                  "79 00 00 00 00 00 00 f0 3f"},
        GoldenRow{"ComponentsAllSet", make<pb::ComponentBreakdown>([](auto& m) {
                    // Fields 1 to 5 in order, each a fixed64 1.0.
                    m.set_latency_quality(1.0);
                    m.set_rtt_spread_factor(1.0);
                    m.set_packet_loss_factor(1.0);
                    m.set_missing_run_penalty_fraction(1.0);
                    m.set_packet_gap_score_cap(1.0);
                  }),
                  "09 00 00 00 00 00 00 f0 3f 11 00 00 00 00 00 00 f0 3f 19 00 00 00 00 00 00 f0 3f "
                  "21 00 00 00 00 00 00 f0 3f 29 00 00 00 00 00 00 f0 3f"},
        // Stored client preferences.
        GoldenRow{"PreferencesAbsent", make<pb::LocalClientPreferences>([](auto&) {}), ""},
        GoldenRow{"PreferencesWithoutModes",
                  make<pb::LocalClientPreferences>([](auto& m) { m.mutable_preferences(); }), "0a 00"},
        GoldenRow{"PreferencesTwoModes", make<pb::LocalClientPreferences>([](auto& m) {
                    // The same bytes as the stored preferences test, reached here without the mode
                    // checks.
                    m.mutable_preferences()->add_enabled_game_modes("cs2_pendra");
                    m.mutable_preferences()->add_enabled_game_modes("cs2_matchmaking");
                  }),
                  "0a 1d 0a 0a 63 73 32 5f 70 65 6e 64 72 61 0a 0f 63 73 32 5f 6d 61 74 63 68 6d 61 "
                  "6b 69 6e 67"}),
    [](const ::testing::TestParamInfo<GoldenRow>& info) { return std::string(info.param.name); });

// The record and sample helpers give vectors of exact length, and the templates round-trip a
// message type that has no helper of its own.
TEST(EntryPoints, RecordAndSampleEncodeToExactVectors) {
  pb::SessionNetworkTelemetryRecord empty;
  const Bytes nothing = session_network_telemetry_record_encode_to_vec(empty);
  EXPECT_TRUE(nothing.empty());
  // An empty encoding must not even allocate.
  EXPECT_EQ(nothing.capacity(), 0u) << "no allocation for an empty record";

  pb::SessionNetworkTelemetrySample sample;
  sample.mutable_packet_metrics()->set_fwd_tx(300);
  const Bytes bytes = session_network_telemetry_sample_encode_to_vec(sample);
  // 300 is 0x12c: its low seven bits 0x2c with the continuation bit give ac, and 300 >> 7 gives
  // 02.
  EXPECT_EQ(to_hex(bytes), "1a 03 08 ac 02");
  EXPECT_EQ(bytes.capacity(), bytes.size());

  pb::SessionNetworkTelemetryRecord record;
  *record.mutable_sample() = sample;
  // The sample's 5 bytes become the body of record field 1.
  EXPECT_EQ(to_hex(session_network_telemetry_record_encode_to_vec(record)), "0a 05 1a 03 08 ac 02");
  auto back = decode_message<pb::SessionNetworkTelemetryRecord>(session_network_telemetry_record_encode_to_vec(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample().packet_metrics().fwd_tx(), 300u);

  pb::TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id("ts");
  auto snapshot_back = decode_message<pb::TrafficSessionSnapshot>(encode_message(snapshot));
  ASSERT_TRUE(snapshot_back.has_value());
  EXPECT_EQ(snapshot_back->traffic_session_id(), "ts");
}

// ---------------------------------------------------------------------------------------
// Decoding: merges, skips and the values read.

TEST(Decoding, RecordPayloadMergesAndReplaces) {
  // Empty input is a valid record with no payload chosen.
  auto empty = decode_message<pb::SessionNetworkTelemetryRecord>(Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->payload_case(), pb::SessionNetworkTelemetryRecord::PAYLOAD_NOT_SET);

  auto empty_sample = decode_message<pb::SessionNetworkTelemetryRecord>(hex("0a 00"));
  ASSERT_TRUE(empty_sample.has_value());
  EXPECT_TRUE(empty_sample->has_sample()) << "an empty sample is still a sample";

  // Field 1 twice: members of the second are added, a member in both is merged.
  auto merged = decode_message<pb::SessionNetworkTelemetryRecord>(
      hex("0a 06 0a 00 1a 02 08 01  0a 06 12 00 1a 02 10 02"));
  // The first occurrence carries fwd_tx = 1 and the second path_copies_tx = 2 in the packet
  // metrics; both survive next to the members each occurrence adds.
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->sample().has_active_route());
  EXPECT_TRUE(merged->sample().has_active_route_quality());
  EXPECT_EQ(merged->sample().packet_metrics().fwd_tx(), 1u);
  EXPECT_EQ(merged->sample().packet_metrics().path_copies_tx(), 2u);

  // A snapshot followed by a sample ends with the sample.
  auto replaced = decode_message<pb::SessionNetworkTelemetryRecord>(hex("12 03 0a 01 61 0a 00"));
  // Payload members share a oneof, so the last one read wins and the snapshot is dropped.
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->payload_case(), pb::SessionNetworkTelemetryRecord::kSample);

  // An unknown field 3 is skipped and gone after encoding again.
  auto skipped = decode_message<pb::SessionNetworkTelemetryRecord>(hex("1a 01 00 0a 00"));
  // 1a 01 00 is an unknown field 3 of length 1; it is not written back.
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(to_hex(session_network_telemetry_record_encode_to_vec(*skipped)), "0a 00");
}

struct ReencodeRow {
  const char* name;
  // A default instance that serves only to create an empty message of that type.
  const google::protobuf::Message* type;
  std::string input;
  // The bytes encoding the decoded message gives, after skips, merges and normalization.
  std::string reencoded;
};

class Reencode : public ::testing::TestWithParam<ReencodeRow> {};

// Decodes the row's bytes, then compares what encoding gives with the expected bytes.
TEST_P(Reencode, DecodesThenEncodesAs) {
  std::unique_ptr<google::protobuf::Message> m(GetParam().type->New());
  auto r = proto_codec::decode_into(hex(GetParam().input), *m);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(to_hex(proto_codec::encode(*m)), GetParam().reencoded);
}

// A bool varint of 2 reads as true and is written as 1; 87 80 80 80 10 is 2^32 + 7, so a uint32
// keeps 7; a repeated field keeps its entries' relative order while scalar fields move ahead by
// field number; a repeated submessage occurrence merges into the earlier one, replacing field 1 (1
// becomes 5) and keeping field 2; the AnyWireType rows skip an unknown field as varint, fixed64,
// length-delimited, group (start 0x73 or 0x3b to end 0x74 or 0x3c) and fixed32.
INSTANTIATE_TEST_SUITE_P(
    SessionTelemetry, Reencode,
    ::testing::Values(
        ReencodeRow{"ActiveRouteField16Skipped", &pb::ActiveRoute::default_instance(), "80 01 05 08 02", "08 02"},
        ReencodeRow{"MetricField9Skipped", &pb::ActiveRouteQualityMetric::default_instance(),
                    "49 00 00 00 00 00 00 00 00 28 03", "28 03"},
        ReencodeRow{"RouteEntriesInterleaved", &pb::ActiveRoute::default_instance(),
                    "42 00 08 02 42 02 10 01 12 01 61 42 00", "08 02 12 01 61 42 00 42 02 10 01 42 00"},
        ReencodeRow{"StaleVarint2IsTrue", &pb::ActiveRouteQuality::default_instance(), "28 02", "28 01"},
        ReencodeRow{"ManualDelayZeroStaysSet", &pb::LossMitigationObservation::default_instance(), "10 00",
                    "10 00"},
        ReencodeRow{"Uint32KeepsLow32Bits", &pb::LossMitigationObservation::default_instance(),
                    "18 87 80 80 80 10", "18 07"},
        ReencodeRow{"PacketMetricsField19Skipped", &pb::PacketMetrics::default_instance(), "98 01 07 08 01",
                    "08 01"},
        ReencodeRow{"AccountingOccurrencesMerge", &pb::PacketMetrics::default_instance(),
                    "8a 01 04 08 01 10 02 8a 01 02 08 05", "8a 01 04 08 05 10 02"},
        ReencodeRow{"EvidenceField13Skipped", &pb::TransportDecisionEvidence::default_instance(),
                    "6a 01 00 08 01", "08 01"},
        ReencodeRow{"PathsHopsCopiesKeepOrder", &pb::TransportDecisionRoute::default_instance(),
                    "2a 0a 0a 01 61 2a 00 2a 03 0a 01 6e 2a 03 0a 01 62 32 09 0a 05 0a 01 78 10 01 0a 00",
                    "2a 0a 0a 01 61 2a 00 2a 03 0a 01 6e 2a 03 0a 01 62 32 09 0a 05 0a 01 78 10 01 0a 00"},
        ReencodeRow{"SnapshotField14AnyWireType", &pb::TrafficSessionSnapshot::default_instance(),
                    "70 01 71 00 00 00 00 00 00 00 00 72 00 73 08 01 74 75 00 00 00 00 0a 01 61", "0a 01 61"},
        ReencodeRow{"SnapshotRouteMergesAndSamplesKeepOrder", &pb::TrafficSessionSnapshot::default_instance(),
                    "22 02 08 02 4a 03 0a 01 61 22 03 12 01 73 4a 03 0a 01 62",
                    "22 05 08 02 12 01 73 4a 03 0a 01 61 4a 03 0a 01 62"},
        ReencodeRow{"OutcomeField12Skipped", &pb::CompletedSessionOutcome::default_instance(), "60 01 52 00",
                    "52 00"},
        ReencodeRow{"ScoreField7AnyWireType", &pb::ScoreResult::default_instance(),
                    "38 01 3a 01 00 3b 3c 3d 00 00 00 00 78 05", "78 05"},
        ReencodeRow{"HistoryField14Skipped", &pb::HistoryAdjustment::default_instance(),
                    "71 00 00 00 00 00 00 f0 3f 50 01", "50 01"},
        ReencodeRow{"NegativeMethodReadsBack", &pb::CompletedSessionMatchCqs::default_instance(),
                    "28 fe ff ff ff ff ff ff ff ff 01", "28 fe ff ff ff ff ff ff ff ff 01"},
        ReencodeRow{"PreferencesRecordsMergeAndKeepDuplicates", &pb::LocalClientPreferences::default_instance(),
                    "0a 03 0a 01 61 0a 06 0a 01 62 0a 01 61", "0a 09 0a 01 61 0a 01 62 0a 01 61"}),
    [](const ::testing::TestParamInfo<ReencodeRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Decode errors with their paths through these messages.

struct ErrorRow {
  const char* name;
  // A default instance that serves only to create an empty message of that type.
  const google::protobuf::Message* type;
  Bytes input;
  // The display text after kPrefix.
  std::string expected;
};

class Errors : public ::testing::TestWithParam<ErrorRow> {};

// The input must fail to decode, and the whole display must match.
TEST_P(Errors, NameThePath) {
  std::unique_ptr<google::protobuf::Message> m(GetParam().type->New());
  auto r = proto_codec::decode_into(GetParam().input, *m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kPrefix + GetParam().expected);
}

// The cause text shared by every invalid UTF-8 row.
const std::string kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

// The path runs from the innermost field out to the top message; 68 is field 13 as a varint where
// a fixed64 is declared; b0 01 80 ends inside a varint; in ComponentTruncated the components
// member is one byte long, so the fixed64 key 19 has no value bytes; in the last row the record
// member's 2 bytes cannot hold the 2 bytes the sample claims, and the error names the record's
// field.
INSTANTIATE_TEST_SUITE_P(
    SessionTelemetry, Errors,
    ::testing::Values(
        ErrorRow{"RecordMemberWithVarintWireType", &pb::SessionNetworkTelemetryRecord::default_instance(),
                 hex("08 00"),
                 "SessionNetworkTelemetryRecord.payload: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorRow{"MeasurementMethodNotUtf8", &pb::ActiveRoute::default_instance(),
                 delimited("aa 01", delimited("4a", delimited("12", hex("12 01 ff")))),
                 "TransportDecisionMeasurement.method: TransportDecisionEvidence.direct: "
                 "TransportSelectionExplanation.evidence: ActiveRoute.selection_explanation: " + kNotUtf8},
        ErrorRow{"EstimatedRttAsVarint", &pb::ActiveRoute::default_instance(), hex("68 01"),
                 "ActiveRoute.estimated_rtt_ms: invalid wire type: Varint (expected SixtyFourBit)"},
        ErrorRow{"AccessNetworkTypeTruncated", &pb::ActiveRoute::default_instance(), hex("b0 01 80"),
                 "ActiveRoute.client_reported_access_network_type: invalid varint"},
        ErrorRow{"QualitySampleIdNotUtf8", &pb::TrafficSessionSnapshot::default_instance(),
                 delimited("4a", hex("0a 01 ff")),
                 "ActiveRouteQuality.traffic_session_id: TrafficSessionSnapshot.quality_samples: " + kNotUtf8},
        ErrorRow{"OutcomeProfileIdNotUtf8", &pb::CompletedSessionOutcome::default_instance(),
                 delimited("5a", delimited("62", hex("42 01 ff"))),
                 "SessionOutcomeCqs.profile_id: SessionOutcomePath.cqs: CompletedSessionOutcome.overlay: " +
                     kNotUtf8},
        ErrorRow{"ComponentAsVarint", &pb::ProbeCqsResult::default_instance(),
                 delimited("0a", delimited("32", hex("18 00"))),
                 "ComponentBreakdown.packet_loss_factor: ScoreResult.components: ProbeCqsResult.score: "
                 "invalid wire type: Varint (expected SixtyFourBit)"},
        ErrorRow{"ComponentTruncated", &pb::ProbeCqsResult::default_instance(),
                 hex("0a 03 32 01 19 00 00"),
                 "ComponentBreakdown.packet_loss_factor: ScoreResult.components: ProbeCqsResult.score: "
                 "buffer underflow"},
        ErrorRow{"PreferencesAsVarint", &pb::LocalClientPreferences::default_instance(), hex("08 00"),
                 "LocalClientPreferences.preferences: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorRow{"GameModeNotUtf8", &pb::LocalClientPreferences::default_instance(), hex("0a 03 0a 01 ff"),
                 "ClientPreferences.enabled_game_modes: LocalClientPreferences.preferences: " + kNotUtf8},
        ErrorRow{"SampleRunsPastItsRecordMember", &pb::SessionNetworkTelemetryRecord::default_instance(),
                 hex("0a 02 1a 02 08 01"),
                 "SessionNetworkTelemetryRecord.payload: delimited length exceeded"}),
    [](const ::testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolv::proto_session_telemetry
