/*
 * Tests the waiting measurement runner at three levels: target validation, the request helpers and
 * the generation-task wrapper in isolation, and the running coordinator. CoordinatorTest spawns
 * the real runner with a factory that records every start (target, epoch, token, arm tracker and
 * status sender) under a mutex. Tests can then send statuses as one particular loop and check
 * which loops were cancelled. Requests whose stop sleeps on the manual clock run in spawned tasks
 * while the test thread advances the clock. Snapshot checks wait on the published watch instead of
 * polling.
 */
#include "probe_runners/waiting_measurement/mod.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "logging/capture.hpp"
#include "probe_runners/waiting_measurement/waiting_test_support.hpp"
#include "rt/test_support.hpp"
#include "state/sessions/active_route.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/probing/pop_catalog.hpp"
#include "state/routes/route_store.hpp"
#include "state/sync.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;
using Targets = std::vector<WaitingMeasurementTarget>;
using Reply = std::expected<std::uint64_t, std::string>;

TEST(ValidateMeasurementTargets, TrimsKeepsTheFirstOfEachDestinationAndLimitsToFour) {
  // U+00A0 is Unicode white space, so validation must trim it like ASCII blanks.
  const std::string nbsp = "\u00A0";
  struct Case {
    const char* name;
    Targets in;
    std::expected<Targets, std::string> out;
  };
  // The target fields are destination, provider, game. Duplicates are dropped before the limit is
  // checked, so five entries with one repeat pass as four. game_id is checked before provider. A
  // blank destination is an error, not a duplicate to drop. One bad entry refuses the whole list,
  // with no partial result.
  const Case cases[] = {
      {"empty list", {}, Targets{}},
      {"blanks and no-break spaces trimmed",
       {{" eu-west\t", nbsp + "vexor" + nbsp, "\ncs2 "}},
       Targets{{"eu-west", "vexor", "cs2"}}},
      {"same destination twice: the first wins", {{"a", "p", "g1"}, {" a", "p", "g2"}}, Targets{{"a", "p", "g1"}}},
      {"five distinct destinations",
       {{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}, {"e", "p", "g"}},
       std::unexpected(std::string("at most 4 waiting measurement targets are allowed"))},
      {"five with a repeat are four",
       {{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}, {"b", "q", "h"}},
       Targets{{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}, {"d", "p", "g"}}},
      {"game and provider both empty", {{"a", "", " "}}, std::unexpected(std::string("game_id must not be empty"))},
      {"provider empty", {{"a", nbsp, "g"}}, std::unexpected(std::string("provider must not be empty"))},
      {"blank destination even when it repeats one",
       {{"a", "p", "g"}, {nbsp + " ", "p", "g"}},
       std::unexpected(std::string("destination_pop_id must not be empty"))},
      {"a valid target before an invalid one",
       {{"a", "p", "g"}, {"b", "p", ""}},
       std::unexpected(std::string("game_id must not be empty"))},
  };
  for (const Case& c : cases) {
    // Compares the whole result: the trimmed vector on success, the exact message on failure.
    EXPECT_EQ(validate_measurement_targets(c.in), c.out) << c.name;
  }
}

class RunnerRequestsTest : public ::testing::Test {
 protected:
  rt::test::TestRuntime rt;
};

