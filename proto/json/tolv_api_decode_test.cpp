// The decode entries on the documents the service receives: what each reads, and the
// exact failure (text and position) of bad input, with no message handed out.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "corvan_routing_v1.pb.h"
#include "proto/json/tolv_api_json.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_json {
namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

using AnyDecoded = std::expected<std::unique_ptr<Message>, JsonError>;
using Entry = std::function<AnyDecoded(std::string_view)>;

// Turns a typed decode result into the table's common result type. A failure passes its JsonError
// on unchanged. A success moves the message into a newly allocated M. This lets entries for
// different message types share one std::function signature, and the read test compares them
// through Message.
template <class M>
AnyDecoded boxed(Decoded<M> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::make_unique<M>(std::move(*decoded));
}

// Wraps an entry that takes the whole input text as it is, so any check of what follows the
// document happens inside F itself and not here.
template <auto F>
AnyDecoded whole(std::string_view input) {
  return boxed(F(input));
}

// A route answer as its caller reads a body: the object, then only white space.
template <auto F>
AnyDecoded answer(std::string_view body) {
  // The reader holds the position between the two steps: F consumes one object and stops after its
  // closing brace, and finish then looks only at what is left.
  JsonReader reader(body);
  auto decoded = F(reader);
  // finish runs only after a successful decode, so a failure inside the object is the one
  // reported. For "{}{}" the object decodes, and finish reports trailing characters at column 3,
  // the second opening brace.
  if (decoded) {
    if (auto rest = reader.finish(); !rest) return std::unexpected(std::move(rest.error()));
  }
  // Reached either with a decode failure, which boxed passes on, or with a clean object followed
  // by nothing but white space.
  return boxed(std::move(decoded));
}

// Entries for documents decoded in one call. These are namespace-scope objects defined before the
// tables, so they exist for the whole program and the tables can hold plain pointers to them.
const Entry kClientBootstrap = whole<decode_get_client_bootstrap_response>;
const Entry kAppBootstrap = whole<decode_get_app_bootstrap_response>;
const Entry kWebSocket = whole<decode_client_websocket_message>;
const Entry kLiveSession = whole<decode_upsert_live_session_response>;
const Entry kDiagnosticGrant = whole<decode_initiate_diagnostic_bundle_upload_response>;
const Entry kDeliveries = whole<decode_list_desktop_messaging_deliveries_response>;
const Entry kDeleteRegistration = whole<decode_delete_desktop_messaging_registration_response>;
const Entry kUpsertRegistration = whole<decode_upsert_desktop_messaging_registration_response>;
const Entry kAcknowledged = whole<decode_acknowledge_desktop_messaging_deliveries_response>;
const Entry kMatchState = whole<decode_pendra_match_state_snapshot>;
// Route answers go through answer, so "{}\n" is accepted while "{}{}" fails. The decoder on its
// own stops at the closing brace, as RouteAnswerStopsAtItsClosingBrace shows.
const Entry kByAddr = answer<decode_route_by_destination_addr_response>;
const Entry kByPop = answer<decode_route_by_destination_pop_response>;
const Entry kByValve = answer<decode_route_by_valve_sdr_response>;

// One successful read: a label printed on failure, the entry to call, the input and the expected
// message in text format. An empty expected text stands for a message with every field at its
// default.
struct ReadCase {
  const char* what;
  const Entry* entry;
  std::string json;
  std::string expected;  // text format of the decoded message
};

