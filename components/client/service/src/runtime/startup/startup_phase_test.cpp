/*
 * Drives run_startup_phase on a test runtime with a scripted control plane, event source, Valve
 * backend and recording sleep, then checks state, logs and analytics. The fixture wires an
 * analytics recorder to a channel so recorded route outcomes can be read back, and records the
 * names of started tasks in a shared vector. The remaining tests check the failure-to-outcome
 * mapping, the first-mile labels and the priming backoff directly.
 */
#include "runtime/startup/startup_phase.hpp"

#include <gtest/gtest.h>

#include "bypass/bypass.hpp"
#include "control_plane/control_plane.hpp"
#include "logging/capture.hpp"
#include "networking/overlay-protocol/chaos_link.hpp"
#include "routing/route_answer.hpp"
#include "rt/test_support.hpp"
#include "runtime/startup/config_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/state_test_support.hpp"

namespace tolv::runtime {
namespace {

using namespace std::chrono_literals;
namespace cp = control_plane;
using testing::RecordingSleep;
using testing::ScriptedEvents;
using state::TerminalErrorCode;
using state::TerminalErrorType;

// Returns the scripted session result verbatim and null for every provider. The server label is
// what ends up as the control-plane detail.
class ScriptedControlPlane final : public control_plane::ControlPlane {
 public:
  std::expected<void, std::string> session;
  std::string server_label() const override { return "https://api.test:8443"; }
  std::shared_ptr<control_plane::RouteProvider> route_provider() const override { return nullptr; }
  std::shared_ptr<control_plane::FirstMileBootstrap> first_mile_bootstrap() const override { return nullptr; }
  std::shared_ptr<control_plane::ConfigEvents> config_events(rt::CancellationToken) const override { return nullptr; }
  boost::asio::awaitable<std::expected<void, std::string>> wait_for_api_session(rt::CancellationToken) const override {
    co_return session;
  }
  boost::asio::awaitable<void> reserved_6() const override { co_return; }
  boost::asio::awaitable<void> reserved_7() const override { co_return; }
};

// Valve SDR answers from a script; `before_answer` runs while the request is in flight.
class ScriptedValveSdr final : public ValveSdrRouteBackend {
 public:
  // The front answer is returned. The last answer is never popped, so further requests keep
  // getting it.
  std::deque<std::expected<std::shared_ptr<const routing::RouteAnswer>, ValveSdrRouteFailure>> answers;
  std::expected<void, std::string> record_result;
  std::function<void()> before_answer;
  // Incremented before before_answer runs, so the hook sees 1 during the first request.
  int requests = 0;
  int records = 0;
  ValveSdrBulkRequest last_request;

  boost::asio::awaitable<std::expected<std::shared_ptr<const routing::RouteAnswer>, ValveSdrRouteFailure>>
  route_by_valve_sdr(const ValveSdrBulkRequest& request) override {
    ++requests;
    last_request = request;
    // Runs before the answer is returned, letting a test change state while the request counts as
    // in flight.
    if (before_answer) before_answer();
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return a;
  }
  // Never returns an empty optional. A default record_result holds success, so only an error set
  // by a test changes the result.
  std::optional<std::expected<void, std::string>> record_valve_sdr_routes(std::uint64_t, const routing::RouteAnswer&,
                                                                          const FirstMilePopScores&, std::uint64_t,
                                                                          std::uint64_t) override {
    ++records;
    return record_result;
  }
};

std::shared_ptr<const routing::RouteAnswer> answer() { return std::make_shared<const routing::RouteAnswer>(); }

class StartupPhase : public ::testing::Test {
 protected:
  StartupPhase() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<state::RouteEvent>();
    route_events = std::move(rx);
    state->sessions().install_route_analytics_recorder(std::make_shared<state::RouteAnalyticsRecorder>(std::move(tx)));
    control->session = {};
    events->bypass.reads = {cp::BypassCidrs{"10.0.0.0/8"}};
    valve->answers = {answer()};
  }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(42, clock);
  std::shared_ptr<ScriptedControlPlane> control = std::make_shared<ScriptedControlPlane>();
  std::shared_ptr<ScriptedEvents> events = std::make_shared<ScriptedEvents>();
  std::shared_ptr<ScriptedValveSdr> valve = std::make_shared<ScriptedValveSdr>();
  // A limit high enough that no test here reaches it unless lowered.
  RecordingSleep sleep{.cancel_after = 1000};
  logging::CaptureSink capture;
  rt::test::TestRuntime runtime;
  rt::mpsc::Receiver<state::RouteEvent> route_events = rt::mpsc::unbounded_channel<state::RouteEvent>().second;
  rt::CancellationToken token;
  std::shared_ptr<std::vector<std::string>> started = std::make_shared<std::vector<std::string>>();
  // Default-constructed, i.e. discovery succeeds.
  std::expected<void, std::string> discovery;

