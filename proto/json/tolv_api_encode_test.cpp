// What the service writes: golden JSON per message group (byte for byte; documents with
// several map entries compared parsed), the encoding failures, and the analytics batch
// that names the event it could not write.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <google/protobuf/text_format.h>

#include "corvan_routing_v1.pb.h"
#include "proto/json/message_json.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::proto_json {
namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;

using Writer = std::function<Status(const Message&, std::string&)>;

// Adapts a serializer written for one message type to Writer. The Message is cast down to M, so a
// row must pair the serializer with a message of exactly that type, as row<M> does.
template <class M, auto F>
Status named(const Message& message, std::string& out) {
  // The unevaluated call tells which kind of serializer F is. A void one is taken as unable to
  // fail and reports success; any other result is passed on unchanged.
  if constexpr (std::is_void_v<decltype(F(std::declval<const M&>(), out))>) {
    F(static_cast<const M&>(message), out);
    return {};
  } else {
    return F(static_cast<const M&>(message), out);
  }
}

// The generic encoder and the default writer of a row. Rows that name no serializer check
// encode_message itself against the golden text.
Status any_message(const Message& message, std::string& out) { return encode_message(message, out); }

// Parses text format into a fresh M. EXPECT is used because ASSERT cannot be used in a function
// returning a value, so bad text fails the running test and the partly parsed message is still
// returned and written.
template <class M>
std::unique_ptr<Message> parsed(const std::string& text) {
  auto m = std::make_unique<M>();
  EXPECT_TRUE(TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// One golden row. The message comes from a factory rather than being stored, so the text is parsed
// inside the running test, where a parse failure is reported against that row.
struct GoldenCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> message;
  Writer write;
  std::string json;
  bool compare_parsed = false;  // several map entries: their order is not fixed
};

// The factory captures the text by value, so each row owns its own copy. The writer defaults to
// the generic encoder and the comparison to exact bytes.
template <class M>
GoldenCase row(const char* what, std::string text, std::string json, Writer write = any_message,
               bool compare_parsed = false) {
  return {what, [text] { return parsed<M>(text); }, std::move(write), std::move(json), compare_parsed};
}

namespace pb = tolv::api::v1;
namespace rpb = corvan::routing::v1;

// The rows fix the written form. Names are camelCase, and fields come in a fixed order, not the
// order of the text. 64-bit integers are strings ("18446744073709551615") and 32-bit ones are
// numbers. Doubles always carry a fraction or exponent (0.0, 30.0, 1e-7), NaN becomes null and
// bytes become base64 ("\001\002\003" is "AQID"). Whether a zero or false is left out is fixed per
// field: score 0 and crashFree false are dropped, but asn 0 and rttAvailable false are written.
const GoldenCase kGolden[] = {
    // Control plane: the packet-analysis policy of the live-session bodies.
    row<pb::PacketAnalysisPolicy>("policy at defaults", "", "{}",
                                  named<pb::PacketAnalysisPolicy, serialize_packet_analysis_policy>),
    row<pb::PacketAnalysisPolicy>("policy with a revision", "revision: 7", R"({"revision":"7"})",
                                  named<pb::PacketAnalysisPolicy, serialize_packet_analysis_policy>),
    row<pb::PacketAnalysisPolicy>("policy enabled", "enabled: true global_revision: 3",
                                  R"({"enabled":true,"globalRevision":"3"})"),
    // Desktop messaging bodies.
    row<pb::UpsertDesktopMessagingRegistrationRequest>(
        "registration at defaults", "", "{}",
        named<pb::UpsertDesktopMessagingRegistrationRequest,
              serialize_upsert_desktop_messaging_registration_request>),
    row<pb::UpsertDesktopMessagingRegistrationRequest>("registration enabled only", "enabled: true",
                                                       R"({"enabled":true})"),
    row<pb::UpsertDesktopMessagingRegistrationRequest>(
        "registration", R"(project: "p" enabled: true app_version: "1.2" locale: "de-DE" environment: "prod")",
        R"({"project":"p","enabled":true,"appVersion":"1.2","locale":"de-DE","environment":"prod"})"),
    row<pb::AcknowledgeDesktopMessagingDeliveriesRequest>(
        "no acknowledgements", "", "{}",
        named<pb::AcknowledgeDesktopMessagingDeliveriesRequest,
              serialize_acknowledge_desktop_messaging_deliveries_request>),
    row<pb::AcknowledgeDesktopMessagingDeliveriesRequest>("one empty acknowledgement", "acknowledgements {}",
                                                          R"({"acknowledgements":[{}]})"),
    row<pb::AcknowledgeDesktopMessagingDeliveriesRequest>(
        "acknowledgements",
        R"(acknowledgements { id: "d1" outcome: DESKTOP_NOTIFICATION_OUTCOME_DISPLAYED }
           acknowledgements { id: "d2" outcome: DESKTOP_NOTIFICATION_OUTCOME_FAILED })",
        R"({"acknowledgements":[{"id":"d1","outcome":"DESKTOP_NOTIFICATION_OUTCOME_DISPLAYED"},)"
        R"({"id":"d2","outcome":"DESKTOP_NOTIFICATION_OUTCOME_FAILED"}]})"),
    row<pb::DesktopNotificationAcknowledgement>(
        "acknowledgement alone", R"(outcome: DESKTOP_NOTIFICATION_OUTCOME_SUPPRESSED)",
        R"({"outcome":"DESKTOP_NOTIFICATION_OUTCOME_SUPPRESSED"})",
        named<pb::DesktopNotificationAcknowledgement, serialize_desktop_notification_acknowledgement>),
    // Route requests.
    row<pb::RouteByValveSdrRequest>("bulk request at defaults", "", "{}",
                                    named<pb::RouteByValveSdrRequest, serialize_route_by_valve_sdr_request>),
    row<pb::RouteByValveSdrRequest>("bulk request with its client id", R"(client_id_hex: "00000000000000FF")",
                                    R"({"clientIdHex":"00000000000000FF"})"),
    row<pb::RouteByValveSdrRequest>("protocol version 0.0", "proto_version {}", R"({"protoVersion":{}})"),
    row<pb::RouteByDestinationAddrRequest>(
        "request by address",
        R"(client_id_hex: "AB" dest_ip: "1.2.3.4" dest_port: 27015 candidate_ingress_pop_ids: "fra"
           proto_version { major: 1 } candidate_entry_pop_ids: "ams" exact_route_hops: 3
           first_mile_metrics_by_pop_id { key: "fra" value { rtt_ewma_ms: 0 jitter_ewma_ms: nan
             loss_pct: -0.0 sample_count: 3 } }
           traffic_session { traffic_session_id: "t" dest_port: 0 first_observed_at_ms: 1700000000000 }
           cached_route_ids: 1 cached_route_ids: 18446744073709551615)",
        R"({"clientIdHex":"AB","destIp":"1.2.3.4","destPort":27015,"candidateIngressPopIds":["fra"],)"
        R"("protoVersion":{"major":1},"firstMileMetricsByPopId":{"fra":{"rttEwmaMs":0.0,)"
        R"("jitterEwmaMs":null,"lossPct":-0.0,"sampleCount":3}},"candidateEntryPopIds":["ams"],)"
        R"("exactRouteHops":3,"trafficSession":{"trafficSessionId":"t","firstObservedAtMs":"1700000000000"},)"
        R"("cachedRouteIds":["1","18446744073709551615"]})",
        named<pb::RouteByDestinationAddrRequest, serialize_route_by_destination_addr_request>),
    row<pb::RouteByDestinationPopRequest>(
        "request by POP with two first-mile entries",
        R"(destination_pop_id: "fra" first_mile_metrics_by_pop_id { key: "a" value { warmup_probes_sent: 2 } }
           first_mile_metrics_by_pop_id { key: "b" value {} })",
        R"({"destinationPopId":"fra","firstMileMetricsByPopId":{"b":{},"a":{"warmupProbesSent":2}}})",
        named<pb::RouteByDestinationPopRequest, serialize_route_by_destination_pop_request>, true),
    row<rpb::TrafficSessionIdentity>("identity at defaults", "", "{}",
                                     named<rpb::TrafficSessionIdentity, serialize_traffic_session_identity>),
    row<rpb::TrafficSessionIdentity>(
        "identity", R"(traffic_session_id: "t\"1" dest_ip: "::1" dest_port: 9 first_observed_at_ms: 5)",
        R"({"trafficSessionId":"t\"1","destIp":"::1","destPort":9,"firstObservedAtMs":"5"})"),
    // Live session, diagnostics, match platform.
    row<pb::UpsertLiveSessionRequest>(
        "heartbeat only", "supports_session_heartbeat: true update_terminal_packet_accounting_binding: false",
        R"({"supportsSessionHeartbeat":true})",
        named<pb::UpsertLiveSessionRequest, serialize_upsert_live_session_request>),
    row<pb::UpsertLiveSessionRequest>(
        "upsert",
        R"(traffic_session_id: "s" started_at_ms: 1700000000000 client_geo { longitude: 13.4 }
           route { transport: LIVE_SESSION_TRANSPORT_OVERLAY target_process: "cs2.exe"
             destination_kind: DESTINATION_KIND_SDR routes { route_id: 42 entry_label: "e" } routes {}
             estimated_rtt_ms: 0 }
           update_terminal_packet_accounting_binding: true
           packet_accounting { report_sequence: 1 observations {
             direction: PACKET_ACCOUNTING_DIRECTION_FORWARD input_packets: 0 } }
           packet_analysis { enabled: true } supports_session_heartbeat: true)",
        R"({"trafficSessionId":"s","startedAtMs":"1700000000000","route":{"transport":)"
        R"("LIVE_SESSION_TRANSPORT_OVERLAY","targetProcess":"cs2.exe","destinationKind":)"
        R"("DESTINATION_KIND_SDR","routes":[{"routeId":"42","entryLabel":"e"},{}],"estimatedRttMs":0.0},)"
        R"("clientGeo":{"longitude":13.4},"updateTerminalPacketAccountingBinding":true,)"
        R"("packetAccounting":{"reportSequence":"1","observations":[{"direction":)"
        R"("PACKET_ACCOUNTING_DIRECTION_FORWARD","inputPackets":"0"}]},"packetAnalysis":{"enabled":true},)"
        R"("supportsSessionHeartbeat":true})"),
    row<pb::UpsertLiveSessionRequest>("location at the origin", "client_geo { latitude: 0 longitude: 0 }",
                                      R"({"clientGeo":{}})"),
    row<pb::FinalizeLiveSessionRequest>(
        "finalize writes the route first", R"(started_at_ms: 5 route {} traffic_session_id: "s")",
        R"({"trafficSessionId":"s","route":{},"startedAtMs":"5"})",
        named<pb::FinalizeLiveSessionRequest, serialize_live_session_update>),
    row<pb::LiveSessionPacketAccountingReport>("accounting window at defaults", "", "{}"),
    row<pb::InitiateDiagnosticBundleUploadRequest>(
        "upload grant request",
        R"(request_id: "6f1c" size_bytes: 25 sha256_hex: "ab" client_version: "0.1.0" file_name: "post-game-s.zip")",
        R"({"requestId":"6f1c","sizeBytes":"25","sha256Hex":"ab","clientVersion":"0.1.0",)"
        R"("fileName":"post-game-s.zip"})",
        named<pb::InitiateDiagnosticBundleUploadRequest, serialize_initiate_diagnostic_bundle_upload_request>),
    row<pb::PendraObservationRequest>("observation without user", "", "{}",
                                      named<pb::PendraObservationRequest, serialize_pendra_observation_request>),
    row<pb::PendraObservationRequest>("observation", R"(pendra_user_id: "p1")", R"({"pendraUserId":"p1"})"),
    // Analytics envelope and batch.
    row<pb::AnalyticsEvent>("event at defaults", "", "{}",
                            named<pb::AnalyticsEvent, serialize_analytics_event>),
    row<pb::AnalyticsEvent>("payload of defaults", "feedback_submitted {}", R"({"feedbackSubmitted":{}})"),
    row<pb::AnalyticsEvent>(
        "event", R"(event_id: "e1" occurred_at { seconds: 1714564800 nanos: 500000000 }
                    feedback_submitted { score: -3 tags: "" tags: "a" attributes {} })",
        R"({"eventId":"e1","occurredAt":"2024-05-01T12:00:00.500+00:00","feedbackSubmitted":)"
        R"({"score":-3,"tags":["","a"],"attributes":{}}})"),
    row<pb::FeedbackSubmitted>("score 0 left out", R"(score: 0 message: "m")", R"({"message":"m"})"),
    row<pb::FrontendInteraction>(
        "struct values",
        R"(event_name: "click" properties { fields { key: "n" value { number_value: 1 } } })",
        R"({"eventName":"click","properties":{"n":1.0}})"),
    row<pb::FrontendInteraction>(
        "struct value without a kind, list and nesting",
        R"(properties { fields { key: "a" value {} } fields { key: "b" value { list_value { values { bool_value: true }
           values { string_value: "x" } values { null_value: NULL_VALUE } } } }
           fields { key: "c" value { struct_value { fields { key: "d" value { number_value: -0.5 } } } } } })",
        R"({"properties":{"a":null,"b":[true,"x",null],"c":{"d":-0.5}}})", any_message, true),
    // Session and route payloads.
    row<pb::SessionStarted>("only an empty context", "session {}", R"({"session":{}})"),
    row<pb::SessionEnded>("crash-free false left out", "crash_free: false", "{}"),
    row<pb::SessionEnded>("crash-free true", "crash_free: true ended_at { seconds: 0 nanos: 1000 }",
                          R"({"endedAt":"1970-01-01T00:00:00.000001+00:00","crashFree":true})"),
    row<pb::SessionContext>("empty match id", R"(pendra_match_id: "")", R"({"pendraMatchId":""})"),
    row<pb::SessionContext>(
        "context", R"(session_id: "s" destination_kind: DESTINATION_KIND_GENERIC
                      direct_reason: DIRECT_ROUTE_REASON_MISSING_OVERLAY_CQS
                      route_fallback_reason: ROUTE_FALLBACK_REASON_DEST_EXCLUDED
                      route_bundles { paths { topology_complete: false route_id: 18446744073709551615 }
                                      paths { route_id: 0 hop_count: 2 } })",
        R"({"sessionId":"s","routeBundles":[{"paths":[{"routeId":"18446744073709551615",)"
        R"("topologyComplete":false},{"hopCount":2}]}],"destinationKind":"DESTINATION_KIND_GENERIC",)"
        R"("directReason":"DIRECT_ROUTE_REASON_MISSING_OVERLAY_CQS","routeFallbackReason":)"
        R"("ROUTE_FALLBACK_REASON_DEST_EXCLUDED"})"),
    row<pb::SessionNetworkIdentity>("asn 0", "asn: 0", R"({"asn":0})"),
    row<pb::RouteResponseDestinationGroup>("one empty address", R"(destination_ips: "")",
                                           R"({"destinationIps":[""]})"),
    row<pb::RouteRequestCompleted>("fallback 4", "fallback_reason: ROUTE_FALLBACK_REASON_DEST_EXCLUDED",
                                   R"({"fallbackReason":"ROUTE_FALLBACK_REASON_DEST_EXCLUDED"})"),
    row<pb::RouteResponseRoute>("route cost NaN, topology false", "cost: nan rtt_ms: 0 topology_complete: false",
                                R"({"cost":null,"topologyComplete":false})"),
    row<pb::RouteSelectionDecided>(
        "selection", R"(direct_reason: DIRECT_ROUTE_REASON_MISSING_OVERLAY_CQS decision_id: ""
                        selected_bundle { bundle_cost: 0 estimated_total_rtt_ms: 0 })",
        R"({"directReason":"DIRECT_ROUTE_REASON_MISSING_OVERLAY_CQS","selectedBundle":)"
        R"({"estimatedTotalRttMs":0.0},"decisionId":""})"),
    row<pb::SessionTransportApplied>("empty decision id", R"(decision_id: "" transport: ROUTE_SELECTED_TRANSPORT_OVERLAY)",
                                     R"({"decisionId":"","transport":"ROUTE_SELECTED_TRANSPORT_OVERLAY"})"),
    row<pb::LossMitigationChanged>(
        "previous delay 0", R"(decision_id: "" previous_effective_delay_ms: 0
                               configuration { effective_delay_ms: 0 settings_revision: 0 mode: LOSS_MITIGATION_MODE_UNSPECIFIED })",
        R"({"configuration":{},"previousEffectiveDelayMs":0})"),
    // Measurement and quality payloads.
    row<pb::MeasurementMetrics>("availability false", "rtt_available: false", R"({"rttAvailable":false})"),
    row<pb::DecisionCqsEvidence>("evidence profile version 0", R"(profile_version: 0 model_version: ""
                                 logical_round_trip_loss_fraction: 0 max_consecutive_missing_probes: 3)",
                                 R"({"maxConsecutiveMissingProbes":3,"profileVersion":0,"modelVersion":""})"),
    row<pb::SessionCqsMetrics>("session profile version 0", R"(profile_version: 0 model_version: "")", "{}"),
    row<pb::RouteDecisionEvidence>("run start 0", "decided_at_ms: 0 run_started_at_ms: 0",
                                   R"({"runStartedAtMs":"0"})"),
    row<pb::SessionCqsWindow>("window", "max_consecutive_missing_probes: 3 logical_round_trip_loss_fraction: 0",
                              R"({"logicalRoundTripLossFraction":0.0,"maxConsecutiveMissingProbes":"3"})"),
    row<pb::MeasurementCompleted>("confidence NaN", "confidence: nan", R"({"confidence":null})"),
    row<pb::DelayedForwardSendLateness>("game only", "game { sample_count: 2 p50_ms: 1e-7 }",
                                        R"({"game":{"sampleCount":"2","p50Ms":1e-7}})"),
    // Game-session network payloads.
    row<pb::GameSessionNetworkSampleBatch>("batch at defaults", "", "{}"),
    row<pb::GameSessionNetworkSampleBatch>(
        "batch", R"(overlay_session_id: "" route_state: GAME_SESSION_NETWORK_ROUTE_STATE_ACTIVE
                    flush_reason: GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_APPLICATION_SHUTDOWN
                    samples { fwd_tx: 0 path_copies_tx: 18446744073709551615 loss_window_matches_configuration: false
                              direct { loss_pct: -0.0 weird_pct: nan } overlay {} decision_id: "d"
                              first_mile { paths { copy_index: 0 client_tx_us: 0 client_tx_us: 5
                                                   present: 1 present: 0 } } })",
        R"({"overlaySessionId":"","routeState":"GAME_SESSION_NETWORK_ROUTE_STATE_ACTIVE",)"
        R"("flushReason":"GAME_SESSION_NETWORK_BATCH_FLUSH_REASON_APPLICATION_SHUTDOWN","samples":[)"
        R"({"direct":{"weirdPct":null},"overlay":{},"pathCopiesTx":"18446744073709551615",)"
        R"("decisionId":"d","lossWindowMatchesConfiguration":false,"firstMile":[{"paths":[)"
        R"({"copyIndex":0,"clientTxUs":["0","5"],"present":[1,0]}]}]}]})"),
    // Packet accounting and sequences.
    row<pb::GameSessionPacketAccountingReport>(
        "report", R"(traffic_session_id: "" final: true observations { input_packets: 0 path_position: 0 }
                     observations { stage: PACKET_ACCOUNTING_STAGE_ENDPOINT_DELIVERY
                                    scope: PACKET_ACCOUNTING_SCOPE_ROUTE_POSITION route_id: 0 })",
        R"({"trafficSessionId":"","final":true,"observations":[{"pathPosition":0,"inputPackets":"0"},)"
        R"({"stage":"PACKET_ACCOUNTING_STAGE_ENDPOINT_DELIVERY","scope":"PACKET_ACCOUNTING_SCOPE_ROUTE_POSITION",)"
        R"("routeId":"0"}]})"),
    row<pb::GameSessionPacketSequenceBatch>(
        "sequence batch", R"(traffic_session_id: "" clock { monotonic_anchor_ns: 0 uncertainty_ns: 0 }
                             series { outcome: PACKET_SEQUENCE_OUTCOME_OTHER_DROP records { copy_index: 0
                                      monotonic_time_ns: -1 } })",
        R"({"series":[{"outcome":"PACKET_SEQUENCE_OUTCOME_OTHER_DROP","records":[{"monotonicTimeNs":"-1",)"
        R"("copyIndex":0}]}],"clock":{"uncertaintyNs":"0"}})"),
    row<pb::PacketSequenceClock>("anchor -1", "monotonic_anchor_ns: -1", R"({"monotonicAnchorNs":"-1"})"),
    row<pb::GameSessionPacketSequenceBatch>("empty clock", "clock {}", R"({"clock":{}})"),
    // Counter-Strike 2 payloads.
    row<pb::Cs2ConnectionNetworkSummary>("summary at defaults", "", "{}"),
    row<pb::Cs2ConnectionNetworkSummary>("empty session id", R"(traffic_session_id: "")",
                                         R"({"trafficSessionId":""})"),
    row<pb::Cs2ConnectionNetworkSummary>(
        "summary text escapes", R"(raw_network_text: "a\n\tb \"q\" \\ Zürich \001")",
        R"({"rawNetworkText":"a\n\tb \"q\" \\ Zürich \u0001"})"),
    row<pb::Cs2ConsoleLogDiscovery>("log not found", R"(traffic_session_id: "s" found: false)",
                                    R"({"trafficSessionId":"s"})"),
    row<pb::Cs2GnsStatsSnapshot>(
        "snapshot", R"(connection_id: 0 raw_protobuf: "\001\002\003" stats {}
                       reporter: CS2_GNS_STATS_REPORTER_SERVER observed_at { seconds: 1714564800 })",
        R"({"observedAt":"2024-05-01T12:00:00+00:00","reporter":"CS2_GNS_STATS_REPORTER_SERVER",)"
        R"("stats":{},"rawProtobuf":"AQID"})",
        named<pb::Cs2GnsStatsSnapshot, serialize_cs2_gns_stats_snapshot>),
    row<pb::Cs2GnsStatsSnapshot>("snapshot statistic 30",
                                 R"(stats { fields { key: "ping" value { number_value: 30 } } })",
                                 R"({"stats":{"ping":30.0}})"),
    row<pb::Cs2GnsWireStats>(
        "wire stats", R"(client_reported { connection_id: 0 current {} current_raw_protobuf: "\000\001\002\003" }
                         health {} snapshot_chunk_count: 1)",
        R"({"clientReported":{"connectionId":0,"current":{},"currentRawProtobuf":"AAECAw=="},)"
        R"("health":{},"snapshotChunkCount":1})",
        named<pb::Cs2GnsWireStats, serialize_cs2_gns_wire_stats>),
};

