/*
 * Tests an arm's quality windows, its probe stream and the task that joins them. The window tests
 * feed hand-made starts, replies and reports straight into apply_waiting_probe_event and
 * expire_waiting_probes, then check what build_waiting_window_report closes the window into. The
 * stream tests run the task over a ScriptedFlow on a manual clock: the test pushes transport steps
 * through a channel, moves the clock only once something sleeps on it, and reads what reaches the
 * generation loop's channel. A last test opens a node-echo flow to a local echo node on the system
 * clocks.
 */
#include "probe_runners/waiting_measurement/stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "logging/capture.hpp"
#include "probe_observability/probe_outcome_counters.hpp"
#include "probe_runners/waiting_measurement/generation.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

namespace tolv::probe_runners {
namespace {

using namespace std::chrono_literals;
using probe_observability::ProbeSurface;

// Wraps one matched reply as the transport step the stream would pass on; a given terminal
// estimate becomes the reply's terminal measurement.
WaitingProbeEvent reply_event(std::uint64_t sequence, std::chrono::nanoseconds rtt,
                              std::optional<WaitingTerminalEstimate> terminal = std::nullopt) {
  probe_runtime::FlowReply reply;
  reply.rtt = util::Duration::from_chrono(rtt);
  if (terminal) reply.terminal = probe_runtime::TerminalMeasurement{terminal->rtt_tenths_ms, terminal->valid_until};
  return WaitingProbeStep{probe_runtime::FlowEvent{sequence, reply}};
}

// A report step of the given subkind for one sequence, with no round trip attached.
WaitingProbeEvent report_event(std::uint64_t sequence, probe_runtime::ReportSubkind kind) {
  probe_runtime::FlowReport report;
  report.subkind = kind;
  return WaitingProbeStep{probe_runtime::FlowEvent{sequence, report}};
}

// Each test gets fresh direct-arm windows and counters with time starting at t0; events are
// stamped unix 1 ms and reports 42, so sampled_at_unix_ms shows only the report's own stamp.
class WindowsTest : public ::testing::Test {
 protected:
  // Starts probe n on the stream's grid, n × 50 ms after t0.
  void sent(std::uint64_t sequence) { apply_waiting_probe_event(w, WaitingProbeSent{sequence, t0 + tick(sequence)}, 1); }
  void reply(std::uint64_t sequence, std::chrono::nanoseconds rtt,
             std::optional<WaitingTerminalEstimate> terminal = std::nullopt) {
    apply_waiting_probe_event(w, reply_event(sequence, rtt, terminal), 1);
  }
  static std::chrono::nanoseconds tick(std::uint64_t sequence) { return 50ms * static_cast<long>(sequence); }
  WaitingWindowReport report(std::string_view game = "cs2", WaitingArm arm = WaitingArm::Direct,
                             std::uint32_t kind = kDestinationKindPendra, std::chrono::nanoseconds at = 0ns) {
    // The report is built at t0 + at, so terminal estimates are judged against that instant.
    return build_waiting_window_report(w, 42, game, arm, kind, t0 + at);
  }

  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters =
      std::make_shared<probe_observability::ProbeOutcomeCounters>();
  // The direct arm's slot, which is why outcomes show up under DirectVsOverlayDirect below.
  WaitingQualityWindows w = new_waiting_quality_windows(counters, waiting_counter_slot(WaitingArm::Direct));
  state::MonotonicInstant t0{};
};

TEST_F(WindowsTest, TheFirstOutcomeReportsAtOnceAndRepliesMoveTheAverages) {
  EXPECT_EQ(waiting_counter_slot(WaitingArm::Direct), 6u);
  EXPECT_EQ(waiting_counter_slot(WaitingArm::Overlay), 5u);
  sent(1);
  EXPECT_FALSE(waiting_report_due(w));
  // Probe 1 started at 50 ms, so its deadline is 50 + 200 = 250 ms after t0.
  EXPECT_EQ(first_pending_deadline(w), t0 + 50ms + 200ms);
  reply(1, 10ms);
  // The very first outcome makes a report due at once, without waiting for any count of samples.
  ASSERT_TRUE(waiting_report_due(w));
  const WaitingWindowReport first = report();
  EXPECT_EQ(first.samples, 1u);
  EXPECT_EQ(first.received, 1u);
  EXPECT_EQ(first.rtt_ewma_ms, 10.0);
  // One reply gives an average but no jitter, and 1 sample is far below 20, so neither features
  // nor score.
  EXPECT_FALSE(first.jitter_ewma_ms);
  EXPECT_FALSE(first.features);
  EXPECT_FALSE(first.score);
  EXPECT_EQ(first.sampled_at_unix_ms, 42u);
  // Building the report marks it reported, so nothing is due until something new appears.
  EXPECT_FALSE(waiting_report_due(w));
  EXPECT_EQ(counters->read(ProbeSurface::DirectVsOverlayDirect).replies, 1u);

  // The jitter appears with the second reply: due again at once.
  sent(2);
  reply(2, 20ms);
  EXPECT_TRUE(waiting_report_due(w));
  const WaitingWindowReport second = report();
  // 13.0 is 10 moved 30% of the way toward 20; the first jitter, 10.0, is the gap between the two
  // round trips.
  EXPECT_DOUBLE_EQ(*second.rtt_ewma_ms, 13.0);
  EXPECT_DOUBLE_EQ(*second.jitter_ewma_ms, 10.0);
  // A duplicate changes nothing.
  reply(2, 90ms);
  EXPECT_FALSE(waiting_report_due(w));
  EXPECT_DOUBLE_EQ(*w.rtt.value, 13.0);
}

TEST_F(WindowsTest, LateOutOfOrderAndReportedSamplesAreWeird) {
  sent(1);
  sent(2);
  sent(3);
  reply(3, 10ms);
  // Sequence 1 is answered after 3, so it counts as received but its sample is flagged weird.
  reply(1, 12ms);  // below the highest, still pending: received and weird
  // Sequence 2 times out at its deadline; a reply after that only marks it weird.
  expire_waiting_probes(w, t0 + tick(2) + 200ms - 1ns);
  EXPECT_EQ(w.pending.size(), 1u);
  expire_waiting_probes(w, t0 + tick(2) + 250ms);
  EXPECT_TRUE(w.pending.empty());
  const double average = *w.rtt.value;
  // A reply after the timeout leaves the average as it was; it only flags sample 2 weird.
  reply(2, 250ms);
  EXPECT_EQ(*w.rtt.value, average);
  sent(4);
  // Send reports of kinds 0-2 and the transport's other outcomes.
  using probe_runtime::ReportSubkind;
  // None of these four events for sequence 4 may become an outcome: it stays pending, so the
  // report counts only sequences 1 to 3.
  apply_waiting_probe_event(w, report_event(4, ReportSubkind::SendFailure), 1);
  apply_waiting_probe_event(w, report_event(4, ReportSubkind::DuplicateReply), 1);
  apply_waiting_probe_event(w, WaitingProbeStep{probe_runtime::FlowEvent{4, probe_runtime::FlowNoReply{}}}, 1);
  apply_waiting_probe_event(w, WaitingProbeStep{probe_runtime::FlowEvent{4, probe_runtime::FlowCompletion{}}}, 1);
  // A late-reply report about sequence 3 flags its sample.
  apply_waiting_probe_event(w, report_event(3, ReportSubkind::LateReply), 1);  // kind 0 marks the sample
  const WaitingWindowReport r = report();
  // Three samples: 1 and 3 received, 2 lost; all three weird (out of order, a reply after timeout,
  // a late-reply report), so weird_pct is 3 / 3 = 100.
  EXPECT_EQ(r.samples, 3u);
  EXPECT_EQ(r.received, 2u);
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(r.weird, 3u);
  EXPECT_DOUBLE_EQ(r.weird_pct, 100.0);
  const auto outcomes = counters->read(ProbeSurface::DirectVsOverlayDirect);
  EXPECT_EQ(outcomes.replies, 2u);
  EXPECT_EQ(outcomes.timeouts, 1u);
  // The send-failure report is counted though it made no sample.
  EXPECT_EQ(outcomes.send_failures, 1u);
}

TEST_F(WindowsTest, AReplyTooOldForTheSequenceWindowIsNoOutcome) {
  sent(1);
  sent(70);
  reply(70, 10ms);
  // 70 − 1 = 69 is beyond the sequence window's reach, so this reply is no outcome and the probe
  // keeps waiting.
  reply(1, 12ms);  // more than 63 below the highest
  EXPECT_EQ(w.pending.count(1), 1u) << "still waits for its expiry";
  EXPECT_EQ(counters->read(ProbeSurface::DirectVsOverlayDirect).replies, 1u);
  // Only expiry resolves sequence 1 (deadline 50 + 200 = 250 ms), and it counts as lost despite
  // the reply.
  expire_waiting_probes(w, t0 + tick(1) + 200ms);
  const WaitingWindowReport r = report();
  EXPECT_EQ(r.samples, 2u);
  EXPECT_EQ(r.received, 1u);
  EXPECT_EQ(r.lost, 1u);
}

TEST_F(WindowsTest, TwentyRecordsWithOnlyTheFirstReceived) {
  // Twenty starts, one reply, nineteen timeouts: exactly the 20-sample floor for features.
  for (std::uint64_t s = 1; s <= 20; ++s) sent(s);
  reply(1, 30ms);
  expire_waiting_probes(w, t0 + tick(20) + 200ms);
  const WaitingWindowReport r = report();
  EXPECT_EQ(r.samples, 20u);
  ASSERT_TRUE(r.features);
  EXPECT_FALSE(r.features->has_max_completed_delivery_gap_ms()) << "one arrival estimate only";
  EXPECT_FALSE(r.score);
  // Sequences 2 to 20 form one run of 19 misses; the loss fraction is 19 / 20 = 0.95, and the only
  // round trip, 30 ms, is the median.
  EXPECT_EQ(r.features->max_consecutive_missing_probes(), 19u);
  EXPECT_DOUBLE_EQ(r.features->logical_round_trip_loss_fraction(), 0.95);
  EXPECT_DOUBLE_EQ(r.features->rtt_p50_ms(), 30.0);
  // The ongoing gap checked next works out to 200 + 19 × 15.625 − 30 = 466.875 ms.
  EXPECT_DOUBLE_EQ(r.features->reference_interval_ms(), 15.625);
  // Sequence 20 timed out 200 ms after its start.
  EXPECT_DOUBLE_EQ(r.features->ongoing_delivery_gap_ms(), 200.0 + 19 * 15.625 - 30.0);
}

TEST_F(WindowsTest, WhichReportsAreScored) {
  // 19 samples: never features; 20 with a profile: features and score.
  for (std::uint64_t s = 1; s <= 19; ++s) {
    sent(s);
    // Round trips cycle 21, 22, 20 ms; with sequence 20 at 21 ms the twenty values hold six 20s,
    // eight 21s and six 22s, so the median is 21.
    reply(s, std::chrono::milliseconds(20 + s % 3));
  }
  // At 19 samples no case, scored kind or not, gets features.
  EXPECT_FALSE(report().features);
  sent(20);
  reply(20, 21ms);
  struct Case {
    const char* what;
    std::string_view game;
    WaitingArm arm;
    std::uint32_t kind;
    std::optional<WaitingTerminalEstimate> terminal;
    bool scored;
    double p50_offset;
  };
  // Reports are built at t0: an estimate valid until t0 + 1 s still holds, one valid until t0 has
  // expired.
  const WaitingTerminalEstimate valid{55, t0 + 1s};
  const WaitingTerminalEstimate expired{55, t0};
  // In these cases a score comes for pendra direct, generic overlay and SDR overlay with a live
  // estimate, and only for a game with a profile; the live estimate's 55 tenths add 5.5 ms to the
  // p50.
  const Case cases[] = {
      {"pendra direct", "cs2", WaitingArm::Direct, kDestinationKindPendra, std::nullopt, true, 0.0},
      {"generic overlay", "cs2", WaitingArm::Overlay, kDestinationKindGeneric, std::nullopt, true, 0.0},
      {"sdr direct", "cs2", WaitingArm::Direct, kDestinationKindSdr, valid, false, 0.0},
      {"sdr overlay with a valid estimate", "cs2", WaitingArm::Overlay, kDestinationKindSdr, valid, true, 5.5},
      {"sdr overlay with an expired estimate", "cs2", WaitingArm::Overlay, kDestinationKindSdr, expired, false, 0.0},
      {"unspecified kind", "cs2", WaitingArm::Overlay, 0, valid, false, 0.0},
      {"game without a profile", "dota3", WaitingArm::Direct, kDestinationKindPendra, std::nullopt, false, 0.0},
  };
  logging::CaptureSink capture;
  for (const Case& c : cases) {
    // Replacing only the latest reply's estimate reuses the same 20 samples; building a report
    // does not clear them.
    w.latest_reply->terminal = c.terminal;
    const WaitingWindowReport r = report(c.game, c.arm, c.kind);
    EXPECT_EQ(r.samples, 20u) << c.what;
    EXPECT_EQ(r.features.has_value(), c.scored) << c.what;
    EXPECT_EQ(r.score.has_value(), c.scored) << c.what;
    if (r.features) {
      EXPECT_DOUBLE_EQ(r.features->rtt_p50_ms(), 21.0 + c.p50_offset) << c.what;
    }
  }
  // The unscored cases must come from the rules, not from a scoring attempt that failed.
  EXPECT_FALSE(capture.contains("waiting measurement cqs scoring failed"));
}

TEST_F(WindowsTest, OngoingGapNeedsAnUnbrokenRunBackToAReply) {
  // n-2 received, n-1 and n timed out, no gap in the sequences.
  WaitingQualityWindows tail = new_waiting_quality_windows(nullptr, 6);
  for (std::uint64_t s = 1; s <= 18; ++s) {
    apply_waiting_probe_event(tail, WaitingProbeSent{s, t0}, 1);
    apply_waiting_probe_event(tail, reply_event(s, 40ms), 1);
  }
  apply_waiting_probe_event(tail, WaitingProbeSent{19, t0}, 1);
  apply_waiting_probe_event(tail, WaitingProbeSent{20, t0}, 1);
  // Sequences 19 and 20 both expire here, giving the run of two misses.
  expire_waiting_probes(tail, t0 + 300ms);
  auto r = build_waiting_window_report(tail, 1, "cs2", WaitingArm::Direct, kDestinationKindPendra, t0);
  ASSERT_TRUE(r.features);
  // 300 + 2 × 15.625 − 40 = 291.25 ms, since the run back to sequence 18's reply has no gap.
  EXPECT_DOUBLE_EQ(r.features->ongoing_delivery_gap_ms(), 300.0 + 2 * 15.625 - 40.0);
  EXPECT_EQ(r.features->max_consecutive_missing_probes(), 2u);

  // A break in the sequences before the timeouts: absent.
  WaitingQualityWindows broken = new_waiting_quality_windows(nullptr, 6);
  for (std::uint64_t s = 1; s <= 18; ++s) {
    apply_waiting_probe_event(broken, WaitingProbeSent{s, t0}, 1);
    apply_waiting_probe_event(broken, reply_event(s, 40ms), 1);
  }
  // Sequence 19 is never started, so 20 and 21 do not follow 18 without a gap.
  apply_waiting_probe_event(broken, WaitingProbeSent{20, t0}, 1);
  apply_waiting_probe_event(broken, WaitingProbeSent{21, t0}, 1);
  expire_waiting_probes(broken, t0 + 300ms);
  r = build_waiting_window_report(broken, 1, "cs2", WaitingArm::Direct, kDestinationKindPendra, t0);
  ASSERT_TRUE(r.features);
  EXPECT_FALSE(r.features->has_ongoing_delivery_gap_ms());
  // With no ongoing gap the features exist but no score comes.
  EXPECT_FALSE(r.score);
}

// ---- the probe stream and its task --------------------------------------------

using probe_runtime::FlowEvent;
using probe_runtime::ProbeFlowError;
using probe_runtime::StreamingDriveStep;

// Waits in real time, bounded, for something the run-time's threads do.
template <class Pred>
bool eventually(Pred pred) {
  // Twenty seconds bound a wait on real threads, so a hang fails the test instead of blocking it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a scripted flow was asked and what it still holds.
struct FlowScript {
  // Guards the fields below, which the flow and the test touch from different threads.
  std::mutex mu;
  std::vector<std::uint64_t> starts;
  std::deque<probe_runtime::ProbeStart> start_results;  // empty: started now
  // Attempts started and not yet finished by a pushed step; a start that found no room adds none.
  std::size_t in_flight = 0;
  bool released = false;

  std::vector<std::uint64_t> started() {
    std::lock_guard lk(mu);
    return starts;
  }
  bool is_released() {
    std::lock_guard lk(mu);
    return released;
  }
};

// A flow whose starts answer from the script and whose transport steps are
// what the test pushes; an attempt counts as in flight from its start until a
// pushed step finishes it.
class ScriptedFlow final : public probe_runtime::ProbeTransport {
 public:
  // A pushed step and whether it ends an in-flight attempt; a step that ends none leaves the count
  // alone.
  struct Pushed {
    StreamingDriveStep step;
    bool finishes = false;
  };

  ScriptedFlow(std::shared_ptr<FlowScript> script, rt::mpsc::Receiver<Pushed> steps,
               std::shared_ptr<const rt::Clock> clock)
      : script_(std::move(script)), steps_(std::move(steps)), clock_(std::move(clock)) {}
  // Lets a test see that the stream released its flow when it returned.
  ~ScriptedFlow() override {
    std::lock_guard lk(script_->mu);
    script_->released = true;
  }

  probe_runtime::KeptFlowTiming flow_timing() const override { return {}; }
  // Idle only with nothing in flight and no pushed step still waiting to be taken.
  bool probe_transport_idle() const override {
    std::lock_guard lk(script_->mu);
    return script_->in_flight == 0 && steps_.size() == 0;
  }
  probe_runtime::DriveStep drive_probe_transport() override { return probe_runtime::DriveStep(probe_runtime::DriveQuiet{}); }
  boost::asio::awaitable<StreamingDriveStep> drive_probe_transport_streaming() override {
    auto op = steps_.async_recv();
    std::optional<Pushed> pushed = co_await std::move(op);
    // Once the test's sender is gone the step parks on a token that is never cancelled, so the
    // flow goes quiet instead of ending or failing.
    if (!pushed) {
      rt::CancellationToken never;
      co_await never.cancelled();
    }
    std::lock_guard lk(script_->mu);
    if (pushed->finishes && script_->in_flight > 0) --script_->in_flight;
    co_return std::move(pushed->step);
  }
  boost::asio::awaitable<probe_runtime::ProbeStart> start_probe_fanout(std::uint64_t sequence) override {
    std::lock_guard lk(script_->mu);
    script_->starts.push_back(sequence);
    // The default answer is a start now on the rig's clock; a scripted result, when queued,
    // replaces it.
    probe_runtime::ProbeStart result(clock_->now());
    if (!script_->start_results.empty()) {
      result = std::move(script_->start_results.front());
      script_->start_results.pop_front();
    }
    // Only a start that neither failed nor found no room counts as in flight.
    if (result && *result) ++script_->in_flight;
    co_return result;
  }

 private:
  std::shared_ptr<FlowScript> script_;
  // Mutable because probe_transport_idle is const yet reads the channel's size.
  mutable rt::mpsc::Receiver<Pushed> steps_;
  std::shared_ptr<const rt::Clock> clock_;
};

FlowEvent flow_reply(std::uint64_t sequence, std::chrono::nanoseconds rtt) {
  probe_runtime::FlowReply reply;
  reply.rtt = util::Duration::from_chrono(rtt);
  return FlowEvent{sequence, reply};
}

// One arm task over a scripted flow on the manual clock.
struct ArmRig {
  ArmRig() {
    // The rig keeps the sender so push can feed the flow; 64 places leave room for every step
    // these tests push.
    auto [tx, rx] = rt::mpsc::channel<ScriptedFlow::Pushed>(64);
    steps = std::move(tx);
    flow = std::make_unique<ScriptedFlow>(script, std::move(rx), clock);
  }

  // Cancels and joins so no task outlives the runtime, clock and channels it uses.
  ~ArmRig() {
    cancel.cancel();
    if (task.valid()) (void)task.blocking_join();
  }

  // Moves the flow out, so each rig feeds one task; the inputs name an overlay arm of generation 7
  // under pendra, starting at the clock's current instant.
  WaitingStreamTaskInputs inputs(std::size_t arm_capacity = 16) {
    auto [tx, rx] = rt::mpsc::channel<WaitingArmEvent>(arm_capacity);
    arm_events.emplace(std::move(rx));
    return WaitingStreamTaskInputs{.flow = std::move(flow),
                                   .counter_slot = waiting_counter_slot(WaitingArm::Overlay),
                                   .game_id = "cs2",
                                   .start = clock->now(),
                                   .arm_tracker = WaitingArmTrackerSlot(tracker),
                                   .counters = counters,
                                   .arm_sender = std::move(tx),
                                   .cancel = cancel,
                                   .route_generation = 7,
                                   .destination_kind = kDestinationKindPendra,
                                   .arm = WaitingArm::Overlay,
                                   .clock = clock};
  }

  void start_task(std::size_t arm_capacity = 16) {
    task = rt::spawn(rt.ex(), "arm", run_waiting_stream_task(inputs(arm_capacity)));
  }

  // The push must go in at once; a full step channel fails the test.
  void push(StreamingDriveStep step, bool finishes = true) { ASSERT_TRUE(steps->try_send({std::move(step), finishes})); }

  // The next arm event, waiting (bounded) for it.
  std::optional<WaitingArmEvent> next_arm_event() {
    std::optional<WaitingArmEvent> got;
    eventually([&] {
      auto r = arm_events->try_recv();
      if (r) got = std::move(*r);
      // Stops at an event or at a closed, empty channel; on closure or after the bound, got stays
      // empty for the caller to assert on.
      return got.has_value() || r.error() == rt::mpsc::TryRecvError::closed;
    });
    return got;
  }

  // Once the stream waits for its next tick, the clock moves by `step`.
  void advance(std::chrono::nanoseconds step, std::size_t sleepers = 1) {
    // Waiting for the sleepers first matters: moving the clock before the stream or task sleeps
    // would let their timer start after the move and fire late.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= sleepers; })) << "nothing sleeps on the clock";
    clock->advance(step);
  }

  bool ended() { return eventually([&] { return task.is_finished(); }); }

  rt::test::TestRuntime rt;
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<FlowScript> script = std::make_shared<FlowScript>();
  std::optional<rt::mpsc::Sender<ScriptedFlow::Pushed>> steps;
  std::unique_ptr<ScriptedFlow> flow;
  std::shared_ptr<WaitingArmTracker> tracker = std::make_shared<WaitingArmTracker>();
  std::shared_ptr<probe_observability::ProbeOutcomeCounters> counters =
      std::make_shared<probe_observability::ProbeOutcomeCounters>();
  rt::CancellationToken cancel;
  std::optional<rt::mpsc::Receiver<WaitingArmEvent>> arm_events;
  rt::JoinHandle<void> task;
};

class StreamTaskTest : public ::testing::Test, public ArmRig {};

TEST_F(StreamTaskTest, OneProbePerTickWithoutGapsAndTheFirstOutcomeReportsAtOnce) {
  start_task();
  ASSERT_TRUE(eventually([&] { return script->started().size() == 1; }));
  push(flow_reply(1, 10ms));
  std::optional<WaitingArmEvent> first = next_arm_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->route_generation, 7u);
  EXPECT_EQ(first->arm, WaitingArm::Overlay);
  auto* report = std::get_if<std::unique_ptr<WaitingWindowReport>>(&first->payload);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->received, 1u);
  EXPECT_EQ((*report)->rtt_ewma_ms, 10.0);
  // The report time comes from the rig's manual clock, not from the tick count.
  EXPECT_EQ((*report)->sampled_at_unix_ms, 1'700'000'000'000u);
  EXPECT_EQ(counters->read(ProbeSurface::DirectVsOverlayOverlay).replies, 1u);

