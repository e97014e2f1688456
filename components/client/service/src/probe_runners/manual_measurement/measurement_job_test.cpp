#include <functional>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/manual_measurement/legs.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::probe_runners {
namespace {

using State = MeasurementJobState;

// The route provider of the test: a scripted answer or routing error, and a
// scripted plan or plan error.
class FakeRoutes final : public MeasurementRouteSource {
 public:
  std::expected<RouteAnswer, RoutingError> answer = RouteAnswer{};
  std::expected<MeasurementRoutePlan, std::string> plan = MeasurementRoutePlan{};
  std::vector<MeasurementRouteQuery> queries;

  boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> route_by_destination_pop(
      MeasurementRouteQuery query) override {
    queries.push_back(std::move(query));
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
  std::function<void()> during;
  std::size_t targets = 0;
  boost::asio::awaitable<LegResult> run_overlay_destination_probe(const SelectedBundle& bundle, TickHint,
                                                                  probe_runtime::ProbeSchedule schedule) override {
    targets = bundle.routes.size();
    if (during) during();
    LegResult leg;
    leg.status = MeasurementStatus::Complete;
    leg.rtt_ewma_ms = 18.0;
    leg.transport_rtt_ms = 19.0;
    leg.sample_count = 10;
    leg.schedule = schedule_summary(schedule);
    co_return leg;
  }
};

class MeasurementJobTest : public ::testing::Test {
 protected:
  MeasurementJobTest() {
    RouteAnswer answer;
    (*answer.mutable_bundle_candidates_by_destination_pop())["fra"].add_bundle_candidates();
    (*answer.mutable_bundle_candidates_by_destination_pop())["fra"].add_bundle_candidates();
    (*answer.mutable_bundle_candidates_by_destination_pop())["ams"].add_bundle_candidates();
    answer.set_fallback_reason(static_cast<::tolv::api::v1::RouteFallbackReason>(3));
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
  EXPECT_EQ(routes->queries[0].destination_pop_id, "fra");
  EXPECT_EQ(routes->queries[0].request_id.size(), 36u);
  // The store keeps the accepted comparison.
  EXPECT_TRUE(state->routes().forwarding_decision_record(state::DecisionDestinationKey{"cs2", "pendra", "fra", "fp-1"}));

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
  EXPECT_EQ(capture.find("measurement direct probe started")[0].field("route_id"), "0");
}

TEST_F(MeasurementJobTest, RouteAndPlanFailuresFailTheJob) {
  struct Case {
    const char* what;
    std::optional<RoutingError> error;
    std::optional<std::string> plan_error;
    std::string text;
  };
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
    EXPECT_EQ(r.route_status, 2u) << c.what;
  }
}

TEST_F(MeasurementJobTest, AResultAfterAPolicyChangeOrARebindIsNotStored) {
  logging::CaptureSink capture(logging::Level::kInfo);
  overlay->during = [this] {
    (void)state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  };
  MeasurementJobSnapshot r = run_job();
  EXPECT_EQ(r.state, State::Probing) << "left as it was";
  EXPECT_TRUE(capture.contains("measurement result discarded after policy change"));

  overlay->during = [this] { state->control().install_runtime_identity(2); };
  r = run_job();
  EXPECT_EQ(r.state, State::Failed);
  EXPECT_EQ(r.error, "measurement result discarded after route identity changed");
}

TEST_F(MeasurementJobTest, NeitherLegMeasuredFailsWithBothTexts) {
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
  EXPECT_EQ(job->channel.version(), version);

  logging::CaptureSink capture;
  const DirectLegOutcome done = runtime.run(run_manual_direct_leg(
      DirectLegInputs{"", DirectTarget{"node-1", echo.address(), "relay"}, job, settings,
                      validated_measurement_schedule(settings), counters, state->shared_clock(), TickHint{}}));
  EXPECT_EQ(done.kind, DirectLegOutcome::Kind::Completed);
  EXPECT_EQ(done.snapshot.sample_count, 12u);
  EXPECT_EQ(done.snapshot.egress_node_id, "") << "only the egress role repeats the node";
  EXPECT_FALSE(done.snapshot.quality) << "dota2 has no quality profile";
  std::vector<std::string> progress;
  for (const auto& e : capture.find("measurement direct probe progress")) progress.push_back(*e.field("sent_attempts"));
  EXPECT_EQ(progress, (std::vector<std::string>{"1", "4", "8", "12"}));
  EXPECT_GE(job->channel.version(), version + 20) << "a snapshot every 100 ms and one at the end";
  EXPECT_EQ(counters->read(probe_observability::ProbeSurface::ManualDirect).replies, 12u);
}

}  // namespace
}  // namespace tolv::probe_runners