// Parameterised over kGolden.
class TolvApiGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(TolvApiGolden, WritesTheExpectedJson) {
  const GoldenCase& c = GetParam();
  // The factory parses the row's text here, inside the test.
  const auto message = c.message();
  // The buffer starts non-empty so appending can be told from overwriting: a writer that replaced
  // the contents would lose the '['.
  std::string out = "[";
  auto status = c.write(*message, out);
  // The failure text is streamed only when the status holds an error.
  ASSERT_TRUE(status.has_value()) << c.what << ": " << status.error().display();
  ASSERT_EQ(out.front(), '[') << c.what << ": the caller's buffer is appended to";
  // Only what the writer added is compared.
  const std::string written = out.substr(1);
  if (c.compare_parsed) {
    // Rows with several map entries are compared as parsed JSON, where the order of an object's
    // members does not count. The expected "b" before "a" matches either written order.
    EXPECT_EQ(boost::json::parse(written), boost::json::parse(c.json)) << c.what << "\n got: " << written;
  } else {
    // Exact comparison, so number form and the digits of a time's fraction must match. A half
    // second is written .500, 1000 nanoseconds .000001, and a whole second has no fraction.
    EXPECT_EQ(written, c.json) << c.what;
  }
}

// One test per kGolden row.
INSTANTIATE_TEST_SUITE_P(Table, TolvApiGolden, testing::ValuesIn(kGolden));

