#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "testdata/json_mapping_test.pb.h"
#include "proto/json/message_json.hpp"

namespace tolv::proto_json {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using jsontest::Kinds;

// Builds expected and input messages from text format. A text that does not parse records a
// non-fatal failure quoting that text, and the message is still returned, so the calling test goes
// on.
Kinds from_text(const std::string& text) {
  Kinds message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// ---- reading ---------------------------------------------------------------------------

struct ReadCase {
  // The whole document given to decode<Kinds>, including any whitespace around the object.
  std::string json;
  std::string expected;  // text format of the decoded message
};

// An empty expected text means no field may be set after decoding. So {"occurredAt":null} must
// leave the timestamp absent, and {"tags":[]} adds nothing. Timestamp example: 2024-05-01 00:00
// UTC is 1714521600, and adding 12 hours gives 1714564800. 14:30 at +02:30 is that same instant.
// Fraction digits past the ninth are dropped, so .123456789123 becomes 123456789 nanos. A leap
// second :60 becomes second :59 with nanos 1000000000.
const ReadCase kReadCases[] = {
    {"{}", ""},
    {"{}\n \t\r\n", ""},
    {" {} ", ""},
    // Both spellings, any member order; unknown and miscased members skipped.
    {R"({"small_count":1,"bigCount":"2","GlobalRevision":3,"smallcount":4})",
     "small_count: 1 big_count: 2"},
    {R"({"rttP50Ms":1.5,"rtt_p50_ms_x":0})", "rtt_p50_ms: 1.5"},
    // Number-or-string rule.
    {R"({"bigCount":5})", "big_count: 5"},
    {R"({"bigCount":"5"})", "big_count: 5"},
    {R"({"bigCount":"+5"})", "big_count: 5"},
    {R"({"bigCount":"005"})", "big_count: 5"},
    {R"({"bigCount":18446744073709551615})", "big_count: 18446744073709551615"},
    {R"({"bigCount":"18446744073709551615"})", "big_count: 18446744073709551615"},
    {R"({"bigCount":"\u0035"})", "big_count: 5"},
    {R"({"smallCount":4294967295})", "small_count: 4294967295"},
    {R"({"smallCount":"4294967295"})", "small_count: 4294967295"},
    {R"({"signedMs":"-9223372036854775808"})", "signed_ms: -9223372036854775808"},
    {R"({"signedMs":-9223372036854775808})", "signed_ms: -9223372036854775808"},
    {R"({"signedMs":"+7"})", "signed_ms: 7"},
    {R"({"score":-3})", "score: -3"},
    {R"({"ratio":1})", "ratio: 1"},
    {R"({"ratio":"1e3"})", "ratio: 1000"},
    {R"({"ratio":"1.5"})", "ratio: 1.5"},
    {R"({"ratio":"1.5e0"})", "ratio: 1.5"},
    {R"({"ratio":".5"})", "ratio: 0.5"},
    {R"({"ratio":"5."})", "ratio: 5"},
    {R"({"ratio":-2.5e-3})", "ratio: -0.0025"},
    {R"({"single":0.5})", "single: 0.5"},
    // Enumerations by exact name or by a number that names a value.
    {R"({"kind":"DESTINATION_KIND_SDR"})", "kind: DESTINATION_KIND_SDR"},
    {R"({"kind":1})", "kind: DESTINATION_KIND_SDR"},
    {R"({"fallbackReason":7})", "fallback_reason: ROUTE_FALLBACK_REASON_RATE_LIMITED"},
    {R"({"fallback_reason":"ROUTE_FALLBACK_REASON_DEST_EXCLUDED"})",
     "fallback_reason: ROUTE_FALLBACK_REASON_DEST_EXCLUDED"},
    {R"({"kinds":["DESTINATION_KIND_GENERIC",2]})",
     "kinds: DESTINATION_KIND_GENERIC kinds: DESTINATION_KIND_PENDRA"},
    // Timestamps.
    {R"({"occurredAt":"2024-05-01T12:00:00Z"})", "occurred_at { seconds: 1714564800 }"},
    {R"({"occurredAt":"2024-05-01 10:00:00.5-00:00"})",
     "occurred_at { seconds: 1714557600 nanos: 500000000 }"},
    {R"({"occurredAt":"2024-05-01t14:30:00.123456789123+02:30"})",
     "occurred_at { seconds: 1714564800 nanos: 123456789 }"},
    {R"({"occurredAt":"2024-05-01T12:00:00\u221202:00"})",
     "occurred_at { seconds: 1714572000 }"},
    {R"({"occurredAt":"2016-12-31T23:59:60Z"})",
     "occurred_at { seconds: 1483228799 nanos: 1000000000 }"},
    {R"({"occurredAt":null})", ""},
    {R"({"stamps":["1970-01-01T00:00:00.001Z"]})", "stamps { nanos: 1000000 }"},
    // Null for fields with presence leaves them absent and does not count as given.
    {R"({"hop":null})", ""},
    {R"({"hop":null,"hop":{"nodeId":"n"}})", R"(hop { node_id: "n" })"},
    {R"({"maybeCount":null,"maybe_count":3})", "maybe_count: 3"},
    {R"({"maybeCount":0})", "maybe_count: 0"},
    {R"({"maybeFlag":false})", "maybe_flag: false"},
    {R"({"maybeText":null})", ""},
    // Oneof groups: one member, null leaves the group unset.
    {R"({"hopChoice":null,"countChoice":5})", "count_choice: 5"},
    {R"({"countChoice":null,"policyChoice":{}})", "policy_choice {}"},
    {R"({"countChoice":0})", "count_choice: 0"},
    // Lists and maps.
    {R"({"tags":[]})", ""},
    {R"({"tags":["","a"],"routeIds":[1,"2"]})", R"(tags: "" tags: "a" route_ids: 1 route_ids: 2)"},
    {R"({"hops":[{},{"seq":"9"}]})", "hops {} hops { seq: 9 }"},
    {R"({"reasonByIp":{"1.2.3.4":"ROUTE_FALLBACK_REASON_DEST_EXCLUDED"}})",
     R"(reason_by_ip { key: "1.2.3.4" value: ROUTE_FALLBACK_REASON_DEST_EXCLUDED })"},
    {R"({"counts":{"a":1,"b":"2","a":3}})",
     R"(counts { key: "a" value: 3 } counts { key: "b" value: 2 })"},
    {R"({"hopByPop":{"":{"nodeId":"x"}}})", R"(hop_by_pop { key: "" value { node_id: "x" } })"},
    // Strings keep their escapes resolved; bytes are base64.
    {R"({"text":"a\"b\\c\/d\u00e9"})", "text: \"a\\\"b\\\\c/d\\303\\251\""},
    {R"({"blob":"AAECAw=="})", R"(blob: "\000\001\002\003")"},
};