const ReadCase kReads[] = {
    // Configuration WebSocket and bootstrap answers.
    {"payload after a null payload", &kWebSocket,
     R"({"configSnapshot":null,"packetAnalysisChanged":{"policy":{"enabled":true}}})",
     "packet_analysis_changed { policy { enabled: true } }"},
    {"no payload", &kWebSocket, R"({"protocolVersion":1,"messageId":"m-1"})",
     R"(protocol_version: 1 message_id: "m-1")"},
    {"version as digit string", &kWebSocket, R"({"protocol_version":"1"})", "protocol_version: 1"},
    {"snapshot", &kWebSocket,
     R"({"configSnapshot":{"bypassCidrsRevision":7,"bypass_cidrs":["10.0.0.0/8"],
        "sdrRelayCatalogRevision":"18446744073709551615","sdrRelayCatalog":{},
        "chaosConfig":{"revision":"2","config":null},"packetAnalysis":{"globalRevision":3}}})",
     R"(config_snapshot { bypass_cidrs_revision: 7 bypass_cidrs: "10.0.0.0/8"
        sdr_relay_catalog_revision: 18446744073709551615 sdr_relay_catalog {}
        chaos_config { revision: 2 } packet_analysis { global_revision: 3 } })"},
    {"empty bypass list", &kWebSocket, R"({"bypassCidrsChanged":{"revision":"4","bypassCidrs":[]}})",
     "bypass_cidrs_changed { revision: 4 }"},
    {"chaos config after null", &kWebSocket,
     R"({"chaosConfigChanged":{"config":null,"config":{"paths":[]}}})",
     "chaos_config_changed { config {} }"},
    {"relay catalogue change", &kWebSocket,
     R"({"sdrRelayCatalogChanged":{"revision":5,"sdr_relay_catalog":{"source":"s","version":"v",
        "fetchedAt":"t","relays":[{"pop":"fra","desc":"d","ipv4":"1.2.3.4","cidr":"1.2.3.0/24",
        "geo":{"lat":1},"portRange":null,"port_range":{"from":"27015","to":27060}}]}}})",
     R"(sdr_relay_catalog_changed { revision: 5 sdr_relay_catalog { source: "s" version: "v"
        fetched_at: "t" relays { pop: "fra" desc: "d" ipv4: "1.2.3.4" cidr: "1.2.3.0/24"
        port_range { from: 27015 to: 27060 } } } })"},
    {"client bootstrap", &kClientBootstrap,
     R"({"bypassCidrs":["a"],"sdrRelayCatalog":{"relays":[{}]},
        "ingressProbeTargets":[{"nodeId":"n1","pop_id":"p1","addr":"1.1.1.1:1","x":{"y":[{}]}}],
        "firstMileProbeTargets":[{"city":"c","datacenter":"d"}],
        "chaosConfig":{"revision":1},"packetAnalysis":{"enabled":false,"revision":"9"}})",
     R"(bypass_cidrs: "a" sdr_relay_catalog { relays {} }
        ingress_probe_targets { node_id: "n1" pop_id: "p1" addr: "1.1.1.1:1" }
        first_mile_probe_targets { city: "c" datacenter: "d" }
        chaos_config { revision: 1 } packet_analysis { revision: 9 })"},
    {"analytics switch not set", &kAppBootstrap, R"({"config":{"revision":1}})", "config { revision: 1 }"},
    {"analytics switch null", &kAppBootstrap,
     R"({"config":{"gameSessionNetworkAnalyticsEnabled":null}})", "config {}"},
    {"analytics switch false", &kAppBootstrap,
     R"({"config":{"game_session_network_analytics_enabled":false}})",
     "config { game_session_network_analytics_enabled: false }"},
    {"app bootstrap", &kAppBootstrap,
     R"({"serverTime":"2024-05-01T12:00:00Z","config":null,"config":{
        "gameSessionNetworkAnalyticsEnabled":true,"gameSessionNetworkBatchDurationMs":"60000"},
        "maintenance":{"enabled":true,"active":false,"startTime":null,
        "end_time":"2024-05-01T13:00:00.5+01:00","message":"soon"}})",
     R"(server_time { seconds: 1714564800 }
        config { game_session_network_analytics_enabled: true game_session_network_batch_duration_ms: 60000 }
        maintenance { enabled: true end_time { seconds: 1714564800 nanos: 500000000 } message: "soon" })"},
    // Desktop messaging answers.
    {"registration active by name", &kUpsertRegistration,
     R"({"registration":{"state":"DESKTOP_MESSAGING_REGISTRATION_STATE_ACTIVE","userId":"u",
        "channel_id":"c","clientInstanceId":"00FF","enabled":true,"appVersion":"1","locale":"de"}})",
     R"(registration { state: DESKTOP_MESSAGING_REGISTRATION_STATE_ACTIVE user_id: "u"
        channel_id: "c" client_instance_id: "00FF" enabled: true app_version: "1" locale: "de" })"},
    {"registration active by number", &kUpsertRegistration, R"({"registration":{"state":2}})",
     "registration { state: DESKTOP_MESSAGING_REGISTRATION_STATE_ACTIVE }"},
    {"no registration", &kUpsertRegistration, "{}", ""},
    {"deliveries", &kDeliveries,
     R"({"deliveries":[{"id":"d1","acceptedAtMs":1700000000000,"expiresAtMs":"1700000000000"},
        {"accepted_at_ms":"-5","title":"t","body":"b","sendId":"s","project":"p","channelId":"c"}]})",
     R"(deliveries { id: "d1" accepted_at_ms: 1700000000000 expires_at_ms: 1700000000000 }
        deliveries { accepted_at_ms: -5 title: "t" body: "b" send_id: "s" project: "p" channel_id: "c" })"},
    {"empty deliveries", &kDeliveries, R"({"deliveries":[]})", ""},
    {"deliveries left out", &kDeliveries, R"({"next":"x"})", ""},
    {"acknowledged", &kAcknowledged, R"({"acknowledgedIds":["a",""]})",
     R"(acknowledged_ids: "a" acknowledged_ids: "")"},
    {"removal answer skips members", &kDeleteRegistration, R"({"deleted":true,"x":[1,{"y":null}]})", ""},
    // Live session, diagnostics, match platform.
    {"no packet analysis", &kLiveSession, "{}", ""},
    {"packet analysis", &kLiveSession, R"({"packet_analysis":{"enabled":true,"policyRevision":"12"}})",
     "packet_analysis { enabled: true policy_revision: 12 }"},
    {"grant in snake case", &kDiagnosticGrant,
     R"({"upload_id":"u","upload_url":"https://x/y","expires_at":"2024-05-01T12:00:00+00:00",
        "required_headers":[{"name":"content-type","value":"application/zip"}]})",
     R"(upload_id: "u" upload_url: "https://x/y" expires_at { seconds: 1714564800 }
        required_headers { name: "content-type" value: "application/zip" })"},
    {"grant without headers, expiry null", &kDiagnosticGrant,
     R"({"uploadId":"u","expiresAt":null})", R"(upload_id: "u")"},
    {"match id null", &kMatchState, R"({"state":"live","userId":"p1","matchId":null})",
     R"(state: "live" user_id: "p1")"},
    {"match id left out", &kMatchState, R"({"state":"live"})", R"(state: "live")"},
    {"match id in snake case", &kMatchState, R"({"user_id":"p1","match_id":""})",
     R"(user_id: "p1" match_id: "")"},
    // Route answers.
    {"empty answer", &kByAddr, "{}", ""},
    {"empty answer, white space after", &kByValve, "{}\n", ""},
    {"fallback by name", &kByPop, R"({"fallbackReason":"ROUTE_FALLBACK_REASON_RATE_LIMITED"})",
     "fallback_reason: ROUTE_FALLBACK_REASON_RATE_LIMITED"},
    {"fallback by number", &kByValve, R"({"fallback_reason":7})",
     "fallback_reason: ROUTE_FALLBACK_REASON_RATE_LIMITED"},
    {"snapshot after null", &kByAddr,
     R"({"routingSnapshot":null,"routing_snapshot":{"corvanPopMatrixSeq":5,
        "corvan_node_registry_seq":"6","destinationNodesSeq":"18446744073709551615"}})",
     R"(routing_snapshot { corvan_pop_matrix_seq: 5 corvan_node_registry_seq: 6
        destination_nodes_seq: 18446744073709551615 })"},
    {"member differing in case is unknown", &kByAddr, R"({"RoutingSnapshot":[1]})", ""},
    {"traffic session skipped in the POP answer", &kByPop,
     R"({"trafficSessionReady":{"identity":{"destPort":"x"}}})", ""},
    {"traffic session", &kByAddr,
     R"({"trafficSessionReady":{"identity":{"trafficSessionId":"t","dest_ip":"1.2.3.4",
        "destPort":27015,"firstObservedAtMs":1700000000000},"routeIds":[1,"18446744073709551615"]}})",
     R"(traffic_session_ready { identity { traffic_session_id: "t" dest_ip: "1.2.3.4"
        dest_port: 27015 first_observed_at_ms: 1700000000000 }
        route_ids: 1 route_ids: 18446744073709551615 })"},
    {"groups", &kByValve,
     R"({"bundleCandidatesByDestinationPop":{"fra":{"destinationKind":"DESTINATION_KIND_SDR",
        "destination_ips":["1.2.3.4"],"bundleCandidates":[{"egress":{"nodeId":"e","addr":"9.9.9.9:1"},
        "cost":"1.5","routes":[{"routeId":"+5","route_ids":[],"ingress":null,"cost":1.5,
        "rttMs":"1.5e0","entry":{"node_id":"a"},"hopCount":4294967295,
        "hops":[{"nodeId":"a","pop_id":"p","city":"c"}]},{"hop_count":"4294967295","cost":2}]},{}],
        "directMeasurementContext":{"directMeasurementStrategy":3}}},
        "nonRoutableDestinationIps":{"5.6.7.8":"ROUTE_FALLBACK_REASON_DEST_EXCLUDED","::1":1,
        "5.6.7.8":2}})",
     R"(bundle_candidates_by_destination_pop { key: "fra" value { destination_kind: DESTINATION_KIND_SDR
        destination_ips: "1.2.3.4" bundle_candidates { egress { node_id: "e" addr: "9.9.9.9:1" }
        cost: 1.5 routes { route_id: 5 cost: 1.5 rtt_ms: 1.5 entry { node_id: "a" }
        hop_count: 4294967295 hops { node_id: "a" pop_id: "p" city: "c" } }
        routes { hop_count: 4294967295 cost: 2 } } bundle_candidates {}
        direct_measurement_context { direct_measurement_strategy:
        DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO } } }
        non_routable_destination_ips { key: "5.6.7.8" value: ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS }
        non_routable_destination_ips { key: "::1" value: ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY })"},
    {"direct measurement contexts", &kByPop,
     R"({"directMeasurementContextsByDestinationPop":{"p":{"destinationKind":2,"destinationPopId":"p",
        "representativeCorvanPopId":"c","representativeTerminalRttMs":"12.5",
        "measurementSource":"m","representative_ingress_node_echo_target":{"nodeId":"i"},
        "representativeEgressNodeEchoTarget":{"popId":"e"}},
        "q":{"representativeTerminalRttMs":null},"r":{"representative_terminal_rtt_ms":0}}})",
     R"(direct_measurement_contexts_by_destination_pop { key: "p" value {
        destination_kind: DESTINATION_KIND_PENDRA destination_pop_id: "p"
        representative_corvan_pop_id: "c" representative_terminal_rtt_ms: 12.5
        measurement_source: "m" representative_ingress_node_echo_target { node_id: "i" }
        representative_egress_node_echo_target { pop_id: "e" } } }
        direct_measurement_contexts_by_destination_pop { key: "q" value {} }
        direct_measurement_contexts_by_destination_pop { key: "r" value {
        representative_terminal_rtt_ms: 0 } })"},
};

