/*
 * Tests the probe and first-mile seams. They cover how a decision's request becomes probe inputs
 * for zero to three paths, and how an outcome becomes a result for both selections. They check
 * that the per-decision wrapper stamps its id, deadline and handles. A whole forwarding decision
 * runs through the real probe against a local echo node and entry node. Without a control plane,
 * only the first-mile report is offered.
 */
#include "runtime/startup/probe_seams.hpp"

#include "runtime/decisions/destination_probe_compare.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "runtime/decisions/decision_acceptance.hpp"
#include "runtime/decisions/decision_task.hpp"
#include "runtime/decisions/decision_test_support.hpp"
#include "runtime/controller/supervisor.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
using probe_runners::InsufficientReason;
using probe_runners::MeasurementStatus;
using Mode = runtime_transport::OverlayCopyMode::Mode;
namespace api = tolv::api::v1;

constexpr util::SocketAddress kDest = util::SocketAddress::v4({127, 0, 0, 1}, 27015);

// The helper's paths differ in route id and entry port only, so each route's id and entry can be
// matched one by one.
state::OverlayIngressRoute path(std::uint64_t id, std::uint16_t port) {
  state::OverlayIngressRoute r;
  r.route_id = id;
  r.entry_addr = util::SocketAddress::v4({198, 51, 100, 1}, port);
  return r;
}

// The fixed RTT of 33 and destination kind 3 are what the input test expects for every case.
OverlayCandidate candidate_with(std::vector<state::OverlayIngressRoute> paths, std::uint8_t preferred, bool single,
                                DirectMeasurementStrategy strategy) {
  auto route = std::make_shared<state::OverlayRouteRecord>();
  route->destination = kDest;
  route->ingress_routes = std::move(paths);
  route->preferred_path = preferred;
  route->single_route = single;
  route->estimated_rtt_ms = 33.0;
  auto info = std::make_shared<OverlayCandidateInfo>();
  info->destination_kind = 3;
  info->route = std::move(route);
  OverlayCandidate c;
  c.strategy = strategy;
  c.info = std::move(info);
  return c;
}

// The context the route answer gave the candidate's destination.
void with_answered_context(OverlayCandidate& c, std::shared_ptr<const api::DestinationDirectMeasurementContext> context) {
  // The info is copied before the context is set, so any other holder of the old info is left
  // unchanged.
  auto info = std::make_shared<OverlayCandidateInfo>(*c.info);
  info->direct_measurement_context = std::move(context);
  c.info = std::move(info);
}