// Fixture whose parameter is one ReadCase; each table entry becomes one test instance.
class ReadMapping : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadMapping, DecodesToTheExpectedMessage) {
  const auto& c = GetParam();
  // Uses default_hooks, so messages that default_hooks maps to their own readers would not follow
  // the plain kind rules here.
  auto decoded = decode<Kinds>(c.json);
  // ASSERT stops the case before *decoded is dereferenced. display() adds the position to the
  // message.
  ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error().display();
  const Kinds expected = from_text(c.expected);
  // On a mismatch, both messages are printed in short debug form next to the input document.
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, expected))
      << c.json << "\n got: " << decoded->ShortDebugString()
      << "\n want: " << expected.ShortDebugString();
}

// Instances are named Table/ReadMapping.DecodesToTheExpectedMessage/<index> in table order.
INSTANTIATE_TEST_SUITE_P(Table, ReadMapping, testing::ValuesIn(kReadCases));

// A document that must fail to decode and the exact error message it must give, without position.
struct FailCase {
  std::string json;
  std::string message;
};

// The error for any number-or-string field given a value that is neither a fitting JSON number nor
// a string. Examples for uint64 are -5, 5.0, 1e3, true and null.
constexpr const char* kUntagged = "data did not match any variant of untagged enum Content";
// The enum_expectation text for DestinationKind: its four value names in declaration order. Enum
// invalid-value and invalid-type failures end with it, and the Texts test checks it directly.
constexpr const char* kKindNames =
    R"(one of: ["DESTINATION_KIND_UNSPECIFIED", "DESTINATION_KIND_SDR", )"
    R"("DESTINATION_KIND_PENDRA", "DESTINATION_KIND_GENERIC"])";