  // The two steps make 50 ms, showing tick 2 needs the whole interval.
  advance(49ms);
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 2; }));
  // A late wake-up skips the missed ticks: one probe, then the grid goes on.
  advance(500ms);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 3; }));
  advance(49ms, 2);  // the stream and the task, waiting for the deadline of #2
  std::this_thread::sleep_for(5ms);
  // At 599 ms no probe 4 yet.
  EXPECT_EQ(script->started().size(), 3u);
  advance(1ms, 2);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 4; }));
  EXPECT_EQ(script->started(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // #2 went unanswered past its 200 ms: a timeout, no report yet. #3 (started
  // at 550 ms) expires at 750 ms.
  ASSERT_TRUE(eventually([&] { return counters->read(ProbeSurface::DirectVsOverlayOverlay).timeouts == 1; }));
  // Probe 3 started at 550 ms: at 749 ms it still waits, at 750 ms it times out.
  advance(149ms, 2);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counters->read(ProbeSurface::DirectVsOverlayOverlay).timeouts, 1u);
  advance(1ms, 2);
  ASSERT_TRUE(eventually([&] { return counters->read(ProbeSurface::DirectVsOverlayOverlay).timeouts == 2; }));
  // Timeouts after the first report made no new report due here.
  EXPECT_FALSE(arm_events->try_recv());

  cancel.cancel();
  ASSERT_TRUE(ended());
  // After cancellation the flow is released, the tracker is back at 0 and the channel closes
  // without an error message.
  EXPECT_TRUE(script->is_released());
  EXPECT_EQ(tracker->running(), 0u);
  EXPECT_EQ(arm_events->try_recv().error(), rt::mpsc::TryRecvError::closed) << "cancelled silently";
}