TEST_F(RunnerRequestsTest, RefusedListsAreNotSentAndAGoneRunnerIsReported) {
  auto [tx, rx] = rt::mpsc::channel<WaitingMeasurementCommand>(kWaitingMeasurementCommandCapacity);
  // Validation fails before anything is sent, so the channel must stay empty.
  EXPECT_EQ(rt.run(stop_waiting_measurement_runner(tx, {{"a", "p", ""}}, 3)),
            Reply(std::unexpected(std::string("game_id must not be empty"))));
  EXPECT_FALSE(rx.try_recv().has_value());

  // A runner that takes the command and drops its reply.
  auto dropping = rt::spawn(rt.ex(), "drop", [](rt::mpsc::Receiver<WaitingMeasurementCommand> r) -> boost::asio::awaitable<void> {
    auto command = co_await r.async_recv();
    EXPECT_TRUE(command && std::holds_alternative<SetTargets>(*command));
  }(std::move(rx)));
  // " a " is valid once trimmed, so the command is sent. The dropped oneshot reply is reported
  // with the same text as a closed channel.
  EXPECT_EQ(rt.run(stop_waiting_measurement_runner(tx, {{" a ", "p", "g"}}, 3)),
            Reply(std::unexpected(std::string(kWaitingRunnerStopped))));
  (void)rt.run(dropping.join());
  // The receiving end is gone now.
  EXPECT_EQ(rt.run(send_runtime_rebound(tx, 4)), Reply(std::unexpected(std::string(kWaitingRunnerStopped))));

  auto [status_tx, status_rx] = rt::mpsc::channel<WaitingStatusMessage>(kWaitingStatusCapacity);
  // The sender's id is "a" and its epoch is 9, as the assertions below read them back.
  WaitingStatusSender sender{"a", status_tx, 9};
  WaitingTargetStatus status;
  // A foreign destination in the status is overwritten with the sender's id, so a loop can only
  // report as its own target.
  status.destination_pop_id = "someone else";
  ASSERT_TRUE(rt.run(send_waiting_status(sender, status)));
  auto message = status_rx.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->status.destination_pop_id, "a");
  EXPECT_EQ(message->destination_pop_id, "a");
  EXPECT_EQ(message->epoch, 9u);
  // After the receiver closes, send_waiting_status fails with kWaitingRunnerStopped instead of
  // blocking.
  status_rx.close();
  EXPECT_EQ(rt.run(send_waiting_status(sender, status)),
            (std::expected<void, std::string>(std::unexpected(std::string(kWaitingRunnerStopped)))));
}