// Parameterised over kReads; each row runs as its own test case.
class TolvApiRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TolvApiRead, DecodesToTheExpectedMessage) {
  const ReadCase& c = GetParam();
  // Goes through the row's entry pointer, so one test body covers both whole-document entries and
  // route-answer entries.
  auto decoded = (*c.entry)(c.json);
  // The streamed error text is built only when the assertion fails, which is when decoded holds an
  // error, so error() is never reached on a success.
  ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().display();
  // New creates an empty message of the decoded message's own type, so a row never names its type
  // and the expected text is parsed against the same descriptor.
  std::unique_ptr<Message> expected((*decoded)->New());
  // A parse failure here means the row's expected text does not fit the decoded type.
  ASSERT_TRUE(TextFormat::ParseFromString(c.expected, expected.get())) << c.what;
  // Equivalent treats an unset field and one set to its default as the same, so rows such as
  // "analytics switch false" match whether or not the decoder records the false. Both messages are
  // printed on a mismatch.
  EXPECT_TRUE(MessageDifferencer::Equivalent(**decoded, *expected))
      << c.what << "\n got: " << (*decoded)->ShortDebugString()
      << "\n want: " << expected->ShortDebugString();
}

// Builds one test per kReads row.
INSTANTIATE_TEST_SUITE_P(Table, TolvApiRead, testing::ValuesIn(kReads));