TEST_F(StreamTaskTest, AtCapacityWithAttemptsInFlightTheSameSequenceIsRetried) {
  {
    std::lock_guard lk(script->mu);
    script->start_results.emplace_back(clock->now());
    // Start 1 puts one attempt in flight, so start 2 finding no room is a wait, not a stall.
    script->start_results.emplace_back(std::nullopt);  // #2 finds no room while #1 is in flight
  }
  start_task();
  ASSERT_TRUE(eventually([&] { return script->started().size() == 1; }));
  advance(50ms);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 2; }));
  // An outcome of #1 frees the room: #2 starts at once, without another tick.
  push(FlowEvent{1, probe_runtime::FlowNoReply{}});
  ASSERT_TRUE(eventually([&] { return script->started().size() == 3; }));
  // Sequence 2 appears twice: a retry keeps its number, so the numbering stays without gaps.
  EXPECT_EQ(script->started(), (std::vector<std::uint64_t>{1, 2, 2}));
  advance(50ms);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 4; }));
  // The next tick goes on with sequence 3.
  EXPECT_EQ(script->started().back(), 3u);
}

TEST_F(StreamTaskTest, EveryWayTheFlowEndsIsOneErrorToTheLoop) {
  // One flow error serves both failure cases; the expected texts embed its own display text.
  const ProbeFlowError capacity{ProbeFlowError::Kind::CapacityUnavailable, 3};
  struct Case {
    const char* what;
    std::function<void(ArmRig&)> script;
    std::string text;
  };
  const Case cases[] = {
      {"no room while nothing is in flight",
       [](ArmRig& t) { t.script->start_results.emplace_back(std::nullopt); },
       "waiting probe flow stalled at capacity for sequence 1"},
      {"the start fails",
       [&](ArmRig& t) { t.script->start_results.emplace_back(std::unexpected(capacity)); },
       "waiting probe flow failed: " + probe_runtime::display_text(capacity)},
      {"a transport step fails",
       [&](ArmRig& t) { t.push(std::unexpected(capacity)); },
       "waiting probe flow failed: " + probe_runtime::display_text(capacity)},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh rig; the case runs under the script lock because it edits
    // start_results.
    ArmRig t;
    {
      std::lock_guard lk(t.script->mu);
      c.script(t);
    }
    t.start_task();
    std::optional<WaitingArmEvent> event = t.next_arm_event();
    ASSERT_TRUE(event) << c.what;
    const auto* error = std::get_if<WaitingProbeError>(&event->payload);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(display_text(*error), c.text) << c.what;
    EXPECT_EQ(event->route_generation, 7u);
    ASSERT_TRUE(t.ended()) << c.what;
    EXPECT_TRUE(t.script->is_released()) << c.what;
    EXPECT_EQ(t.tracker->running(), 0u) << c.what;
    // A closed, empty channel after the error shows exactly one message was sent and the sender
    // then dropped.
    EXPECT_EQ(t.arm_events->try_recv().error(), rt::mpsc::TryRecvError::closed) << c.what << ": one message only";
  }
}