// The type check on the top-level value comes before syntax, so "[1,2" fails as a sequence and not
// as an unterminated array. A null after a set presence field counts as a duplicate, although a
// null before one does not (see the read cases). A too-large number fails as kUntagged, while the
// same digits as a string fail with "number too large". Enum strings must match a name exactly:
// "1" is not read as a number.
const FailCase kFailCases[] = {
    // The document must be one object of the message.
    {"[]", "invalid type: sequence, expected struct jsontest.Kinds"},
    {"[1,2", "invalid type: sequence, expected struct jsontest.Kinds"},
    {R"("x")", R"(invalid type: string "x", expected struct jsontest.Kinds)"},
    {"null", "invalid type: null, expected struct jsontest.Kinds"},
    {"true", "invalid type: boolean `true`, expected struct jsontest.Kinds"},
    {"12", "invalid type: integer `12`, expected struct jsontest.Kinds"},
    {"-1.5e300", "invalid type: floating point `-1.5e300`, expected struct jsontest.Kinds"},
    {"{} x", "trailing characters"},
    {"{}{}", "trailing characters"},
    // Duplicates, through either spelling, and named by the JSON name.
    {R"({"rttP50Ms":1,"rtt_p50_ms":1})", "duplicate field `rttP50Ms`"},
    {R"({"rtt_p50_ms":1,"rtt_p50_ms":1})", "duplicate field `rttP50Ms`"},
    {R"({"tags":["a"],"tags":["a"]})", "duplicate field `tags`"},
    {R"({"tags":[],"tags":[]})", "duplicate field `tags`"},
    {R"({"counts":{},"counts":{}})", "duplicate field `counts`"},
    {R"({"text":"","text":""})", "duplicate field `text`"},
    {R"({"hop":{},"hop":null})", "duplicate field `hop`"},
    {R"({"maybeCount":1,"maybe_count":null})", "duplicate field `maybeCount`"},
    {R"({"hopChoice":{},"countChoice":5})", "duplicate field `countChoice`"},
    {R"({"countChoice":5,"policyChoice":null})", "duplicate field `policyChoice`"},
    {R"({"countChoice":5,"count_choice":5})", "duplicate field `countChoice`"},
    // uint64
    {R"({"bigCount":"-5"})", "invalid digit found in string"},
    {R"({"bigCount":" 5"})", "invalid digit found in string"},
    {R"({"bigCount":"+"})", "invalid digit found in string"},
    {R"({"bigCount":"12a"})", "invalid digit found in string"},
    {R"({"bigCount":""})", "cannot parse integer from empty string"},
    {R"({"bigCount":"18446744073709551616"})", "number too large to fit in target type"},
    {R"({"bigCount":-5})", kUntagged},
    {R"({"bigCount":5.0})", kUntagged},
    {R"({"bigCount":1e3})", kUntagged},
    {R"({"bigCount":true})", kUntagged},
    {R"({"bigCount":null})", kUntagged},
    {R"({"bigCount":{}})", kUntagged},
    {R"({"bigCount":18446744073709551616})", kUntagged},
    // uint32, int64, double
    {R"({"smallCount":4294967296})", kUntagged},
    {R"({"smallCount":"4294967296"})", "number too large to fit in target type"},
    {R"({"smallCount":"-1"})", "invalid digit found in string"},
    {R"({"signedMs":"-9223372036854775809"})", "number too small to fit in target type"},
    {R"({"signedMs":"9223372036854775808"})", "number too large to fit in target type"},
    {R"({"signedMs":9223372036854775808})", kUntagged},
    {R"({"signedMs":"-"})", "invalid digit found in string"},
    {R"({"ratio":"abc"})", "invalid float literal"},
    {R"({"ratio":"1e"})", "invalid float literal"},
    {R"({"ratio":" 1"})", "invalid float literal"},
    {R"({"ratio":""})", "cannot parse float from empty string"},
    {R"({"ratio":true})", kUntagged},
    {R"({"ratio":[1]})", kUntagged},
    {R"({"maybeRatio":[]})", kUntagged},
    {R"({"routeIds":[1,null]})", kUntagged},
    // bool and string
    {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
    {R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean)"},
    {R"({"flag":null})", "invalid type: null, expected a boolean"},
    {R"({"flag":tru})", "expected ident"},
    {R"({"text":5})", "invalid type: integer `5`, expected a string"},
    {R"({"text":null})", "invalid type: null, expected a string"},
    {R"({"text":["a"]})", "invalid type: sequence, expected a string"},
    {R"({"text":{}})", "invalid type: map, expected a string"},
    {R"({"maybeText":7})", "invalid type: integer `7`, expected a string"},
    {"{\"text\":\"\xC3\x28\"}", "invalid unicode code point"},
    {"{\"te\xFFxt\":\"\"}", "invalid unicode code point"},
    {"{\"unknown\":\"\xC3\x28\"}", "invalid unicode code point"},
    // Enumerations
    {R"({"kind":"destination_kind_sdr"})",
     "unknown variant `destination_kind_sdr`, expected one of `DESTINATION_KIND_UNSPECIFIED`, "
     "`DESTINATION_KIND_SDR`, `DESTINATION_KIND_PENDRA`, `DESTINATION_KIND_GENERIC`"},
    {R"({"kind":"1"})",
     "unknown variant `1`, expected one of `DESTINATION_KIND_UNSPECIFIED`, "
     "`DESTINATION_KIND_SDR`, `DESTINATION_KIND_PENDRA`, `DESTINATION_KIND_GENERIC`"},
    {R"({"kind":4})", std::string("invalid value: integer `4`, expected ") + kKindNames},
    {R"({"kind":-1})", std::string("invalid value: integer `-1`, expected ") + kKindNames},
    {R"({"kind":4294967297})",
     std::string("invalid value: integer `4294967297`, expected ") + kKindNames},
    {R"({"kind":2.5})", std::string("invalid type: floating point `2.5`, expected ") + kKindNames},
    {R"({"kind":1.0})", std::string("invalid type: floating point `1.0`, expected ") + kKindNames},
    {R"({"kind":null})", std::string("invalid type: null, expected ") + kKindNames},
    {R"({"kind":true})", std::string("invalid type: boolean `true`, expected ") + kKindNames},
    {R"({"kind":[]})", std::string("invalid type: sequence, expected ") + kKindNames},
    {R"({"fallbackReason":3})",
     R"(invalid value: integer `3`, expected one of: ["ROUTE_FALLBACK_REASON_UNSPECIFIED", )"
     R"("ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY", "ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS", )"
     R"("ROUTE_FALLBACK_REASON_DEST_EXCLUDED", "ROUTE_FALLBACK_REASON_EDGE_BIND_UNAVAILABLE", )"
     R"("ROUTE_FALLBACK_REASON_PROTO_VERSION_UNSUPPORTED", "ROUTE_FALLBACK_REASON_RATE_LIMITED", )"
     R"("ROUTE_FALLBACK_REASON_CLIENT_CANDIDATE_SET_EMPTY", )"
     R"("ROUTE_FALLBACK_REASON_ROUTE_STATE_UNAVAILABLE", )"
     R"("ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE"])"},
    {R"({"reasonByIp":{"a":null}})",
     R"(invalid type: null, expected one of: ["ROUTE_FALLBACK_REASON_UNSPECIFIED", )"
     R"("ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY", "ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS", )"
     R"("ROUTE_FALLBACK_REASON_DEST_EXCLUDED", "ROUTE_FALLBACK_REASON_EDGE_BIND_UNAVAILABLE", )"
     R"("ROUTE_FALLBACK_REASON_PROTO_VERSION_UNSUPPORTED", "ROUTE_FALLBACK_REASON_RATE_LIMITED", )"
     R"("ROUTE_FALLBACK_REASON_CLIENT_CANDIDATE_SET_EMPTY", )"
     R"("ROUTE_FALLBACK_REASON_ROUTE_STATE_UNAVAILABLE", )"
     R"("ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE"])"},
    // Timestamps
    {R"({"occurredAt":"2024-05-01T12:00:00"})", "premature end of input"},
    {R"({"occurredAt":"2024-05-01"})", "premature end of input"},
    {R"({"occurredAt":"2024-05-01T12:00:00."})", "premature end of input"},
    {R"({"occurredAt":"2024-05-01T12:00:00+01"})", "premature end of input"},
    {R"({"occurredAt":"2024-02-30T00:00:00Z"})", "input is out of range"},
    {R"({"occurredAt":"2023-02-29T00:00:00Z"})", "input is out of range"},
    {R"({"occurredAt":"2024-05-01T24:00:00Z"})", "input is out of range"},
    {R"({"occurredAt":"2024-05-01T12:00:61Z"})", "input is out of range"},
    {R"({"occurredAt":"2024-05-01T12:00:00+24:00"})", "input is out of range"},
    {R"({"occurredAt":"2024-05-01T12:00:00+01:60"})", "input is out of range"},
    {R"({"occurredAt":"2024-05-01T12:00:00Zx"})", "trailing input"},
    {R"({"occurredAt":"2024-05-01T12:00:00+00:00 "})", "trailing input"},
    {R"({"occurredAt":"2024-05-01X12:00:00Z"})", "input contains invalid characters"},
    {R"({"occurredAt":"2024-5-01T12:00:00Z"})", "input contains invalid characters"},
    {R"({"occurredAt":"2024-05-01T12:00:00.xZ"})", "input contains invalid characters"},
    {R"({"occurredAt":"2024-05-01T12:00:00 UTC"})", "input contains invalid characters"},
    {R"({"occurredAt":5})", "invalid type: integer `5`, expected a date string"},
    {R"({"stamps":[null]})", "invalid type: null, expected a date string"},
    // Messages, lists and maps
    {R"({"hop":"x"})", R"(invalid type: string "x", expected struct jsontest.Hop)"},
    {R"({"hop":[]})", "invalid type: sequence, expected struct jsontest.Hop"},
    {R"({"hops":[null]})", "invalid type: null, expected struct jsontest.Hop"},
    {R"({"hops":{}})", "invalid type: map, expected a sequence"},
    {R"({"tags":null})", "invalid type: null, expected a sequence"},
    {R"({"tags":[null]})", "invalid type: null, expected a string"},
    {R"({"tags":"a"})", R"(invalid type: string "a", expected a sequence)"},
    {R"({"counts":null})", "invalid type: null, expected a map"},
    {R"({"counts":[]})", "invalid type: sequence, expected a map"},
    {R"({"hopByPop":{"a":null}})", "invalid type: null, expected struct jsontest.Hop"},
    {R"({"hopChoice":5})", "invalid type: integer `5`, expected struct jsontest.Hop"},
    {R"({"blob":"A"})", R"(invalid value: string "A", expected a base64 string)"},
    // The "found" part of invalid-type failures quotes strings with escapes.
    {R"({"hop":"a\"b\n\u0001"})",
     R"(invalid type: string "a\"b\n\u{1}", expected struct jsontest.Hop)"},
};