TEST_F(RunnerRequestsTest, GenerationTasksWarnOnlyWhenTheLoopEndsOnItsOwnOrFails) {
  logging::CaptureSink capture;
  rt::CancellationToken live;
  rt.run(run_waiting_generation_task("a", []() -> boost::asio::awaitable<void> { co_return; }(), live));
  // The wrapper cancels the token when the loop returns, so the target's arms are told to stop
  // too.
  EXPECT_TRUE(live.is_cancelled());
  rt::CancellationToken cancelled;
  cancelled.cancel();
  rt.run(run_waiting_generation_task("b", []() -> boost::asio::awaitable<void> { co_return; }(), cancelled));
  // Only "a" is warned about: "b" returned while its token was already cancelled.
  const auto stopped = capture.find("waiting measurement generation stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, logging::Level::kWarn);
  EXPECT_EQ(stopped[0].field("destination_pop_id"), "a");

  report_waiting_generation_join("c", std::expected<void, rt::JoinError>{});
  // Success is silent, and so is d's error with its third field true. Only e's failure is logged,
  // with its message as the error field.
  report_waiting_generation_join("d", std::unexpected(rt::JoinError{"t", "task was cancelled", true}));
  report_waiting_generation_join("e", std::unexpected(rt::JoinError{"t", "broken invariant", false}));
  const auto failed = capture.find("waiting measurement generation join failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("destination_pop_id"), "e");
  EXPECT_EQ(failed[0].field("error"), "broken invariant");
}

// ---- the coordinator with a scripted generation factory on a manual clock ----

using waiting_test::Loop;
using waiting_test::scripted;

// One factory call as seen by the test. The sender is kept so a test can post statuses carrying
// exactly this loop's epoch.
struct Started {
  WaitingMeasurementTarget target;
  std::uint64_t epoch = 0;
  rt::CancellationToken token;
  std::shared_ptr<WaitingArmTracker> arms;
  WaitingStatusSender sender;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  // Cancels the root token and joins the coordinator, so no task outlives the fixture's state and
  // clock. Tests that already joined reset `runner` to skip this.
  ~CoordinatorTest() override {
    token.cancel();
    if (runner) (void)rt.run(runner->task.join());
  }

  void start() {
    // Runs on runtime threads while the test thread reads `started`, hence the mutex. Unscripted
    // destinations get a loop that runs until cancelled.
    WaitingGenerationFactory factory = [this](WaitingMeasurementTarget target, WaitingStatusSender sender,
                                              rt::CancellationToken loop_token) {
      auto arms = std::make_shared<WaitingArmTracker>();
      Loop kind = Loop::until_cancelled;
      {
        std::lock_guard lk(mu);
        if (auto it = scripts.find(target.destination_pop_id); it != scripts.end()) kind = it->second;
        started.push_back(Started{target, sender.epoch, loop_token, arms, sender});
      }
      // Registers a live arm before the loop runs. A stop must then wait on the tracker until the
      // test calls arm_ended or the arm limit passes.
      if (kind == Loop::keeps_an_arm) arms->arm_started();
      return WaitingGenerationStart{scripted(kind, loop_token), arms};
    };
    // The command receiver is moved out here, so start can run only once per fixture.
    runner.emplace(
        spawn_waiting_measurement_runner(rt.ex(), std::move(channel.second), state, std::move(factory), token));
  }

  // Blocks the test thread until the coordinator answers with its revision. The default generation
  // matches current_generation, so it does not count as a rebind.
  Reply set(Targets targets, std::uint64_t generation = 1) {
    return rt.run(stop_waiting_measurement_runner(commands, std::move(targets), generation));
  }

  // A request whose stop waits on the manual clock: sent from a task of its own.
  rt::JoinHandle<Reply> set_later(Targets targets, std::uint64_t generation = 1) {
    // Running this inline would block rt.run on a clock that only the test thread can move.
    return rt::spawn(rt.ex(), "set", stop_waiting_measurement_runner(commands, std::move(targets), generation));
  }

  // Waits (in real time, bounded) until `n` tasks sleep on the clock, then moves it.
  void advance_when_sleeping(std::size_t n, std::chrono::nanoseconds step) {
    // The step is applied only after the sleepers are registered; an earlier advance would be
    // lost. The 20 s real-time bound turns a hang into a failure.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (clock->sleepers() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nothing sleeps on the clock";
      std::this_thread::sleep_for(1ms);
    }
    clock->advance(step);
  }

  // Reads the latest snapshot without marking it seen, unlike wait_until's receiver.
  WaitingQualityRef snapshot() const { return runner->quality.borrow(); }

  std::vector<std::pair<std::string, std::uint64_t>> starts() {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const Started& s : started) out.emplace_back(s.target.destination_pop_id, s.epoch);
    return out;
  }

  Started start_of(std::size_t i) {
    std::lock_guard lk(mu);
    return started.at(i);
  }

  // `marker` goes into the detail, so that a test can wait for this status.
  void send_status(const Started& s, std::string marker, std::string fingerprint = "fp") {
    WaitingTargetStatus status;
    status.route_fingerprint = std::move(fingerprint);
    status.detail = std::move(marker);
    status.spare_text = "spare";
    ASSERT_TRUE(rt.run(send_waiting_status(s.sender, std::move(status))));
  }

  void wait_until(const std::function<bool(const WaitingQualitySnapshot&)>& done) {
    rt.run([&]() -> boost::asio::awaitable<void> {
      // Uses a copy of the receiver: borrow_and_update marks the version seen, so changed() waits
      // only for newer publications. It also returns once the sender is gone.
      WaitingQualityReceiver rx = runner->quality;
      for (;;) {
        WaitingQualityRef s = rx.borrow_and_update();
        if (done(*s)) co_return;
        if (!co_await rx.changed()) co_return;
      }
    }());
  }
  // The marker travels in `detail` so the test knows when that particular status has been applied.
  void wait_for_status(std::string_view marker) {
    wait_until([marker](const WaitingQualitySnapshot& s) {
      return std::any_of(s.statuses.begin(), s.statuses.end(),
                         [&](const WaitingTargetStatus& t) { return t.detail == marker; });
    });
  }

  // Two requests: a watch change made before the first is handled before the second.
  void settle() {
    // Uses current_generation so the rebounds themselves restart nothing. Tests update it after
    // moving the runtime generation.
    ASSERT_TRUE(rt.run(send_runtime_rebound(commands, current_generation)));
    ASSERT_TRUE(rt.run(send_runtime_rebound(commands, current_generation)));
  }

  static std::vector<std::string> status_ids(const WaitingQualitySnapshot& s) {
    std::vector<std::string> ids;
    for (const auto& status : s.statuses) ids.push_back(status.destination_pop_id);
    return ids;
  }

  void set_active_route(std::int32_t route_state) {
    state::ActiveRoute record;
    record.set_state(route_state);
    // The record is stored before the generation counter is bumped, so the coordinator sees the
    // new route state when the counter moves.
    state->sessions().active_route().store(std::move(record));
    state::bump_watch_counter(state->sessions().active_route_generation());
  }

  rt::test::TestRuntime rt;
  // Shared with the state store: join and arm limits elapse only when a test advances this clock.
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(1, clock);
  std::pair<WaitingMeasurementSender, rt::mpsc::Receiver<WaitingMeasurementCommand>> channel =
      rt::mpsc::channel<WaitingMeasurementCommand>(kWaitingMeasurementCommandCapacity);
  // A copy of the sender, still usable after the receiver end is moved into the runner.
  WaitingMeasurementSender commands = channel.first;
  rt::CancellationToken token;
  std::optional<WaitingMeasurementRunner> runner;
  std::uint64_t current_generation = 1;

  // Guards `scripts` and `started`, which the factory touches from runtime threads.
  std::mutex mu;
  std::map<std::string, Loop> scripts;
  std::vector<Started> started;
};

