/*
 * Tests the waiting target's generation steps against fakes and drives the whole loop on a manual
 * clock. The fixture hands the steps four fakes: a route source that plays queued scripts, a
 * transport factory that opens a real node-echo flow to a local port, a plan factory parked on
 * `plan_gate`, and an arm task body that records its inputs and waits for its cancellation. The
 * fakes run on the test runtime's threads, so the containers they write are guarded by `mu`, and
 * the tests poll them with `eventually`. The destructor cancels every token a fake may be parked
 * on, so no task outlives its test.
 */
#include "probe_runners/waiting_measurement/generation.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/probing/pop_catalog.hpp"
#include "state/routes/route_store.hpp"
#include "state/sync.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;
using Kind = WaitingPrepareOutcome::Kind;

// Waits in real time (bounded) for something another thread does.
bool eventually(const std::function<bool()>& done) {
  // The 20 s bound turns a hang into a false result, so the caller's assertion reports it instead
  // of blocking the suite; between polls it sleeps 1 ms.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

MeasurementRoutePlan plan_of(std::string fingerprint, bool direct = true, bool overlay = true) {
  MeasurementRoutePlan plan;
  plan.route_fingerprint = std::move(fingerprint);
  plan.destination_kind = kDestinationKindPendra;
  if (direct) {
    plan.destination_context = DestinationContext{2, 0};
    plan.direct_target = DirectTarget{"node-1", *util::parse_socket_address("127.0.0.1:9"), "ingress"};
  }
  if (overlay) {
    SelectedBundle bundle;
    bundle.routes.push_back(MeasurementRoute{"entry-1", *util::parse_socket_address("127.0.0.1:9"), 7});
    plan.bundle = std::move(bundle);
    RouteSummary summary;
    summary.route_id = 7;
    // Deliberately out of alphabetical order: the status test expects these five texts back in
    // exactly this order.
    summary.texts = {"a", "c", "b", "d", "e"};
    plan.route_summaries.push_back(summary);
    // The egress fields in this order; the status test expects the first two swapped in
    // `plan_texts` ("Egress" before "egress-node") and the last three unchanged.
    plan.egress = {"egress-node", "Egress", "1.2.3.4:5", "1.2.3.4", "Oslo"};
  }
  return plan;
}

// The route provider as the generation sees it: one script per request.
class FakeRoutes final : public MeasurementRouteSource {
 public:
  // The defaults answer with a two-arm plan "fp-1". `error` fails the request, the two hooks
  // change state inside the preparation's two policy checks, and `hang` parks the request on a
  // token nobody cancels, so only the target's cancellation can end the preparation.
  struct Script {
    std::expected<MeasurementRoutePlan, std::string> plan = plan_of("fp-1");
    std::optional<RoutingError> error = std::nullopt;
    std::function<void()> during_request = {};  // between the policy snapshot and its re-read
    std::function<void()> during_plan = {};     // between the re-read and the registration
    bool hang = false;
  };

  // Queued scripts are consumed one per route request, in push order.
  void push(Script s) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(s));
  }
  std::size_t requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  boost::asio::awaitable<std::expected<RouteAnswer, RoutingError>> route_by_destination_pop(
      MeasurementRouteQuery query) override {
    // Each request takes the next queued script; with the queue empty it reuses `current_`, so a
    // test that pushes nothing keeps getting the last script, or the default one at first.
    Script s;
    {
      std::lock_guard lk(mu_);
      ++requests_;
      if (!scripts_.empty()) {
        current_ = std::move(scripts_.front());
        scripts_.pop_front();
      }
      s = current_;
    }
    // Every test targets "pop-a", so a request for any other destination is a failure of the code
    // under test.
    EXPECT_EQ(std::get<routing::ByDestinationPop>(query.request.payload).destination_pop_id, "pop-a");
    if (s.during_request) s.during_request();
    if (s.hang) {
      rt::CancellationToken never;
      co_await never.cancelled();
    }
    if (s.error) co_return std::unexpected(*s.error);
    co_return RouteAnswer{};
  }

  // Reads `current_`, the script the latest request took, so the plan always belongs to the same
  // script as the answer before it.
  std::expected<MeasurementRoutePlan, std::string> destination_measurement_context(
      const RouteAnswer&, std::string_view destination_pop_id, state::RoutingTestOverrides) override {
    EXPECT_EQ(destination_pop_id, "pop-a");
    if (current_.during_plan) current_.during_plan();
    return current_.plan;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  Script current_;
  std::size_t requests_ = 0;
};

// What the fake arm body saw at its start: the arm's event sender lets a test post window reports
// or failures as that arm, and its token shows whether the generation cancelled it.
struct StartedArm {
  WaitingArm arm;
  std::uint64_t route_generation;
  std::size_t counter_slot;
  rt::mpsc::Sender<WaitingArmEvent> events;
  rt::CancellationToken token;
};

class GenerationTest : public ::testing::Test {
 protected:
  // Releases everything a fake task may wait on, so the stubborn arms, the parked plan tasks and
  // the loop all end.
  ~GenerationTest() override {
    token.cancel();
    release_stubborn.cancel();
    plan_gate.cancel();
  }

  // No overlay registry and no overlay socket: the fake transport factory never reaches the real
  // overlay path.
  WaitingRuntimeContext runtime() { return WaitingRuntimeContext{state, routes, nullptr, nullptr}; }