// ---- Encoding failures ----------------------------------------------------------------------

// Sets the enumeration at `path` (field names from `root`; a repeated message step adds an
// element) to `number`.
void set_enum_at(Message& root, std::string_view path, int number) {
  // Walks the dotted path one field name at a time, descending through message fields until the
  // last name, which must be the enumeration.
  Message* m = &root;
  while (true) {
    // With no dot left, find gives npos and substr takes the whole remaining name.
    const auto dot = path.find('.');
    const std::string name(path.substr(0, dot));
    // Names are looked up as the schema declares them, in snake_case, on the descriptor of the
    // message reached so far.
    const auto* field = m->GetDescriptor()->FindFieldByName(name);
    EXPECT_NE(field, nullptr) << name;
    // A wrong name fails the test through the EXPECT above and stops here, instead of using a null
    // field.
    if (field == nullptr) return;
    const auto* r = m->GetReflection();
    if (dot == std::string_view::npos) {
      // The enumeration is set by number, which lets the cases store numbers with no name; a
      // repeated enumeration gains one element.
      field->is_repeated() ? r->AddEnumValue(m, field, number) : r->SetEnumValue(m, field, number);
      return;
    }
    // A singular message field is created on first access, which for a oneof member also selects
    // it; a repeated one gets a new element. So "acknowledgements.outcome" makes one
    // acknowledgement and sets its outcome.
    m = field->is_repeated() ? r->AddMessage(m, field) : r->MutableMessage(m, field);
    // Drops the name and its dot before the next step.
    path.remove_prefix(dot + 1);
  }
}