using Starts = std::vector<std::pair<std::string, std::uint64_t>>;
using Ids = std::vector<std::string>;

TEST_F(CoordinatorTest, ReconcileRestartsOnlyWhatChangedAndStatusesFollowTheirEpoch) {
  start();
  // revision 0 is the initial empty snapshot from spawn.
  EXPECT_EQ(snapshot()->revision, 0u) << "nothing is published before the first request";
  ASSERT_EQ(set({{"b", "p", "g"}, {"a", "p", "g"}}), Reply(1));
  // Epochs come from one counter across all starts: a gets 1 and b gets 2 because the map is
  // iterated by key.
  EXPECT_EQ(starts(), (Starts{{"a", 1}, {"b", 2}})) << "started in key order";
  EXPECT_EQ(snapshot()->revision, 1u);
  EXPECT_TRUE(snapshot()->pending.empty());

  send_status(start_of(0), "a1");
  wait_for_status("a1");
  ASSERT_EQ(status_ids(*snapshot()), (Ids{"a"}));
  // The status was sent under revision 1. After the next request it shows 2 without being resent,
  // because statuses are restamped at publication.
  EXPECT_EQ(snapshot()->statuses[0].revision, 1u) << "stamped with the revision";
  EXPECT_EQ(snapshot()->statuses[0].destination_pop_id, "a");
  // No decision record exists for this key, so there is no selected transport and no explanation.
  EXPECT_EQ(snapshot()->statuses[0].selected_transport, 0u);
  EXPECT_EQ(snapshot()->statuses[0].spare_text, "spare");
  EXPECT_FALSE(snapshot()->statuses[0].selection_explanation);

  // The same set again: nothing restarts, the revision moves, pending stays empty.
  ASSERT_EQ(set({{"a", "p", "g"}, {"b", "p", "g"}}), Reply(2));
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(status_ids(*snapshot()), (Ids{"a"}));
  EXPECT_EQ(snapshot()->statuses[0].revision, 2u);
  EXPECT_TRUE(snapshot()->pending.empty());

  // Only a's provider changes: a alone restarts with the next epoch; the old
  // loop's queued status is dropped, the new loop's is taken.
  const Started old_a = start_of(0);
  // Only a's provider changed, so only a restarts, with epoch 3. b keeps epoch 2 and its live
  // token.
  ASSERT_EQ(set({{"a", "q", "g"}, {"b", "p", "g"}}), Reply(3));
  EXPECT_EQ(starts(), (Starts{{"a", 1}, {"b", 2}, {"a", 3}}));
  EXPECT_TRUE(old_a.token.is_cancelled());
  EXPECT_FALSE(start_of(1).token.is_cancelled());
  EXPECT_TRUE(snapshot()->statuses.empty());
  EXPECT_EQ(snapshot()->pending, (Ids{"a"}));
  // old_a's sender still carries epoch 1 while a now runs under epoch 3, so its status is ignored.
  // b2 is sent after it, so once b2 appears the old message has been handled.
  send_status(old_a, "old a");
  send_status(start_of(1), "b2");
  wait_for_status("b2");
  EXPECT_EQ(status_ids(*snapshot()), (Ids{"b"})) << "the replaced loop's status is dropped";
  EXPECT_EQ(snapshot()->pending, (Ids{"a"}));
  send_status(start_of(2), "a3");
  wait_for_status("a3");
  EXPECT_EQ(status_ids(*snapshot()), (Ids{"a", "b"}));
  EXPECT_TRUE(snapshot()->pending.empty());

  // A removed target loses its status at once and stays pending.
  ASSERT_EQ(set({{"b", "p", "g"}}), Reply(4));
  EXPECT_EQ(status_ids(*snapshot()), (Ids{"b"}));
  EXPECT_EQ(snapshot()->pending, (Ids{"a"}));
  const Started b = start_of(1);
  // Generation 0 means no run: every wanted target is dropped and b is cancelled.
  ASSERT_EQ(set({}, 0), Reply(5));
  EXPECT_TRUE(b.token.is_cancelled());
  EXPECT_TRUE(snapshot()->statuses.empty());
  EXPECT_EQ(snapshot()->pending, (Ids{"b"}));
  // c starts with epoch 4: the counter keeps counting across stops, and b's late status is dropped
  // because b is no longer running.
  ASSERT_EQ(set({{"c", "p", "g"}}), Reply(6));
  send_status(b, "late b");
  send_status(start_of(3), "c4");
  wait_for_status("c4");
  EXPECT_EQ(status_ids(*snapshot()), (Ids{"c"})) << "a status of a target no longer running is dropped";
}