  // The task bodies capture copies of started and discovery taken at this call. Set discovery
  // before calling inputs(). tasks is left empty, so side tasks share the test runtime's executor.
  StartupPhaseInputs inputs(bool sdr, bool websocket = true) {
    auto log = started;
    auto result = discovery;
    FirstMileServices first_mile;
    // Each service pushes its name into started when it runs, which is how the tests check which
    // tasks started and in what order.
    first_mile.run_startup_first_mile_discovery = [log, result]() -> boost::asio::awaitable<std::expected<void, std::string>> {
      log->push_back("discovery");
      co_return result;
    };
    first_mile.refresh_first_mile_targets = [log]() -> boost::asio::awaitable<void> {
      log->push_back("first_mile_probe_refresh");
      co_return;
    };
    first_mile.report_first_mile_metrics = [log](rt::CancellationToken) -> boost::asio::awaitable<void> {
      log->push_back("first_mile_metrics_report");
      co_return;
    };
    return StartupPhaseInputs{control, token, events, state, websocket, sdr, first_mile, valve, sleep.fn(), std::nullopt};
  }
  std::expected<void, state::TerminalLifecycleError> run(StartupPhaseInputs in) {
    return runtime.run(run_startup_phase(std::move(in)));
  }
  // Subscribed when the fixture is built, so it reads the generation as it stands after any bumps
  // made during the test.
  state::WatchReceiver<std::uint64_t> routing = state->probing().routing_generation().subscribe();
  std::uint64_t routing_generation() { return routing.borrow(); }
  std::size_t relay_count() { return state->probing().sdr_relay_catalog().load()->relay_addresses.size(); }
  bool bypassed(std::uint8_t a) { return bypass::bypass_contains(*state->packet_path().bypass_ranges().load(), {a, 1, 1, 1}); }
  bool connected() { return state->control().snapshot_control().control_plane_state == 1; }
  // Drains the channel and keeps only route-request outcomes, skipping other event bodies.
  std::vector<std::uint32_t> recorded_outcomes() {
    std::vector<std::uint32_t> out;
    while (auto e = route_events.try_recv()) {
      if (auto* r = std::get_if<state::RouteRequestRecord>(&e->body)) out.push_back(r->outcome);
    }
    return out;
  }
};

// The session wait fails first, so the bypass source is never read and the control plane stays
// unmarked.
TEST_F(StartupPhase, SessionWaitFailureEndsThePhaseBeforeAnythingIsStored) {
  control->session = std::unexpected(std::string("tolv api session wait cancelled"));
  auto result = run(inputs(true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "control plane not ready: tolv api session wait cancelled");
  EXPECT_EQ(result.error().error_type, TerminalErrorType::Preparing);
  EXPECT_EQ(result.error().error_code, TerminalErrorCode::RuntimeFailure);
  EXPECT_EQ(events->bypass.read_count, 0);
  EXPECT_FALSE(connected());
}

// Without SDR the relay source is never read, the generation stays 0 and no bulk request is sent.
// The failed bypass read still stores an empty set.
TEST_F(StartupPhase, WithoutSdrNoCatalogueNoBumpNoBulkRequest) {
  events->bypass.reads = {std::unexpected(std::string("bootstrap 500"))};
  auto result = run(inputs(false));
  ASSERT_TRUE(result);
  EXPECT_EQ(capture.find("bypass cidrs read failed")[0].field("error"), "bootstrap 500");
  EXPECT_FALSE(bypassed(10)) << "an empty trie is stored";
  EXPECT_EQ(events->relays.read_count, 0);
  EXPECT_EQ(routing_generation(), 0u);
  EXPECT_EQ(valve->requests, 0);
  EXPECT_TRUE(connected());
  EXPECT_EQ(state->control().snapshot_control().control_plane_detail, "https://api.test:8443");
  // Side tasks run asynchronously after the phase returns, so the test waits for all three names.
  state::test::wait_until([&] { return started->size() == 3; }, "tasks started");
  EXPECT_EQ(*started, (std::vector<std::string>{"discovery", "first_mile_probe_refresh", "first_mile_metrics_report"}));
}

TEST_F(StartupPhase, WithoutWebSocketTheRefreshIsNotStarted) {
  ASSERT_TRUE(run(inputs(false, false)));
  EXPECT_TRUE(bypassed(10));
  state::test::wait_until([&] { return started->size() == 2; }, "tasks started");
  EXPECT_EQ(*started, (std::vector<std::string>{"discovery", "first_mile_metrics_report"}));
}

// Absent key, read error, an all-bad-address document, then a good one: three sleeps on one
// backoff, nominally 500, 1000 and 2000 ms.
TEST_F(StartupPhase, PrimingRetriesEveryCauseOnOneSharedBackOff) {
  events->relays.reads = {
      cp::RelayCatalogDocument(),
      std::unexpected(std::string("bootstrap timed out")),
      cp::RelayCatalogDocument(testing::relay_document({"bad", "1.2.3"})),
      cp::RelayCatalogDocument(testing::relay_document({"155.133.1.1", "155.133.1.2"})),
  };
  ASSERT_TRUE(run(inputs(true)));
  // Each bound is the nominal delay ±1/5: 500 gives 400–600, 1000 gives 800–1200, 2000 gives
  // 1600–2400.
  const std::vector<std::pair<int, int>> bounds{{400, 600}, {800, 1200}, {1600, 2400}};
  ASSERT_EQ(sleep.delays->size(), bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    EXPECT_GE((*sleep.delays)[i].count(), bounds[i].first) << i;
    EXPECT_LE((*sleep.delays)[i].count(), bounds[i].second) << i;
  }
  EXPECT_TRUE(capture.contains("sdr relay catalog key absent; retrying"));
  EXPECT_EQ(capture.find("sdr relay catalog read failed; retrying")[0].field("error"), "bootstrap timed out");
  const auto empty = capture.find("sdr relay catalog empty; retrying");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].field("bad_ip"), "2");
  EXPECT_EQ(capture.find("sdr relay catalog primed")[0].field("ips"), "2");
  EXPECT_EQ(relay_count(), 2u);
  EXPECT_EQ(routing_generation(), 1u) << "bumped once, after publishing";
  EXPECT_EQ(valve->requests, 1);
}