TEST_F(StreamTaskTest, AStreamThatEndsOnItsOwnOrFailsWithEventsQueued) {
  // Success without cancellation is a failure of its own.
  task = rt::spawn(rt.ex(), "arm",
                   detail::run_waiting_stream_task_over(
                       inputs(), [](rt::mpsc::Sender<WaitingProbeEvent>, rt::CancellationToken,
                                    std::shared_ptr<WaitingStreamGate>) -> boost::asio::awaitable<std::expected<void, WaitingProbeError>> {
                         // A stream that returns success without any cancellation; the task must
                         // treat it as a failure.
                         co_return std::expected<void, WaitingProbeError>{};
                       }));
  std::optional<WaitingArmEvent> event = next_arm_event();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<WaitingProbeError>(event->payload));
  EXPECT_EQ(display_text(std::get<WaitingProbeError>(event->payload)),
            "waiting probe flow failed: waiting probe flow ended unexpectedly");
  ASSERT_TRUE(ended());
  EXPECT_EQ(tracker->running(), 0u);

  // Events still queued behind a failure are never applied: no report.
  ArmRig t;
  // This stream queues a start and its reply, then fails.
  t.task = rt::spawn(
      t.rt.ex(), "arm",
      detail::run_waiting_stream_task_over(
          t.inputs(), [&t](rt::mpsc::Sender<WaitingProbeEvent> events, rt::CancellationToken,
                           std::shared_ptr<WaitingStreamGate>) -> boost::asio::awaitable<std::expected<void, WaitingProbeError>> {
            (void)events.try_send(WaitingProbeSent{1, t.clock->now()});
            (void)events.try_send(WaitingProbeStep{flow_reply(1, 10ms)});
            co_return std::unexpected(WaitingProbeError::sequence_exhausted());
          }));
  event = t.next_arm_event();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<WaitingProbeError>(event->payload));
  EXPECT_EQ(display_text(std::get<WaitingProbeError>(event->payload)), "waiting probe sequence exhausted");
  ASSERT_TRUE(t.ended());
  EXPECT_EQ(t.arm_events->try_recv().error(), rt::mpsc::TryRecvError::closed);
  // The queued reply was never applied: no reply counted and no report sent.
  EXPECT_EQ(t.counters->read(ProbeSurface::DirectVsOverlayOverlay).replies, 0u);
}