  WaitingArmTransportFactory transports() {
    return [this](MeasurementRoutePlan plan, WaitingArm arm) -> boost::asio::awaitable<WaitingArmOpening> {
      // An arm whose target the plan lacks answers "no target" before it is counted or handed an
      // error, as the real factory does.
      if (arm == WaitingArm::Direct ? !plan.direct_target : !plan.bundle) co_return WaitingNoTarget{};
      std::optional<std::string> text;
      {
        std::lock_guard lk(mu);
        ++openings[arm];
        // A configured text makes the opening fail with that text, after it has been counted.
        if (auto it = opening_errors.find(arm); it != opening_errors.end()) text = it->second;
      }
      if (text) co_return *text;
      // Cancels only after the opening is under way, so the opening completes while the token is
      // already cancelled; the preparation must then start no arm.
      if (cancel_on_open) token.cancel();  // the opening finishes beside the cancellation
      // The same cadence, timeout and rate as `kWaitingArmCadence`, `kWaitingArmResponseTimeout`
      // and `kWaitingArmRatePps` (50 ms, 200 ms, 20 pps), aimed at the discard port of the local
      // host.
      runtime_transport::NodeEchoOpening opening{util::Duration::from_millis(50), util::Duration::from_millis(200), 20,
                                                 0, *util::parse_socket_address("127.0.0.1:9"), false};
      auto opening_flow = runtime_transport::open_node_echo_transport(std::move(opening), state->shared_clock());
      auto opened = co_await std::move(opening_flow);
      if (!opened) co_return std::string("no socket");
      co_return WaitingProbeTransport(std::move(*opened));
    };
  }

  ComparisonPlanFactory plans() {
    return [this](MeasurementRoutePlan plan, state::ForwardingPolicySnapshot,
                  std::string game) -> boost::asio::awaitable<ComparisonOutcome> {
      {
        std::lock_guard lk(mu);
        // Each call is recorded as "fingerprint/game", so a test can check that exactly one plan
        // ran, and for which route.
        plan_calls.push_back(plan.route_fingerprint + "/" + game);
      }
      // The plan task stays parked until the test cancels `plan_gate`, which lets a test hold a
      // result back or release it.
      co_await plan_gate.cancelled();
      co_return comparison_outcome(complete_outcomes);
    };
  }
  // The same selection and id either way; only `decided_at_ms` differs, and a zero time is what
  // makes the store refuse the comparison in the commit test.
  static ComparisonOutcome comparison_outcome(bool complete) {
    ComparisonOutcome out;
    out.selected_transport = 2;
    out.decision_reason = 1;
    out.decided_at_ms = complete ? 1'700'000'000'000 : 0;
    out.decision_id = "decision-1";
    return out;
  }

