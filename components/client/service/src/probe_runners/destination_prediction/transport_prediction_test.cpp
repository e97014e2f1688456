/*
 * Tests the transport prediction functions, using a client core state built on a manual clock. A
 * table test runs predict_transport_selection across modes, strategies and leg RTTs. It checks the
 * selected transport, both reasons, the decision source, the CQS evidence fields and the single
 * log event that each evaluation emits. Further tests call evaluate_transport_prediction directly
 * to check UUID uniqueness, loss-mitigation ordering and route descriptions. Others call
 * summarize_predicted_route to check when a predicted route exists.
 */
#include "probe_runners/destination_prediction/transport_prediction.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners {
namespace {

using Mode = state::ForwardingSelectionMode;
using Reason = state::ForwardingDecisionReason;

// Node echo is the only strategy that leads to a comparison; sdr stands for any strategy that does
// not.
constexpr std::int32_t kNodeEcho = forwarding_policy::kSourcePendraRepresentativeNodeEcho;
constexpr std::int32_t kSdr = forwarding_policy::kSourceSteamworksSdr;

// Two routes, 11 then 12, labelled by entry and without answered routes, with a 30 ms provider
// estimate that applies to route 11.
TransportCandidate candidate(std::int32_t strategy) {
  TransportCandidate c;
  c.destination = "1.2.3.4:27015";
  c.destination_pop_id = "fra";
  c.egress_node_id = "egress-1";
  c.direct_strategy = strategy;
  c.estimated_rtt_ms = 30.0;
  c.routes = {{11, "entry-a"}, {12, "entry-b"}};
  return c;
}

// A complete measurement that holds only a comparable RTT.
DecisionMeasurement rtt(double ms) {
  DecisionMeasurement m;
  m.status = MeasurementStatus::Complete;
  m.comparable_rtt_ms = ms;
  return m;
}

TEST(TransportPrediction, SelectionByCandidateModeAndComparison) {
  // No game profile: a measured comparison goes by round-trip times.
  const std::string game = "no_profile_game";
  // 20 ms against 60 ms: with no game profile, the lower RTT decides the node-echo cases.
  const DecisionMeasurement fast = rtt(20), slow = rtt(60);
  struct Case {
    const char* what;
    Mode mode;
    std::optional<std::int32_t> strategy;  // none: no candidate
    const DecisionMeasurement* direct;
    const DecisionMeasurement* overlay;
    std::uint32_t selected;
    Reason decision;
    std::string_view selection_reason;
    std::uint8_t source;
    std::string_view availability;
    std::string_view measurement_source;
  };
  // Expected sources follow decision_source_of: 3 without a candidate, 2 in overlay_preferred, 1
  // when a candidate exists but no comparison runs, and 0 after a comparison.
  const std::vector<Case> cases = {
      {"no candidate, whatever the scores", Mode::Automatic, std::nullopt, &slow, &fast, 1, Reason::OverlayUnavailable,
       "overlay_candidate_unavailable", 3, "unavailable", "unavailable"},
      {"no candidate in overlay_preferred", Mode::OverlayPreferred, std::nullopt, nullptr, nullptr, 1,
       Reason::OverlayUnavailable, "overlay_candidate_unavailable", 3, "unavailable", "unavailable"},
      {"overlay_preferred makes no comparison", Mode::OverlayPreferred, kNodeEcho, &fast, &slow, 2, Reason::None,
       "overlay_preferred", 2, "available", "pendra_representative_node_echo"},
      {"automatic with another strategy", Mode::Automatic, kSdr, &fast, &slow, 2, Reason::None,
       "direct_measurement_unavailable", 1, "available", "unavailable"},
      {"automatic without a strategy", Mode::Automatic, forwarding_policy::kSourceNone, &fast, &slow, 2, Reason::None,
       "direct_measurement_unavailable", 1, "available", "unavailable"},
      {"node echo: overlay faster", Mode::Automatic, kNodeEcho, &slow, &fast, 2, Reason::None,
       "overlay_within_allowance", 0, "available", "pendra_representative_node_echo"},
      {"node echo: direct faster", Mode::Automatic, kNodeEcho, &fast, &slow, 1, Reason::DirectVsOverlayDirectRttLower,
       "overlay_outside_allowance", 0, "available", "pendra_representative_node_echo"},
      {"node echo without legs", Mode::Automatic, kNodeEcho, nullptr, nullptr, 1, Reason::OverlayUnavailable,
       "overlay_evidence_unavailable", 0, "available", "pendra_representative_node_echo"},
  };
  // One state and clock serve all rows, while each row gets a fresh capture sink, so its search
  // finds only its own log event.
  auto clock = std::make_shared<state::ManualClock>();
  auto core = state::new_client_core_state(1, clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureSink capture;
    std::optional<TransportCandidate> cand;
    if (c.strategy) cand = candidate(*c.strategy);
    // The route measurement and the describer are null, so neither a predicted route nor route
    // descriptions come into play here.
    const TransportPrediction p = predict_transport_selection(game, *core, c.mode, cand ? &*cand : nullptr, c.direct,
                                                              c.overlay, nullptr, nullptr);
    EXPECT_EQ(p.selected_transport, c.selected);
    EXPECT_EQ(p.decision_reason, c.decision);
    EXPECT_EQ(forwarding_policy::decision_reason_name(p.selection_reason), c.selection_reason);
    EXPECT_EQ(p.decision_source, c.source);
    // The evidence always names the mode; availability depends only on whether there is a
    // candidate, and the source only on whether its strategy is node echo.
    EXPECT_EQ(p.cqs_evidence.selection_mode, state::forwarding_selection_mode_name(c.mode));
    EXPECT_EQ(p.cqs_evidence.availability.value_or(""), c.availability);
    EXPECT_EQ(p.cqs_evidence.measurement_source.value_or(""), c.measurement_source);
    // route_selection and the destination fields appear exactly when a candidate was given.
    EXPECT_EQ(p.route_selection.has_value(), cand.has_value());
    EXPECT_EQ(p.destination_pop_id, cand ? "fra" : "");

    const auto events = capture.find("transport prediction evaluated");
    // Exactly one event per evaluation, carrying the same id as the returned record.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, logging::Level::kInfo);
    EXPECT_EQ(events[0].target, "tolv_service::probe_runners::destination_prediction");
    EXPECT_EQ(events[0].field("selection_decision_id"), p.selection_decision_id);
    EXPECT_EQ(events[0].field("decision_reason"), std::string(c.selection_reason));
  }
}

TEST(TransportPrediction, EachEvaluationHasItsOwnDecisionId) {
  const TransportCandidate c = candidate(kNodeEcho);
  const auto evidence = forwarding_policy::forwarding_cqs_evidence(1, 0, kNodeEcho);
  // Identical inputs on both calls, so only the generated id can differ.
  const auto a = evaluate_transport_prediction(Reason::None, 8, evidence, &c, {}, 5, nullptr);
  const auto b = evaluate_transport_prediction(Reason::None, 8, evidence, &c, {}, 5, nullptr);
  EXPECT_NE(a.selection_decision_id, b.selection_decision_id);
  // The hyphenated form is 36 characters long, with the version digit 4 at index 14.
  EXPECT_EQ(a.selection_decision_id.size(), 36U);
  EXPECT_EQ(a.selection_decision_id[14], '4');
  // decided_at_ms is the value passed in, not read from any clock.
  EXPECT_EQ(a.decided_at_ms, 5U);
}

TEST(TransportPrediction, RouteSelectionFollowsTheLossMitigationSetting) {
  TransportCandidate c = candidate(kNodeEcho);
  // Full RTTs for the first and second route, handed with the route ids to
  // order_mitigation_routes.
  c.route_order.first_full_rtt = 40;
  c.route_order.second_full_rtt = 30;
  const auto evidence = forwarding_policy::forwarding_cqs_evidence(1, 0, kNodeEcho);
  state::LossMitigationView manual;
  // A 4 ms manual delay with delayed copies enabled gives an ordering whose explanation carries
  // that delay.
  manual.manual_delay_ms = 4;
  const auto p = evaluate_transport_prediction(Reason::None, 8, evidence, &c, manual, 0, nullptr);
  ASSERT_TRUE(p.route_selection);
  // route_ids stay in bundle order, whatever the ordering holds.
  EXPECT_EQ(p.route_selection->route_ids, (std::vector<std::uint64_t>{11, 12}));
  ASSERT_TRUE(p.route_selection->ordering);
  ASSERT_TRUE(p.route_selection->ordering->explanation);
  EXPECT_EQ(p.route_selection->ordering->explanation->manual_delay_ms, 4U);

  state::LossMitigationView off;
  // With delayed copies disabled an ordering is still produced, but without an explanation.
  off.delayed_copy_disabled = true;
  const auto q = evaluate_transport_prediction(Reason::None, 8, evidence, &c, off, 0, nullptr);
  ASSERT_TRUE(q.route_selection && q.route_selection->ordering);
  EXPECT_FALSE(q.route_selection->ordering->explanation);
}

// Stands in for the route activation's rule: names the route and the egress it
// was described under.
RouteAnalyticsDescription describe_for_test(const state::OverlayIngressRoute& route, std::string_view egress) {
  // Fills only the id, display and egress; the other fields keep their defaults.
  RouteAnalyticsDescription d;
  d.route_id = std::to_string(route.route_id);
  d.display = route.route_label;
  d.egress = std::string(egress);
  return d;
}

TEST(TransportPrediction, RouteDescriptionsOfTheRoutesTheCandidateHas) {
  // An answered route with just an id and a label.
  auto answered = [](std::uint64_t id, const char* label) {
    state::OverlayIngressRoute route;
    route.route_id = id;
    route.route_label = label;
    return route;
  };
  TransportCandidate c = candidate(kNodeEcho);
  // Route 12 has no answered route, so only 11 and 13 can be described.
  c.routes = {{11, "entry-a", answered(11, "Path A")}, {12, "entry-b"}, {13, "entry-c", answered(13, "Path C")}};
  const auto evidence = forwarding_policy::forwarding_cqs_evidence(1, 0, kNodeEcho);
  // Evaluates with the given candidate and describer and flattens each description to its id, its
  // display and @egress; with no route_selection the list is empty.
  auto descriptions = [&](const TransportCandidate* cand, RouteDescriber describe) {
    const auto p = evaluate_transport_prediction(Reason::None, 8, evidence, cand, {}, 0, describe);
    std::vector<std::string> out;
    if (!p.route_selection) return out;
    for (const auto& d : p.route_selection->routes) out.push_back(d.route_id + " " + d.display + " @" + d.egress);
    return out;
  };
  EXPECT_EQ(descriptions(&c, describe_for_test), (std::vector<std::string>{"11 Path A @egress-1", "13 Path C @egress-1"}))
      << "every route the answer gave, in list order, under the candidate's egress";
  // A null describer describes nothing, and a null candidate gives no route_selection at all.
  EXPECT_TRUE(descriptions(&c, nullptr).empty());
  EXPECT_TRUE(descriptions(nullptr, describe_for_test).empty());

  // The whole evaluation hands its describer on.
  auto core = state::new_client_core_state(1, std::make_shared<state::ManualClock>());
  // Through predict_transport_selection, in overlay_preferred mode, the describer still reaches
  // the evaluation and gives two descriptions.
  const auto p = predict_transport_selection("g", *core, Mode::OverlayPreferred, &c, nullptr, nullptr, nullptr,
                                             describe_for_test);
  ASSERT_TRUE(p.route_selection);
  EXPECT_EQ(p.route_selection->routes.size(), 2U);
}

TEST(TransportPrediction, PredictedRouteOnlyWithAnEstimate) {
  // A complete leg with only a 33 ms moving average and no packet statistics, so the comparison
  // rests on that average alone.
  ProbeLegResult complete;
  complete.status = MeasurementStatus::Complete;
  complete.rtt_ewma_ms = 33.0;
  ProbeLegResult failed = complete;
  // The same figures marked Unavailable, rejected on status alone.
  failed.status = MeasurementStatus::Unavailable;

  TransportCandidate with_evidence = candidate(kNodeEcho);
  with_evidence.cqs_evidence = forwarding_policy::forwarding_cqs_evidence(1, 0, kNodeEcho);
  TransportCandidate no_routes = candidate(kNodeEcho);
  no_routes.routes.clear();
  TransportCandidate no_estimate = candidate(kNodeEcho);
  // Without the provider's estimate nothing is compared, even against a complete leg.
  no_estimate.estimated_rtt_ms.reset();

  EXPECT_FALSE(summarize_predicted_route(nullptr, complete));
  EXPECT_FALSE(summarize_predicted_route(&no_routes, complete));
  EXPECT_FALSE(summarize_predicted_route(&no_estimate, complete));
  EXPECT_FALSE(summarize_predicted_route(&with_evidence, failed));
  // The 30 ms estimate for route 11 set against the measured 33 ms average; label and evidence
  // come from the candidate and its first route.
  const auto route = summarize_predicted_route(&with_evidence, complete);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->label, "entry-a");
  EXPECT_EQ(route->estimate.primary_route_id(), "11");
  EXPECT_DOUBLE_EQ(route->estimate.measured_ewma_ms(), 33.0);
  ASSERT_TRUE(route->cqs_evidence);
  EXPECT_EQ(route->cqs_evidence->measurement_source, "pendra_representative_node_echo");

  // The whole evaluation attaches it when given the route measurement.
  auto core = state::new_client_core_state(1, std::make_shared<state::ManualClock>());
  // Given the route measurement, the whole evaluation attaches the same summary.
  const auto p = predict_transport_selection("g", *core, Mode::OverlayPreferred, &with_evidence, nullptr, nullptr,
                                             &complete, nullptr);
  ASSERT_TRUE(p.predicted_route);
  EXPECT_EQ(p.predicted_route->label, "entry-a");
}

}  // namespace
}  // namespace tolv::probe_runners