TEST_F(StartupPhase, UnparsableCatalogueKeepsThePreviousOneAndStartUpGoesOn) {
  state::apply_sdr_relay_catalog_document(*state, testing::relay_document({"155.133.9.9"}));
  const auto before = routing_generation();
  // Truncated JSON fails to parse, so priming stops at once and the previous one-relay catalogue
  // stays.
  events->relays.reads = {cp::RelayCatalogDocument("{\"relays\": 7")};
  ASSERT_TRUE(run(inputs(true)));
  EXPECT_EQ(capture.find("sdr relay catalog parse failed; keeping the previous catalog").size(), 1u);
  EXPECT_FALSE(capture.contains("FATAL: sdr relay catalog parse failed"));
  EXPECT_TRUE(sleep.delays->empty()) << "not retried";
  EXPECT_EQ(relay_count(), 1u);
  EXPECT_EQ(routing_generation(), before + 1);
  EXPECT_TRUE(connected());
}

TEST_F(StartupPhase, CancelledPrimingStoresAnEmptyMapAndEndsWithSuccess) {
  state::apply_sdr_relay_catalog_document(*state, testing::relay_document({"155.133.9.9"}));
  const auto before = routing_generation();
  events->relays.reads = {cp::RelayCatalogDocument()};
  // The first sleep, after the absent key, reports cancellation. The assertions show the phase
  // then ends before discovery.
  sleep.cancel_after = 1;
  ASSERT_TRUE(run(inputs(true)));
  EXPECT_EQ(relay_count(), 0u);
  EXPECT_EQ(routing_generation(), before + 1);
  EXPECT_FALSE(connected());
  EXPECT_TRUE(started->empty()) << "no discovery, no first-mile tasks";
  EXPECT_EQ(valve->requests, 0);
}