  WaitingArmTaskBody arm_task() {
    return [this](WaitingStreamTaskInputs inputs) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lk(mu);
        // Records the inputs before waiting, so `started()` counts the arm tasks that have
        // actually begun.
        arms_started.push_back(
            StartedArm{inputs.arm, inputs.route_generation, inputs.counter_slot, inputs.arm_sender, inputs.cancel});
      }
      // A stubborn arm ignores its cancellation until `release_stubborn` fires, which is how the
      // stop timeout gets tested; once the body returns, its inputs are dropped and the arm leaves
      // the tracker.
      if (stubborn_arms) co_await release_stubborn.cancelled();
      co_await inputs.cancel.cancelled();
    };
  }

  // Every inputs value shares the fixture's channels, tracker and the current `token`, so after a
  // test replaces `token` it must build its inputs again.
  WaitingGenerationInputs inputs() {
    return WaitingGenerationInputs{
        .runtime = runtime(),
        .target = WaitingMeasurementTarget{"pop-a", "Vexor", "CS2"},
        .transports = transports(),
        .plans = plans(),
        .arm_task = arm_task(),
        .arm_events = arm_channel.first,
        .plan_results = plan_channel.first,
        .arms = tracker,
        .token = token,
    };
  }

  WaitingPrepareOutcome prepare(WaitingGenerationInputs& in) {
    // Blocks until the preparation ends, with the fixture's own slot and counter carrying over
    // from one call to the next.
    return rt.run(prepare_waiting_generation(in, slot, counter));
  }

  std::vector<StartedArm> started() {
    std::lock_guard lk(mu);
    return arms_started;
  }

  // Toggling between two modes changes the policy on every call, whatever mode is current, so the
  // preparation's re-read always sees a change.
  void bump_policy() {
    const auto mode = state->routes().forwarding_selection_mode();
    (void)state->routes().set_forwarding_selection_mode(mode == state::ForwardingSelectionMode::Automatic
                                                            ? state::ForwardingSelectionMode::OverlayPreferred
                                                            : state::ForwardingSelectionMode::Automatic);
  }

  // Moves the manual clock once `n` tasks sleep on it.
  void advance_when_sleeping(std::size_t n, std::chrono::nanoseconds step) {
    // Advances only after `n` tasks sleep on the clock. Advancing earlier would move time before
    // the deadline is registered, and the wake-up would never come.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= n; })) << "nothing sleeps on the clock";
    clock->advance(step);
  }

  // ---- the loop ----
  void start_loop() {
    // Epoch 3 marks this run, and `next_status` checks that every message carries it.
    WaitingGenerationLoopInputs loop{
        .runtime = runtime(),
        .target = WaitingMeasurementTarget{"pop-a", "Vexor", "CS2"},
        .status = WaitingStatusSender{"pop-a", status_channel.first, 3},
        .token = token,
        .transports = transports(),
        .plans = plans(),
        .arm_task = arm_task(),
        .arms = tracker,
    };
    loop_task = rt::spawn(rt.ex(), "loop", run_waiting_generation(std::move(loop)));
  }
  // Takes the next status within the bound; if none comes, the expectation records a failure and
  // an empty status is returned, so the calling test goes on without crashing.
  WaitingTargetStatus next_status() {
    std::optional<WaitingStatusMessage> got;
    EXPECT_TRUE(eventually([&] {
      auto m = status_channel.second.try_recv();
      if (m) got = std::move(*m);
      return got.has_value();
    })) << "no status";
    if (!got) return {};
    EXPECT_EQ(got->epoch, 3u);
    return std::move(got->status);
  }
  // A queued message is consumed by this check.
  bool no_status_queued() { return !status_channel.second.try_recv().has_value(); }
  void stop_loop() {
    // The cancellation ends the loop; the join waits for it to shut the generation down.
    token.cancel();
    (void)rt.run(loop_task.join());
  }

  rt::test::TestRuntime rt;
  // The clock only moves when a test advances it; the state uses the same clock, so deadlines and
  // retry times follow the test.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
  std::shared_ptr<WaitingArmTracker> tracker = std::make_shared<WaitingArmTracker>();
  rt::CancellationToken token;
  rt::CancellationToken release_stubborn;
  rt::CancellationToken plan_gate;
  bool stubborn_arms = false;
  bool cancel_on_open = false;
  bool complete_outcomes = true;
  // 1024 slots, so arm events posted by a test never block.
  std::pair<rt::mpsc::Sender<WaitingArmEvent>, rt::mpsc::Receiver<WaitingArmEvent>> arm_channel =
      rt::mpsc::channel<WaitingArmEvent>(1024);
  // Only four slots for plan results.
  std::pair<rt::mpsc::Sender<ComparisonPlanResult>, rt::mpsc::Receiver<ComparisonPlanResult>> plan_channel =
      rt::mpsc::channel<ComparisonPlanResult>(4);
  std::pair<rt::mpsc::Sender<WaitingStatusMessage>, rt::mpsc::Receiver<WaitingStatusMessage>> status_channel =
      rt::mpsc::channel<WaitingStatusMessage>(64);
  rt::JoinHandle<void> loop_task;
  // The generation slot and counter that direct calls to `prepare_waiting_generation` share across
  // calls.
  std::optional<WaitingGeneration> slot;
  std::uint64_t counter = 0;

  // Guards the four containers below, which the fakes write from the runtime's threads.
  std::mutex mu;
  std::map<WaitingArm, std::size_t> openings;
  std::map<WaitingArm, std::string> opening_errors;
  std::vector<StartedArm> arms_started;
  std::vector<std::string> plan_calls;
};

// ---- preparation: the bad inputs of the loop's first step ----------------------