// Fixture whose parameter is one FailCase.
class ReadFailure : public testing::TestWithParam<FailCase> {};

TEST_P(ReadFailure, FailsWithTheExactTextAndNoMessage) {
  const auto& c = GetParam();
  // The target starts with two fields set, so the test can prove that decode_message clears it on
  // failure rather than leaving old or partial values.
  Kinds message = from_text(R"(text: "left over" big_count: 1)");
  auto status = decode_message(c.json, message);
  ASSERT_FALSE(status.has_value()) << c.json;
  EXPECT_EQ(status.error().message, c.message) << c.json;
  EXPECT_EQ(status.error().line, 1U);
  // ByteSizeLong of zero means no field is set: both the prefilled fields and anything decoded
  // before the failure are gone.
  EXPECT_EQ(message.ByteSizeLong(), 0U) << "partial message kept for " << c.json;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadFailure, testing::ValuesIn(kFailCases));

// Number texts for doubles accept NaN in any letter case and with a sign, and "Infinity" or "inf"
// with a sign. An overflowing text like "1e400" gives infinity instead of an error.
TEST(ReadMapping, NumberTextsGiveNanAndInfinities) {
  for (const char* text : {R"({"ratio":"NaN"})", R"({"ratio":"nan"})", R"({"ratio":"-nAn"})"}) {
    auto decoded = decode<Kinds>(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_TRUE(std::isnan(decoded->ratio())) << text;
  }
  auto minus = decode<Kinds>(R"({"ratio":"-Infinity"})");
  ASSERT_TRUE(minus.has_value());
  EXPECT_EQ(minus->ratio(), -std::numeric_limits<double>::infinity());
  auto plus = decode<Kinds>(R"({"ratio":"+inf"})");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->ratio(), std::numeric_limits<double>::infinity());
  // 1e400 is beyond the largest double, so the expected result is positive infinity rather than a
  // failure.
  auto huge = decode<Kinds>(R"({"ratio":"1e400"})");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->ratio(), std::numeric_limits<double>::infinity());
}

