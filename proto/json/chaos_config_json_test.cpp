/*
 * Table-driven tests of decoding JSON into ChaosConfig: each accepted case is decoded and compared
 * with a message parsed from text format, and each rejected case must fail with its exact error
 * text. The cases cover camelCase and snake_case member names, numbers written as JSON numbers or
 * digit strings, nulls for singular, repeated and kind members, unknown members, duplicates and
 * range limits. A last test checks which kind member of a loss pattern ends up set.
 */
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "corvan_admin_runtime_v1.pb.h"
#include "proto/json/message_json.hpp"

namespace tolv::proto_json {
namespace {

using corvan::admin::runtime::v1::ChaosConfig;
using corvan::admin::runtime::v1::LinkChaos;
using corvan::admin::runtime::v1::LossPattern;
using corvan::admin::runtime::v1::PathChaos;
using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// A text that fails to parse is reported as a test failure showing the text, and the partly filled
// message is still returned.
template <class M>
M from_text(const std::string& text) {
  M message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// `what` names the case in failure output.
struct ChaosReadCase {
  const char* what;
  std::string json;
  std::string expected;  // text format of the decoded ChaosConfig
};

// Both name spellings are accepted, 64-bit ids come as a number or a digit string up to
// 18446744073709551615, a null member counts as absent, and a member given null may appear again
// with a value.
const ChaosReadCase kChaosReads[] = {
    {"empty", "{}", ""},
    {"full path",
     R"({"paths":[{"ingressAddr":"10.0.0.2:27015","entryAddr":"10.0.0.1:27015","routeId":"7",
        "clientLink":{"lossOut":20,"lossIn":"3","latencyOutMs":40,"latencyInMs":41,
                      "jitterOutMs":5,"jitterInMs":6,
                      "lossOutPattern":{"independentPercentage":20},
                      "lossInPattern":{"periodicRandomWindow":{"periodMs":1000,"windowMs":"100"}}},
        "egressLink":{"loss_out":1}}],
        "clientOutboundLossPattern":{"independent_percentage":2}})",
     R"(paths { ingress_addr: "10.0.0.2:27015" entry_addr: "10.0.0.1:27015" route_id: 7
        client_link { loss_out: 20 loss_in: 3 latency_out_ms: 40 latency_in_ms: 41
                      jitter_out_ms: 5 jitter_in_ms: 6
                      loss_out_pattern { independent_percentage: 20 }
                      loss_in_pattern { periodic_random_window { period_ms: 1000 window_ms: 100 } } }
        egress_link { loss_out: 1 } }
        client_outbound_loss_pattern { independent_percentage: 2 })"},
    {"null kind member leaves the other free",
     R"({"clientOutboundLossPattern":{"independentPercentage":null,
                                      "periodicRandomWindow":{"periodMs":10,"windowMs":5}}})",
     "client_outbound_loss_pattern { periodic_random_window { period_ms: 10 window_ms: 5 } }"},
    {"both kind members null", R"({"clientOutboundLossPattern":{"periodicRandomWindow":null,"independentPercentage":null}})",
     "client_outbound_loss_pattern { }"},
    {"empty pattern has no kind", R"({"clientOutboundLossPattern":{}})", "client_outbound_loss_pattern { }"},
    {"percentage as digit string", R"({"clientOutboundLossPattern":{"independentPercentage":"25"}})",
     "client_outbound_loss_pattern { independent_percentage: 25 }"},
    {"largest uint32", R"({"paths":[{"clientLink":{"latencyOutMs":4294967295}}]})",
     "paths { client_link { latency_out_ms: 4294967295 } }"},
    {"route id as number", R"({"paths":[{"routeId":18446744073709551615}]})",
     "paths { route_id: 18446744073709551615 }"},
    {"route id as string", R"({"paths":[{"route_id":"18446744073709551615"}]})",
     "paths { route_id: 18446744073709551615 }"},
    {"null link is absent", R"({"paths":[{"clientLink":null}]})", "paths { }"},
    {"null link may come again", R"({"paths":[{"clientLink":null,"clientLink":{"lossIn":2}}]})",
     "paths { client_link { loss_in: 2 } }"},
    {"unknown members skipped everywhere",
     R"({"x":1,"paths":[{"y":[1],"clientLink":{"z":{},"lossOutPattern":{"w":null,
        "periodicRandomWindow":{"v":"a","periodMs":3}}}}],"clientOutboundLossPattern":{"u":2}})",
     "paths { client_link { loss_out_pattern { periodic_random_window { period_ms: 3 } } } } "
     "client_outbound_loss_pattern { }"},
};