TEST_F(GenerationTest, PreparationOutcomesOfAFreshTarget) {
  using Script = FakeRoutes::Script;
  // Only direct runs, and the overlay error is marked failed, so the overlay gets a text and a
  // retry time.
  MeasurementRoutePlan no_bundle = plan_of("fp-1", true, false);
  no_bundle.overlay_error = PlanError{"no usable bundle", true};
  // Both errors are marked failed and no arm can start, so the preparation fails with both texts.
  MeasurementRoutePlan neither_failed = plan_of("fp-1", false, false);
  neither_failed.direct_error = PlanError{"no representative", true};
  neither_failed.overlay_error = PlanError{"no usable bundle", true};
  // No arm and no failed error: the generation runs with no arm at all.
  MeasurementRoutePlan neither_absent = plan_of("fp-1", false, false);
  neither_absent.direct_error = PlanError{"not expected", false};
  MeasurementRoutePlan sdr = plan_of("fp-1", false, true);
  // The plan has a bundle but no direct target, so only the overlay arm starts.
  sdr.destination_context = DestinationContext{1, 1};  // a relay context, no node to echo
  sdr.destination_kind = kDestinationKindSdr;

  struct Case {
    const char* name;
    std::function<Script()> script;
    std::map<WaitingArm, std::string> opening_errors;
    Kind kind;
    std::string text = {};
    bool direct_runs = false;
    bool overlay_runs = false;
    std::string direct_text = {};
    std::string overlay_text = {};
    bool direct_retry = false;
    bool overlay_retry = false;
  };
  // Each case names its script, any opening errors, the expected outcome and, for running ones,
  // which arms start and which texts and retries are set. An empty fingerprint fails with the same
  // text as a policy change before registration.
  const Case cases[] = {
      {"route error", [] { return Script{.error = RoutingError{0, "timed out after 3s"}}; }, {}, Kind::Failed,
       "waiting measurement route request failed: timed out after 3s"},
      {"policy changed during the request", [this] { return Script{.during_request = [this] { bump_policy(); }}; },
       {}, Kind::Failed, "routing policy changed during route request"},
      {"plan not built", [] { return Script{.plan = std::unexpected(std::string("no group"))}; }, {}, Kind::Failed,
       "waiting measurement route materialization failed: no group"},
      {"policy changed before registration", [this] { return Script{.during_plan = [this] { bump_policy(); }}; },
       {}, Kind::Failed, "waiting measurement policy changed during route refresh"},
      {"empty fingerprint", [] { return Script{.plan = plan_of("")}; }, {}, Kind::Failed,
       "waiting measurement policy changed during route refresh"},
      {"both arms", [] { return Script{}; }, {}, Kind::Running, "", true, true},
      {"no bundle, failed overlay text", [no_bundle] { return Script{.plan = no_bundle}; }, {}, Kind::Running, "",
       true, false, "", "Overlay: no usable bundle", false, true},
      {"neither arm, failed texts", [neither_failed] { return Script{.plan = neither_failed}; }, {}, Kind::Failed,
       "Direct: no representative; Overlay: no usable bundle"},
      {"neither arm, nothing failed: runs without arms", [neither_absent] { return Script{.plan = neither_absent}; },
       {}, Kind::Running},
      {"SDR direct arm has no node to echo", [sdr] { return Script{.plan = sdr}; }, {}, Kind::Running, "", false,
       true},
      {"flows that cannot open",
       [] { return Script{}; },
       {{WaitingArm::Direct, "direct flow setup failed: bind"}, {WaitingArm::Overlay, "overlay flow setup failed: x"}},
       Kind::Failed,
       "direct flow setup failed: bind; overlay flow setup failed: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::CaptureSink capture;
    // Clearing the slot and counter makes every case a fresh target, so each running case gets
    // generation 1.
    slot.reset();
    counter = 0;
    {
      std::lock_guard lk(mu);
      opening_errors = c.opening_errors;
      arms_started.clear();
    }
    routes->push(c.script());
    WaitingGenerationInputs in = inputs();
    const WaitingPrepareOutcome outcome = prepare(in);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
    // A failed preparation creates no generation, uses up no counter value and logs no start.
    if (c.kind == Kind::Failed) {
      EXPECT_FALSE(slot.has_value());
      EXPECT_EQ(counter, 0u);
      EXPECT_FALSE(capture.contains("waiting measurement generation started"));
      continue;
    }
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->route_generation, 1u);
    EXPECT_EQ(slot->direct_arm.has_value(), c.direct_runs);
    EXPECT_EQ(slot->overlay_arm.has_value(), c.overlay_runs);
    // Each started arm begins with an empty report; an arm that did not start has none.
    EXPECT_EQ(slot->direct_quality.has_value(), c.direct_runs) << "an empty report for a started arm";
    EXPECT_EQ(slot->direct_text, c.direct_text);
    EXPECT_EQ(slot->overlay_text, c.overlay_text);
    EXPECT_EQ(slot->direct_retry_at.has_value(), c.direct_retry);
    EXPECT_EQ(slot->overlay_retry_at.has_value(), c.overlay_retry);
    const auto events = capture.find("waiting measurement generation started");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("route_generation"), "1");
    EXPECT_EQ(events[0].field("direct_available"), c.direct_runs ? "true" : "false");
    EXPECT_EQ(events[0].field("overlay_available"), c.overlay_runs ? "true" : "false");
    // The arm tasks start asynchronously, so the test waits until the expected number has recorded
    // itself.
    ASSERT_TRUE(eventually([&] { return started().size() == (c.direct_runs ? 1u : 0u) + (c.overlay_runs ? 1u : 0u); }));
    for (const StartedArm& arm : started()) {
      EXPECT_EQ(arm.route_generation, 1u);
      // "6 minus the arm" gives slot 6 for direct and 5 for overlay.
      EXPECT_EQ(arm.counter_slot, arm.arm == WaitingArm::Direct ? 6u : 5u);
    }
    // Stopping joins both arms, and the tracker count must go back to zero.
    rt.run(shutdown_waiting_generation(*clock, "pop-a", std::move(*slot)));
    EXPECT_EQ(tracker->running(), 0u) << "every arm task ended";
  }
}

TEST_F(GenerationTest, CancellationBesideAFinishedOpeningOrAPendingRequest) {
  // The opening finishes as the target is cancelled: no arm starts.
  cancel_on_open = true;
  WaitingGenerationInputs in = inputs();
  // The opening finished, but cancellation wins the tie: nothing is kept, and the arm's transport
  // never reaches a task.
  EXPECT_EQ(prepare(in).kind, Kind::Cancelled);
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(tracker->running(), 0u);
  EXPECT_TRUE(started().empty());

  // A pending route request: the slot is left as it was.
  token = rt::CancellationToken();
  cancel_on_open = false;
  WaitingGenerationInputs fresh = inputs();
  ASSERT_EQ(prepare(fresh).kind, Kind::Running);
  routes->push(FakeRoutes::Script{.hang = true});
  auto pending = rt::spawn(rt.ex(), "prepare", prepare_waiting_generation(fresh, slot, counter));
  // Three requests: one for the cancelled preparation, one for the running one, and then the
  // hanging one.
  ASSERT_TRUE(eventually([&] { return routes->requests() == 3; })) << "the pending one is asked";
  token.cancel();
  auto outcome = rt.run(pending.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::Cancelled);
  // A cancelled preparation leaves the slot untouched: generation 1 and its arms stay.
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->route_generation, 1u);
  rt.run(shutdown_waiting_generation(*clock, "pop-a", std::move(*slot)));
}