TEST(DestinationProbeSeam, InputsFromTheDecisionsRequest) {
  using S = DirectMeasurementStrategy;
  auto registry = std::make_shared<overlay_probe::OverlayProbeRegistry>(state::system_state_clock());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto answered = std::make_shared<api::DestinationDirectMeasurementContext>();
  answered->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  answered->mutable_representative_egress_node_echo_target()->set_addr("192.0.2.1:9000");
  struct Case {
    const char* what;
    OverlayCandidate candidate;
    std::int32_t strategy;
    std::size_t routes;
    Mode mode;
    std::uint8_t active;
    bool single_path;
  };
  // The candidate's own strategy is SteamworksSdr while the answered context says the node-echo
  // strategy. The last case expects the latter, which shows that the answer's context overrides
  // the candidate's strategy.
  OverlayCandidate with_context = candidate_with({path(7, 1)}, 0, true, S::SteamworksSdr);
  with_answered_context(with_context, answered);
  // The cases show the copy-mode rule. Two paths with preferred 1 give Mitigated, active 1. One
  // path gives Mitigated, active 0, single. Three paths give Plain, because each gets its own
  // copy. Zero paths give Plain.
  const std::vector<Case> cases = {
      {"two paths: the data plane's copies", candidate_with({path(7, 1), path(8, 2)}, 1, false, S::PendraRepresentativeNodeEcho),
       api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO, 2, Mode::Mitigated, 1, false},
      {"one path", candidate_with({path(7, 1)}, 0, true, S::SteamworksSdr), api::DIRECT_MEASUREMENT_STRATEGY_STEAMWORKS_SDR,
       1, Mode::Mitigated, 0, true},
      {"three paths: one copy each", candidate_with({path(7, 1), path(8, 2), path(9, 3)}, 0, false, S::Unavailable),
       api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE, 3, Mode::Plain, 0, false},
      {"no path", candidate_with({}, 0, true, S::Unavailable), api::DIRECT_MEASUREMENT_STRATEGY_UNAVAILABLE, 0,
       Mode::Plain, 0, false},
      {"the answer's context wins", with_context, api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO, 1,
       Mode::Mitigated, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DestinationProbeRequest request{kDest, c.candidate, nullptr, {}};
    // These four values are checked, in this order, against the tuning fields at the end of the
    // loop.
    request.settings.direct_vs_overlay = {1500, 200, 64, 32};
    request.decision_id = 12;
    request.budget_deadline = deadline;
    // Only the registry is compared; the socket is left null.
    request.overlay = std::make_shared<const OverlayProbeHandles>(OverlayProbeHandles{registry, nullptr});
    const DestinationProbeInputs in = destination_probe_inputs(request);
    ASSERT_TRUE(in.context);
    EXPECT_EQ(in.context->direct_measurement_strategy(), c.strategy);
    ASSERT_EQ(in.routes.size(), c.routes);
    for (std::size_t i = 0; i < c.routes; ++i) {
      EXPECT_EQ(in.routes[i].route_id, c.candidate.info->route->ingress_routes[i].route_id);
      EXPECT_EQ(in.routes[i].entry, c.candidate.info->route->ingress_routes[i].entry_addr);
    }
    EXPECT_EQ(in.copy_mode.mode, c.mode);
    EXPECT_EQ(in.copy_mode.active_index, c.active);
    EXPECT_EQ(in.copy_mode.single_path, c.single_path);
    EXPECT_EQ(in.estimated_rtt_ms, 33.0);
    EXPECT_EQ(in.destination_kind, 3u);
    EXPECT_EQ(in.destination, kDest);
    EXPECT_EQ(in.decision_id, 12u);
    EXPECT_EQ(in.budget_deadline, deadline);
    EXPECT_EQ(in.registry, registry);
    EXPECT_EQ(in.tuning.measurement_duration_ms, 1500u);
    EXPECT_EQ(in.tuning.response_timeout_ms, 200u);
    EXPECT_EQ(in.tuning.target_sample_count, 64u);
    EXPECT_EQ(in.tuning.max_probe_rate_pps, 32u);
  }
}

// The overlay outcome sets direct_reason to 255 to show it is not reported when the overlay is
// selected.
TEST(DestinationProbeSeam, ResultCarriesSelectionReasonAndEvidence) {
  DestinationProbeOutcome overlay;
  overlay.selection_is_overlay = true;
  overlay.direct_reason = 255;
  overlay.selection_reason = 3;
  overlay.comparison.cqs_evidence.overlay_cqs = 79.6;
  DestinationProbeOutcome direct;
  direct.selection_is_overlay = false;
  direct.direct_reason = static_cast<std::uint8_t>(state::ForwardingDecisionReason::DirectVsOverlayDirectRttLower);
  direct.selection_reason = 4;
  const DestinationProbeResult o = destination_probe_result(overlay);
  EXPECT_EQ(o.selection, kSelectionOverlay);
  EXPECT_EQ(o.decision_reason, 3);
  ASSERT_TRUE(o.cqs_evidence);
  EXPECT_EQ(o.cqs_evidence->evidence.overlay_cqs, 79.6);
  ASSERT_TRUE(o.probe_summary);
  EXPECT_TRUE(o.probe_summary->outcome.selection_is_overlay);
  const DestinationProbeResult d = destination_probe_result(direct);
  EXPECT_EQ(d.selection, direct.direct_reason);
  EXPECT_EQ(d.decision_reason, 4);
}

TEST(DestinationProbeSeam, EachDecisionAddsItsIdBudgetAndTheRunsHandles) {
  // An empty probe must give an empty wrapper whatever the handles and budget.
  EXPECT_FALSE(destination_probe_for_decision({}, {}, 1, 5000));
  auto seen = std::make_shared<std::optional<DestinationProbeRequest>>();
  DestinationProbe recorder = [seen](DestinationProbeRequest r) -> boost::asio::awaitable<DestinationProbeResult> {
    *seen = std::move(r);
    co_return DestinationProbeResult{};
  };
  auto registry = std::make_shared<overlay_probe::OverlayProbeRegistry>(state::system_state_clock());
  // The deadline is taken inside the wrapping call, so it must fall between before + 5 s and after
  // + 5 s.
  const auto before = std::chrono::steady_clock::now();
  DestinationProbe bound = destination_probe_for_decision(recorder, {registry, nullptr}, 99, 5000);
  const auto after = std::chrono::steady_clock::now();
  rt::test::TestRuntime runtime;
  (void)runtime.run(bound(DestinationProbeRequest{kDest, {}, nullptr, {}}));
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->decision_id, 99u);
  EXPECT_GE((*seen)->budget_deadline, before + 5s);
  EXPECT_LE((*seen)->budget_deadline, after + 5s);
  ASSERT_TRUE((*seen)->overlay);
  EXPECT_EQ((*seen)->overlay->registry, registry);
}

