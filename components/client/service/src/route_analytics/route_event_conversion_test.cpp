/*
 * Tests the route analytics conversion by rendering each converted event through the JSON writer
 * and comparing it with an exact string, after clearing the random event id. Builders produce
 * route request records with or without an answer, and selection decisions carrying bundles and
 * explanations seeded with NaN and infinite values. The tests pin down saturation of elapsed
 * times, the mapping of fallback reasons, the choice of comparison policy, the dropping of
 * non-finite values, time stamps before 1970, the direct copying of transport and loss-mitigation
 * records, and the blocking-pool path.
 */
#include "route_analytics/route_event_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "proto/json/message_json.hpp"
#include "route_analytics/route_request_analytics.hpp"
#include "routing/route_answer.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/routes/routes.hpp"
#include "state/probing/valve_sdr.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::route_analytics {
namespace {

namespace pb = tolv::api::v1;
namespace st = ::corvan::client::session_telemetry::v1;
// Both constants seed values that the conversion must leave out of the output.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The event's JSON without its random id.
std::string json_without_id(pb::AnalyticsEvent event) {
  // The event is taken by value, so clearing the id does not touch the caller's event.
  event.clear_event_id();
  auto json = proto_json::encode_message(event);
  EXPECT_TRUE(json.has_value()) << json.error().display();
  // An encoding failure records a failed expectation and returns an empty string, so the
  // comparison that follows fails as well.
  return json.value_or("");
}

// The default stamp produces the ".250" millisecond fraction that every head string expects.
state::RouteEvent event_of(auto body, std::uint64_t recorded_at_ms = 1'714'564'800'250) {
  return state::RouteEvent{std::move(body), recorded_at_ms, std::string("user-1")};
}

// A nullopt fallback means the record has no answer at all, so the payload carries no
// fallbackReason.
state::RouteRequestRecord request(std::optional<std::int32_t> fallback, std::uint64_t elapsed_ms = 12) {
  state::RouteRequestRecord r;
  r.context.route_request_id = "req-1";
  r.context.request_kind = 2;
  r.outcome = kRouteOutcomeSucceeded;
  r.elapsed_ms = elapsed_ms;
  if (fallback) {
    routing::RouteAnswer answer;
    answer.fallback_reason = *fallback;
    r.answer = std::make_shared<const routing::RouteAnswer>(std::move(answer));
  }
  return r;
}

TEST(RouteEventConversion, RouteRequestsThroughTheJsonWriter) {
  struct Case {
    const char* what;
    state::RouteRequestRecord record;
    std::string json;
  };
  // The prefix shared by every case; each case then supplies the rest of the payload.
  const std::string head =
      R"({"occurredAt":"2024-05-01T12:00:00.250+00:00","routeRequestCompleted":{"routeRequestId":"req-1",)"
      R"("requestKind":"ROUTE_RESPONSE_REQUEST_KIND_BY_DESTINATION_POP","outcome":"ROUTE_RESPONSE_OUTCOME_SUCCEEDED",)";
  // Fallback 3 and 11 map to 0 and vanish from the JSON, while 10 keeps its name.
  const Case cases[] = {
      {"no response", request(std::nullopt), head + R"("responseElapsedMs":12}})"},
      {"fallback 3 has no name", request(3), head + R"("responseElapsedMs":12}})"},
      {"fallback 11 has no name", request(11), head + R"("responseElapsedMs":12}})"},
      {"fallback 10 stays", request(10),
       head + R"("fallbackReason":"ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE","responseElapsedMs":12}})"},
      {"5,000,000,000 ms saturates", request(std::nullopt, 5'000'000'000),
       head + R"("responseElapsedMs":4294967295}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_without_id(convert_route_analytics_event(event_of(c.record))), c.json) << c.what;
  }
}

TEST(RouteEventConversion, FreshIdsAndTimesBefore1970) {
  // Matches only lower-case UUIDs with version digit 4 and a variant digit of 8, 9, a or b.
  static const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto a = convert_route_analytics_event(event_of(request(std::nullopt)));
  const auto b = convert_route_analytics_event(event_of(request(std::nullopt)));
  EXPECT_TRUE(std::regex_match(a.event_id(), kUuidV4)) << a.event_id();
  // Two conversions of equal events must still get different ids.
  EXPECT_NE(a.event_id(), b.event_id());
  EXPECT_EQ(a.occurred_at().seconds(), 1'714'564'800);
  EXPECT_EQ(a.occurred_at().nanos(), 250'000'000);

  // A clock before 1970 stamps 0, which converts to 0 s and 0 ns.
  auto [tx, rx] = rt::mpsc::channel<state::RouteEvent>(1);
  state::RouteAnalyticsRecorder recorder(std::move(tx));
  // A manual clock set one day before the epoch.
  state::ManualClock clock{state::WallInstant{} - std::chrono::hours(24)};
  // Recording through that clock stamps the event, and its conversion must read 0 s and 0 ns.
  record_route_request_completed(recorder, state::RouteRequestAnalyticsContext{}, kRouteOutcomeTimedOut, std::nullopt,
                                 1, clock);
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  const auto early = convert_route_analytics_event(std::move(*queued));
  EXPECT_EQ(early.occurred_at().seconds(), 0);
  EXPECT_EQ(early.occurred_at().nanos(), 0);
}

std::shared_ptr<const state::OverlayRouteRecord> bundle(std::optional<double> cost, std::optional<double> rtt,
                                                        bool with_egress_record) {
  auto b = std::make_shared<state::OverlayRouteRecord>();
  b->route_cost = cost;
  b->estimated_rtt_ms = rtt;
  // The egress id text "E" shows only without a record. With one, the record's "E-rec" replaces
  // it.
  b->egress_node_id = "E";
  b->egress_addr = util::SocketAddress::v4({9, 9, 9, 9}, 7);
  if (with_egress_record) {
    state::NodeRecord egress;
    egress.node_id = "E-rec";
    egress.city = "Frankfurt";
    egress.datacenter = "fra1";
    b->egress_node = std::make_shared<const state::NodeRecord>(egress);
  }
  state::OverlayIngressRoute first;
  first.route_id = 11;
  first.entry_node_id = "A";
  first.entry_addr = util::SocketAddress::v4({1, 2, 3, 4}, 5);
  // Only the first route has an entry id and a hop count, so only it shows nodeId and hopCount in
  // the expected JSON.
  first.hop_count = 3;
  b->ingress_routes.push_back(first);
  // No entry node id and no hop count: a route beyond the bundle's node lists.
  state::OverlayIngressRoute second;
  second.route_id = 12;
  b->ingress_routes.push_back(second);
  return b;
}

using Explanation = std::shared_ptr<const st::TransportSelectionExplanation>;

// What the analytics leave behind rides along: selection mode, candidate,
// strategy, settings window, send and receive counts.
st::TransportDecisionMeasurement measurement(std::optional<std::string> profile) {
  st::TransportDecisionMeasurement m;
  m.set_method("node_echo");
  m.set_status("measured");
  m.set_comparison_rtt_ms(20.5);
  // The NaN p95 and the infinite terminal RTT must both be dropped from the direct or overlay
  // measurement.
  m.set_transport_rtt_p95_ms(kNaN);
  m.set_terminal_rtt_ms(kInf);
  // The send and receive counts do not appear in the expected JSON.
  m.set_sent_count(20);
  m.set_received_count(19);
  if (profile) {
    // A profile id switches the comparison policy to packet_cqs. The profile id itself does not
    // appear in the measurement's JSON.
    m.set_cqs_profile_id(*profile);
    m.set_comparison_cqs(0.75);
    m.mutable_cqs_evidence()->set_score(0.75);
    // A NaN nested inside the CQS evidence checks the recursive drop.
    m.mutable_cqs_evidence()->set_rtt_p50_ms(kNaN);
    m.mutable_cqs_evidence()->set_profile_id(*profile);
  } else {
    m.set_missing_reason("no_score");
    m.mutable_probe_statistics()->set_finalized_attempt_count(20);
    // The NaN loss fraction is dropped while the attempt count and the p50 survive.
    m.mutable_probe_statistics()->set_loss_fraction(kNaN);
    m.mutable_probe_statistics()->mutable_rtt()->set_p50_ms(21.0);
  }
  return m;
}

Explanation explanation(bool with_evidence, std::optional<st::TransportDecisionMeasurement> direct,
                        std::optional<st::TransportDecisionMeasurement> overlay, std::uint64_t decided_at_ms) {
  auto e = std::make_shared<st::TransportSelectionExplanation>();
  e->set_selected_transport(2);
  e->set_decision_source("measured_comparison");
  e->set_decided_at_ms(decided_at_ms);
  e->set_route_fingerprint("fp-1");
  // Without evidence the explanation converts to no decisionEvidence at all, whatever measurements
  // were passed.
  if (!with_evidence) return e;
  st::TransportDecisionEvidence& ev = *e->mutable_evidence();
  ev.set_selection_mode("automatic");
  ev.set_overlay_candidate("fra");
  ev.set_direct_strategy("pendra_representative_node_echo");
  ev.mutable_settings_window()->set_end_revision(3);
  // A run start of 0 is present and is kept as "0", unlike a decided-at time of 0.
  ev.set_run_started_at_ms(0);
  if (direct) *ev.mutable_direct() = *direct;
  if (overlay) *ev.mutable_overlay() = *overlay;
  if (direct || overlay) {
    ev.set_numeric_comparison(true);
    // The infinite allowance must be dropped, so overlayAllowanceMs is missing from the expected
    // JSON.
    ev.set_overlay_allowance_ms(kInf);
    ev.set_overlay_limit_ms(45.0);
    ev.set_direct_snapshot_valid_for_ms(5000);
    pb::OverlayEstimateComparison& c = *ev.mutable_overlay_estimate_comparison();
    // The NaN estimate is removed from the nested comparison, leaving measuredEwmaMs and
    // primaryRouteId.
    c.set_vexor_estimate_ms(kNaN);
    c.set_measured_ewma_ms(22.0);
    c.set_primary_route_id("7");
  }
  return e;
}

TEST(RouteEventConversion, SelectionDecisionsThroughTheJsonWriter) {
  state::RouteSelectionDecided base;
  base.route_request_id = "req-2";
  base.candidate_source = 2;
  base.selected_transport = 2;
  base.selection_mode = 1;
  base.destination = util::SocketAddress::v4({10, 0, 0, 5}, 27015);
  base.destination_pop_id = "fra";
  base.destination_kind = 1;
  // An elapsed time of 5,000,000,000 saturates at 4,294,967,295, while a budget of 900 passes
  // through.
  base.elapsed_ms = 5'000'000'000;
  base.budget_ms = 900;
  // An empty decision id is present, so it appears as "decisionId":"" in every case.
  base.decision_id = "";
  const std::string head =
      R"({"occurredAt":"2024-05-01T12:00:00.250+00:00","routeSelectionDecided":{"routeRequestId":"req-2",)"
      R"("candidateSource":"ROUTE_CANDIDATE_SOURCE_VEXOR_EXACT_RESPONSE","selectedTransport":)"
      R"("ROUTE_SELECTED_TRANSPORT_OVERLAY","selectionMode":"ROUTE_SELECTION_MODE_AUTOMATIC",)"
      R"("destinationAddr":"10.0.0.5:27015","destinationPopId":"fra","destinationKind":"DESTINATION_KIND_SDR",)"
      R"("elapsedMs":4294967295,"budgetMs":900,)";
  const std::string routes =
      R"("routes":[{"routeId":"11","ingress":{"nodeId":"A","addr":"1.2.3.4:5"},"hopCount":3,)"
      R"("topologyComplete":false},{"routeId":"12","ingress":{"addr":"0.0.0.0:0"},"topologyComplete":false}])";
  const std::string estimate = R"("overlayEstimateComparison":{"measuredEwmaMs":22.0,"primaryRouteId":"7"})";
  const std::string unprofiled =
      R"({"method":"node_echo","status":"measured","missingReason":"no_score","comparisonRttMs":20.5,)"
      R"("probeStatistics":{"rtt":{"p50Ms":21.0},"finalizedAttemptCount":20}})";
  const std::string profiled =
      R"({"method":"node_echo","status":"measured","comparisonRttMs":20.5,"comparisonCqs":0.75,)"
      R"("cqs":{"score":0.75,"profileId":"cs2-v2"}})";
  struct Case {
    const char* what;
    std::shared_ptr<const state::OverlayRouteRecord> selected;
    Explanation explanation;
    std::string json;
  };
  // The cases cover no bundle; infinite, NaN and finite costs; egress with and without a record;
  // and each of the three comparison policies.
  const Case cases[] = {
      {"no bundle", nullptr, nullptr, head + R"("decisionId":""}})"},
      {"infinite cost, NaN rtt, egress without record", bundle(kInf, kNaN, false), nullptr,
       head + R"("selectedBundle":{"egress":{"nodeId":"E","addr":"9.9.9.9:7"},)" + routes + R"(},"decisionId":""}})"},
      {"finite cost and rtt, egress record", bundle(2.5, 31.0, true), nullptr,
       head + R"("selectedBundle":{"bundleCost":2.5,"estimatedTotalRttMs":31.0,"egress":{"nodeId":"E-rec",)"
              R"("addr":"9.9.9.9:7","city":"Frankfurt","datacenter":"fra1"},)" +
           routes + R"(},"decisionId":""}})"},
      {"NaN cost", bundle(kNaN, std::nullopt, false), nullptr,
       head + R"("selectedBundle":{"egress":{"nodeId":"E","addr":"9.9.9.9:7"},)" + routes + R"(},"decisionId":""}})"},
      {"an explanation without evidence gives none", nullptr,
       explanation(false, measurement("cs2-v2"), std::nullopt, 1'700'000'000'000), head + R"("decisionId":""}})"},
      {"neither measurement: policy only; decided at 0 left out, run start 0 kept", nullptr,
       explanation(true, std::nullopt, std::nullopt, 0),
       head + R"("decisionId":"","decisionEvidence":{"runStartedAtMs":"0","comparisonPolicy":"policy_only"}}})"},
      {"a direct measurement without profile: rtt allowance, non-finite values left out", nullptr,
       explanation(true, measurement(std::nullopt), std::nullopt, 1'700'000'000'000),
       head + R"("decisionId":"","decisionEvidence":{"decidedAtMs":"1700000000000","runStartedAtMs":"0",)"
              R"("numericComparison":true,"comparisonPolicy":"rtt_allowance","direct":)" +
           unprofiled + R"(,"overlayLimitMs":45.0,"directSnapshotValidForMs":"5000",)" + estimate + "}}}"},
      {"a profiled overlay beside an unprofiled direct: packet cqs", bundle(2.5, 31.0, true),
       explanation(true, measurement(std::nullopt), measurement("cs2-v2"), 1'700'000'000'000),
       head + R"("selectedBundle":{"bundleCost":2.5,"estimatedTotalRttMs":31.0,"egress":{"nodeId":"E-rec",)"
              R"("addr":"9.9.9.9:7","city":"Frankfurt","datacenter":"fra1"},)" +
           routes + R"(},"decisionId":"","decisionEvidence":{"decidedAtMs":"1700000000000","runStartedAtMs":"0",)"
                    R"("numericComparison":true,"comparisonPolicy":"packet_cqs","direct":)" +
           unprofiled + R"(,"overlay":)" + profiled + R"(,"overlayLimitMs":45.0,"directSnapshotValidForMs":"5000",)" +
           estimate + "}}}"},
  };
  for (const Case& c : cases) {
    // Each case starts from a copy of base, so a bundle or explanation never carries over into the
    // next case.
    state::RouteSelectionDecided d = base;
    d.selected_bundle = c.selected;
    d.evidence = c.explanation;
    EXPECT_EQ(json_without_id(convert_route_analytics_event(event_of(d))), c.json) << c.what;
  }
}

TEST(RouteEventConversion, TransportAndLossMitigationRecordsMoveUnchanged) {
  // Transport 1 renders as DIRECT, and the recorded time 0 renders as the epoch.
  state::TransportRouteEvent transport{.traffic_session_id = "ts-1", .decision_id = "", .transport = 1};
  EXPECT_EQ(json_without_id(convert_route_analytics_event(event_of(transport, 0))),
            R"({"occurredAt":"1970-01-01T00:00:00+00:00","sessionTransportApplied":{"trafficSessionId":"ts-1",)"
            R"("decisionId":"","transport":"ROUTE_SELECTED_TRANSPORT_DIRECT"}})");

  // The set tag gives the manual mode, and an effective delay of 0 vanishes from the
  // configuration. The optional previous delay of 0 still appears.
  state::OverlayDetailRouteEvent detail{.traffic_session_id = "ts-1",
                                        .decision_id = "",
                                        .settings_revision = 4,
                                        .manual_delay_tag = state::kManualDelaySet,
                                        .effective_delay_ms = 0,
                                        .previous_manual_delay_tag = state::kManualDelayNotSet,
                                        .previous_effective_delay_ms = 0};
  EXPECT_EQ(json_without_id(convert_route_analytics_event(event_of(detail, 0))),
            R"({"occurredAt":"1970-01-01T00:00:00+00:00","lossMitigationChanged":{"trafficSessionId":"ts-1",)"
            R"("configuration":{"settingsRevision":"4","mode":"LOSS_MITIGATION_MODE_MANUAL"},)"
            R"("previousEffectiveDelayMs":0}})");

  auto stats = std::make_shared<::tolv::api::v1::Cs2GnsWireStats>();
  stats->set_traffic_session_id("ts-1");
  // Wire statistics pass through unchanged, so the session id read back must match.
  const auto wire = convert_route_analytics_event(event_of(state::WireStatsRouteEvent{stats}, 0));
  ASSERT_TRUE(wire.has_cs2_gns_wire_stats());
  EXPECT_EQ(wire.cs2_gns_wire_stats().traffic_session_id(), "ts-1");
}

TEST(RouteEventConversion, RunsOnTheBlockingPool) {
  rt::test::TestRuntime rt;
  // The conversion runs on the blocking pool and succeeds, and fallback 10 survives as its named
  // reason.
  auto converted = rt.run(convert_route_analytics_event_blocking(event_of(request(10))));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->route_request_completed().fallback_reason(),
            pb::ROUTE_FALLBACK_REASON_CLIENT_FIRST_MILE_INELIGIBLE);
}

}  // namespace
}  // namespace tolv::route_analytics