TEST_F(GenerationTest, KeepOrReplace) {
  WaitingGenerationInputs in = inputs();
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
  const rt::CancellationToken first_direct = started()[0].token;

  // Same fingerprint, both arms running: kept as it is, the failure cleared.
  slot->failure_text = "old";
  slot->failure_recorded = true;
  routes->push(FakeRoutes::Script{});
  logging::CaptureSink capture;
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  EXPECT_EQ(slot->route_generation, 1u);
  // Keeping uses up no counter value and restarts no arm.
  EXPECT_EQ(counter, 1u);
  EXPECT_TRUE(slot->failure_text.empty());
  EXPECT_FALSE(slot->failure_recorded);
  EXPECT_EQ(started().size(), 2u) << "no arm restarted";
  EXPECT_FALSE(capture.contains("waiting measurement generation started"));

  // A kept generation whose overlay arm waits for a retry 2 s ahead: not started.
  auto overlay = std::move(*slot->overlay_arm);
  slot->overlay_arm.reset();
  rt.run(join_waiting_arm(*clock, "pop-a", std::move(overlay)));
  slot->overlay_retry_at = clock->now() + 2s;
  routes->push(FakeRoutes::Script{});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  EXPECT_FALSE(slot->overlay_arm.has_value());
  // Once due, a keeping refresh starts it again in the same generation.
  clock->advance(2s);
  routes->push(FakeRoutes::Script{});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  EXPECT_TRUE(slot->overlay_arm.has_value());
  EXPECT_FALSE(slot->overlay_retry_at.has_value());
  ASSERT_TRUE(eventually([&] { return started().size() == 3; }));
  EXPECT_EQ(started()[2].route_generation, 1u);

  // A running arm that loses its route with a failed text: refused, generation untouched.
  MeasurementRoutePlan lost = plan_of("fp-1", false, true);
  lost.direct_error = PlanError{"gone", true};
  routes->push(FakeRoutes::Script{.plan = lost});
  EXPECT_EQ(prepare(in).text, "waiting measurement route refresh unavailable: direct: gone");
  EXPECT_TRUE(slot->direct_arm.has_value());

  // A new fingerprint replaces the generation even with both arms running.
  routes->push(FakeRoutes::Script{.plan = plan_of("fp-2")});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  EXPECT_EQ(slot->route_generation, 2u);
  EXPECT_EQ(slot->plan.route_fingerprint, "fp-2");
  EXPECT_TRUE(first_direct.is_cancelled()) << "the old arms were stopped first";
  ASSERT_TRUE(eventually([&] { return started().size() == 5; }));

  // Same fingerprint, no arm running, a retry pending: replaced.
  for (auto* arm : {&slot->direct_arm, &slot->overlay_arm}) {
    rt.run(join_waiting_arm(*clock, "pop-a", std::move(**arm)));
    arm->reset();
  }
  slot->direct_retry_at = clock->now() + 1s;
  routes->push(FakeRoutes::Script{.plan = plan_of("fp-2")});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  EXPECT_EQ(slot->route_generation, 3u);

  // The counter saturates.
  counter = std::numeric_limits<std::uint64_t>::max();
  routes->push(FakeRoutes::Script{.plan = plan_of("fp-3")});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  EXPECT_EQ(slot->route_generation, std::numeric_limits<std::uint64_t>::max());
  rt.run(shutdown_waiting_generation(*clock, "pop-a", std::move(*slot)));
  EXPECT_EQ(tracker->running(), 0u);
}

TEST(WaitingGenerationChecks, RouteRefreshAndUnavailableTexts) {
  WaitingGeneration running;
  running.plan = plan_of("fp");
  running.direct_arm.emplace();
  running.overlay_arm.emplace();
  MeasurementRoutePlan both_lost = plan_of("fp", false, false);
  both_lost.direct_error = PlanError{"x", true};
  both_lost.overlay_error = PlanError{"y", true};
  MeasurementRoutePlan lost_quietly = plan_of("fp", false, false);
  lost_quietly.direct_error = PlanError{"x", false};
  using R = WaitingRefreshDecision::Kind;
  // The same fingerprint with both arms running keeps the generation; a different fingerprint
  // replaces it.
  EXPECT_EQ(check_waiting_route_refresh(running, plan_of("fp")).kind, R::Keep);
  EXPECT_EQ(check_waiting_route_refresh(running, plan_of("other")).kind, R::Replace);
  // Both arms lose their routes with failed errors, so the refresh fails with both texts in lower
  // case.
  EXPECT_EQ(check_waiting_route_refresh(running, both_lost).text,
            "waiting measurement route refresh unavailable: direct: x; overlay: y");
  // A lost route whose error is not marked failed does not refuse the refresh.
  EXPECT_EQ(check_waiting_route_refresh(running, lost_quietly).kind, R::Keep);
  WaitingGeneration down;
  down.plan = plan_of("fp");
  down.overlay_retry_at = state::MonotonicInstant{};
  // No arm runs and a retry is set: replaced, even with the same fingerprint.
  EXPECT_EQ(check_waiting_route_refresh(down, plan_of("fp")).kind, R::Replace);

  MeasurementRoutePlan overlay_only = plan_of("fp", false, false);
  overlay_only.overlay_error = PlanError{"x", false};
  // The start texts come first; the plan's errors are used only when both start texts are empty;
  // with neither, the general text is used.
  EXPECT_EQ(waiting_unavailable_text("a", "b", plan_of("fp")), "a; b");
  EXPECT_EQ(waiting_unavailable_text("", "", overlay_only), "waiting measurement unavailable: overlay: x");
  EXPECT_EQ(waiting_unavailable_text("", "", plan_of("fp", false, false)),
            "waiting measurement has no runnable direct or overlay arm");
}