class ChaosConfigRead : public testing::TestWithParam<ChaosReadCase> {};

TEST_P(ChaosConfigRead, DecodesToTheExpectedMessage) {
  const auto& c = GetParam();
  // On failure, error().display() is streamed so the reason shows beside the case name.
  auto decoded = decode<ChaosConfig>(c.json);
  ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().display();
  const auto expected = from_text<ChaosConfig>(c.expected);
  // Exact comparison; on mismatch both messages are printed in short form.
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, expected))
      << c.what << "\n got: " << decoded->ShortDebugString() << "\nwant: " << expected.ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Table, ChaosConfigRead, testing::ValuesIn(kChaosReads));

struct ChaosFailCase {
  const char* what;
  std::string json;
  std::string message;
};

// A second kind member or a second spelling of one field fails as a duplicate named in camelCase,
// even when the second value is null; a too-large number literal or a null singular gives the
// generic untagged-enum text, while a too-large digit string gives the range text.
const ChaosFailCase kChaosFailures[] = {
    {"both kinds", R"({"clientOutboundLossPattern":{"independentPercentage":5,"periodicRandomWindow":{}}})",
     "duplicate field `periodicRandomWindow`"},
    {"both kinds, other order",
     R"({"clientOutboundLossPattern":{"periodicRandomWindow":{},"independentPercentage":5}})",
     "duplicate field `independentPercentage`"},
    {"kind then null of the other",
     R"({"clientOutboundLossPattern":{"independentPercentage":5,"periodicRandomWindow":null}})",
     "duplicate field `periodicRandomWindow`"},
    {"same kind twice",
     R"({"clientOutboundLossPattern":{"independentPercentage":5,"independent_percentage":5}})",
     "duplicate field `independentPercentage`"},
    {"both spellings of a link member", R"({"paths":[{"clientLink":{"loss_out":1,"lossOut":1}}]})",
     "duplicate field `lossOut`"},
    {"uint32 overflow", R"({"paths":[{"clientLink":{"latencyOutMs":4294967296}}]})",
     "data did not match any variant of untagged enum Content"},
    {"uint32 text overflow", R"({"paths":[{"clientLink":{"jitterInMs":"4294967296"}}]})",
     "number too large to fit in target type"},
    {"null list", R"({"paths":null})", "invalid type: null, expected a sequence"},
    {"null singular", R"({"paths":[{"routeId":null}]})",
     "data did not match any variant of untagged enum Content"},
    {"null address", R"({"paths":[{"ingressAddr":null}]})", "invalid type: null, expected a string"},
    {"pattern not an object", R"({"clientOutboundLossPattern":5})",
     "invalid type: integer `5`, expected struct corvan.admin.runtime.v1.LossPattern"},
};

class ChaosConfigFailure : public testing::TestWithParam<ChaosFailCase> {};

TEST_P(ChaosConfigFailure, FailsWholeWithTheExactText) {
  const auto& c = GetParam();
  auto decoded = decode<ChaosConfig>(c.json);
  // The decode fails as a whole: no partial message is returned.
  ASSERT_FALSE(decoded.has_value()) << c.what;
  EXPECT_EQ(decoded.error().message, c.message) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ChaosConfigFailure, testing::ValuesIn(kChaosFailures));

// A null kind member leaves the kind unset, while an explicit 0 selects that member even though 0
// is the default value.
TEST(ChaosConfigRead, PatternKindIsTheMemberThatCarriedAValue) {
  auto decoded = decode<LossPattern>(R"({"independentPercentage":null})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->kind_case(), LossPattern::KIND_NOT_SET);

  decoded = decode<LossPattern>(R"({"independentPercentage":0})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->kind_case(), LossPattern::kIndependentPercentage);
  EXPECT_EQ(decoded->independent_percentage(), 0U);
}

}  // namespace
}  // namespace tolv::proto_json