// NaN is kept out of the table because NaN never equals itself, so a message comparison with
// default settings could not pass. Instead the field is read directly and checked with isnan,
// showing that the string "NaN" is read as a cost.
TEST(TolvApiRead, CostTextNanIsNotANumber) {
  auto decoded = kByValve(
      R"({"bundleCandidatesByDestinationPop":{"p":{"bundleCandidates":[{"cost":"NaN"}]}}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  // The cast holds because kByValve is built on decode_route_by_valve_sdr_response, whose result
  // is that response type.
  const auto& answer = static_cast<const api::RouteByValveSdrResponse&>(**decoded);
  // at throws if key "p" is missing, failing the test instead of reading an empty entry.
  EXPECT_TRUE(std::isnan(answer.bundle_candidates_by_destination_pop().at("p").bundle_candidates(0).cost()));
}

// The relay catalogue arrives in two envelopes: the client bootstrap body and the configSnapshot
// of a WebSocket frame. The same text must give the same message through both.
TEST(TolvApiRead, CatalogueReadsAlikeFromBodyAndFrame) {
  const std::string catalog =
      R"({"source":"s","version":"2","fetchedAt":"now","relays":[{"pop":"ams","ipv4":"1.1.1.1",
          "cidr":"1.1.1.0/24","portRange":{"from":1,"to":2}}]})";
  // The catalogue text is spliced in as the member value, so only the surrounding envelope differs
  // between the two inputs.
  auto body = decode_get_client_bootstrap_response(R"({"sdrRelayCatalog":)" + catalog + "}");
  auto frame = decode_client_websocket_message(R"({"configSnapshot":{"sdrRelayCatalog":)" + catalog + "}}");
  // Both results are checked together before either is dereferenced.
  ASSERT_TRUE(body.has_value() && frame.has_value());
  // Equals, unlike Equivalent, also compares which fields are set, so the two paths must agree on
  // presence as well as on values.
  EXPECT_TRUE(MessageDifferencer::Equals(body->sdr_relay_catalog(),
                                         frame->config_snapshot().sdr_relay_catalog()));
}