TEST(WaitingGenerationStatus, FieldsOfTheTargetStatus) {
  WaitingGeneration g;
  g.plan = plan_of("fp");
  g.route_generation = 4;
  g.direct_quality = WaitingWindowReport{};
  g.direct_quality->samples = 20;
  WaitingTargetStatus s = waiting_status_from_generation(g, "pop-a", 1234);
  EXPECT_EQ(s.destination_pop_id, "pop-a");
  EXPECT_EQ(s.route_fingerprint, "fp");
  EXPECT_EQ(s.route_generation, 4u);
  EXPECT_EQ(s.updated_at_ms, 1234u);
  ASSERT_TRUE(s.direct);
  EXPECT_EQ(s.direct->samples, 20u);
  EXPECT_FALSE(s.overlay);
  // The egress fields with the first two swapped, compared with the order `plan_of` stores them
  // in.
  EXPECT_EQ(s.plan_texts, (std::array<std::string, 5>{"Egress", "egress-node", "1.2.3.4:5", "1.2.3.4", "Oslo"}));
  ASSERT_EQ(s.route_entries.size(), 1u);
  EXPECT_EQ(s.route_entries[0].texts, (std::array<std::string, 5>{"a", "c", "b", "d", "e"}));
  EXPECT_EQ(s.detail, "");
  // No retry and no recorded failure: settled, with state 1.
  EXPECT_FALSE(s.unsettled);
  EXPECT_EQ(s.settle_state, 1);
  EXPECT_FALSE(s.overlay_value) << "no overlay arm";
  // The revision and the selected transport stay zero, for the coordinator to fill in.
  EXPECT_EQ(s.revision, 0u);
  EXPECT_EQ(s.selected_transport, 0u);

  // The settled rule: any one of the four unsettles it.
  const state::MonotonicInstant at{};
  // Each case sets exactly one of the four fields on a fresh copy, so any single one of them is
  // enough to unsettle the status.
  const std::function<void(WaitingGeneration&)> unsettling[] = {
      [&](WaitingGeneration& x) { x.direct_retry_at = at; },
      [&](WaitingGeneration& x) { x.overlay_retry_at = at; },
      [&](WaitingGeneration& x) { x.plan_retry_at = at; },
      [&](WaitingGeneration& x) { x.failure_recorded = true; },
  };
  for (const auto& unsettle : unsettling) {
    WaitingGeneration copy;
    copy.plan = g.plan;
    unsettle(copy);
    const WaitingTargetStatus u = waiting_status_from_generation(copy, "pop-a", 1);
    EXPECT_TRUE(u.unsettled);
    EXPECT_EQ(u.settle_state, 2);
  }

  // Detail: the non-empty texts in order; an overlay arm without a kind is no overlay value.
  g.failure_text = "f";
  g.overlay_text = "o";
  g.overlay_arm.emplace();
  s = waiting_status_from_generation(g, "pop-a", 1);
  EXPECT_EQ(s.detail, "f; o");
  EXPECT_FALSE(s.overlay_value);
  g.overlay_arm->transport_kind = kWaitingTransportNodeEcho;
  EXPECT_EQ(waiting_status_from_generation(g, "pop-a", 1).overlay_value, std::optional<std::uint32_t>(10));
}

// ---- the loop on the manual clock ---------------------------------------------