// One unnamed enumeration value. root is a shared default instance used only as a prototype, path
// is read by set_enum_at, and number is a value the encoder must refuse.
struct VariantCase {
  const Message* root;
  const char* path;
  int number;
};

// Each row puts a number with no name into one enumeration field, reached from a request or an
// analytics event. Some sit several messages deep or inside repeated elements. The numbers include
// negatives such as -1 and -2, and positives such as 3, 11 or 18.
const VariantCase kGuardedEnumerations[] = {
    {&pb::AnalyticsEvent::default_instance(), "cs2_gns_wire_stats.snapshots.reporter", 3},
    {&pb::AcknowledgeDesktopMessagingDeliveriesRequest::default_instance(), "acknowledgements.outcome", 4},
    {&pb::AcknowledgeDesktopMessagingDeliveriesRequest::default_instance(), "acknowledgements.outcome", -1},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.non_routable_destinations.fallback_reason", 3},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.request_kind", 4},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.request_kind", 5},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.outcome", 5},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.fallback_reason", 3},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.fallback_reason", 11},
    {&pb::AnalyticsEvent::default_instance(), "route_request_completed.destination_groups.destination_kind", 4},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.candidate_source", 4},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.selected_transport", 3},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.selection_mode", 3},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.destination_kind", -1},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.decision_source", 6},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.decision_reason", 11},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.direct_reason", 18},
    {&pb::AnalyticsEvent::default_instance(), "route_selection_decided.route_fallback_reason", 3},
    {&pb::AnalyticsEvent::default_instance(), "session_started.session.destination_kind", 4},
    {&pb::AnalyticsEvent::default_instance(), "session_ended.session.direct_reason", 18},
    {&pb::AnalyticsEvent::default_instance(), "session_started.session.route_fallback_reason", 3},
    {&pb::AnalyticsEvent::default_instance(), "session_started.client_reported_access_network_type", 8},
    {&pb::AnalyticsEvent::default_instance(), "session_started.network.resolution_status", 5},
    {&pb::AnalyticsEvent::default_instance(), "session_transport_applied.transport", 3},
    {&pb::UpsertLiveSessionRequest::default_instance(), "route.transport", 3},
    {&pb::FinalizeLiveSessionRequest::default_instance(), "route.destination_kind", 4},
    {&pb::AnalyticsEvent::default_instance(), "session_ended.probe_summary.selected_transport", 3},
    {&pb::AnalyticsEvent::default_instance(), "session_ended.metrics.direct_match_cqs.aggregation_method", 2},
    {&pb::AnalyticsEvent::default_instance(), "session_ended.metrics.overlay_match_cqs.loss_basis", 2},
    {&pb::AnalyticsEvent::default_instance(), "game_session_network_sample_batch.route_state", 4},
    {&pb::AnalyticsEvent::default_instance(), "game_session_network_sample_batch.flush_reason", 7},
    {&pb::AnalyticsEvent::default_instance(), "game_session_network_sample_batch.cqs_windows.transport", 3},
    {&pb::AnalyticsEvent::default_instance(), "loss_mitigation_changed.configuration.mode", 3},
    {&pb::AnalyticsEvent::default_instance(), "game_session_network_sample_batch.samples.loss_mitigation.mode", -2},
    {&pb::AnalyticsEvent::default_instance(), "measurement_completed.predicted_transport", 3},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_sequence_batch.producer_kind", 3},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_sequence_batch.series.direction", 3},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_sequence_batch.series.stage", 5},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_sequence_batch.series.outcome", 8},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_accounting_report.producer_kind", 3},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_accounting_report.observations.direction", 3},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_accounting_report.observations.stage", 5},
    {&pb::AnalyticsEvent::default_instance(), "game_session_packet_accounting_report.observations.scope", 3},
    {&pb::UpsertLiveSessionRequest::default_instance(), "packet_accounting.observations.scope", 7},
};