TEST_F(CoordinatorTest, RebindAndRestartGenerationRestartOnlyOnARealChange) {
  start();
  // A restart with nothing running or kept neither advances the revision nor publishes.
  const std::uint64_t published = runner->quality.version();
  state->control().restart_generation().send(1);
  ASSERT_EQ(rt.run(send_runtime_rebound(commands, 7)), Reply(0)) << "no target wanted: answered at once";
  ASSERT_EQ(rt.run(send_runtime_rebound(commands, 7)), Reply(0));
  EXPECT_EQ(runner->quality.version(), published);
  ASSERT_EQ(set({{"a", "p", "g"}}, 1), Reply(1));
  // The same generation reconciles and moves the revision to 2 but keeps a. Generation 2 restarts
  // a with epoch 2 and revision 3.
  ASSERT_EQ(rt.run(send_runtime_rebound(commands, 1)), Reply(2)) << "same generation: reconciled, kept";
  EXPECT_EQ(starts(), (Starts{{"a", 1}}));
  ASSERT_EQ(rt.run(send_runtime_rebound(commands, 2)), Reply(3));
  EXPECT_EQ(starts(), (Starts{{"a", 1}, {"a", 2}}));
  current_generation = 2;

  // A restart generation change restarts every target.
  state->control().restart_generation().send(5);
  settle();
  EXPECT_EQ(starts(), (Starts{{"a", 1}, {"a", 2}, {"a", 3}}));
  // The same value again wakes the branch but restarts nothing.
  state->control().restart_generation().send(5);
  settle();
  EXPECT_EQ(starts().size(), 3u);
  // A change is taken in once, by the branch or by a command's check, never twice.
  state->control().restart_generation().send(6);
  settle();
  EXPECT_EQ(starts().size(), 4u);
  settle();
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(CoordinatorTest, PolicyChangesRestartOnExactHopsAndRefreshExplanations) {
  start();
  ASSERT_EQ(set({{"a", "p", "g"}}), Reply(1));
  send_status(start_of(0), "s1", "fp-1");
  wait_for_status("s1");

  // A stored comparison for the key is attached at the next refresh (storing
  // it moves the policy watch).
  const state::MeasurementKey mk = state::measurement_key("g", "p", "a", "fp-1");
  const state::DecisionDestinationKey key{mk.first, mk.second, mk.third, std::string(mk.identifier)};
  const std::uint64_t generation = state->routes().current_forwarding_policy_generation();
  // The destination must be registered under the current policy generation before a first record
  // can be stored for it.
  ASSERT_TRUE(state->routes().register_decision_destination(generation, key));
  auto record = std::make_shared<state::DecisionRecord>();
  record->set_selected_transport(state::kTransportOverlay);
  record->set_provenance(2);
  record->set_decision_source("measured_comparison");
  record->set_decision_reason("overlay_cqs_at_least_direct");
  record->set_decided_at_ms(1);
  record->set_route_fingerprint("fp-1");
  ASSERT_TRUE(state->routes().store_first_forwarding_decision_record(generation, key, record));
  // The refresh copies the record's transport into the status and attaches the record as the
  // explanation.
  wait_until([](const WaitingQualitySnapshot& s) {
    return s.statuses.size() == 1 && s.statuses[0].selected_transport == 2;
  });
  ASSERT_TRUE(snapshot()->statuses[0].selection_explanation);
  EXPECT_EQ(snapshot()->statuses[0].selection_explanation->decision_reason(), "overlay_cqs_at_least_direct");
  EXPECT_EQ(snapshot()->statuses[0].spare_text, "") << "cleared once a transport is selected";
  EXPECT_EQ(starts().size(), 1u) << "a policy change without a new hop count restarts nothing";

  // A status under another fingerprint gets no explanation.
  send_status(start_of(0), "s2", "fp-2");
  wait_for_status("s2");
  EXPECT_FALSE(snapshot()->statuses[0].selection_explanation);
  EXPECT_EQ(snapshot()->statuses[0].selected_transport, 0u);
  EXPECT_EQ(snapshot()->statuses[0].spare_text, "spare");

  state::RoutingTestOverrides overrides;
  overrides.exact_route_hops = 3;
  // A new exact hop count is a policy change that restarts the target: a gets epoch 2.
  ASSERT_TRUE(state->routes().set_routing_test_overrides(overrides));
  settle();
  EXPECT_EQ(starts(), (Starts{{"a", 1}, {"a", 2}}));
}

TEST_F(CoordinatorTest, ARouteInUseStopsEverythingUntilItEnds) {
  start();
  ASSERT_EQ(set({{"a", "p", "g"}, {"b", "p", "g"}}), Reply(1));
  send_status(start_of(0), "a1");
  wait_for_status("a1");
  set_active_route(state::kActiveRouteOverlay);
  // An overlay route in use stops both targets. Their statuses go and both ids become pending
  // without any command.
  wait_until([](const WaitingQualitySnapshot& s) { return s.statuses.empty() && s.pending == Ids{"a", "b"}; });
  EXPECT_TRUE(start_of(0).token.is_cancelled());
  EXPECT_TRUE(start_of(1).token.is_cancelled());
  // A request while the route is in use starts nothing.
  ASSERT_TRUE(set({{"a", "p", "g"}, {"b", "p", "g"}, {"c", "p", "g"}}));
  EXPECT_EQ(starts().size(), 2u);
  set_active_route(state::kActiveRouteWaiting);
  settle();
  EXPECT_EQ(starts(), (Starts{{"a", 1}, {"b", 2}, {"a", 3}, {"b", 4}, {"c", 5}}));
}

TEST_F(CoordinatorTest, StopsAreBoundedAndReportOnlyFailures) {
  // A loop that ignores cancellation must be abandoned at the join limit. A throwing loop must
  // report its error. A loop that returns at once, while still live, draws the stopped warning.
  scripts = {{"stubborn", Loop::ignores_cancel}, {"broken", Loop::throws}, {"quick", Loop::ends_at_once}};
  start();
  logging::CaptureSink capture;
  // Sent before the stop: the stubborn loop keeps the join waiting on the clock, so the stop runs
  // in a spawned task.
  ASSERT_EQ(set({{"stubborn", "p", "g"}, {"broken", "p", "g"}, {"quick", "p", "g"}}), Reply(1));
  auto stopping = set_later({}, 0);
  // One step of the limit ends the stop of all three, not three steps.
  advance_when_sleeping(1, kWaitingGenerationJoinLimit);
  auto stopped = rt.run(stopping.join());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Reply(2));
  const auto failed = capture.find("waiting measurement generation join failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("destination_pop_id"), "broken");
  // The stubborn loop cut off by the limit is not reported. No arm was started, so no arm wait
  // times out.
  EXPECT_EQ(failed[0].field("error"), "validated waiting schedule broke");
  const auto ended = capture.find("waiting measurement generation stopped");
  ASSERT_EQ(ended.size(), 1u) << "the loop that ended on its own";
  EXPECT_EQ(ended[0].field("destination_pop_id"), "quick");
  EXPECT_FALSE(capture.contains("waiting measurement arm stop timed out"));
}

TEST_F(CoordinatorTest, RequestsQueueWhileTheRunnerIsBusyAndAllComplete) {
  scripts = {{"a", Loop::ignores_cancel}};
  start();
  ASSERT_TRUE(set({{"a", "p", "g"}}));
  // The first taken stops a and waits on the clock; eight queue, the rest wait for room.
  std::vector<rt::JoinHandle<Reply>> requests;
  // Ten requests against a channel of capacity eight: some must wait to be sent.
  for (int i = 0; i < 10; ++i) requests.push_back(set_later({}, 0));
  // Only the first stop finds a running target, so a single clock step releases all of them.
  advance_when_sleeping(1, kWaitingGenerationJoinLimit);
  std::set<std::uint64_t> revisions;
  for (auto& request : requests) {
    auto answered = rt.run(request.join());
    ASSERT_TRUE(answered && *answered);
    revisions.insert(**answered);
  }
  // Each handled request gets its own revision: 2 to 11 after set's 1, whatever order the queued
  // requests were taken in.
  EXPECT_EQ(revisions, (std::set<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(CoordinatorTest, FiftyStubbornLoopsStopInOneLimitNotTheSum) {
  auto statuses = rt::mpsc::channel<WaitingStatusMessage>(kWaitingStatusCapacity);
  // Calls stop_waiting_targets directly on a context with no factory, since stopping starts
  // nothing.
  WaitingCoordinatorContext ctx{
      .state = state,
      .generation_factory = {},
      .commands = std::move(channel.second),
      .statuses = std::move(statuses.second),
      .status_sender = statuses.first,
      .published = rt::watch::channel<WaitingQualityRef>(nullptr).first,
      .token = token,
      .executor = rt.ex(),
  };
  std::vector<std::pair<std::string, RunningWaitingTarget>> stops;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "t" + std::to_string(i);
    rt::CancellationToken loop_token = token.child();
    // Each task's token is a child of the fixture token, as the coordinator makes them.
    rt::JoinHandle<void> task = rt::spawn(rt.ex(), "stubborn", scripted(Loop::ignores_cancel, loop_token));
    // Epoch 1, runtime generation 0 and an empty arm tracker, so only the join limit is exercised.
    stops.emplace_back(id, RunningWaitingTarget{{id, "p", "g"}, loop_token, std::move(task),
                                                std::make_shared<WaitingArmTracker>(), 1, 0});
  }
  auto stopping = rt::spawn(rt.ex(), "stop", stop_waiting_targets(ctx, std::move(stops)));
  advance_when_sleeping(1, kWaitingGenerationJoinLimit);
  ASSERT_TRUE(rt.run(stopping.join()));
  // One step of the limit ended every wait, proving the fifty joins share one deadline.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(CoordinatorTest, AStopWaitsForTheArmsAndGivesUpAfterOneSecond) {
  scripts = {{"a", Loop::keeps_an_arm}, {"b", Loop::keeps_an_arm}};
  start();
  logging::CaptureSink capture;
  ASSERT_TRUE(set({{"a", "p", "g"}}));
  auto first = set_later({}, 0);
  // The loop ends at once; its arm is still running.
  advance_when_sleeping(1, 500ms);
  EXPECT_FALSE(first.is_finished());
  // Ending the last arm lets the stop finish early, with no timeout warning.
  start_of(0).arms->arm_ended();
  ASSERT_TRUE(rt.run(first.join()));
  EXPECT_FALSE(capture.contains("waiting measurement arm stop timed out"));

  ASSERT_TRUE(set({{"b", "p", "g"}}));
  auto second = set_later({}, 0);
  // One step past both limits: the arm wait gives up, logs one warning for b, and the stop still
  // completes.
  advance_when_sleeping(1, kWaitingGenerationJoinLimit + kWaitingArmStopLimit);
  ASSERT_TRUE(rt.run(second.join()));
  const auto late = capture.find("waiting measurement arm stop timed out");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, logging::Level::kWarn);
  EXPECT_EQ(late[0].field("destination_pop_id"), "b");
}

TEST_F(CoordinatorTest, CancellationStopsEverythingAndLaterRequestsFail) {
  start();
  ASSERT_TRUE(set({{"a", "p", "g"}}));
  send_status(start_of(0), "a1");
  wait_for_status("a1");
  const std::uint64_t before = snapshot()->revision;
  // Cancelling the root token ends the runner: the target is cancelled and a last snapshot is
  // published with revision+1, showing a as pending.
  token.cancel();
  ASSERT_TRUE(rt.run(runner->task.join()));
  EXPECT_TRUE(start_of(0).token.is_cancelled());
  EXPECT_EQ(snapshot()->revision, before + 1) << "one last publication";
  EXPECT_TRUE(snapshot()->statuses.empty());
  EXPECT_EQ(snapshot()->pending, (Ids{"a"}));
  // The runner has exited and its command receiver is gone, so a new request fails at once.
  EXPECT_EQ(set({{"a", "p", "g"}}), Reply(std::unexpected(std::string(kWaitingRunnerStopped))));
  runner.reset();
}

TEST_F(CoordinatorTest, CancellationBeatsAQueuedCommand) {
  auto late = rt::oneshot::channel<std::uint64_t>();
  // Queued before the runner exists, with the token already cancelled when it starts.
  ASSERT_TRUE(commands.try_send(SetTargets{{{"b", "p", "g"}}, 1, std::move(late.first)}));
  token.cancel();
  start();
  ASSERT_TRUE(rt.run(runner->task.join()));
  runner.reset();
  // Cancellation wins over the queued command: b is never started, and the reply sender is dropped
  // unanswered.
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(rt.run(late.second.recv())) << "dropped unanswered with the runner";
}

}  // namespace
}  // namespace tolv::probe_runners
