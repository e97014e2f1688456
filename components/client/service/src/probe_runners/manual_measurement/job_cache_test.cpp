/*
 * Tests the manual measurement runner's job cache by running it with a scripted job body in place
 * of real probing. The fixture spawns the runner on a test runtime with a manual wall clock and
 * client state forced to policy generation 8. Each helper sends a start, find or watch command
 * through the runner's command channel and blocks until the reply arrives. Script decides, per
 * destination, whether a job fails, completes with fixed figures or keeps probing. Its started
 * counter shows whether the cache reused a job or ran a new one, so tests can tell the two apart.
 */
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "probe_runners/manual_measurement/manual_measurement.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;
using State = MeasurementJobState;

// Where each destination's scripted job ends; unlisted ones keep probing.
struct Script {
  std::mutex mu;
  std::map<std::string, State> ends;
  // Atomic because job bodies bump it on the runtime while the test thread reads it.
  std::atomic<int> started{0};
  // Destinations absent from ends get Probing, which sends the job body into its endless wait.
  State end_of(const std::string& pop) {
    std::lock_guard lock(mu);
    const auto it = ends.find(pop);
    return it == ends.end() ? State::Probing : it->second;
  }
};

// Walks a job the way the record writers expect: started moves it to RouteRequesting, then the
// bundle-less plan moves it to Probing with route_status 2, and only after that does the script
// pick the ending.
MeasurementJobBody scripted(std::shared_ptr<Script> script) {
  return [script](MeasurementJobInputs in) -> boost::asio::awaitable<void> {
    ++script->started;
    (void)mark_measurement_job_started(*in.job);
    MeasurementRoutePlan plan;
    plan.route_fingerprint = "fp";
    (void)set_measurement_job_route(*in.job, std::nullopt, plan);
    // Read after the job reaches Probing, so a change to ends made after a job finished only
    // affects later jobs, as the bypass test relies on.
    const State end = script->end_of(in.request.destination_pop_id);
    if (end == State::Failed) {
      (void)fail_measurement_job(*in.job, OverlayOutcome::Failed, std::nullopt, "scripted failure");
      co_return;
    }
    // Overlay completed with a 21 ms RTT and direct unavailable, so the result is CompleteFresh
    // with expiry at completion plus the 300 s cache TTL.
    if (end == State::CompleteFresh) {
      ProbeLegResult leg;
      leg.status = MeasurementStatus::Complete;
      leg.rtt_ewma_ms = 21.0;
      SelectionExplanation e;
      e.set_selected_transport(2);
      (void)compose_measurement_result(*in.job, in.request.settings,
                                       OverlayLegOutcome{OverlayLegOutcome::Kind::Completed, leg, {}},
                                       DirectLegOutcome{DirectLegOutcome::Kind::TargetUnavailable, {}, {}, "none"}, e);
      co_return;
    }
    // Nothing cancels this token, so the job stays in Probing until its coroutine is stopped from
    // outside.
    rt::CancellationToken never;
    co_await never.cancelled();
  };
}

// Settings, in the order the mismatch error prints them: duration secs, 64 pps, 300 s cache TTL,
// 200 ms probe timeout, 100 ms snapshot interval. A different game or secs makes the settings
// unequal.
MeasurementRequest request(std::string pop, std::string game = "cs2", std::uint64_t secs = 5) {
  return MeasurementRequest{std::move(pop), std::move(game), "pendra",
                            state::MeasurementSettings{secs, 64, util::Duration::from_secs(300),
                                                       util::Duration::from_millis(200),
                                                       util::Duration::from_millis(100)}};
}

class JobCacheTest : public ::testing::Test {
 protected:
  JobCacheTest() {
    // Starts sent with revision 7 are stale against this generation and get refused.
    state->routes().force_policy_generation_for_test(8);
    auto [tx, rx] = rt::mpsc::channel<ManualMeasurementCommand>(kManualMeasurementCommandCapacity);
    commands.emplace(std::move(tx));
    runner = spawn_manual_measurement_runner(runtime.ex(), std::move(rx), state, root, scripted(script));
  }
  // Cancels the token the runner was spawned under, so a job still probing does not outlive the
  // fixture.
  ~JobCacheTest() override { root.cancel(); }