TEST(ReadMapping, DuplicateIsPlacedAtTheRepeatedKey) {
  auto decoded = decode<jsontest::Policy>("{\"globalRevision\":\"1\",\n \"global_revision\":\"2\"}");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(), "duplicate field `globalRevision` at line 2 column 18");
}

// A message with no fields still needs an object: its members are all skipped, even nested arrays
// and objects. Null or an array fails with the NoFields type name.
TEST(ReadMapping, MessageWithoutFieldsSkipsEveryMemberButNeedsAnObject) {
  EXPECT_TRUE(decode<jsontest::NoFields>(R"({"a":[1,{"b":null}],"c":"d"})").has_value());
  auto from_null = decode<jsontest::NoFields>("null");
  ASSERT_FALSE(from_null.has_value());
  EXPECT_EQ(from_null.error().message, "invalid type: null, expected struct jsontest.NoFields");
  auto from_array = decode<jsontest::NoFields>("[]");
  ASSERT_FALSE(from_array.has_value());
  EXPECT_EQ(from_array.error().message,
            "invalid type: sequence, expected struct jsontest.NoFields");
}

// A map key given twice keeps one entry, so the size is 2 and not 3. The later value replaces the
// whole earlier value instead of merging with it, so seq returns to 0.
TEST(ReadMapping, MapKeepsThePlaceOfAKeyGivenTwice) {
  auto decoded = decode<Kinds>(R"({"hopByPop":{"a":{"seq":1},"b":{},"a":{"nodeId":"x"}}})");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->hop_by_pop_size(), 2);
  EXPECT_EQ(decoded->hop_by_pop().at("a").seq(), 0U);  // the later value replaces the earlier
  EXPECT_EQ(decoded->hop_by_pop().at("a").node_id(), "x");
}

// ---- writing ---------------------------------------------------------------------------

struct WriteCase {
  // Text format of the message to encode; an empty text means an empty Kinds.
  std::string message;  // text format
  // The exact compact JSON expected, including member order and number forms.
  std::string json;
};