TEST_F(GenerationTest, LoopPublishesReportsRestartsAFailedArmAndRefreshes) {
  logging::CaptureSink capture;
  start_loop();
  // The first status comes after the first preparation: generation 1, the overlay value set
  // because the overlay arm runs, and settled.
  WaitingTargetStatus first = next_status();
  EXPECT_EQ(first.route_generation, 1u);
  EXPECT_EQ(first.route_fingerprint, "fp-1");
  EXPECT_EQ(first.overlay_value, std::optional<std::uint32_t>(10));
  EXPECT_FALSE(first.unsettled);
  ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
  StartedArm direct = started()[0].arm == WaitingArm::Direct ? started()[0] : started()[1];

  // A window report of the current generation is published; one of an older generation is not.
  auto report = std::make_unique<WaitingWindowReport>();
  report->samples = 20;
  // A window report stamped with the running generation (1) is published at once.
  ASSERT_TRUE(direct.events.try_send(WaitingArmEvent{std::move(report), 1, WaitingArm::Direct}));
  WaitingTargetStatus reported = next_status();
  ASSERT_TRUE(reported.direct);
  EXPECT_EQ(reported.direct->samples, 20u);
  // A failure stamped with generation 0 is dropped: it stops no arm and, as the warning count
  // shows below, logs nothing.
  ASSERT_TRUE(direct.events.try_send(WaitingArmEvent{WaitingProbeError::flow_failed("old"), 0, WaitingArm::Direct}));

  // An arm failure: joined, its text and retry recorded, warned, published.
  ASSERT_TRUE(direct.events.try_send(
      WaitingArmEvent{WaitingProbeError::flow_failed("boom"), 1, WaitingArm::Direct}));
  // The failure clears the direct report, sets its text as the detail, unsettles the status and
  // cancels the arm's token.
  WaitingTargetStatus failed = next_status();
  EXPECT_EQ(failed.detail, "waiting probe flow failed: boom");
  EXPECT_FALSE(failed.direct);
  EXPECT_TRUE(failed.unsettled);
  EXPECT_TRUE(direct.token.is_cancelled());
  const auto warned = capture.find("waiting measurement arm failed");
  ASSERT_EQ(warned.size(), 1u) << "the old generation's error stopped nothing";
  EXPECT_EQ(warned[0].field("arm"), "Direct");
  EXPECT_EQ(warned[0].field("route_generation"), "1");
  EXPECT_EQ(warned[0].field("error"), "waiting probe flow failed: boom");

  // 5 s later the wake-up refreshes (keeping) and restarts the direct arm.
  advance_when_sleeping(1, 5s);
  WaitingTargetStatus restarted = next_status();
  EXPECT_EQ(restarted.route_generation, 1u);
  EXPECT_EQ(restarted.detail, "");
  EXPECT_FALSE(restarted.unsettled);
  EXPECT_EQ(routes->requests(), 2u);
  ASSERT_TRUE(eventually([&] { return started().size() == 3; }));

  // 300 s after the first preparation the refresh deadline asks again.
  advance_when_sleeping(1, 294s);
  EXPECT_TRUE(no_status_queued()) << "nothing before the deadline";
  EXPECT_EQ(routes->requests(), 2u);
  advance_when_sleeping(1, 1s);
  (void)next_status();
  EXPECT_EQ(routes->requests(), 3u);

  // A new first-mile generation refreshes at once.
  state->probing().first_mile_generation().send(7);
  (void)next_status();
  EXPECT_EQ(routes->requests(), 4u);
  stop_loop();
  EXPECT_EQ(tracker->running(), 0u);
}

TEST_F(GenerationTest, FailedPreparationRetriesAfterFiveSeconds) {
  // The first request fails and the second succeeds.
  routes->push(FakeRoutes::Script{.error = RoutingError{1, "refused"}});
  routes->push(FakeRoutes::Script{});
  start_loop();
  WaitingTargetStatus bare = next_status();
  EXPECT_EQ(bare.detail, "waiting measurement route request failed: refused");
  // A failed first preparation still publishes a status: generation 0, the failure as its detail,
  // and unsettled.
  EXPECT_EQ(bare.route_generation, 0u);
  EXPECT_TRUE(bare.unsettled);
  // The retry waits 5 s: after 4 s no new request has been made, and the next second makes it.
  advance_when_sleeping(1, 4s);
  EXPECT_EQ(routes->requests(), 1u);
  advance_when_sleeping(1, 1s);
  WaitingTargetStatus running = next_status();
  EXPECT_EQ(running.route_generation, 1u);
  EXPECT_EQ(running.detail, "");
  stop_loop();
}

TEST_F(GenerationTest, PlanResultsCommittedOrDropped) {
  struct Case {
    const char* name;
    bool complete;
    bool stored;
  };
  const Case cases[] = {{"a complete comparison is stored", true, true},
                        {"an incomplete one is refused and retried", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh token, gate and state for each case, so nothing stored by the first case is seen by
    // the second; `runtime()` reads `state` at call time, so the loop picks up the new state.
    token = rt::CancellationToken();
    plan_gate = rt::CancellationToken();
    complete_outcomes = c.complete;
    state = state::new_client_core_state(1, clock);
    {
      std::lock_guard lk(mu);
      plan_calls.clear();
    }
    start_loop();
    (void)next_status();
    {
      std::lock_guard lk(mu);
      // Exactly one plan ran, for the running route and the target's game.
      ASSERT_EQ(plan_calls, std::vector<std::string>{"fp-1/CS2"});
    }
    plan_gate.cancel();
    WaitingTargetStatus after = next_status();
    const state::MeasurementKey mk = state::measurement_key("CS2", "Vexor", "pop-a", "fp-1");
    const auto stored = state->routes().forwarding_decision_record({mk.first, mk.second, mk.third, "fp-1"});
    EXPECT_EQ(stored != nullptr, c.stored);
    if (stored) {
      // A comparison committed by the waiting loop is stored with provenance 3 and no measurement
      // job id.
      EXPECT_EQ(stored->provenance(), 3);
      EXPECT_EQ(stored->measurement_job_id(), "");
    }
    // A refused comparison sets a plan retry, which keeps the status unsettled.
    EXPECT_EQ(after.unsettled, !c.stored) << "a refused comparison waits for its retry";
    stop_loop();
  }
}

// The counter saturates, so a replaced route can keep the generation number:
// only the fingerprint then tells the old plan's result from the new one's.
TEST_F(GenerationTest, PlanResultsOfAnotherRouteOrGenerationAreDropped) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One below the maximum, so this preparation reaches the maximum and the next one saturates
  // there.
  counter = kMax - 1;
  WaitingGenerationInputs in = inputs();
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  ASSERT_EQ(slot->route_generation, kMax);
  // Releases the fp-1 plan, so its result lands in the plan channel, which this test reads itself
  // instead of a loop.
  plan_gate.cancel();
  std::optional<ComparisonPlanResult> old_route;
  ASSERT_TRUE(eventually([&] {
    if (auto r = plan_channel.second.try_recv()) old_route = std::move(*r);
    return old_route.has_value();
  })) << "the fp-1 plan reports";
  ASSERT_EQ(old_route->route_generation, kMax);

  // A new gate, so the fp-2 plan task stays parked and `plan_task` stays set.
  plan_gate = rt::CancellationToken();
  routes->push(FakeRoutes::Script{.plan = plan_of("fp-2")});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  ASSERT_EQ(slot->route_generation, kMax);
  ASSERT_EQ(slot->plan.route_fingerprint, "fp-2");
  ASSERT_TRUE(slot->plan_task.has_value());

  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  auto stored = [&](const std::string& fingerprint) {
    const state::MeasurementKey mk = state::measurement_key("CS2", "Vexor", "pop-a", fingerprint);
    return state->routes().forwarding_decision_record({mk.first, mk.second, mk.third, fingerprint}) != nullptr;
  };
  struct Case {
    const char* name;
    ComparisonPlanResult result;
    bool committed;
  };
  // The committed case comes last: committing ends the plan task, and the dropped cases check that
  // `plan_task` is still set.
  Case cases[] = {
      {"the replaced route's result under the same number", std::move(*old_route), false},
      {"the running route's result of an older generation",
       ComparisonPlanResult{comparison_outcome(true), "fp-2", kMax - 1, policy}, false},
      {"the running route's result", ComparisonPlanResult{comparison_outcome(true), "fp-2", kMax, policy}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rt.run(take_waiting_plan_result(in, slot, std::move(c.result))), c.committed);
    EXPECT_EQ(slot->plan_task.has_value(), !c.committed) << "a dropped result leaves the plan task running";
    EXPECT_FALSE(slot->plan_retry_at.has_value());
    EXPECT_FALSE(stored("fp-1"));
    EXPECT_EQ(stored("fp-2"), c.committed);
  }
  rt.run(shutdown_waiting_generation(*clock, "pop-a", std::move(*slot)));
}