TEST(TolvApiRead, RouteAnswerStopsAtItsClosingBrace) {
  JsonReader reader("{} x");
  auto decoded = decode_route_by_destination_addr_response(reader);
  ASSERT_TRUE(decoded.has_value());
  // Offset 2 is the index just past the closing brace of "{} x", so the decoder has left both the
  // space and the x for finish.
  EXPECT_EQ(reader.offset(), 2U);
  auto rest = reader.finish();
  ASSERT_FALSE(rest.has_value());
  // Columns count from 1, so the x after "{} " is column 4; finish passes over the space before
  // finding it.
  EXPECT_EQ(rest.error().display(), "trailing characters at line 1 column 4");
}

// Each enumeration reader returns the number of the value it read, whether given by name or by
// number. A number with no name is refused, as the case after the loop shows.
TEST(TolvApiRead, EnumerationReadersTakeNamesAndNumbersOfTheirValues) {
  struct Row {
    std::expected<int, JsonError> (*read)(JsonReader&);
    const char* json;
    int number;
  };
  // DESTINATION_KIND_PENDRA reads as 2 and ROUTE_FALLBACK_REASON_DEST_EXCLUDED as 4, even though
  // it is the fourth name of its list. The leading space in " 1" shows that white space before a
  // value is skipped.
  const Row rows[] = {
      {deserialize_destination_kind, R"("DESTINATION_KIND_PENDRA")", 2},
      {deserialize_destination_kind, "3", 3},
      {deserialize_direct_measurement_strategy, R"("DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR")", 2},
      {deserialize_route_fallback_reason, "10", 10},
      {deserialize_route_fallback_reason, R"("ROUTE_FALLBACK_REASON_DEST_EXCLUDED")", 4},
      {deserialize_desktop_messaging_registration_state, " 1", 1},
  };
  for (const Row& row : rows) {
    JsonReader reader(row.json);
    auto n = row.read(reader);
    ASSERT_TRUE(n.has_value()) << row.json << ": " << n.error().display();
    EXPECT_EQ(*n, row.number) << row.json;
  }
  // Of destination kinds 3 is accepted and 4 is not. The message lists the four names and points
  // at column 1, the last and only character of the number.
  JsonReader four("4");
  auto refused = deserialize_destination_kind(four);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            R"(invalid value: integer `4`, expected one of: ["DESTINATION_KIND_UNSPECIFIED", )"
            R"("DESTINATION_KIND_SDR", "DESTINATION_KIND_PENDRA", "DESTINATION_KIND_GENERIC"] )"
            "at line 1 column 1");
}

// ---- Bad input ----------------------------------------------------------------------------