class GuardedEnumeration : public testing::TestWithParam<VariantCase> {};

// The bad number may sit deep inside the message, yet the whole body fails before anything reaches
// the caller's buffer.
TEST_P(GuardedEnumeration, UnnamedNumberFailsTheWholeBodyAndWritesNothing) {
  const VariantCase& c = GetParam();
  // New gives a fresh, mutable message of the root's type, so the shared default instance is never
  // changed.
  std::unique_ptr<Message> message(c.root->New());
  set_enum_at(*message, c.path, c.number);
  // A failure must leave the caller's buffer as it was, so the buffer starts with text that is
  // checked afterwards.
  std::string out = "kept";
  auto status = encode_message(*message, out);
  ASSERT_FALSE(status.has_value()) << c.path << " wrote " << out;
  // Encoding failures carry line and column 0 because there is no input position; the text names
  // only the number.
  EXPECT_EQ(status.error(), (JsonError{"Invalid variant " + std::to_string(c.number), 0, 0})) << c.path;
  // Nothing was appended, not even the fields written before the bad one.
  EXPECT_EQ(out, "kept") << c.path;
}

INSTANTIATE_TEST_SUITE_P(Table, GuardedEnumeration, testing::ValuesIn(kGuardedEnumerations));

// A zero enumeration is the default and is not written, so it is never checked for a name: the
// empty SessionTransportApplied gives "{}".
TEST(GuardedEnumeration, NumberZeroIsLeftOutUnchecked) {
  std::string out;
  ASSERT_TRUE(encode_message(pb::SessionTransportApplied{}, out).has_value());
  EXPECT_EQ(out, "{}");
}