  MeasurementRuntimeContext context() { return MeasurementRuntimeContext{state, nullptr, nullptr, 1}; }

  // Sends the current policy snapshot, optionally with its generation overwritten. When
  // with_runtime is false, no runtime context is sent: the runner still serves reuse from the
  // cache but refuses anything that must start a run.
  StartReply start(const MeasurementRequest& r, bool bypass = false, bool with_runtime = true,
                   std::optional<std::uint64_t> revision = std::nullopt) {
    auto [reply_tx, reply_rx] = rt::oneshot::channel<StartReply>();
    state::ForwardingPolicySnapshot policy = state->routes().forwarding_policy_snapshot();
    if (revision) policy.generation = *revision;
    std::optional<MeasurementRuntimeContext> runtime_context;
    if (with_runtime) runtime_context = context();
    StartMeasurementCommand command{r, policy, runtime_context, bypass, std::move(reply_tx)};
    auto sender = *commands;
    return runtime.run([](ManualMeasurementSender tx, ManualMeasurementCommand c,
                          rt::oneshot::Receiver<StartReply> rx) -> boost::asio::awaitable<StartReply> {
      // A closed command channel maps to kRunnerNotRunning; a reply sender dropped without
      // answering maps to kRunnerStoppedBeforeReplying.
      if (!co_await tx.async_send(std::move(c))) co_return std::unexpected(std::string(kRunnerNotRunning));
      auto reply = co_await rx.recv();
      if (!reply) co_return std::unexpected(std::string(kRunnerStoppedBeforeReplying));
      co_return std::move(*reply);
    }(sender, ManualMeasurementCommand(std::move(command)), std::move(reply_rx)));
  }

  std::optional<MeasurementJobSnapshot> get(std::string pop) {
    return runtime.run(find_measurement_job(*commands, std::move(pop)));
  }
  std::optional<JobSubscription> watch(std::string pop) {
    return runtime.run(watch_measurement_job(*commands, std::move(pop)));
  }

  // Bounded only to catch a job that never gets there.
  MeasurementJobSnapshot wait_for(const std::string& pop, State wanted) {
    // About five seconds of 1 ms polls; on timeout it records a failure and returns a default
    // snapshot.
    for (int i = 0; i < 5000; ++i) {
      if (auto s = get(pop); s && s->state == wanted) return *s;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << pop << " never reached " << job_state_name(wanted);
    return {};
  }

  void advance_wall(std::chrono::milliseconds step) { clock->advance(step); }

  rt::test::TestRuntime runtime;
  // A manual clock makes the tests' wall-time steps exact. Because job ids end in the creation
  // millisecond, stepping it 1 ms before a replacement gives the new job a distinct id.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(7, clock);
  std::shared_ptr<Script> script = std::make_shared<Script>();
  rt::CancellationToken root;
  std::optional<ManualMeasurementSender> commands;
  NamedTask runner;
};

TEST_F(JobCacheTest, AStartUnderAnOlderPolicyRevisionIsRefused) {
  // Generation 7 is older than the forced 8, so the start is refused and no entry is created; the
  // same request at 8 is accepted.
  const auto refused = start(request("fra"), false, true, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPolicyChanged);
  EXPECT_FALSE(get("fra"));
  const auto served = start(request("fra"), false, true, 8);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->state, State::Pending);
  EXPECT_EQ(runner.name, "manual_measurement");
}