TEST_F(StreamTaskTest, AFullArmChannelPausesProbingAndAClosedOneDropsReports) {
  // An arm channel of one place, so the second report cannot go in.
  start_task(1);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 1; }));
  push(flow_reply(1, 10ms));  // the first report fills the channel
  ASSERT_TRUE(eventually([&] { return arm_events->size() == 1; }));
  advance(50ms);
  ASSERT_TRUE(eventually([&] { return script->started().size() == 2; }));
  push(flow_reply(2, 20ms));  // the jitter appears: a second report, no room for it
  // The task shuts the gate in the turn that applied the reply; the stream,
  // on the task's strand, wakes for its tick only after that turn.
  ASSERT_TRUE(eventually([&] { return counters->read(ProbeSurface::DirectVsOverlayOverlay).replies == 2; }));
  // Moved straight to 250 ms without waiting for sleepers, so the shut gate, not the clock, must
  // be what holds probe 3 back.
  clock->advance(200ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script->started().size(), 2u) << "no probe while the report waits";
  // Taking the first report makes room; the waiting report goes in and the gate opens again.
  ASSERT_TRUE(arm_events->try_recv());
  ASSERT_TRUE(eventually([&] { return arm_events->size() == 1; }));
  ASSERT_TRUE(eventually([&] { return script->started().size() == 3; })) << "probing goes on";

  // Without a receiver the reports go nowhere and the probes go on.
  arm_events.reset();
  for (int i = 0; i < 3; ++i) {
    advance(50ms);
    ASSERT_TRUE(eventually([&] { return script->started().size() == static_cast<std::size_t>(4 + i); }));
    push(flow_reply(static_cast<std::uint64_t>(3 + i), 10ms));
  }
  // A closed arm channel alone does not end the task.
  EXPECT_FALSE(task.is_finished());
  cancel.cancel();
  ASSERT_TRUE(ended());
  EXPECT_EQ(tracker->running(), 0u);
}

