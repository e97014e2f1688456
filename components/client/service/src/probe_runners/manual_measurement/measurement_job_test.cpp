/*
 * Tests run_measurement_job end to end on a test runtime. The fixture wires the scripted route and
 * overlay fakes into a fresh client state, runs one job per call and reads the final snapshot from
 * the job's channel. The MeasurementJobRoad tests instead go through a scripted
 * routing::RouteProvider behind ProviderRouteSource, with a real overlay socket pump and echo and
 * entry nodes. The checks cover the accepted result and its log order, each failure text, discards
 * after a policy or identity change, route analytics outcomes per routing error, and the direct
 * leg's progress and publishing. Fakes keep their settings between runs inside one test, so looped
 * cases depend on their order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/destination_probe/overlay_pump_test_support.hpp"
#include "probe_runners/manual_measurement/legs.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "probe_runners/manual_measurement/route_source.hpp"
#include "routing/route_test_support.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners {
namespace {

using State = MeasurementJobState;

// The route provider of the test: a scripted answer or routing error, and a
// scripted plan or plan error.
class FakeRoutes final : public MeasurementRouteSource {
 public:
  // The defaults are an empty answer and an empty plan. Tests overwrite either one with a value or
  // an error, and the new setting stays for later runs in the same test.
  std::expected<RouteAnswer, RoutingError> answer = RouteAnswer{};
  std::expected<MeasurementRoutePlan, std::string> plan = MeasurementRoutePlan{};
  // Every query in the order it arrived, so tests can check the request and its 36-character id.
  std::vector<MeasurementRouteQuery> queries;

  boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> route_by_destination_pop(
      MeasurementRouteQuery query) override {
    queries.push_back(std::move(query));
    // Returns a copy each time, so repeated runs see the same scripted answer.
    co_return answer;
  }
  std::expected<MeasurementRoutePlan, std::string> destination_measurement_context(
      const RouteAnswer&, std::string_view, state::RoutingTestOverrides) override {
    return plan;
  }
};

// The overlay destination probe of the test: a completed record, after an
// optional action that stands for something happening while it probes.
class FakeOverlay final : public OverlayDestinationProbe {
 public:
  // Runs inside the probe, after the destination has been registered but before the outcome is
  // recorded, so a test can change the policy or the identity mid-job.
  std::function<void()> during;
  std::size_t targets = 0;
  boost::asio::awaitable<ProbeLegResult> run_overlay_destination_probe(const SelectedBundle& bundle, TickHint,
                                                                       probe_runtime::ProbeSchedule schedule) override {
    // Route count of the bundle last probed; the fixture's plan gives 2.
    targets = bundle.routes.size();
    if (during) during();
    // A complete leg sized by the schedule's attempt count, with fixed values that the tests
    // compare against: an RTT EWMA of 18.0 and 10 replies.
    ProbeLegResult leg = planned_only_result(validated_finite_attempt_count(schedule), MeasurementStatus::Complete,
                                             InsufficientReason::None);
    leg.rtt_ewma_ms = 18.0;
    leg.rtt_p95_ms = 19.0;
    leg.replies = 10;
    co_return leg;
  }
};

class MeasurementJobTest : public ::testing::Test {
 protected:
  // The answer has a fra group with two candidates and an ams group with one, so the response log
  // shows 2 selected and 3 in total; fallback code 3 is logged as Unspecified. The plan has two
  // routes to loopback ports and a direct target at the echo node with role egress.
  MeasurementJobTest() {
    RouteAnswer answer;
    answer.destination_groups["fra"].add_bundle_candidates();
    answer.destination_groups["fra"].add_bundle_candidates();
    answer.destination_groups["ams"].add_bundle_candidates();
    answer.fallback_reason = 3;
    routes->answer = answer;
    MeasurementRoutePlan plan;
    plan.route_fingerprint = "fp-1";
    plan.bundle = SelectedBundle{};
    plan.bundle->routes.push_back(MeasurementRoute{"entry-1", util::SocketAddress::v4({127, 0, 0, 1}, 1), 41});
    plan.bundle->routes.push_back(MeasurementRoute{"entry-2", util::SocketAddress::v4({127, 0, 0, 1}, 2), 42});
    plan.direct_target = DirectTarget{"node-1", echo.address(), "egress"};
    plan.egress = {"egress-1", "pop", "10.0.0.1:9000", "", ""};
    routes->plan = plan;
  }

  // Each call makes a new job cell. The policy snapshot is taken just before the run, so a policy
  // change inside the job makes the store refuse. runtime.run drives the job to its end, and
  // borrow returns the last published snapshot.
  MeasurementJobSnapshot run_job(std::string game = "cs2") {
    const MeasurementRequest request{"fra", std::move(game), "pendra",
                                     state::MeasurementSettings{1, 10, util::Duration::from_secs(300),
                                                                util::Duration::from_millis(200),
                                                                util::Duration::from_millis(100)}};
    job = new_job_cell(new_job_record("fra", request.game_id, "pendra", now_unix_ms(state->clock())),
                       state->shared_clock());
    MeasurementJobInputs in{request, state->routes().forwarding_policy_snapshot(), job,
                            MeasurementRuntimeContext{state, routes, overlay, 1}};
    runtime.run(run_measurement_job(std::move(in)));
    return job->channel.borrow();
  }

  rt::test::TestRuntime runtime;
  runtime_transport::test::EchoNode echo;
  // Client id 0xabc appears in the route request as the 16-digit upper-case hex 0000000000000ABC.
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(0xabc);
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  JobHandle job;
};

TEST_F(MeasurementJobTest, AJobMeasuresBothLegsAndIsAccepted) {
  logging::CaptureSink capture(logging::Level::kInfo);
  const MeasurementJobSnapshot r = run_job();
  EXPECT_EQ(r.state, State::CompleteFresh) << r.error;
  EXPECT_EQ(r.overlay_outcome, OverlayOutcome::Complete);
  EXPECT_EQ(r.rtt_ewma_ms, 18.0);
  ASSERT_TRUE(r.direct);
  EXPECT_EQ(r.direct->sample_count, 10u) << "every node-echo probe answered";
  EXPECT_EQ(r.direct->egress_node_id, "node-1") << "the role is egress";
  ASSERT_TRUE(r.explanation);
  EXPECT_EQ(r.explanation->route_fingerprint(), "fp-1");
  EXPECT_EQ(r.explanation->measurement_job_id(), r.job_id);
  EXPECT_EQ(r.explanation->provenance(), 2);
  EXPECT_EQ(r.expires_at_ms, r.completed_at_ms + 300'000);
  EXPECT_EQ(overlay->targets, 2u);
  ASSERT_EQ(routes->queries.size(), 1u);
  const routing::RouteRequest& asked = routes->queries[0].request;
  EXPECT_EQ(std::get<routing::ByDestinationPop>(asked.payload).destination_pop_id, "fra");
  // The request carries upper case, while the prepared log uses lower case.
  EXPECT_EQ(asked.client_id_hex, "0000000000000ABC");
  EXPECT_EQ(asked.proto_version, (routing::ProtoVersion{1, 1}));
  EXPECT_EQ(routes->queries[0].request_id.size(), 36u);
  // The store keeps the accepted comparison.
  EXPECT_TRUE(state->routes().forwarding_decision_record(state::DecisionDestinationKey{"cs2", "pendra", "fra", "fp-1"}));

  // Only this target's events are kept. The first four must come in this fixed order and the last
  // must be the completion; the leg events in between are not ordered.
  std::vector<std::string> order;
  for (const auto& e : capture.events()) {
    if (e.target == "tolv_service::probe_runners::manual_measurement") order.push_back(e.message);
  }
  const std::vector<std::string> expected = {"measurement route request started",
                                             "measurement route request prepared",
                                             "measurement route response received",
                                             "measurement bundle selected"};
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), expected);
  EXPECT_EQ(order.back(), "measurement job completed");
  const auto response = capture.find("measurement route response received");
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].field("fallback_reason"), "Unspecified") << "code 3 is logged as Unspecified";
  EXPECT_EQ(response[0].field("selected_group_bundle_count"), "2");
  EXPECT_EQ(response[0].field("total_bundle_count"), "3");
  EXPECT_EQ(capture.find("measurement job completed")[0].field("overlay_outcome"), "Complete");
  // The direct probe logs route id 0.
  EXPECT_EQ(capture.find("measurement direct probe started")[0].field("route_id"), "0");
  // The comparison is stated as a prediction whose id the stored explanation carries.
  const auto predicted = capture.find("transport prediction evaluated");
  // Exactly one prediction per job, and its id and reason must equal those in the stored
  // explanation.
  ASSERT_EQ(predicted.size(), 1u);
  EXPECT_EQ(predicted[0].field("selection_decision_id"), r.explanation->decision_id());
  EXPECT_EQ(predicted[0].field("decision_reason"), r.explanation->decision_reason());
}

TEST_F(MeasurementJobTest, RouteAndPlanFailuresFailTheJob) {
  struct Case {
    const char* what;
    std::optional<RoutingError> error;
    std::optional<std::string> plan_error;
    std::string text;
  };
  // The cases run in order on one fixture. The first two replace the answer with an error; the
  // third restores an answer before setting the plan error, otherwise the earlier routing error
  // would still win.
  const Case cases[] = {
      {"routing timeout", RoutingError{0, "route request timed out after 3s"}, std::nullopt,
       "route request failed: route request timed out after 3s"},
      {"routing failure", RoutingError{4, "invalid response"}, std::nullopt, "route request failed: invalid response"},
      {"plan error", std::nullopt, std::string("selected bundle contains no measurable routes"),
       "route materialization failed: selected bundle contains no measurable routes"},
  };
  for (const Case& c : cases) {
    if (c.error) routes->answer = std::unexpected(*c.error);
    if (c.plan_error) {
      routes->answer = RouteAnswer{};
      routes->plan = std::unexpected(*c.plan_error);
    }
    const MeasurementJobSnapshot r = run_job();
    EXPECT_EQ(r.state, State::Failed) << c.what;
    EXPECT_EQ(r.overlay_outcome, OverlayOutcome::Failed) << c.what;
    EXPECT_EQ(r.error, c.text) << c.what;
    // Every failing case is expected to leave route_status at 2.
    EXPECT_EQ(r.route_status, 2u) << c.what;
  }
}

TEST_F(MeasurementJobTest, AResultAfterAPolicyChangeOrARebindIsNotStored) {
  logging::CaptureSink capture(logging::Level::kInfo);
  // Changing the selection mode mid-probe moves the policy on, so the store refuses the result;
  // the job logs a discard and stays Probing.
  overlay->during = [this] {
    (void)state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  };
  MeasurementJobSnapshot r = run_job();
  EXPECT_EQ(r.state, State::Probing) << "left as it was";
  EXPECT_TRUE(capture.contains("measurement result discarded after policy change"));

  // Installing identity 2 while the inputs carry identity 1 leaves the policy generation
  // unchanged, so the refusal fails the job with the identity text.
  overlay->during = [this] { state->control().install_runtime_identity(2); };
  r = run_job();
  EXPECT_EQ(r.state, State::Failed);
  EXPECT_EQ(r.error, "measurement result discarded after route identity changed");
}

TEST_F(MeasurementJobTest, NeitherLegMeasuredFailsWithBothTexts) {
  // Removing both the bundle and the target, with both plan errors set, leaves neither leg
  // anything to measure. The job error joins the overlay and direct texts in that order.
  auto plan = *routes->plan;
  plan.bundle.reset();
  plan.overlay_error = PlanError{"selected bundle unavailable: no routes (fra)", true};
  plan.direct_target.reset();
  plan.direct_error = PlanError{"short", true};
  routes->plan = plan;
  logging::CaptureSink capture(logging::Level::kInfo);
  const MeasurementJobSnapshot r = run_job();
  EXPECT_EQ(r.state, State::Failed);
  EXPECT_EQ(r.error, "measurement unavailable: overlay: selected bundle unavailable: no routes (fra); direct: short");
  EXPECT_TRUE(capture.contains("measurement direct target unavailable")) << "shorter than the 44-byte prefix";
  EXPECT_FALSE(capture.contains("measurement bundle selected"));
  EXPECT_TRUE(capture.contains("measurement overlay route failed"));
}

// A route provider of the test: a scripted answer or error for requests by
// destination POP; it keeps what it was asked.
class FakeProvider final : public routing::RouteProvider {
 public:
  routing::RouteResult result;
  // Mutable because the overrides are const; each entry pairs a request with its id.
  mutable std::vector<std::pair<routing::RouteRequest, std::string>> asked;

  boost::asio::awaitable<routing::RouteResult> route_by_destination_pop(const routing::RouteRequest& request,
                                                                        std::string_view id) const override {
    asked.emplace_back(request, std::string(id));
    co_return result;
  }
  // The other two request kinds both answer protocol_unsupported.
  boost::asio::awaitable<routing::RouteResult> route_by_destination_addr(const routing::RouteRequest&,
                                                                         std::string_view) const override {
    co_return std::unexpected(routing::RouteProviderError::protocol_unsupported());
  }
  boost::asio::awaitable<routing::RouteResult> route_by_valve_sdr(const routing::RouteRequest&,
                                                                  std::string_view) const override {
    co_return std::unexpected(routing::RouteProviderError::protocol_unsupported());
  }
};

// A POP whose representative node is `echo` and whose one route enters at `entry`.
routing::RouteAnswer pendra_answer(const util::SocketAddress& echo, const util::SocketAddress& entry,
                                   std::uint64_t route_id) {
  namespace pb = ::tolv::api::v1;
  // Builds a direct context with the representative-node echo strategy aimed at echo, and one fra
  // group holding a single bundle through node-c whose only route enters at entry with the given
  // id.
  routing::RouteAnswer answer;
  pb::DestinationDirectMeasurementContext context;
  context.set_destination_pop_id("fra");
  context.set_destination_kind(static_cast<pb::DestinationKind>(2));
  context.set_direct_measurement_strategy(pb::DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO);
  context.mutable_representative_egress_node_echo_target()->set_node_id("node-a");
  context.mutable_representative_egress_node_echo_target()->set_addr(echo.to_string());
  answer.direct_measurement_contexts["fra"] = context;
  answer.destination_groups["fra"] = routing::test::group(
      2, {"203.0.113.50"},
      {routing::test::bundle("node-c", 1.0, {{.id = route_id, .entry_node = "entry-1", .entry_addr = entry.to_string()}},
                             "203.0.113.3:7000")});
  return answer;
}

// The same settings as the fixture's run_job, with the game as the only variable.
MeasurementRequest one_second(std::string game = "cs2") {
  return MeasurementRequest{"fra", std::move(game), "pendra",
                            state::MeasurementSettings{1, 10, util::Duration::from_secs(300),
                                                       util::Duration::from_millis(200),
                                                       util::Duration::from_millis(100)}};
}

// Same as the fixture's run_job, but with any runtime and context, so the state and the sources
// come from the caller.
MeasurementJobSnapshot run_job_with(rt::test::TestRuntime& runtime, const MeasurementRequest& request,
                                    MeasurementRuntimeContext context) {
  JobHandle job = new_job_cell(new_job_record("fra", request.game_id, "pendra", now_unix_ms(context.state->clock())),
                               context.state->shared_clock());
  MeasurementJobInputs in{request, context.state->routes().forwarding_policy_snapshot(), job, std::move(context)};
  runtime.run(run_measurement_job(std::move(in)));
  return job->channel.borrow();
}

// The whole road of a job: the route request through the route provider, the
// plan of the routing module, node-echo probes to the representative node and
// overlay probes through a real overlay socket to an entry node, pumped as the
// data plane does.
TEST(MeasurementJobRoad, ThroughTheRouteProviderAndTheRunsOverlaySocket) {
  rt::test::TestRuntime runtime;
  test::OverlayPump pump{runtime};
  runtime_transport::test::EchoNode echo;
  runtime_transport::test::EntryNode entry;
  auto provider = std::make_shared<FakeProvider>();
  provider->result = pendra_answer(echo.address(), entry.address(), 9);
  // The route source wraps the fake provider, so the plan is materialized by the routing module;
  // overlay probes go through the pump's socket.
  const MeasurementRuntimeContext context{pump.state, std::make_shared<ProviderRouteSource>(provider),
                                          std::make_shared<RunOverlayDestinationProbe>(pump.state, pump.registry,
                                                                                       pump.socket),
                                          1};
  logging::CaptureSink capture(logging::Level::kInfo);
  const MeasurementJobSnapshot r = run_job_with(runtime, one_second(), context);

  EXPECT_EQ(r.state, MeasurementJobState::CompleteFresh) << r.error;
  EXPECT_EQ(r.overlay_outcome, OverlayOutcome::Complete);
  EXPECT_GT(r.sample_count, 0u);
  EXPECT_TRUE(r.rtt_ewma_ms);
  ASSERT_TRUE(r.direct);
  EXPECT_GT(r.direct->sample_count, 0u);
  EXPECT_EQ(r.direct->node_id, "node-a");
  EXPECT_EQ(r.direct->egress_node_id, "node-a") << "the representative node is the egress";
  ASSERT_EQ(r.route_summaries.size(), 1u);
  EXPECT_EQ(r.route_summaries[0].route_id, 9u);
  EXPECT_EQ(r.route_summaries[0].texts[1], "entry-1");
  EXPECT_EQ(r.egress[0], "node-c");
  EXPECT_EQ(r.egress[2], "203.0.113.3:7000");
  ASSERT_TRUE(r.explanation);
  // Here the routing module builds the fingerprint, so only its prefix is fixed.
  EXPECT_TRUE(r.explanation->route_fingerprint().starts_with("waiting-route-v2|3:fra|")) << "the plan key";
  EXPECT_TRUE(pump.state->routes().forwarding_decision_record(
      state::DecisionDestinationKey{"cs2", "pendra", "fra", r.explanation->route_fingerprint()}));

  const auto received = entry.received();
  // Ten probes reach the entry node, each tagged with the answer's route id 9.
  ASSERT_EQ(received.size(), 10u);
  EXPECT_EQ(received[0].route_id, 9u);
  const auto overlay_count = pump.state->probing().probe_outcome_counters()->read(
      probe_observability::ProbeSurface::ManualOverlay);
  // Overlay replies are counted on the ManualOverlay surface and match the job's sample count.
  EXPECT_EQ(overlay_count.replies, r.sample_count) << "counted on the manual overlay surface";

  ASSERT_EQ(provider->asked.size(), 1u);
  EXPECT_EQ(std::get<routing::ByDestinationPop>(provider->asked[0].first.payload).destination_pop_id, "fra");
  EXPECT_EQ(provider->asked[0].second.size(), 36u);
  EXPECT_TRUE(capture.contains("measurement bundle selected"));
  EXPECT_EQ(capture.find("measurement job completed").size(), 1u);
}

// Each routing error kind fails the job with the error's own text and goes to
// route analytics as its outcome; an answer goes as a success.
TEST(MeasurementJobRoad, RoutingErrorsAndAnswersInRouteAnalytics) {
  using E = routing::RouteProviderError;
  rt::test::TestRuntime runtime;
  auto state = state::new_client_core_state(0xabc);
  // A capacity of 16 exceeds the seven records this test produces, so try_recv can read each one
  // after its run.
  auto [events_tx, events] = rt::mpsc::channel<state::RouteEvent>(16);
  state->sessions().install_route_analytics_recorder(std::make_shared<state::RouteAnalyticsRecorder>(events_tx));
  auto provider = std::make_shared<FakeProvider>();
  // No overlay probe is given.
  const MeasurementRuntimeContext context{state, std::make_shared<ProviderRouteSource>(provider), nullptr, 1};
  struct Case {
    E error;
    std::uint32_t outcome;
  };
  // Timeout maps to 3, protocol_unsupported and invalid_response map to 4, and the rest map to 2.
  const Case cases[] = {
      {E::timeout(), 3},           {E::retryable_fallback(7), 2}, {E::no_routes(2), 2},
      {E::protocol_unsupported(), 4}, {E::transport("refused"), 2}, {E::invalid_response("bad"), 4},
  };
  for (const Case& c : cases) {
    provider->result = std::unexpected(c.error);
    const MeasurementJobSnapshot r = run_job_with(runtime, one_second(), context);
    const std::string what = c.error.display();
    EXPECT_EQ(r.state, MeasurementJobState::Failed) << what;
    EXPECT_EQ(r.error, "route request failed: " + what);
    // Each failing run leaves exactly one record, with request kind 2 and no answer.
    auto event = events.try_recv();
    ASSERT_TRUE(event) << what;
    const auto& record = std::get<state::RouteRequestRecord>(event->body);
    EXPECT_EQ(record.outcome, c.outcome) << what;
    EXPECT_EQ(record.context.request_kind, 2u) << what;
    EXPECT_FALSE(record.answer) << what;
  }

  // An answer without the POP's group: a success in analytics, the plan decides.
  routing::RouteAnswer other;
  other.destination_groups["ams"].add_bundle_candidates();
  provider->result = other;
  const MeasurementJobSnapshot r = run_job_with(runtime, one_second("dota2"), context);
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  const auto& record = std::get<state::RouteRequestRecord>(event->body);
  // The success outcome is 1.
  EXPECT_EQ(record.outcome, 1u);
  ASSERT_TRUE(record.answer);
  EXPECT_EQ(record.answer->destination_groups.count("ams"), 1u);
  EXPECT_EQ(r.route_status, 2u) << "no bundle for fra";
  EXPECT_FALSE(events.try_recv()) << "one record per request";
}

// Calls run_manual_direct_leg directly, once without a target and once against the echo node.
TEST(DirectLeg, ProgressAtTheFirstEveryRateAndTheLastAttempt) {
  rt::test::TestRuntime runtime;
  runtime_transport::test::EchoNode echo;
  auto state = state::new_client_core_state(1);
  const state::MeasurementSettings settings{3, 4, util::Duration::from_secs(300), util::Duration::from_millis(200),
                                            util::Duration::from_millis(100)};
  JobHandle job = new_job_cell(new_job_record("fra", "dota2", "pendra", 1), state->shared_clock());
  const auto counters = state->probing().probe_outcome_counters();

  // Without a target: the reason, and nothing published or counted.
  const std::uint64_t version = job->channel.version();
  const DirectLegOutcome none = runtime.run(run_manual_direct_leg(
      DirectLegInputs{"direct measurement capability unavailable", std::nullopt, job, settings,
                      validated_measurement_schedule(settings), counters, state->shared_clock(), TickHint{}}));
  EXPECT_EQ(none.kind, DirectLegOutcome::Kind::TargetUnavailable);
  EXPECT_EQ(none.text, "direct measurement capability unavailable");
  // The version is unchanged, so nothing was published.
  EXPECT_EQ(job->channel.version(), version);

  logging::CaptureSink capture;
  const DirectLegOutcome done = runtime.run(run_manual_direct_leg(
      DirectLegInputs{"", DirectTarget{"node-1", echo.address(), "relay"}, job, settings,
                      validated_measurement_schedule(settings), counters, state->shared_clock(), TickHint{}}));
  EXPECT_EQ(done.kind, DirectLegOutcome::Kind::Completed);
  EXPECT_EQ(done.snapshot.sample_count, 12u);
  // With role relay, the egress id stays empty.
  EXPECT_EQ(done.snapshot.egress_node_id, "") << "only the egress role repeats the node";
  EXPECT_FALSE(done.snapshot.quality) << "dota2 has no quality profile";
  std::vector<std::string> progress;
  for (const auto& e : capture.find("measurement direct probe progress")) progress.push_back(*e.field("sent_attempts"));
  // Progress is logged at attempts 1, 4, 8 and 12.
  EXPECT_EQ(progress, (std::vector<std::string>{"1", "4", "8", "12"}));
  EXPECT_GE(job->channel.version(), version + 20) << "a snapshot every 100 ms and one at the end";
  // All 12 replies are counted on the ManualDirect surface.
  EXPECT_EQ(counters->read(probe_observability::ProbeSurface::ManualDirect).replies, 12u);
}

}  // namespace
}  // namespace tolv::probe_runners