TEST_F(JobCacheTest, RunningJobsAreReusedOrRefusedNeverRestarted) {
  logging::CaptureSink capture;
  const auto first = start(request("fra"));
  ASSERT_TRUE(first);
  (void)wait_for("fra", State::Probing);
  // An equal request while the first job is probing returns the same job and state, and logs
  // reuse.
  const auto again = start(request("fra"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->job_id, first->job_id);
  EXPECT_EQ(again->state, State::Probing);
  EXPECT_TRUE(capture.contains("measurement job reused"));

  // Without a runtime an equal running job is still served; bypassing needs one.
  EXPECT_TRUE(start(request("fra"), false, false));
  const auto bypass_without_runtime = start(request("fra"), true, false);
  ASSERT_FALSE(bypass_without_runtime);
  EXPECT_EQ(bypass_without_runtime.error(), kRuntimeNotStarted);

  // The game differs, so the settings are unequal. The error spells out the running job's identity
  // and settings, and that job is left as it was.
  const auto other = start(request("fra", "dota2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "measurement job already running for destination_pop_id fra with different settings: existing job_id=" +
                first->job_id +
                ", existing game_id=cs2, provider=pendra, duration_secs=5, probe_rate_pps=64, cache_ttl_seconds=300, "
                "probe_timeout_ms=200, snapshot_interval_ms=100");
  EXPECT_EQ(get("fra")->job_id, first->job_id) << "the running job is untouched";
  // One start in total proves that neither the reuse nor the refused requests ran a second job.
  EXPECT_EQ(script->started.load(), 1);
}

TEST_F(JobCacheTest, FreshResultsAreReusedBypassedWithTheirSeedAndExpire) {
  logging::CaptureSink capture;
  script->ends["fra"] = State::CompleteFresh;
  const auto first = start(request("fra"));
  ASSERT_TRUE(first);
  const MeasurementJobSnapshot done = wait_for("fra", State::CompleteFresh);
  // A cache TTL of 300 s becomes 300,000 ms after the completion time.
  EXPECT_EQ(done.expires_at_ms, done.completed_at_ms + 300'000);

  // Served from the cache, also without a runtime.
  const auto reused = start(request("fra"), false, false);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->job_id, first->job_id);
  EXPECT_EQ(reused->state, State::CompleteFresh);
  EXPECT_EQ(script->started.load(), 1);

  // The step gives the bypass job a new id. Setting fra back to Probing keeps the new job running
  // instead of completing again.
  advance_wall(1ms);
  script->ends["fra"] = State::Probing;
  const auto bypassed = start(request("fra"), true);
  ASSERT_TRUE(bypassed);
  EXPECT_TRUE(capture.contains("measurement cached job bypassed"));
  EXPECT_NE(bypassed->job_id, first->job_id);
  EXPECT_EQ(bypassed->state, State::Pending);
  // The replacement is built from the cached record, so it carries the cached RTT of 21 while
  // still Pending.
  EXPECT_EQ(bypassed->rtt_ewma_ms, 21.0) << "the new job starts with the cached results";
  root.cancel();
}

TEST_F(JobCacheTest, ExpiryAtExactlyTheExpiryInstantThroughGetWatchAndStart) {
  logging::CaptureSink capture;
  script->ends["fra"] = State::CompleteFresh;
  script->ends["ams"] = State::CompleteFresh;
  script->ends["lhr"] = State::CompleteFresh;
  ASSERT_TRUE(start(request("fra")));
  ASSERT_TRUE(start(request("ams")));
  ASSERT_TRUE(start(request("lhr")));
  const MeasurementJobSnapshot fra = wait_for("fra", State::CompleteFresh);
  (void)wait_for("ams", State::CompleteFresh);
  (void)wait_for("lhr", State::CompleteFresh);
  auto early = watch("fra");
  ASSERT_TRUE(early);

  // Moves the wall clock forward by exactly the remaining time. For example, completion at T and
  // expiry at T+300000 put now at T+300000, so expiry holds at equality.
  advance_wall(std::chrono::milliseconds(fra.expires_at_ms - now_unix_ms(*clock)));
  ASSERT_EQ(now_unix_ms(*clock), fra.expires_at_ms);
  const auto expired = get("fra");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->state, State::Expired);
  EXPECT_EQ(expired->updated_at_ms, fra.expires_at_ms);
  // The first get after expiry returns the Expired record once; the second finds nothing.
  EXPECT_FALSE(get("fra")) << "an expired job is forgotten";
  // The subscription taken earlier sees the expiry, then the end.
  EXPECT_EQ(early->borrow_and_update().state, State::Expired);
  EXPECT_TRUE(early->is_closed());

  // Watch checks expiry too: ams is past its instant, so no subscription is returned.
  EXPECT_FALSE(watch("ams"));
  // Start sees lhr expired as well and begins a new Pending job instead of reusing it.
  const auto renewed = start(request("lhr"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->state, State::Pending);
  EXPECT_TRUE(capture.contains("measurement job expired"));
}

TEST_F(JobCacheTest, APolicyChangeForgetsUnfinishedJobsAndKeepsFinishedOnes) {
  script->ends["done"] = State::CompleteFresh;
  ASSERT_TRUE(start(request("busy")));
  ASSERT_TRUE(start(request("done")));
  (void)wait_for("busy", State::Probing);
  (void)wait_for("done", State::CompleteFresh);
  auto subscription = watch("busy");
  ASSERT_TRUE(subscription);
  // The test expects a selection-mode change to count as a policy change: the probing job is
  // dropped and the completed one is kept.
  ASSERT_TRUE(state->routes().set_forwarding_selection_mode(state::ForwardingSelectionMode::OverlayPreferred));
  // The runner reacts asynchronously, so this polls until busy disappears.
  for (int i = 0; i < 5000 && get("busy"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(get("busy"));
  ASSERT_TRUE(get("done"));
  EXPECT_EQ(get("done")->state, State::CompleteFresh);
  for (int i = 0; i < 5000 && !subscription->is_closed(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(subscription->is_closed());
  EXPECT_EQ(subscription->borrow().state, State::Probing) << "the last record stays as it was";
}

TEST_F(JobCacheTest, FailedJobsAreReplacedAndRunsWithoutRuntimeAreRefused) {
  script->ends["fra"] = State::Failed;
  const auto failed = start(request("fra"));
  ASSERT_TRUE(failed);
  (void)wait_for("fra", State::Failed);
  EXPECT_EQ(get("fra")->error, "scripted failure") << "Get keeps returning a failed job";
  // A failed job is never reused, so the request needs a new run, and without a runtime that is
  // refused.
  const auto no_runtime = start(request("fra"), false, false);
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error(), kRuntimeNotStarted);
  advance_wall(1ms);
  const auto replaced = start(request("fra"));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->job_id, failed->job_id);
  EXPECT_EQ(script->started.load(), 2);
}

TEST_F(JobCacheTest, AtMostEightRunningJobsAndSixtyFourEntries) {
  // Eight distinct destinations all stay probing, filling the running limit; the ninth is refused
  // and leaves no entry.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(start(request("run" + std::to_string(i))));
  const auto ninth = start(request("run8"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), kTooManyJobs);
  EXPECT_FALSE(get("run8"));
}

TEST_F(JobCacheTest, ANewEntryPastSixtyFourDropsTheOldestFinishedOne) {
  // One failed plus 56 done plus 7 running makes 64 entries. "last" is the 65th and the 8th
  // running job, so it fits the running limit but forces an eviction.
  script->ends["first"] = State::Failed;
  ASSERT_TRUE(start(request("first")));
  (void)wait_for("first", State::Failed);
  for (int i = 0; i < 56; ++i) {
    // Distinct completion times keep "first" the oldest finished entry, so it is the one dropped
    // while done0 stays.
    advance_wall(1ms);
    const std::string pop = "done" + std::to_string(i);
    script->ends[pop] = State::CompleteFresh;
    ASSERT_TRUE(start(request(pop)));
    (void)wait_for(pop, State::CompleteFresh);
  }
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(start(request("run" + std::to_string(i))));
  ASSERT_TRUE(get("first"));
  const auto last = start(request("last"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(get("first")) << "the 65th entry drops the oldest finished one";
  EXPECT_TRUE(get("done0"));
  EXPECT_TRUE(get("run0")) << "running jobs are never dropped";
}

TEST_F(JobCacheTest, AStoppedRunnerAnswersNothing) {
  ASSERT_TRUE(start(request("fra")));
  // Cancels the runner's own token and waits for its task to end, after which sends on the command
  // channel fail.
  runner.token.cancel();
  (void)runtime.run(runner.handle.join());
  const auto after = start(request("fra"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kRunnerNotRunning);
  EXPECT_FALSE(get("fra"));
  EXPECT_FALSE(watch("fra"));
}

}  // namespace
}  // namespace tolv::probe_runners