// One analytics event made unwritable by spoil, with the exact failure text expected.
struct FailureCase {
  const char* what;
  std::function<void(pb::AnalyticsEvent&)> spoil;
  const char* message;
};

// operator[] on the fields map creates the entry when it is missing and returns it for changing in
// place.
google::protobuf::Value& struct_entry(google::protobuf::Struct& s, const char* key) {
  return (*s.mutable_fields())[key];
}

// A plain double NaN is written as null, as the golden rows show. NaN or infinity inside
// google.protobuf.Value instead fails the whole event.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The struct cases put the bad number at different depths, one inside a list. The timestamp cases
// use nanos that no date can hold at that second.
const FailureCase kEventFailures[] = {
    {"NaN in session metrics attributes",
     [](pb::AnalyticsEvent& e) {
       struct_entry(*e.mutable_session_ended()->mutable_metrics()->mutable_attributes(), "x").set_number_value(kNan);
     },
     "Cannot serialize NaN as google.protobuf.Value.number_value"},
    {"infinity in snapshot statistics",
     [](pb::AnalyticsEvent& e) {
       struct_entry(*e.mutable_cs2_gns_wire_stats()->add_snapshots()->mutable_stats(), "x").set_number_value(kInf);
     },
     "Cannot serialize infinity as google.protobuf.Value.number_value"},
    {"minus infinity inside a list of front-end properties",
     [](pb::AnalyticsEvent& e) {
       struct_entry(*e.mutable_frontend_interaction()->mutable_properties(), "l")
           .mutable_list_value()->add_values()->set_number_value(-kInf);
     },
     "Cannot serialize infinity as google.protobuf.Value.number_value"},
    {"NaN in feedback attributes",
     [](pb::AnalyticsEvent& e) {
       struct_entry(*e.mutable_feedback_submitted()->mutable_attributes(), "n").set_number_value(kNan);
     },
     "Cannot serialize NaN as google.protobuf.Value.number_value"},
    {"negative nanoseconds",
     [](pb::AnalyticsEvent& e) { e.mutable_occurred_at()->set_nanos(-1); },
     "out of range integral type conversion attempted"},
    {"a second's worth of nanoseconds outside a leap second",
     [](pb::AnalyticsEvent& e) {
       e.mutable_measurement_failed()->mutable_failed_at()->set_seconds(1714564800);
       // 1714564800 is 2024-05-01T12:00:00, an ordinary second, so a full 1 000 000 000
       // nanoseconds is refused here. The leap-second test accepts the same nanos at 1483228799.
       e.mutable_measurement_failed()->mutable_failed_at()->set_nanos(1'000'000'000);
     },
     "invalid or out-of-range datetime"},
    {"two seconds' worth of nanoseconds",
     [](pb::AnalyticsEvent& e) {
       auto& t = *e.mutable_game_session_network_sample_batch()->add_cqs_windows()->mutable_ended_at();
       // Even at the leap second 1483228799, two seconds' worth of nanoseconds is refused: only
       // one extra second can be written.
       t.set_seconds(1483228799);
       t.set_nanos(2'000'000'000);
     },
     "invalid or out-of-range datetime"},
};

// Each case starts from an event with only an id set, so the spoiled field is the one reason for
// the failure.
TEST(EncodeFailure, StructNumbersAndTimestampsFailTheEventWithTheirText) {
  for (const FailureCase& c : kEventFailures) {
    pb::AnalyticsEvent event;
    event.set_event_id("e");
    c.spoil(event);
    std::string out = "kept";
    auto status = serialize_analytics_event(event, out);
    ASSERT_FALSE(status.has_value()) << c.what << " wrote " << out;
    // The failure carries the text exactly, with no position.
    EXPECT_EQ(status.error(), (JsonError{c.message, 0, 0})) << c.what;
    // The buffer is unchanged, so a failed event writes nothing.
    EXPECT_EQ(out, "kept") << c.what;
  }
}

// 1483228799 is 2016-12-31T23:59:59. Adding one whole second of nanos is written as second 60 of
// that minute, not rolled into the next day.
TEST(EncodeFailure, LeapSecondIsWrittenAsSecondSixty) {
  pb::AnalyticsEvent event;
  event.mutable_occurred_at()->set_seconds(1483228799);
  event.mutable_occurred_at()->set_nanos(1'000'000'000);
  std::string out;
  ASSERT_TRUE(serialize_analytics_event(event, out).has_value());
  EXPECT_EQ(out, R"({"occurredAt":"2016-12-31T23:59:60+00:00"})");
}

// ---- The analytics batch ----------------------------------------------------------------------

pb::AnalyticsBatchRequest batch_of(std::initializer_list<const char*> ids) {
  pb::AnalyticsBatchRequest batch;
  batch.set_client_id_hex("00000000000000FF");
  batch.set_client_version("0.1.0");
  for (const char* id : ids) {
    auto& e = *batch.add_events();
    e.set_event_id(id);
    // found is set to true because a false one is left out of the JSON (the "log not found" row),
    // so each event keeps a visible payload besides its id.
    e.mutable_cs2_console_log_discovery()->set_found(true);
  }
  return batch;
}

TEST(AnalyticsBatch, WritesItsEventsInOrder) {
  std::string out;
  // Events are written in the order they were added, each as its own object after the batch's own
  // fields.
  ASSERT_TRUE(serialize_analytics_batch_request(batch_of({"a", "b"}), out).has_value());
  EXPECT_EQ(out, R"({"clientIdHex":"00000000000000FF","clientVersion":"0.1.0","events":[)"
                 R"({"eventId":"a","cs2ConsoleLogDiscovery":{"found":true}},)"
                 R"({"eventId":"b","cs2ConsoleLogDiscovery":{"found":true}}]})");
  out.clear();
  // An empty event list is left out entirely; no "events":[] is written.
  ASSERT_TRUE(serialize_analytics_batch_request(batch_of({}), out).has_value());
  EXPECT_EQ(out, R"({"clientIdHex":"00000000000000FF","clientVersion":"0.1.0"})");
  out.clear();
  // With nothing set, the batch is "{}".
  ASSERT_TRUE(serialize_analytics_batch_request(pb::AnalyticsBatchRequest{}, out).has_value());
  EXPECT_EQ(out, "{}");
}

TEST(AnalyticsBatch, OneBadEventFailsTheBatchAndIsNamed) {
  auto batch = batch_of({"a", "b", "c"});
  // Event 1, id "b", gets transport 3, which has no name.
  batch.mutable_events(1)->mutable_session_transport_applied()->set_transport(
      static_cast<pb::RouteSelectedTransport>(3));
  std::string out = "kept";
  auto written = serialize_analytics_batch_request(batch, out);
  ASSERT_FALSE(written.has_value());
  // The batch error carries the event's JsonError, its index 1 and its id "b", so the caller can
  // find the event without parsing text.
  EXPECT_EQ(written.error(), (AnalyticsBatchError{JsonError{"Invalid variant 3", 0, 0}, 1, "b"}));
  // display shows only the inner message; the index and id are fields, not part of the text.
  EXPECT_EQ(written.error().display(), "Invalid variant 3");
  // The whole batch fails, so not even event "a", written before the bad one, reaches the buffer.
  EXPECT_EQ(out, "kept");

  // The uploader sets that one event aside; the rest goes out.
  batch.mutable_events()->DeleteSubrange(static_cast<int>(written.error().event_index), 1);
  out.clear();
  ASSERT_TRUE(serialize_analytics_batch_request(batch, out).has_value());
  // With the bad event gone the rest encode, "c" included.
  EXPECT_NE(out.find(R"("eventId":"c")"), std::string::npos);
}

}  // namespace
}  // namespace tolv::proto_json