TEST_F(GenerationTest, AStoredComparisonOrAPlanRetrySuppressesThePlanTask) {
  const state::MeasurementKey mk = state::measurement_key("CS2", "Vexor", "pop-a", "fp-1");
  const state::DecisionDestinationKey key{mk.first, mk.second, mk.third, "fp-1"};
  const std::uint64_t policy = state->routes().current_forwarding_policy_generation();
  // Registers the destination and stores a comparison selecting transport 1 for it before the
  // preparation.
  ASSERT_TRUE(state->routes().register_decision_destination(policy, key));
  auto record = std::make_shared<state::DecisionRecord>();
  record->set_route_fingerprint("fp-1");
  record->set_selected_transport(1);
  record->set_provenance(2);
  record->set_decided_at_ms(1);
  record->set_decision_source("measured_comparison");
  record->set_decision_reason("direct_cqs_higher");
  ASSERT_TRUE(state->routes().store_first_forwarding_decision_record(policy, key, record));
  WaitingGenerationInputs in = inputs();
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  // The destination already has a stored comparison, so no plan task starts and the plan factory
  // is never called.
  EXPECT_FALSE(slot->plan_task.has_value()) << "the destination is decided already";
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(plan_calls.empty());
  }
  // A pending plan retry blocks it too, due or not.
  routes->push(FakeRoutes::Script{.plan = plan_of("fp-2")});
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  ASSERT_TRUE(slot->plan_task.has_value());
  rt.run(join_waiting_plan_task(std::move(*slot->plan_task)));
  slot->plan_task.reset();
  // The retry time is now, so it is already due, and it still blocks the start.
  slot->plan_retry_at = clock->now();
  start_waiting_plan_task(rt.ex(), in, *slot, state->routes().forwarding_policy_snapshot());
  EXPECT_FALSE(slot->plan_task.has_value());
  rt.run(shutdown_waiting_generation(*clock, "pop-a", std::move(*slot)));

}

TEST_F(GenerationTest, ArmStopsEndAfterOneSecondAndTheStopGoesOn) {
  stubborn_arms = true;
  WaitingGenerationInputs in = inputs();
  ASSERT_EQ(prepare(in).kind, Kind::Running);
  ASSERT_TRUE(eventually([&] { return started().size() == 2; }));
  logging::CaptureSink capture;
  // Stopping is spawned because the stubborn arms keep it waiting on the clock.
  auto stopping = rt::spawn(rt.ex(), "shutdown", shutdown_waiting_generation(*clock, "pop-a", std::move(*slot)));
  // Two sleepers: one 1 s join limit for each arm; advancing 1 s ends both joins.
  advance_when_sleeping(2, 1s);
  ASSERT_TRUE(rt.run(stopping.join()));
  const auto timed_out = capture.find("waiting measurement arm stop timed out");
  // One warning for each arm whose stop timed out.
  ASSERT_EQ(timed_out.size(), 2u);
  EXPECT_EQ(timed_out[0].level, logging::Level::kWarn);
  EXPECT_EQ(timed_out[0].field("destination_pop_id"), "pop-a");
  // The stop finished with both arm tasks still counted: they were left running, not waited for.
  EXPECT_EQ(tracker->running(), 2u) << "the detached arms still run";
  release_stubborn.cancel();
  // Once released, the arms see their cancellation, end, and leave the tracker.
  ASSERT_TRUE(eventually([&] { return tracker->running() == 0; })) << "and end on their own";
}

}  // namespace
}  // namespace tolv::probe_runners