// Fields without presence are left out at their default, and -0.0 counts as the default. Presence
// fields are written even at zero. 64-bit integers are quoted, so route_ids 0 becomes "0", while
// 32-bit ones stay numbers. Doubles always show a fraction or exponent: ratio 2 gives 2.0, and
// 1e16 keeps its exponent while 0.0001 does not. Timestamp fractions come in groups of three
// digits: 500000000 nanos gives .500, 1000 gives .000001, and 1 gives nine digits. A Value with no
// kind set is written as null.
const WriteCase kWriteCases[] = {
    {"", "{}"},
    // Defaults are left out; -0.0 counts as 0.
    {"flag: false text: '' small_count: 0 ratio: -0.0 kind: DESTINATION_KIND_UNSPECIFIED", "{}"},
    // Fields with presence are written whenever set.
    {"maybe_count: 0 maybe_ratio: 0 maybe_flag: false maybe_text: ''",
     R"({"maybeCount":0,"maybeRatio":0.0,"maybeFlag":false,"maybeText":""})"},
    {"hop {}", R"({"hop":{}})"},
    {"count_choice: 0", R"({"countChoice":0})"},
    {"policy_choice {}", R"({"policyChoice":{}})"},
    // Forms of each kind, in field order.
    {"flag: true text: 'x' small_count: 7 big_count: 18446744073709551615 score: -3 "
     "signed_ms: -5 ratio: 2 single: 1.5 kind: DESTINATION_KIND_SDR "
     "fallback_reason: ROUTE_FALLBACK_REASON_DEST_EXCLUDED blob: '\\000\\001\\002\\003'",
     R"({"flag":true,"text":"x","smallCount":7,"bigCount":"18446744073709551615","score":-3,)"
     R"("signedMs":"-5","ratio":2.0,"single":1.5,"kind":"DESTINATION_KIND_SDR",)"
     R"("fallbackReason":"ROUTE_FALLBACK_REASON_DEST_EXCLUDED","blob":"AAECAw=="})"},
    {"tags: '' tags: 'a' route_ids: 0 route_ids: 9 hops {} hops { node_id: 'n' seq: 1 } "
     "kinds: DESTINATION_KIND_GENERIC ratios: 0.5 ratios: 100",
     R"({"tags":["","a"],"routeIds":["0","9"],"hops":[{},{"nodeId":"n","seq":"1"}],)"
     R"("kinds":["DESTINATION_KIND_GENERIC"],"ratios":[0.5,100.0]})"},
    {"reason_by_ip { key: '10.0.0.1' value: ROUTE_FALLBACK_REASON_RATE_LIMITED }",
     R"({"reasonByIp":{"10.0.0.1":"ROUTE_FALLBACK_REASON_RATE_LIMITED"}})"},
    {"hop_by_pop { key: 'p' value {} }", R"({"hopByPop":{"p":{}}})"},
    {"rtt_p50_ms: 12.25", R"({"rttP50Ms":12.25})"},
    // Doubles: shortest form, exponent for large and small magnitudes.
    {"ratios: 1e16 ratios: 1.5e-7 ratios: 0.0001 ratios: 123456789012.5 ratios: -1e300",
     R"({"ratios":[1e16,1.5e-7,0.0001,123456789012.5,-1e300]})"},
    // Timestamps: 0, 3, 6 or 9 fraction digits and +00:00.
    {"stamps { seconds: 1714564800 } stamps { seconds: 1714564800 nanos: 500000000 } "
     "stamps { seconds: 1714564800 nanos: 1000 } stamps { seconds: 1714564800 nanos: 1 } "
     "stamps { seconds: 1483228799 nanos: 1000000000 } stamps { seconds: -1 nanos: 10000 }",
     R"({"stamps":["2024-05-01T12:00:00+00:00","2024-05-01T12:00:00.500+00:00",)"
     R"("2024-05-01T12:00:00.000001+00:00","2024-05-01T12:00:00.000000001+00:00",)"
     R"("2016-12-31T23:59:60+00:00","1969-12-31T23:59:59.000010+00:00"]})"},
    {"occurred_at {}", R"({"occurredAt":"1970-01-01T00:00:00+00:00"})"},
    // Strings: the mapping's escapes; solidus and non-ASCII unchanged.
    {"text: \"a\\tb\\\"c\\\\d/\\037\\001\\b\\f\\n\\r\\303\\251\"",
     R"({"text":"a\tb\"c\\d/\u001f\u0001\b\f\n\r)"
     "\xC3\xA9"
     R"("})"},
    // Struct and Value.
    {"attributes {}", R"({"attributes":{}})"},
    {"extra {}", R"({"extra":null})"},
    {"extra { null_value: NULL_VALUE }", R"({"extra":null})"},
    {"extra { number_value: 1 }", R"({"extra":1.0})"},
    {"attributes { fields { key: 'k' value { list_value { values { string_value: 'a' } "
     "values { bool_value: true } values { struct_value {} } } } } }",
     R"({"attributes":{"k":["a",true,{}]}})"},
};

// Fixture whose parameter is one WriteCase.
class WriteMapping : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteMapping, EncodesToTheExpectedText) {
  const auto& c = GetParam();
  // The overload returning a std::string, with default_hooks.
  auto json = encode_message(from_text(c.message));
  ASSERT_TRUE(json.has_value()) << json.error().display();
  EXPECT_EQ(*json, c.json);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteMapping, testing::ValuesIn(kWriteCases));

// A NaN in a double without presence is not treated as its default and is written as null.
// Infinities in repeated and optional doubles are also written as null, which differs from Struct
// and Value numbers: those fail (see kEncodeFailCases).
TEST(WriteMapping, NanIsWrittenAsNullAndZeroIsLeftOut) {
  Kinds message;
  message.set_ratio(std::numeric_limits<double>::quiet_NaN());
  message.add_ratios(std::numeric_limits<double>::infinity());
  message.set_maybe_ratio(-std::numeric_limits<double>::infinity());
  auto json = encode_message(message);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"ratio":null,"ratios":[null],"maybeRatio":null})");
}

// One encode failure: name becomes the test-name suffix, fill puts the offending value into a
// message, and message is the exact error text.
struct EncodeFailCase {
  std::string name;
  void (*fill)(Kinds&);
  std::string message;
};

