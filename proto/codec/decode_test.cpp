/*
 * Checks the Protobuf decoder's exact failure texts, its nesting limit and how repeated
 * occurrences of a field merge. Most inputs go through decode_text, which runs the automatic
 * decode path and the reflection path on fresh copies of the same message type. It expects both to
 * agree on success, on the error text and on the bytes they re-serialize to. The DecodeFailure
 * rows hold only the text after the fixed header; other tests call decode, decode_into and encode
 * directly and inspect the error's kind, value and path. Inputs are written as hex, with delimited
 * wrapping a body under a field key.
 */
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "codec_test.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "tolv_api_v1.pb.h"
#include "proto/codec/codec.hpp"
#include "proto/codec/engine.hpp"
#include "proto/codec/test_support.hpp"

namespace tolv::proto_codec {
namespace {

using namespace test_support;
using tolv::codec_test::Choice;
using tolv::codec_test::Repeated;
using tolv::codec_test::Scalars;
namespace st = corvan::client::session_telemetry::v1;
namespace api = tolv::api::v1;

// Same header that display() writes first, so expected texts in the rows can leave it out.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Decodes `input` as a message of `prototype`'s type on both decode paths, which must
// agree; returns the error text, or "" on success.
std::string decode_text(const google::protobuf::Message& prototype, const Bytes& input) {
  // Two fresh, empty instances of the prototype's type, one per path, so neither result can see
  // the other's writes.
  std::unique_ptr<google::protobuf::Message> fast(prototype.New());
  std::unique_ptr<google::protobuf::Message> slow(prototype.New());
  // The second call names the reflection path explicitly, so each input is checked on it even
  // where kAuto picks another.
  auto a = detail::decode_with(detail::DecodePath::kAuto, input, *fast);
  auto b = detail::decode_with(detail::DecodePath::kReflection, input, *slow);
  EXPECT_EQ(a.has_value(), b.has_value());
  if (!a) {
    // If the reflection path succeeded, its side counts as empty text, so the mismatch is reported
    // with a's message against nothing.
    EXPECT_EQ(a.error().display(), b.has_value() ? "" : b.error().display());
    return a.error().display();
  }
  // On success the two decoded messages must match byte for byte after re-serializing.
  EXPECT_EQ(fast->SerializeAsString(), slow->SerializeAsString());
  return "";
}

// Concatenates times copies of part; zero or negative times gives an empty result.
Bytes repeat(const Bytes& part, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One DecodeFailure row: name becomes the test's suffix, type points at a default instance used
// only as the prototype for decode_text, and input is the raw wire bytes.
struct FailureCase {
  const char* name;
  const google::protobuf::Message* type;
  Bytes input;
  std::string expected;  // after the prefix
};

class DecodeFailure : public ::testing::TestWithParam<FailureCase> {};

// Each row compares the full text, header included, and through decode_text also checks that the
// two paths agree.
TEST_P(DecodeFailure, GivesTheExactText) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(decode_text(*c.type, c.input), kPrefix + c.expected);
}

// Default instances live for the whole program, so rows can keep pointers to them.
const Scalars& scalars() { return Scalars::default_instance(); }
const Repeated& repeated() { return Repeated::default_instance(); }
const Choice& choice() { return Choice::default_instance(); }
const api::AnalyticsEvent& event() { return api::AnalyticsEvent::default_instance(); }
// Matches description() for kInvalidString; reused by the rows below.
const std::string kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

// A key byte gives the field number as key >> 3 and the wire type as key & 7: 0x7a is field 15
// length-delimited, and aa 01 is the varint 170, field 21 length-delimited. The path lists the
// innermost field first; a oneof member is named by its oneof, a map value by its map, and a
// failing key or unknown field adds no step of its own, as in KeyOf2Pow32 or
// UnknownFixed64PastInput. The lambda makes each row's name its test suffix, so names must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeFailure,
    ::testing::Values(
        // Keys.
        FailureCase{"StrayZeroAfterFields", &scalars(), hex("08 01 00"), "invalid tag value: 0"},
        FailureCase{"ZeroTagWithWireType2", &scalars(), hex("02 00"), "invalid tag value: 0"},
        FailureCase{"LoneContinuationByteAtEnd", &scalars(), hex("08 01 80"), "invalid varint"},
        FailureCase{"KeyOf2Pow32", &scalars(), hex("80 80 80 80 10"), "invalid key value: 4294967296"},
        FailureCase{"KeyOfTenBytes", &scalars(), hex("ff ff ff ff ff ff ff ff ff 01"),
                    "invalid key value: 18446744073709551615"},
        FailureCase{"WireType6", &scalars(), hex("0e"), "invalid wire type value: 6"},
        FailureCase{"WireType7", &scalars(), hex("0f"), "invalid wire type value: 7"},
        FailureCase{"KeyErrorInsideNestedMessage", &scalars(), hex("aa 01 01 00"),
                    "Scalars.child: invalid tag value: 0"},
        // Varints.
        FailureCase{"TruncatedVarint", &scalars(), hex("08 80"), "Scalars.i32: invalid varint"},
        FailureCase{"ElevenByteVarint", &scalars(), hex("10 ff ff ff ff ff ff ff ff ff ff 01"),
                    "Scalars.i64: invalid varint"},
        FailureCase{"TenthVarintByteAbove1", &scalars(), hex("10 ff ff ff ff ff ff ff ff ff 02"),
                    "Scalars.i64: invalid varint"},
        FailureCase{"TruncatedLengthPrefix", &scalars(), hex("7a"), "Scalars.text: invalid varint"},
        // Wire types of known fields, with both names.
        FailureCase{"DoubleAsVarint", &scalars(), hex("70 01"),
                    "Scalars.d: invalid wire type: Varint (expected SixtyFourBit)"},
        FailureCase{"StringAsVarint", &scalars(), hex("78 01"),
                    "Scalars.text: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"Int32AsThirtyTwoBit", &scalars(), hex("0d 00 00 00 00"),
                    "Scalars.i32: invalid wire type: ThirtyTwoBit (expected Varint)"},
        FailureCase{"MessageAsStartGroup", &scalars(), hex("ab 01"),
                    "Scalars.child: invalid wire type: StartGroup (expected LengthDelimited)"},
        FailureCase{"KnownFieldAsEndGroup", &scalars(), hex("0c"),
                    "Scalars.i32: invalid wire type: EndGroup (expected Varint)"},
        FailureCase{"FloatAsSixtyFourBit", &scalars(), hex("59 00 00 00 00 00 00 00 00"),
                    "Scalars.f: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
        FailureCase{"RepeatedIntAsThirtyTwoBit", &repeated(), hex("0d 00 00 00 00"),
                    "Repeated.i32: invalid wire type: ThirtyTwoBit (expected Varint)"},
        FailureCase{"RepeatedStringAsVarint", &repeated(), hex("78 00"),
                    "Repeated.texts: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"MapEntryAsVarint", &choice(), hex("30 00"),
                    "Choice.counts: invalid wire type: Varint (expected LengthDelimited)"},
        // Lengths and fixed-width values past the input.
        FailureCase{"StringPastInput", &scalars(), hex("7a 05 61"), "Scalars.text: buffer underflow"},
        FailureCase{"DoublePastInput", &scalars(), hex("71 00 00 00"), "Scalars.d: buffer underflow"},
        FailureCase{"Fixed32PastInput", &scalars(), hex("4d 00 00"), "Scalars.fx32: buffer underflow"},
        FailureCase{"NestedLengthPastInput", &scalars(), hex("aa 01 05 08 01"),
                    "Scalars.child: buffer underflow"},
        FailureCase{"PackedLengthPastInput", &repeated(), hex("0a 05 01"), "Repeated.i32: buffer underflow"},
        FailureCase{"PackedFixedPastInput", &repeated(), hex("4a 02 00 00"),
                    "Repeated.fx32: buffer underflow"},
        FailureCase{"UnknownLengthDelimitedPastInput", &scalars(), hex("92 03 04 00"), "buffer underflow"},
        FailureCase{"UnknownFixed64PastInput", &scalars(), hex("91 03 00"), "buffer underflow"},
        // Overruns of a declared length.
        FailureCase{"NestedFieldRunsPastItsMessage", &scalars(), hex("aa 01 02 08 96 01"),
                    "Scalars.child: delimited length exceeded"},
        FailureCase{"DeeperOverrunKeepsInnerPath", &scalars(), hex("aa 01 05 aa 01 02 08 96 01"),
                    "Scalars.child: Scalars.child: delimited length exceeded"},
        FailureCase{"PackedValuesRunPastLength", &repeated(), hex("0a 01 96 01"),
                    "Repeated.i32: delimited length exceeded"},
        FailureCase{"PackedFixedValuesRunPastLength", &repeated(), hex("4a 03 01 00 00 00"),
                    "Repeated.fx32: delimited length exceeded"},
        // Groups of unknown fields.
        FailureCase{"StrayEndGroup", &scalars(), hex("94 03"), "unexpected end group tag"},
        FailureCase{"EndGroupOfAnotherField", &scalars(), hex("93 03 9c 03"), "unexpected end group tag"},
        FailureCase{"UnterminatedGroup", &scalars(), hex("93 03 08 01"), "invalid varint"},
        FailureCase{"StrayEndGroupInNestedMessage", &scalars(), hex("aa 01 02 94 03"),
                    "Scalars.child: unexpected end group tag"},
        // UTF-8.
        FailureCase{"StringNotUtf8", &scalars(), hex("7a 02 c3 28"),
                    "Scalars.text: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"SurrogateNotUtf8", &scalars(), hex("7a 03 ed a0 80"),
                    "Scalars.text: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"OverlongNotUtf8", &scalars(), hex("7a 02 c0 80"),
                    "Scalars.text: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"RepeatedStringNotUtf8", &repeated(), hex("7a 01 ff"),
                    "Repeated.texts: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"MapKeyNotUtf8NamesOnlyTheMapField", &choice(), hex("32 03 0a 01 ff"),
                    "Choice.counts: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"MapValueFailureNamesTheValueType", &choice(), hex("3a 04 12 02 78 00"),
                    "Scalars.text: Choice.by_id: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"BytesAreNotChecked", &scalars(), hex("82 01 02 c3 28 7a 01 ff"),
                    "Scalars.text: invalid string value: data is not UTF-8 encoded"},
        // Oneof members are named by their oneof.
        FailureCase{"OneofStringNotUtf8", &choice(), hex("12 01 ff"),
                    "Choice.value: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"OneofMessageAsVarint", &choice(), hex("18 00"),
                    "Choice.value: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"OneofMemberInnerFailure", &choice(), hex("1a 02 08 80"),
                    "Scalars.i32: Choice.value: invalid varint"},
        // Paths through the session-telemetry messages.
        FailureCase{"RecordSampleMetricsWireType", &st::SessionNetworkTelemetryRecord::default_instance(),
                    hex("0a 04 1a 02 0a 00"),
                    "PacketMetrics.fwd_tx: SessionNetworkTelemetrySample.packet_metrics: "
                    "SessionNetworkTelemetryRecord.payload: invalid wire type: LengthDelimited "
                    "(expected Varint)"},
        FailureCase{"LatenessPercentileUnderflow", &st::SessionNetworkTelemetrySample::default_instance(),
                    hex("1a 08 92 01 05 0a 03 19 00 00"),
                    "SendLatenessSummary.p95_ms: DelayedForwardSendLateness.game: "
                    "PacketMetrics.delayed_forward_send_lateness: SessionNetworkTelemetrySample.packet_metrics: "
                    "buffer underflow"},
        // Paths through the analytics event and its messages.
        FailureCase{"EventStrayZero", &event(), hex("0a 01 65 62 00 00"), "invalid tag value: 0"},
        FailureCase{"EventIdNotUtf8", &event(), hex("0a 01 ff"), "AnalyticsEvent.event_id: " + kNotUtf8},
        FailureCase{"PayloadAsVarint", &event(), hex("50 00"),
                    "AnalyticsEvent.payload: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"StartedSessionIdNotUtf8", &event(), delimited("52", delimited("0a", hex("0a 01 ff"))),
                    "SessionContext.session_id: SessionStarted.session: AnalyticsEvent.payload: " + kNotUtf8},
        FailureCase{"EndedStartedAtNanosDelimited", &event(), delimited("5a", delimited("12", hex("12 00"))),
                    "Timestamp.nanos: SessionEnded.started_at: AnalyticsEvent.payload: "
                    "invalid wire type: LengthDelimited (expected Varint)"},
        FailureCase{"RouteHopCityNotUtf8", &event(),
                    delimited("8a 01", delimited("3a", delimited("22", delimited("22", delimited("2a", hex("1a 01 ff")))))),
                    "RouteHop.city: RouteResponseRoute.hops: RouteResponseBundle.routes: "
                    "RouteResponseDestinationGroup.bundles: RouteRequestCompleted.destination_groups: "
                    "AnalyticsEvent.payload: " + kNotUtf8},
        FailureCase{"RouteCostAsVarint", &event(),
                    delimited("8a 01", delimited("3a", delimited("22", delimited("22", hex("10 00"))))),
                    "RouteResponseRoute.cost: RouteResponseBundle.routes: RouteResponseDestinationGroup.bundles: "
                    "RouteRequestCompleted.destination_groups: AnalyticsEvent.payload: "
                    "invalid wire type: Varint (expected SixtyFourBit)"},
        FailureCase{"RouteCostPastInput", &api::RouteResponseRoute::default_instance(), hex("11 00 00"),
                    "RouteResponseRoute.cost: buffer underflow"},
        FailureCase{"MissingReasonNotUtf8", &event(),
                    delimited("92 01", delimited("82 01", delimited("2a", hex("1a 01 ff")))),
                    "RouteDecisionMeasurement.missing_reason: RouteDecisionEvidence.direct: "
                    "RouteSelectionDecided.decision_evidence: AnalyticsEvent.payload: " + kNotUtf8},
        FailureCase{"DecisionIdNotUtf8", &event(), delimited("92 01", hex("7a 01 ff")),
                    "RouteSelectionDecided.decision_id: AnalyticsEvent.payload: " + kNotUtf8},
        FailureCase{"OverlayLimitAsVarint", &api::RouteDecisionEvidence::default_instance(), hex("40 00"),
                    "RouteDecisionEvidence.overlay_limit_ms: invalid wire type: Varint (expected SixtyFourBit)"},
        FailureCase{"CqsLossFractionAsVarint", &api::DecisionCqsEvidence::default_instance(), hex("28 00"),
                    "DecisionCqsEvidence.logical_round_trip_loss_fraction: "
                    "invalid wire type: Varint (expected SixtyFourBit)"},
        FailureCase{"FeedbackTagNotUtf8", &event(), delimited("62", hex("2a 01 ff")),
                    "FeedbackSubmitted.tags: AnalyticsEvent.payload: " + kNotUtf8},
        FailureCase{"FailureErrorNameNotUtf8", &event(), delimited("7a", hex("32 01 ff")),
                    "MeasurementFailed.error_name: AnalyticsEvent.payload: " + kNotUtf8},
        FailureCase{"BatchSamplesAsVarint", &event(), delimited("82 01", hex("50 00")),
                    "GameSessionNetworkSampleBatch.samples: AnalyticsEvent.payload: "
                    "invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"CqsWindowP95PastInput", &event(), hex("82 01 08 5a 06 39 00 00 00 00 00"),
                    "SessionCqsWindow.rtt_p95_ms: GameSessionNetworkSampleBatch.cqs_windows: "
                    "AnalyticsEvent.payload: buffer underflow"},
        FailureCase{"CqsWindowStatusNotUtf8", &api::SessionCqsWindow::default_instance(), hex("72 01 ff"),
                    "SessionCqsWindow.status: " + kNotUtf8},
        FailureCase{"FirstMilePackedRunOverrun", &event(),
                    delimited("82 01", delimited("52", delimited("b2 01", delimited("22", hex("22 01 ac 02"))))),
                    "GameSessionFirstMilePath.client_tx_us: GameSessionFirstMileFeedback.paths: "
                    "GameSessionNetworkSample.first_mile: GameSessionNetworkSampleBatch.samples: "
                    "AnalyticsEvent.payload: delimited length exceeded"},
        FailureCase{"FirstMileClientRxAsSixtyFourBit", &api::GameSessionFirstMilePath::default_instance(),
                    hex("39 00 00 00 00 00 00 00 00"),
                    "GameSessionFirstMilePath.client_rx_us: invalid wire type: SixtyFourBit (expected Varint)"},
        FailureCase{"ProbePathRttAsSixtyFourBit", &api::SessionProbePathAnalytics::default_instance(),
                    hex("09 00 00 00 00 00 00 00 00"),
                    "SessionProbePathAnalytics.rtt: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
        FailureCase{"ProbeP99PastInput", &api::SessionProbePercentiles::default_instance(), hex("19 00 00 00"),
                    "SessionProbePercentiles.p99_ms: buffer underflow"},
        FailureCase{"CaptureFinalDelimited", &event(), delimited("a2 01", delimited("62", hex("22 00"))),
                    "PacketSequenceCapture.final: GameSessionPacketSequenceBatch.capture: AnalyticsEvent.payload: "
                    "invalid wire type: LengthDelimited (expected Varint)"},
        FailureCase{"SequenceSeriesAsVarint", &api::GameSessionPacketSequenceBatch::default_instance(), hex("50 00"),
                    "GameSessionPacketSequenceBatch.series: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"SeriesRecordsAsVarint", &api::PacketSequenceSeries::default_instance(), hex("40 00"),
                    "PacketSequenceSeries.records: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"SeriesServerAddrNotUtf8", &api::PacketSequenceSeries::default_instance(), hex("32 01 ff"),
                    "PacketSequenceSeries.game_server_addr: " + kNotUtf8},
        FailureCase{"ContextBundlesAsVarint", &api::SessionContext::default_instance(), hex("40 00"),
                    "SessionContext.route_bundles: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"MetricsDirectAsVarint", &api::SessionMetrics::default_instance(), hex("20 00"),
                    "SessionMetrics.direct: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"PathQualityEwmaPastInput", &api::GameSessionNetworkPathQuality::default_instance(),
                    hex("09 00 00 00 00 00"), "GameSessionNetworkPathQuality.rtt_ewma_ms: buffer underflow"},
        FailureCase{"SnapshotStatsKeyNotUtf8", &event(),
                    delimited("ca 01", delimited("52", delimited("2a", delimited("0a", hex("0a 01 ff"))))),
                    "Struct.fields: Cs2GnsStatsSnapshot.stats: Cs2GnsWireStats.snapshots: AnalyticsEvent.payload: " +
                        kNotUtf8}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Nine 0x80 bytes add nothing and the tenth byte's 1 lands at bit 9 * 7 = 63, the only bit a tenth
// byte may set; key 20 is field 4, u64.
TEST(Decode, TenByteVarintWithTenthByte1IsTheTopBit) {
  auto m = decode<Scalars>(hex("20 80 80 80 80 80 80 80 80 80 01"));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->u64(), std::uint64_t{1} << 63);
}

TEST(Decode, NonMinimalVarintsAreAccepted) {
  // A key and a length prefix of ten bytes each: libprotobuf's parser refuses both, so
  // this input takes the reflection path.
  const Bytes input = hex("fa 80 80 80 80 80 80 80 80 00  82 80 80 80 80 80 80 80 80 00  68 69  08 81 00");
  // Both paths must accept it and agree: the key 7a and the length 2 are each padded with
  // continuation bytes, then come the two bytes of hi, then i32 = 1 as 81 00.
  EXPECT_EQ(decode_text(scalars(), input), "");
  auto m = decode<Scalars>(input);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // The non-minimal encodings give the same values that minimal ones would.
  EXPECT_EQ(m->text(), "hi");
  EXPECT_EQ(m->i32(), 1);
}

// An empty input is accepted as a message with nothing set; the payload oneof stays unset.
TEST(Decode, EmptyInputGivesTheDefaultMessage) {
  auto m = decode<st::SessionNetworkTelemetryRecord>(Bytes{});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload_case(), st::SessionNetworkTelemetryRecord::PAYLOAD_NOT_SET);
}

TEST(Decode, FailureLeavesTheTargetCleared) {
  Scalars target;
  target.set_i32(7);
  target.set_text("kept?");
  // i32 = 5 decodes before the text field fails on c3 28, where c3 needs a continuation byte and
  // 28 is not one.
  auto r = decode_into(hex("08 05 7a 02 c3 28"), target);
  ASSERT_FALSE(r.has_value());
  // Nothing survives a failure: neither the values set before the call nor the i32 already read
  // from the input.
  EXPECT_EQ(target.ByteSizeLong(), 0u);

  // The target stays usable after the failure; this decode sets i32 from 08 05.
  ASSERT_TRUE(decode_into(hex("08 05"), target).has_value());
  EXPECT_EQ(target.i32(), 5);
  EXPECT_EQ(target.text(), "") << "a decode replaces, it does not merge";
}

TEST(Decode, ErrorExposesKindValueAndPath) {
  // 1a is Choice field 3, a length-delimited oneof member holding Scalars; inside it, 70 is field
  // 14 (Scalars.d) sent as a varint.
  auto e = decode<Choice>(hex("1a 02 70 00")).error();
  EXPECT_EQ(e.kind(), DecodeErrorKind::kUnexpectedWireType);
  EXPECT_EQ(e.actual_wire_type(), WireType::kVarint);
  EXPECT_EQ(e.expected_wire_type(), WireType::kSixtyFourBit);
  EXPECT_EQ(e.description(), "invalid wire type: Varint (expected SixtyFourBit)");
  // Path steps run from the innermost field outward, and the oneof member is reported under its
  // oneof name, value.
  ASSERT_EQ(e.path().size(), 2u);
  EXPECT_EQ(e.path()[0], (DecodePathStep{"Scalars", "d"}));
  EXPECT_EQ(e.path()[1], (DecodePathStep{"Choice", "value"}));

  // The 20 in the fifth byte sits at shift 28, so the key is 32 << 28 = 2^33 = 8589934592; a key
  // error carries no path.
  auto k = decode<Scalars>(hex("80 80 80 80 20")).error();
  EXPECT_EQ(k.kind(), DecodeErrorKind::kInvalidKeyValue);
  EXPECT_EQ(k.value(), 8589934592u);
  EXPECT_TRUE(k.path().empty());
}

// ---------------------------------------------------------------------------------------
// Nesting budget

// A google.protobuf.Value whose innermost message lies `levels` message levels below
// it: Value, ListValue, Value, ... alternately. `innermost` is the innermost body.
Bytes nested_values(int levels, const Bytes& innermost = {}) {
  Bytes inner = innermost;
  // Wraps from the innermost level outward, so level 1 ends up outermost; odd levels put a
  // ListValue into a Value, even ones a Value into a ListValue. With levels 2 the result is 32
  // len( 0a len( innermost ) ).
  for (int level = levels; level >= 1; --level) {
    // A ListValue sits in Value.list_value (6), a Value in ListValue.values (1).
    inner = delimited(level % 2 == 1 ? "32" : "0a", inner);
  }
  return inner;
}

// A google.protobuf.Struct whose innermost message lies `levels` levels below it: map
// entry, Value, Struct, ... (an entry is a level of its own).
Bytes nested_structs(int levels) {
  Bytes inner;
  // Cycles through three wrappers from the inside out; level 1 is always an entry, so the
  // outermost bytes are an entry of the top Struct.
  for (int level = levels; level >= 1; --level) {
    const char* key = level % 3 == 1 ? "0a"    // an entry in Struct.fields
                      : level % 3 == 2 ? "12"  // a Value in the entry's value
                                       : "2a";  // a Struct in Value.struct_value
    inner = delimited(key, inner);
  }
  return inner;
}

TEST(DecodeBudget, HundredLevelsOfValuesDecodeAndTheNextFails) {
  // 100 levels is the most that fits; the 101st message trips the limit on both paths.
  EXPECT_EQ(decode_text(google::protobuf::Value::default_instance(), nested_values(100)), "");
  auto e = decode<google::protobuf::Value>(nested_values(101)).error();
  EXPECT_EQ(e.kind(), DecodeErrorKind::kRecursionLimitReached);
  ASSERT_EQ(e.path().size(), 101u) << "one pair per enclosing field";
  // path[0] is the innermost step: level 101 is odd, so it is a Value's kind oneof holding a
  // ListValue, as is level 1 at path[100].
  EXPECT_EQ(e.path()[0], (DecodePathStep{"Value", "kind"}));
  EXPECT_EQ(e.path()[1], (DecodePathStep{"ListValue", "values"}));
  EXPECT_EQ(e.path()[100], (DecodePathStep{"Value", "kind"}));
  // The comparison path's text must equal the typed decode's display, so both report the same
  // steps in the same order.
  EXPECT_EQ(decode_text(google::protobuf::Value::default_instance(), nested_values(101)), e.display());
}

TEST(DecodeBudget, MapEntriesOfStructCountAsLevels) {
  // Each map entry is a message level, so 100 levels here are 34 entries, 33 Values and 33
  // Structs.
  EXPECT_EQ(decode_text(google::protobuf::Struct::default_instance(), nested_structs(100)), "");
  const std::string text = decode_text(google::protobuf::Struct::default_instance(), nested_structs(101));
  // The text names the innermost steps first and ends with the outermost Struct.fields step before
  // the description.
  EXPECT_TRUE(text.starts_with(kPrefix + "Struct.fields: Value.kind: Struct.fields: ")) << text;
  EXPECT_TRUE(text.ends_with("Struct.fields: recursion limit reached")) << text;
  auto e = decode<google::protobuf::Struct>(nested_structs(101)).error();
  int expected_pairs = 0;
  // Of 0..99, the 33 values with level % 3 == 1 are skipped, leaving 67 expected steps.
  for (int level = 0; level <= 99; ++level) expected_pairs += level % 3 != 1;  // entries add none
  EXPECT_EQ(e.path().size(), static_cast<std::size_t>(expected_pairs));
}

TEST(DecodeBudget, UnknownGroupsNestHundredLevels) {
  const Bytes open = hex("93 03");   // field 50, start group
  const Bytes close = hex("94 03");  // field 50, end group
  // 100 nested unknown groups decode; 101 fail, and the error carries no path because every group
  // is an unknown field.
  EXPECT_EQ(decode_text(scalars(), concat({repeat(open, 100), repeat(close, 100)})), "");
  EXPECT_EQ(decode_text(scalars(), concat({repeat(open, 101), repeat(close, 101)})),
            kPrefix + "recursion limit reached");
  // 98 03 01 is field 51 as a varint of 1, placed inside the hundredth group.
  EXPECT_EQ(decode_text(scalars(), concat({repeat(open, 100), hex("98 03 01"), repeat(close, 100)})),
            kPrefix + "recursion limit reached")
      << "no field at all fits inside the hundredth group level";
}

TEST(DecodeBudget, UnknownFieldAtTheDeepestMessageFails) {
  // The innermost message (a Value, 100 levels down) holds an unknown varint field 9.
  EXPECT_EQ(decode_text(google::protobuf::Value::default_instance(), nested_values(100, hex("08 00"))), "")
      << "known scalars still fit";
  // 48 is field 9 as a varint, unknown to Value; at that depth skipping it fails with the
  // recursion limit, where the known field 1 in 08 00 did not.
  const std::string text =
      decode_text(google::protobuf::Value::default_instance(), nested_values(100, hex("48 01")));
  EXPECT_TRUE(text.starts_with(kPrefix + "ListValue.values: Value.kind: ")) << text;
  // The text ends with the outermost steps: the top Value's kind, preceded by the first
  // ListValue's values.
  EXPECT_TRUE(text.ends_with("ListValue.values: Value.kind: recursion limit reached")) << text;
}

// ---------------------------------------------------------------------------------------
// Merge rules

TEST(DecodeMerge, UnknownFieldsOfEveryWireTypeAreSkippedAndDropped) {
  const Bytes input = hex(
      "90 03 96 01"                    // 50 varint
      " 99 03 01 02 03 04 05 06 07 08"  // 50 fixed64
      " a2 03 02 ab cd"                 // 52 length-delimited
      " ab 03 b3 03 08 01 b4 03 b8 03 05 ac 03"  // group 53 holding group 54 and a varint
      " c5 03 01 02 03 04"              // 56 fixed32
      " 08 05");                        // known i32 = 5
  // Both paths must skip every unknown wire type, including a group nested in a group.
  EXPECT_EQ(decode_text(scalars(), input), "");
  auto m = decode<Scalars>(input);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // Re-encoding writes only i32: the skipped unknown fields, groups included, are not kept.
  EXPECT_EQ(to_hex(encode(*m)), "08 05");
}

TEST(DecodeMerge, RepeatedOccurrencesFollowTheRules) {
  // Scalars: last value wins; an optional field stays present with the last value; a
  // message field merges field by field.
  auto s = decode<Scalars>(hex(
      "08 01 08 02  88 01 05 88 01 00"
      " aa 01 05 08 01 7a 01 61"    // child {i32: 1, text: "a"}
      " aa 01 05 10 02 7a 01 62"));  // child {i64: 2, text: "b"}
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->i32(), 2);
  EXPECT_TRUE(s->has_opt_i32());
  // 88 01 is field 17; its later explicit 0 still leaves opt_i32 present.
  EXPECT_EQ(s->opt_i32(), 0);
  // The two child bodies merge: i32 comes from the first, i64 from the second, and text from the
  // later one.
  EXPECT_EQ(s->child().i32(), 1);
  EXPECT_EQ(s->child().i64(), 2);
  EXPECT_EQ(s->child().text(), "b");

  // Packed and unpacked forms append in input order, also across other fields, and are
  // written back unpacked.
  auto r = decode<Repeated>(hex("0a 02 01 02  7a 00  08 03  0a 01 04  4d 07 00 00 00  4a 04 08 00 00 00"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // i32 collects 1, 2 (packed), 3 (unpacked), 4 (packed) in input order, with an empty texts entry
  // between them.
  EXPECT_EQ(std::vector<int>(r->i32().begin(), r->i32().end()), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<unsigned>(r->fx32().begin(), r->fx32().end()), (std::vector<unsigned>{7, 8}));
  // The encoder writes by field number, i32 (1), then fx32 (9), then texts (15), whatever the
  // input order.
  EXPECT_EQ(to_hex(encode(*r)), "08 01 08 02 08 03 08 04 4d 07 00 00 00 4d 08 00 00 00 7a 00");

  // An empty packed run appends nothing.
  auto empty = decode<Repeated>(hex("0a 00"));
  ASSERT_TRUE(empty.has_value());
  // 0a 00 is field 1 packed with length zero.
  EXPECT_EQ(empty->i32_size(), 0);
}

TEST(DecodeMerge, OneofMembersReplaceOrMerge) {
  // Another member replaces the held one.
  auto a = decode<Choice>(hex("08 05 12 01 78"));
  ASSERT_TRUE(a.has_value());
  // 08 05 sets one member, then 12 01 78 sets text to the one byte 78 and replaces it.
  EXPECT_EQ(a->value_case(), Choice::kText);
  // The same message member twice merges.
  auto b = decode<Choice>(hex("1a 02 08 01 1a 02 10 02"));
  ASSERT_TRUE(b.has_value());
  // Two bodies for the same member merge, as for a plain message field.
  EXPECT_EQ(b->scalars().i32(), 1);
  EXPECT_EQ(b->scalars().i64(), 2);
  // A member that comes back after another starts fresh.
  auto c = decode<Choice>(hex("1a 02 08 01 08 05 1a 02 10 02"));
  ASSERT_TRUE(c.has_value());
  // The 08 05 in between switched the member away, so the second scalars body starts from an empty
  // message and i32 reads 0.
  EXPECT_EQ(c->scalars().i32(), 0);
  EXPECT_EQ(c->scalars().i64(), 2);
}

TEST(DecodeMerge, MapEntriesAddOrReplace) {
  auto m = decode<Choice>(hex("32 05 0a 01 61 10 01  32 05 0a 01 62 10 02  32 05 0a 01 61 10 03  32 00"));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // Three distinct keys: a, b and the empty key from 32 00; the third entry's a replaces the
  // first.
  ASSERT_EQ(m->counts().size(), 3u);
  EXPECT_EQ(m->counts().at("a"), 3);
  EXPECT_EQ(m->counts().at("b"), 2);
  EXPECT_EQ(m->counts().at(""), 0) << "an entry without fields is the default key and value";
}

TEST(DecodeMerge, NumbersKeepTheirRules) {
  // bool 2 reads as true; uint32 keeps the low 32 bits; an unnamed enum number is kept,
  // also a negative one; zig-zag decodes.
  auto s = decode<Scalars>(hex("38 02  18 85 80 80 80 10  40 07  28 03"));
  // 18 85 80 80 80 10 is 5 + 2^32 and keeps only 5; 28 03 zig-zags to -2 via (3 >> 1) ^ -(3 & 1).
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->flag());
  EXPECT_EQ(s->u32(), 5u);
  EXPECT_EQ(static_cast<int>(s->color()), 7);
  EXPECT_EQ(s->s32(), -2);
  // Re-encoding normalises: the bool becomes 01, the uint32 a single byte 05, and fields come out
  // in number order.
  EXPECT_EQ(to_hex(encode(*s)), "18 05 28 03 38 01 40 07");

  // A negative enum number comes as ten bytes, the int32 sign-extended to 64 bits, and is written
  // back the same way.
  auto negative = decode<Scalars>(hex("40 fe ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(static_cast<int>(negative->color()), -2);
  EXPECT_EQ(to_hex(encode(*negative)), "40 fe ff ff ff ff ff ff ff ff 01");
}

}  // namespace
}  // namespace tolv::proto_codec