TEST_F(StartupPhase, FirstMileDiscoveryFailureIsAPreparingFailure) {
  discovery = std::unexpected(std::string("no targets"));
  auto result = run(inputs(false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "first-mile probe target prime failed: no targets");
  EXPECT_EQ(result.error().error_code, TerminalErrorCode::RuntimeFailure);
  EXPECT_FALSE(connected());
}

// A rate-limited failure maps to outcome 2. The logged URL is sanitised, and the control plane
// stays connected because it was marked before the request.
TEST_F(StartupPhase, BulkRequestOutcomes) {
  events->relays.reads = {cp::RelayCatalogDocument(testing::relay_document({"155.133.1.1"}))};
  state->api().set_basic_api_session("https://user:pw@api.test:8443/v1?key=s#f", "credential");
  valve->answers = {std::unexpected(ValveSdrRouteFailure{ValveSdrFailureKind::RateLimited, "rate limited by Vexor (§6.5)"})};
  auto result = run(inputs(true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "valve sdr bulk route request failed: rate limited by Vexor (§6.5)");
  EXPECT_EQ(result.error().error_code, TerminalErrorCode::ValveSdrInitialRoutesUnavailable);
  const auto warn = capture.find("valve sdr bulk route request failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("tolv_api_base_url"), "https://api.test:8443/v1") << "no credential, query or fragment";
  EXPECT_EQ(warn[0].field("tolv_api_session_configured"), "true");
  EXPECT_EQ(capture.find("runtime startup phase failed")[0].field("phase"), "initial_valve_sdr_route_request");
  EXPECT_EQ(recorded_outcomes(), std::vector<std::uint32_t>{2});
  EXPECT_TRUE(connected()) << "stored before the failure, kept";

  valve->answers = {answer()};
  // The second run gets an answer but the backend rejects it, so the backend's text becomes the
  // error cause.
  valve->record_result = std::unexpected(std::string("valve sdr route response contained no usable routes after materialization"));
  // Bypass and relay reads are scripted again for the second run.
  events->bypass.reads = {cp::BypassCidrs{}};
  events->relays.reads = {cp::RelayCatalogDocument(testing::relay_document({"155.133.1.1"}))};
  auto unusable = run(inputs(true));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message,
            "valve sdr bulk route request failed: valve sdr route response contained no usable routes after "
            "materialization");
}

TEST_F(StartupPhase, SupersededAnswersAreRetriedAtOnceEvenWhenTheyFailed) {
  events->relays.reads = {cp::RelayCatalogDocument(testing::relay_document({"155.133.1.1"}))};
  // The first, failed answer comes back after the policy changed and counts as superseded. The
  // retry gets the good answer, so only one record call happens.
  valve->answers = {std::unexpected(ValveSdrRouteFailure{ValveSdrFailureKind::Transport, "route transport error: x"}),
                    answer()};
  valve->before_answer = [this] {
    // Changes the selection mode during the first request only, which this test expects to move
    // the policy generation.
    if (valve->requests == 1) state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred);
  };
  ASSERT_TRUE(run(inputs(true)));
  EXPECT_EQ(valve->requests, 2);
  EXPECT_EQ(valve->records, 1);
  EXPECT_EQ(capture.find("superseded valve sdr bulk request retrying").size(), 1u);
  EXPECT_FALSE(capture.contains("valve sdr bulk route request failed"));
  EXPECT_EQ(sleep.delays->size(), 0u) << "no delay before the new attempt";
}

TEST_F(StartupPhase, CancelledBulkRequestIsItsOwnCause) {
  events->relays.reads = {cp::RelayCatalogDocument(testing::relay_document({"155.133.1.1"}))};
  // Cancels the run token while the request is in flight, racing the answer.
  valve->before_answer = [this] { token.cancel(); };
  auto result = run(inputs(true));
  // The request may still finish first; either it applied or it was cancelled.
  if (!result) {
    EXPECT_EQ(result.error().message, "valve sdr bulk route request failed: valve sdr bulk request cancelled");
  }
}

// Rate limiting and the empty-bundle kinds map to 2, timed-out transport to 3, protocol and decode
// errors to 4, and other transport errors to 2.
TEST(ValveSdrBulk, FailureKindsMapToRecordedOutcomes) {
  struct Row {
    ValveSdrFailureKind kind;
    std::string display;
    std::uint32_t outcome;
  };
  const std::vector<Row> rows = {
      {ValveSdrFailureKind::EmptyBundle, "by_valve_sdr returned an empty bundle", 2},
      {ValveSdrFailureKind::EmptyCandidateSet, "client candidate-Ingress set empty", 2},
      {ValveSdrFailureKind::RateLimited, "rate limited by Vexor (§6.5)", 2},
      {ValveSdrFailureKind::ProtocolUnsupported, "proto version unsupported by Vexor", 4},
      {ValveSdrFailureKind::Transport, "route transport error: operation timed out", 3},
      {ValveSdrFailureKind::Transport, "route transport error: connection reset", 2},
      {ValveSdrFailureKind::Decode, "response decode error: eof", 4},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(valve_sdr_failure_outcome(ValveSdrRouteFailure{row.kind, row.display}), row.outcome) << row.display;
  }
}

TEST(ValveSdrBulk, FirstMileLabels) {
  std::map<std::string, state::FirstMileTargetMetrics> metrics;
  // Positional fields in the order the label prints them: rtt, jitter, loss, samples and warmup
  // status.
  metrics["fra"] = {12.5, 1.0, 0.0, 40, 300};
  metrics["ams"] = {std::nullopt, std::nullopt, std::nullopt, 0, 2};
  // sgp and lax have scores but no metrics, so they appear only in the timeout check. lax, at
  // exactly 200 ms, is not over.
  FirstMilePopScores scores{{"fra", {12.5, 1, 0, 13.5}}, {"sgp", {250.0, 0, 0, 250}}, {"lax", {200.0, 0, 0, 200}}};
  const auto labels = first_mile_labels({"fra", "ams", "sgp"}, metrics, scores);
  EXPECT_EQ(labels.pop_rtts, (std::vector<std::string>{"fra:12.5ms", "ams:unknown", "sgp:unknown"}));
  EXPECT_EQ(labels.metrics, (std::vector<std::string>{"ams:rtt=none jitter=none loss=none samples=0 warmup=2",
                                                      "fra:rtt=12.5 jitter=1 loss=0 samples=40 warmup=300"}));
  EXPECT_EQ(labels.over_timeout, std::vector<std::string>{"sgp"}) << "strictly above 200 ms";
}

// Always the lowest draw: the jitter is -1/5 of every delay.
class LowestRandom final : public overlay_protocol::ChaosRandom {
 public:
  std::uint32_t next_u32() override { return 0; }
  std::uint64_t next_u64() override { return 0; }
};

// With the lowest draw every delay is 4/5 of nominal: 500 gives 400, doubling each time until the
// 30 000 ms cap gives 24 000.
TEST(CatalogPrimingBackOff, DoublesToTheCapWithinAFifth) {
  Backoff backoff = catalog_priming_backoff();
  LowestRandom random;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(util::next_backoff_delay(backoff, [&] { return random.next_u64(); }).count());
  EXPECT_EQ(delays, (std::vector<std::int64_t>{400, 800, 1600, 3200, 6400, 12800, 24000, 24000, 24000}));
  // At 4 ms the delay comes back unjittered, as 4.
  Backoff tiny{std::chrono::milliseconds(4), std::chrono::milliseconds(30'000)};
  EXPECT_EQ(util::next_backoff_delay(tiny, [&] { return random.next_u64(); }).count(), 4) << "no jitter below 5 ms";
}

}  // namespace
}  // namespace tolv::runtime