// An enum number without a name fails wherever it occurs: singular, negative, a gap in the
// numbering, a repeated element or a map value. Timestamp nanos must lie in 0..1000000000, and
// 1000000000 only on the last second of a day: 1483228799 writes as :60 in the write table, but
// 1714564800 (12:00:00) fails. Struct and Value numbers reject NaN and infinity.
const EncodeFailCase kEncodeFailCases[] = {
    {"UnnamedEnum", [](Kinds& m) { m.set_kind(static_cast<jsontest::DestinationKind>(7)); },
     "Invalid variant 7"},
    {"NegativeEnum", [](Kinds& m) { m.set_kind(static_cast<jsontest::DestinationKind>(-2)); },
     "Invalid variant -2"},
    {"GapInEnum",
     [](Kinds& m) { m.set_fallback_reason(static_cast<jsontest::RouteFallbackReason>(3)); },
     "Invalid variant 3"},
    {"RepeatedEnum",
     [](Kinds& m) {
       // The first element is a valid name, so the failure comes from the later element 9 and
       // still fails the whole encode.
       m.add_kinds(jsontest::DESTINATION_KIND_SDR);
       m.add_kinds(static_cast<jsontest::DestinationKind>(9));
     },
     "Invalid variant 9"},
    {"MapEnum",
     [](Kinds& m) { (*m.mutable_reason_by_ip())["a"] = static_cast<jsontest::RouteFallbackReason>(11); },
     "Invalid variant 11"},
    {"NegativeNanos", [](Kinds& m) { m.mutable_occurred_at()->set_nanos(-1); },
     "out of range integral type conversion attempted"},
    {"NanosBeyondLeapSecond", [](Kinds& m) { m.mutable_occurred_at()->set_nanos(2'000'000'000); },
     "invalid or out-of-range datetime"},
    {"LeapOutsideLastSecond",
     [](Kinds& m) {
       // 1714564800 is 2024-05-01T12:00:00, which is not the last second of a day.
       m.mutable_occurred_at()->set_seconds(1714564800);
       // With nanos 1000000000 this would be a leap second in the middle of the day, which the
       // writer refuses.
       m.mutable_occurred_at()->set_nanos(1'000'000'000);
     },
     "invalid or out-of-range datetime"},
    {"YearOutOfRange",
     [](Kinds& m) { m.mutable_occurred_at()->set_seconds(std::numeric_limits<std::int64_t>::max()); },
     "invalid or out-of-range datetime"},
    {"StructNaN",
     [](Kinds& m) {
       (*m.mutable_attributes()->mutable_fields())["x"].set_number_value(std::nan(""));
     },
     "Cannot serialize NaN as google.protobuf.Value.number_value"},
    {"ValueInfinity",
     [](Kinds& m) { m.mutable_extra()->set_number_value(-std::numeric_limits<double>::infinity()); },
     "Cannot serialize infinity as google.protobuf.Value.number_value"},
};

class EncodeFailure : public testing::TestWithParam<EncodeFailCase> {};

// Each fill is applied on top of a message that already has text set, so a partial write would put
// something in the buffer.
TEST_P(EncodeFailure, FailsWithoutPositionAndAppendsNothing) {
  const auto& c = GetParam();
  Kinds message;
  message.set_text("before");
  c.fill(message);
  // The buffer starts non-empty, so the test can see both appended and partially appended output.
  std::string out = "prefix";
  auto status = encode_message(message, out);
  ASSERT_FALSE(status.has_value());
  // The expected JsonError is built from the message alone, so encode errors must carry no
  // position.
  EXPECT_EQ(status.error(), (JsonError{c.message}));
  EXPECT_EQ(out, "prefix");
}

// The fourth argument names each instance by its name field, so names must be unique and valid
// test-name characters.
INSTANTIATE_TEST_SUITE_P(Table, EncodeFailure, testing::ValuesIn(kEncodeFailCases),
                         [](const auto& info) { return info.param.name; });

// A kind of 0 without presence is left out as a default before any name check happens, so the
// write succeeds and gives "{}".
TEST(WriteMapping, EnumZeroWithoutPresenceIsLeftOutUnchecked) {
  Kinds message;
  message.set_kind(jsontest::DESTINATION_KIND_UNSPECIFIED);
  auto json = encode_message(message);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "{}");
}

// encode_message appends after existing text and never clears the buffer. Two calls with a comma
// in between give [{"score":1},{} and the test adds no closing bracket.
TEST(WriteMapping, AppendsToTheCallersBuffer) {
  std::string out = "[";
  ASSERT_TRUE(encode_message(from_text("score: 1"), out));
  out += ",";
  ASSERT_TRUE(encode_message(Kinds{}, out));
  EXPECT_EQ(out, R"([{"score":1},{})");
}

// Covers the extremes of each kind so that writing and reading back must agree. They include max
// uint32 and uint64, min int32 and int64, and a string with quotes, backslashes, newline and
// UTF-8. Timestamps go from year 1 (-62135596800 with 123000 nanos) to the last nanosecond of year
// 9999 (253402300799 with 999999999 nanos). The doubles 0.1, 1e-300 and 1e21 must keep exact
// values through their shortest text.
TEST(RoundTrip, WrittenMessagesReadBackEqual) {
  const Kinds original = from_text(
      "flag: true text: 'a\"\\\\\\n\\303\\251' small_count: 4294967295 "
      "big_count: 18446744073709551615 score: -2147483648 signed_ms: -9223372036854775808 "
      "ratio: 0.1 single: 3.25 kind: DESTINATION_KIND_PENDRA "
      "fallback_reason: ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE blob: 'xyz\\377' "
      "occurred_at { seconds: -62135596800 nanos: 123000 } hop { node_id: 'n' seq: 3 } "
      "tags: 'a' route_ids: 18446744073709551615 hops { seq: 1 } kinds: DESTINATION_KIND_SDR "
      "ratios: 1e-300 hop_by_pop { key: 'x' value { node_id: 'y' } } "
      "reason_by_ip { key: '::1' value: ROUTE_FALLBACK_REASON_DEST_EXCLUDED } "
      "counts { key: 'k' value: 5 } maybe_count: 0 maybe_ratio: 0 maybe_flag: false "
      "maybe_text: '' policy_choice { enabled: true global_revision: 2 } rtt_p50_ms: 1e21 "
      "stamps { seconds: 253402300799 nanos: 999999999 } other_signed: 1");
  // Encoding must succeed first; its error position is shown if it does not.
  auto json = encode_message(original);
  ASSERT_TRUE(json.has_value()) << json.error().display();
  // The JSON is printed on failure so a writer output the reader rejects can be seen.
  auto decoded = decode<Kinds>(*json);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display() << "\n" << *json;
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, original))
      << *json << "\n" << decoded->ShortDebugString();
}