constexpr const char* kReasonNames =
    R"(["ROUTE_FALLBACK_REASON_UNSPECIFIED", "ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY", )"
    R"("ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS", "ROUTE_FALLBACK_REASON_DEST_EXCLUDED", )"
    R"("ROUTE_FALLBACK_REASON_EDGE_BIND_UNAVAILABLE", "ROUTE_FALLBACK_REASON_PROTO_VERSION_UNSUPPORTED", )"
    R"("ROUTE_FALLBACK_REASON_RATE_LIMITED", "ROUTE_FALLBACK_REASON_CLIENT_CANDIDATE_SET_EMPTY", )"
    R"("ROUTE_FALLBACK_REASON_ROUTE_STATE_UNAVAILABLE", "ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE"])";
// The same reason names in two spellings. The bracketed, quoted list ends messages about a refused
// number or null; the backticked list ends messages about a string that is not a name.
// SINGLE_ROUTE_ONLY and DEST_KNOWN_NO_ELIGIBLE_PATHS read as 1 and 2, DEST_EXCLUDED as 4 and
// RATE_LIMITED as 7. So the list skips 3, which the reader refuses.
constexpr const char* kReasonVariants =
    "`ROUTE_FALLBACK_REASON_UNSPECIFIED`, `ROUTE_FALLBACK_REASON_SINGLE_ROUTE_ONLY`, "
    "`ROUTE_FALLBACK_REASON_DEST_KNOWN_NO_ELIGIBLE_PATHS`, `ROUTE_FALLBACK_REASON_DEST_EXCLUDED`, "
    "`ROUTE_FALLBACK_REASON_EDGE_BIND_UNAVAILABLE`, `ROUTE_FALLBACK_REASON_PROTO_VERSION_UNSUPPORTED`, "
    "`ROUTE_FALLBACK_REASON_RATE_LIMITED`, `ROUTE_FALLBACK_REASON_CLIENT_CANDIDATE_SET_EMPTY`, "
    "`ROUTE_FALLBACK_REASON_ROUTE_STATE_UNAVAILABLE`, `ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE`";
// Used by the registration-state cases below. There 4, -1, 2.5 and null are refused with the
// bracketed list, and the string "2" with the backticked one.
constexpr const char* kStateNames =
    R"(["DESKTOP_MESSAGING_REGISTRATION_STATE_UNSPECIFIED", "DESKTOP_MESSAGING_REGISTRATION_STATE_PENDING", )"
    R"("DESKTOP_MESSAGING_REGISTRATION_STATE_ACTIVE", "DESKTOP_MESSAGING_REGISTRATION_STATE_INACTIVE"])";
constexpr const char* kStateVariants =
    "`DESKTOP_MESSAGING_REGISTRATION_STATE_UNSPECIFIED`, `DESKTOP_MESSAGING_REGISTRATION_STATE_PENDING`, "
    "`DESKTOP_MESSAGING_REGISTRATION_STATE_ACTIVE`, `DESKTOP_MESSAGING_REGISTRATION_STATE_INACTIVE`";
// The text reported for a numeric member whose JSON matches none of the forms it accepts. Route id
// 5.0, hop count 4294967296 (one past the 32-bit range), cost true and port -1 all give it, and
// the member is not named.
constexpr const char* kUntagged = "data did not match any variant of untagged enum Content";