TEST_F(StreamTaskTest, TheStreamWaitsForRoomAndEndsQuietlyWhenCancelledThere) {
  // The stream alone over a one-place event channel, so its second delivery must wait.
  auto [tx, rx] = rt::mpsc::channel<WaitingProbeEvent>(1);
  rt::CancellationToken token;
  auto run = rt::spawn(rt.ex(), "stream", run_waiting_probe_stream(std::move(flow), clock->now(), std::move(tx), token, clock));
  ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));  // Sent #1
  push(flow_reply(1, 10ms));  // no room for it
  std::this_thread::sleep_for(5ms);
  // Still one event: the stream waits for room instead of dropping the reply.
  EXPECT_EQ(rx.size(), 1u);
  token.cancel();
  auto result = run.blocking_join();
  ASSERT_TRUE(result);
  // Cancelled while waiting for room, the stream returns success and still releases its flow.
  EXPECT_TRUE(*result) << "cancellation is success";
  EXPECT_TRUE(script->is_released());

  // A receiver that goes away ends the stream at its next delivery.
  ArmRig t;
  auto [tx2, rx2] = rt::mpsc::channel<WaitingProbeEvent>(4);
  // The receiver is closed before the stream runs, so its first delivery, the start of probe 1,
  // fails.
  rx2.close();
  auto closed = rt::spawn(t.rt.ex(), "stream",
                          run_waiting_probe_stream(std::move(t.flow), t.clock->now(), std::move(tx2), t.cancel, t.clock));
  auto ended = closed.blocking_join();
  ASSERT_TRUE(ended);
  // Ending on a closed consumer is an error, unlike cancellation.
  ASSERT_FALSE(*ended);
  EXPECT_EQ(display_text(ended->error()), "waiting probe event consumer closed");
}