// ---- hooks -------------------------------------------------------------------------------

// A field read from an object {"id": "..."} and written back in that form.
std::expected<bool, JsonError> read_wrapped_node_id(JsonReader& reader,
                                                   google::protobuf::Message& message,
                                                   const google::protobuf::FieldDescriptor&) {
  // Reads the member's value whatever its JSON type. Only a string is accepted below; other values
  // fail at the reader's position.
  auto value = reader.read_any();
  if (!value) return std::unexpected(value.error());
  if (value->kind != JsonScalar::Kind::string) {
    return std::unexpected(reader.error_here("node id must be text"));
  }
  // The cast assumes the hook is registered only for a Hop field. Wrapping gives "a" → "<a>".
  // Returning true makes the member count as given, so the duplicate rule still applies.
  static_cast<jsontest::Hop&>(message).set_node_id(fmt::format("<{}>", value->text));
  return true;
}

// A field writer must write the member name itself; writing nothing would leave the field out.
Status write_wrapped_node_id(const google::protobuf::Message& message,
                             const google::protobuf::FieldDescriptor& field, JsonWriter& w) {
  w.member(field.json_name());
  // Gives node_id "n" → "[n]", unlike the read hook's angle brackets.
  w.string(fmt::format("[{}]", static_cast<const jsontest::Hop&>(message).node_id()));
  return {};
}

// Writes the whole Policy message as one JSON boolean in place of an object, in the MessageHooks
// write signature.
Status write_policy_flag(const google::protobuf::Message& message, JsonWriter& w,
                         const HookTable&) {
  w.boolean(static_cast<const jsontest::Policy&>(message).enabled());
  return {};
}

// Field and message hooks apply wherever that field or message occurs: inside a singular field,
// inside repeated elements, and under either member spelling.
TEST(Hooks, ReplaceTheRuleOfOneFieldOrMessageWhereverTheyOccur) {
  HookTable hooks;
  hooks.on_field(jsontest::Hop::descriptor()->FindFieldByName("node_id"),
                 {.read = read_wrapped_node_id, .write = write_wrapped_node_id});
  // Only the writer is supplied for Policy; read_members is null.
  hooks.on_message(jsontest::Policy::descriptor(), {.read_members = nullptr, .write = write_policy_flag});

  // Both the camelCase nodeId in hop and the snake_case node_id in hops reach the read hook.
  auto decoded = decode<Kinds>(R"({"hop":{"nodeId":"a"},"hops":[{"node_id":"b"}]})", hooks);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->hop().node_id(), "<a>");
  EXPECT_EQ(decoded->hops(0).node_id(), "<b>");

  Kinds message;
  message.mutable_hop()->set_node_id("n");
  message.mutable_policy_choice()->set_enabled(true);
  // The hooked table gives the wrapped node id and Policy as the boolean true.
  auto json = encode_message(message, hooks);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"hop":{"nodeId":"[n]"},"policyChoice":true})");

  // The service's own table leaves these messages to the plain rules.
  auto plain = encode_message(message);
  // The same message under default_hooks uses the plain rules for both, so the service table hooks
  // neither Hop.node_id nor Policy.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({"hop":{"nodeId":"n"},"policyChoice":{"enabled":true}})");
}

// The read hook returns true for each member, so giving nodeId and node_id both still fails as a
// duplicate named by the JSON name.
TEST(Hooks, DuplicateRuleStillHoldsForHookedFields) {
  HookTable hooks;
  // Only the reader is hooked; the write slot is left null.
  hooks.on_field(jsontest::Hop::descriptor()->FindFieldByName("node_id"),
                 {.read = read_wrapped_node_id, .write = nullptr});
  auto decoded = decode<jsontest::Hop>(R"({"nodeId":"a","node_id":"b"})", hooks);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "duplicate field `nodeId`");
}

// Checks the three helper texts directly, independent of any decode or encode.
TEST(Texts, NamesOfMessagesAndEnumerations) {
  EXPECT_EQ(message_type_name(*jsontest::Hop::descriptor()), "struct jsontest.Hop");
  EXPECT_EQ(enum_expectation(*jsontest::DestinationKind_descriptor()), kKindNames);
  // invalid_variant gives only the message, with no position, even for a negative number.
  EXPECT_EQ(invalid_variant(-3), (JsonError{"Invalid variant -3"}));
}

}  // namespace
}  // namespace tolv::proto_json