// From outside the probe: a decision of a measurable candidate probes both paths
// through the real seam before it decides, and logs the comparison under its id.
TEST(DestinationProbeSeam, ADecisionMeasuresBeforeItDecides) {
  rt::test::TestRuntime runtime;
  probe_runners::test::OverlayPump pump(runtime);
  runtime_transport::test::EchoNode representative;
  runtime_transport::test::EntryNode entry;
  logging::CaptureSink capture;
  auto& state = *pump.state;
  // Automatic selection mode is set so the decision runs its direct-versus-overlay measurement.
  state.routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::Automatic);

  state::OverlayIngressRoute first;
  first.route_id = 41;
  first.entry_addr = entry.address();
  OverlayCandidate candidate =
      candidate_with({first}, 0, true, DirectMeasurementStrategy::PendraRepresentativeNodeEcho);
  auto context = std::make_shared<api::DestinationDirectMeasurementContext>();
  context->set_direct_measurement_strategy(api::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  context->mutable_representative_egress_node_echo_target()->set_addr(representative.address().to_string());
  with_answered_context(candidate, context);
  auto routes = std::make_shared<testing::ScriptedRoutes>();
  // The scripted store answers with the candidate, so the decision has a stored candidate to
  // measure.
  routes->stored = StoredAnswerSelection{StoredCandidateResolved{candidate}, 1, 1};

  const std::uint64_t decision_id = 5150;
  ASSERT_FALSE(state.routes().begin_forwarding_decision(kDest, decision_id, 0));
  ForwardingDecisionSettings settings;
  // The target sample count of 10 is why the representative node must see exactly 10 echo
  // requests.
  settings.direct_vs_overlay = {200, 60, 10, 50};
  DecisionServices services{
      pump.state, routes,
      destination_probe_for_decision(destination_probe_seam(), {pump.registry, pump.socket}, decision_id, 5000),
      settings};
  const auto decision = runtime.run(decide_forwarding(DecisionKey{kDest, decision_id, 0}, services));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision_source_name(decision->decision_source), "measured_comparison");
  EXPECT_EQ(representative.requests(), 10u);
  // The count is a lower bound because each probe may send more than one copy over the path.
  EXPECT_GE(entry.received().size(), 10u) << "each probe's copies over the candidate's one path";
  const auto events = capture.find("direct-vs-overlay comparison measured");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("decision_id"), "5150");
  EXPECT_EQ(events[0].field("direct_status"), "complete");
  EXPECT_EQ(events[0].field("overlay_status"), "complete");
  EXPECT_EQ(events[0].field("selection"), decision->selects_overlay() ? "overlay" : "direct");
  EXPECT_EQ(events[0].field("decision_reason"), decision_reason_name(decision->decision_reason));
  // When the decision ends, the probe must have released its exclusivity count back to zero.
  EXPECT_EQ(state.probing().probe_exclusivity_count().load(), 0u);
}

TEST(FirstMileSeam, WithoutAControlPlaneOnlyTheReport) {
  rt::test::TestRuntime runtime;
  ClientCoreRun run;
  // The run has state but no control plane, so only the report should be offered.
  run.state = state::new_client_core_state(5, state::system_state_clock());
  RunResources resources(std::move(run));
  const FirstMileServices services = first_mile_services(resources);
  EXPECT_FALSE(services.run_startup_first_mile_discovery);
  EXPECT_FALSE(services.refresh_first_mile_targets);
  ASSERT_TRUE(services.report_first_mile_metrics);
  logging::CaptureSink capture;
  rt::CancellationToken token;
  auto report = rt::spawn(runtime.ex(), "report", services.report_first_mile_metrics(token.clone()));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The report runs on the runtime's executor, so this thread yields until the first empty-metrics
  // log appears or 10 s pass.
  while (!capture.contains("first-mile metrics empty") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  token.cancel();
  EXPECT_TRUE(report.blocking_join().has_value());
  // Exactly one log means the first report came at once, and cancellation ended the task before
  // any second one.
  EXPECT_EQ(capture.find("first-mile metrics empty").size(), 1u) << "the first report at once";
}

}  // namespace
}  // namespace tolv::runtime