TEST(WaitingProbeErrorText, TheFourTexts) {
  EXPECT_EQ(display_text(WaitingProbeError::consumer_closed()), "waiting probe event consumer closed");
  // The largest 64-bit sequence is printed in full.
  EXPECT_EQ(display_text(WaitingProbeError::stalled_at_capacity(18446744073709551615u)),
            "waiting probe flow stalled at capacity for sequence 18446744073709551615");
  EXPECT_EQ(display_text(WaitingProbeError::flow_failed("x")), "waiting probe flow failed: x");
  EXPECT_EQ(display_text(WaitingProbeError::sequence_exhausted()), "waiting probe sequence exhausted");
}

TEST(WaitingStreamLoopback, ARealEchoNodeAnswersAndTheFirstReplyIsReported) {
  // A real echo node on the local machine answers the direct arm's node-echo flow.
  runtime_transport::test::EchoNode node;
  rt::test::TestRuntime rt;
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  // The 50 ms cadence and 200 ms timeout match the stream's own interval and probe timeout.
  runtime_transport::NodeEchoOpening opening{.cadence = util::Duration::from_millis(50),
                                             .response_timeout = util::Duration::from_millis(200),
                                             .rate_limit = 20,
                                             .attempt_limit = 0,
                                             .target = node.address(),
                                             .track_late = true};
  auto opened = rt.run(runtime_transport::connect_node_echo_transport(opening, clock));
  ASSERT_TRUE(opened) << probe_runtime::display_text(opened.error());
  auto tracker = std::make_shared<WaitingArmTracker>();
  auto counters = std::make_shared<probe_observability::ProbeOutcomeCounters>();
  auto [tx, rx] = rt::mpsc::channel<WaitingArmEvent>(16);
  rt::CancellationToken cancel;
  auto task = rt::spawn(rt.ex(), "arm",
                        run_waiting_stream_task({.flow = std::move(*opened),
                                                 .counter_slot = waiting_counter_slot(WaitingArm::Direct),
                                                 .game_id = "cs2",
                                                 .start = clock->now(),
                                                 .arm_tracker = WaitingArmTrackerSlot(tracker),
                                                 .counters = counters,
                                                 .arm_sender = std::move(tx),
                                                 .cancel = cancel,
                                                 .route_generation = 1,
                                                 .destination_kind = kDestinationKindSdr,
                                                 .arm = WaitingArm::Direct,
                                                 .clock = clock}));
  // The slot is counted when made, before the task has run.
  EXPECT_EQ(tracker->running(), 1u);
  std::optional<WaitingArmEvent> first;
  ASSERT_TRUE(eventually([&] {
    auto r = rx.try_recv();
    if (r) first = std::move(*r);
    return first.has_value();
  }));
  auto* report = std::get_if<std::unique_ptr<WaitingWindowReport>>(&first->payload);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->received, 1u);
  EXPECT_TRUE((*report)->rtt_ewma_ms);
  // Under SDR the direct arm's report carries counts but no score.
  EXPECT_FALSE((*report)->score) << "a direct arm under SDR counts only";
  EXPECT_GE(node.requests(), 1u);
  cancel.cancel();
  ASSERT_TRUE(task.blocking_join());
  EXPECT_EQ(tracker->running(), 0u);
  // Replies land on the direct arm's counters, matching its counter slot.
  EXPECT_GE(counters->read(ProbeSurface::DirectVsOverlayDirect).replies, 1u);
}

}  // namespace
}  // namespace tolv::probe_runners