std::string at(std::string text, int line, int column) {
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// One refused input: a label, the entry, the input and the complete display text of the failure.
struct BadCase {
  const char* what;
  const Entry* entry;
  std::string input;
  std::string display;  // the failure's display text, position included
};

// Columns count from 1 and point at the last character read. For a refused scalar that is its
// final character: in {"fallbackReason":3} the digit is column 19. For a refused string it is the
// closing quote, and for an array where an object belongs, the opening bracket. An empty body
// reports column 0. A duplicate is named by its camelCase form even when the snake_case form came
// second. For two oneof payloads the second member is named. A null before a value is skipped, but
// a null after one is a duplicate ("config").
const BadCase kBadInput[] = {
    // Route answers.
    {"fallback 3", &kByAddr, R"({"fallbackReason":3})",
     at(std::string("invalid value: integer `3`, expected one of: ") + kReasonNames, 1, 19)},
    {"fallback digit string", &kByPop, R"({"fallbackReason":"7"})",
     at(std::string("unknown variant `7`, expected one of ") + kReasonVariants, 1, 21)},
    {"fallback lower-case name", &kByValve, R"({"fallbackReason":"route_fallback_reason_rate_limited"})",
     at(std::string("unknown variant `route_fallback_reason_rate_limited`, expected one of ") +
            kReasonVariants,
        1, 54)},
    {"fallback null", &kByAddr, R"({"fallbackReason":null})",
     at(std::string("invalid type: null, expected one of: ") + kReasonNames, 1, 22)},
    {"route id with a letter", &kByValve,
     R"({"bundleCandidatesByDestinationPop":{"p":{"bundleCandidates":[{"routes":[{"routeId":"12a"}]}]}}})",
     at("invalid digit found in string", 1, 89)},
    {"route id with a fraction", &kByValve,
     R"({"bundleCandidatesByDestinationPop":{"p":{"bundleCandidates":[{"routes":[{"routeId":5.0}]}]}}})",
     at(kUntagged, 1, 87)},
    {"route id beside route_id", &kByValve,
     R"({"bundleCandidatesByDestinationPop":{"p":{"bundleCandidates":[{"routes":[{"routeId":1,"route_id":1}]}]}}})",
     at("duplicate field `routeId`", 1, 96)},
    {"hop count past 32 bits", &kByPop,
     R"({"bundleCandidatesByDestinationPop":{"p":{"bundleCandidates":[{"routes":[{"hopCount":4294967296}]}]}}})",
     at(kUntagged, 1, 95)},
    {"cost true", &kByAddr,
     R"({"bundleCandidatesByDestinationPop":{"p":{"bundleCandidates":[{"cost":true}]}}})",
     at(kUntagged, 1, 74)},
    {"null reason of a non-routable address", &kByAddr,
     R"({"nonRoutableDestinationIps":{"1.2.3.4":null}})",
     at(std::string("invalid type: null, expected one of: ") + kReasonNames, 1, 44)},
    {"array as routing snapshot", &kByAddr, R"({"routingSnapshot":[1,2]})",
     at("invalid type: sequence, expected struct tolv.api.v1.RoutingSnapshot", 1, 20)},
    {"string as routing snapshot", &kByAddr, R"({"routingSnapshot":"x"})",
     at(R"(invalid type: string "x", expected struct tolv.api.v1.RoutingSnapshot)", 1, 22)},
    {"answer as an array", &kByAddr, "[]",
     at("invalid type: sequence, expected struct tolv.api.v1.RouteByDestinationAddrResponse", 1, 1)},
    {"second value after the answer", &kByPop, "{}{}", at("trailing characters", 1, 3)},
    {"empty body", &kByValve, "", at("EOF while parsing a value", 1, 0)},
    {"invalid UTF-8 in an answer", &kByValve,
     "{\"bundleCandidatesByDestinationPop\":{\"p\":{\"destinationIps\":[\"\xC3\x28\"]}}}",
     at("invalid unicode code point", 1, 62)},
    // Configuration WebSocket.
    {"two payloads", &kWebSocket, R"({"bypassCidrsChanged":{},"chaosConfigChanged":{}})",
     at("duplicate field `chaosConfigChanged`", 1, 45)},
    {"version with a minus sign", &kWebSocket, R"({"protocolVersion":"-1"})",
     at("invalid digit found in string", 1, 23)},
    {"bypass list null", &kWebSocket, R"({"bypassCidrsChanged":{"bypassCidrs":null}})",
     at("invalid type: null, expected a sequence", 1, 41)},
    {"bypass list and its snake-case form", &kWebSocket,
     R"({"configSnapshot":{"bypassCidrs":[],"bypass_cidrs":[]}})",
     at("duplicate field `bypassCidrs`", 1, 50)},
    {"loss pattern of both kinds", &kWebSocket,
     R"({"chaosConfigChanged":{"config":{"clientOutboundLossPattern":{"independentPercentage":5,"periodicRandomWindow":{}}}}})",
     at("duplicate field `periodicRandomWindow`", 1, 110)},
    {"relay list holding null", &kClientBootstrap, R"({"sdrRelayCatalog":{"relays":[null]}})",
     at("invalid type: null, expected struct tolv.api.v1.SdrRelayEntry", 1, 34)},
    {"port as a negative number", &kClientBootstrap,
     R"({"sdrRelayCatalog":{"relays":[{"portRange":{"from":-1}}]}})", at(kUntagged, 1, 53)},
    {"app config given after an object, null", &kAppBootstrap, R"({"config":{},"config":null})",
     at("duplicate field `config`", 1, 21)},
    {"maintenance start not a date string", &kAppBootstrap,
     R"({"maintenance":{"startTime":1}})", at("invalid type: integer `1`, expected a date string", 1, 29)},
    // Desktop messaging.
    {"state 4", &kUpsertRegistration, R"({"registration":{"state":4}})",
     at(std::string("invalid value: integer `4`, expected one of: ") + kStateNames, 1, 26)},
    {"state -1", &kUpsertRegistration, R"({"registration":{"state":-1}})",
     at(std::string("invalid value: integer `-1`, expected one of: ") + kStateNames, 1, 27)},
    {"state 2.5", &kUpsertRegistration, R"({"registration":{"state":2.5}})",
     at(std::string("invalid type: floating point `2.5`, expected one of: ") + kStateNames, 1, 28)},
    {"state null", &kUpsertRegistration, R"({"registration":{"state":null}})",
     at(std::string("invalid type: null, expected one of: ") + kStateNames, 1, 29)},
    {"state as digit string", &kUpsertRegistration, R"({"registration":{"state":"2"}})",
     at(std::string("unknown variant `2`, expected one of ") + kStateVariants, 1, 28)},
    {"channel id and its snake-case form", &kUpsertRegistration,
     R"({"registration":{"channelId":"a","channel_id":"a"}})", at("duplicate field `channelId`", 1, 45)},
    {"deliveries null", &kDeliveries, R"({"deliveries":null})",
     at("invalid type: null, expected a sequence", 1, 18)},
    {"acceptance time not a number", &kDeliveries, R"({"deliveries":[{"acceptedAtMs":"1e3"}]})",
     at("invalid digit found in string", 1, 36)},
    {"removal answer null", &kDeleteRegistration, "null",
     at("invalid type: null, expected struct tolv.api.v1.DeleteDesktopMessagingRegistrationResponse", 1, 4)},
    {"removal answer array", &kDeleteRegistration, "[]",
     at("invalid type: sequence, expected struct tolv.api.v1.DeleteDesktopMessagingRegistrationResponse", 1, 1)},
    // Diagnostics and match platform.
    {"expiry not RFC 3339", &kDiagnosticGrant, R"({"expiresAt":"2024-05-01T12:00:00"})",
     at("premature end of input", 1, 34)},
    {"match id beside match_id", &kMatchState, R"({"matchId":"a","match_id":"b"})",
     at("duplicate field `matchId`", 1, 25)},
    {"match id a number", &kMatchState, R"({"matchId":5})",
     at("invalid type: integer `5`, expected a string", 1, 12)},
    {"state not a string", &kMatchState, R"({"state":true})",
     at("invalid type: boolean `true`, expected a string", 1, 13)},
    {"match state not JSON", &kMatchState, "live", at("expected value", 1, 1)},
    {"invalid UTF-8 in a grant", &kDiagnosticGrant, "{\"uploadUrl\":\"\xFF\"}",
     at("invalid unicode code point", 1, 15)},
    {"invalid UTF-8 in a member name", &kLiveSession, "{\"pa\xC3\x28\":1}",
     at("invalid unicode code point", 1, 5)},
};

// Parameterised over kBadInput.
class TolvApiBadInput : public testing::TestWithParam<BadCase> {};

TEST_P(TolvApiBadInput, FailsWithTheExactTextAndPositionAndNoMessage) {
  const BadCase& c = GetParam();
  // Uses the same entry pointers as the read table, so both tables exercise the same decode paths.
  auto decoded = (*c.entry)(c.input);
  // The streamed text is built only when the assertion fails, that is when decoded unexpectedly
  // holds a message, so the dereference is reached only in that case.
  ASSERT_FALSE(decoded.has_value()) << c.what << " decoded to " << (*decoded)->ShortDebugString();
  // The whole display text, position included, must match. A failing entry hands back only the
  // error, so there is no partly decoded message to look at.
  EXPECT_EQ(decoded.error().display(), c.display) << c.what;
}

// One test per kBadInput row.
INSTANTIATE_TEST_SUITE_P(Table, TolvApiBadInput, testing::ValuesIn(kBadInput));

}  // namespace
}  // namespace tolv::proto_json
