/*
 * Tests the node-echo transport against a local EchoNode that can echo, drop, delay, duplicate or
 * alter its replies. The fixture opens transports through the test runtime. drain() keeps calling
 * the streaming drive until it returns an empty step, so each test can check the complete event
 * list a start produced. The tests cover table sizing and binding, capacity overflow, answered and
 * timed-out probes, unsent attempts that expire, wire-sequence exhaustion, busy slots, and finite
 * runs that count duplicate and late replies.
 */
#include "transport/probe/runtime_transport/node_echo_transport.hpp"

#include <gtest/gtest.h>


#include "logging/capture.hpp"
#include "networking/probe-runtime/finite_run.hpp"
#include "rt/test_support.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"

namespace tolv::runtime_transport {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using probe_runtime::FlowEvent;
using probe_runtime::FlowReport;
using test::EchoNode;
using Transport = std::unique_ptr<NodeEchoTransport>;

// 15.625 ms is one second divided by 64, which is a cadence of 64 probes per second.
const util::Duration kCadence64 = util::Duration::from_nanos(15'625'000);

NodeEchoOpening opening(const util::SocketAddress& target, util::Duration timeout = util::Duration::from_millis(200),
                        bool late = false, util::Duration cadence = kCadence64) {
  // Fields in order: cadence, response timeout, rate limit of 64, attempt limit 0 (no limit),
  // target, and the late flag.
  return NodeEchoOpening{cadence, timeout, 64, 0, target, late};
}

using test::kind_of;
using test::Recorder;
using test::Seen;

class NodeEchoTest : public ::testing::Test {
 protected:
  rt::test::TestRuntime runtime;
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();

  Transport open(NodeEchoOpening o) {
    auto t = runtime.run(open_node_echo_transport(o, clock));
    // On failure the error text is printed, and a null transport is returned so the test stops at
    // its own assertion.
    EXPECT_TRUE(t) << (t ? "" : probe_runtime::display_text(t.error()));
    return t ? std::move(*t) : nullptr;
  }

  // Drives until the transport is quiet.
  static awaitable<std::vector<FlowEvent>> drain(NodeEchoTransport& t) {
    std::vector<FlowEvent> events;
    for (;;) {
      auto step = co_await t.drive_probe_transport_streaming();
      // An error step is recorded as a test failure and ends the drain, so a test sees its events
      // up to that point.
      if (!step) {
        ADD_FAILURE() << probe_runtime::display_text(step.error());
        break;
      }
      if (!*step) break;
      events.push_back(**step);
    }
    co_return events;
  }

  std::vector<FlowEvent> start_and_drain(NodeEchoTransport& t, LogicalSequence s) {
    // Starts the probe and drains it within a single runtime run, so the send made at start and
    // the drive steps share one executor.
    return runtime.run([](NodeEchoTransport& t, LogicalSequence s) -> awaitable<std::vector<FlowEvent>> {
      auto started = co_await t.start_probe_fanout(s);
      EXPECT_TRUE(started && *started);
      co_return co_await drain(t);
    }(t, s));
  }
};

TEST_F(NodeEchoTest, OpeningSizesTablesAndBindsTheTargetsFamily) {
  EchoNode node;
  auto t = open(opening(node.address()));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->attempt_capacity(), 27u) << "64 per second, 200 ms: ceil(400 / 15.625) + 1";
  EXPECT_EQ(t->correlation_capacity(), 27u);
  EXPECT_TRUE(t->local_address().is_v4());
  // A nonzero port means the bind to port 0 received an ephemeral port.
  EXPECT_NE(t->local_address().port(), 0u);
  EXPECT_TRUE(t->probe_transport_idle());
  EXPECT_EQ(t->pending_attempt_count(), 0u);
  // A transport that was just opened has nothing pending, so even the non-waiting step reports
  // quiet.
  EXPECT_TRUE(std::holds_alternative<probe_runtime::DriveQuiet>(*t->drive_probe_transport()));

  auto v6 = runtime.run(open_node_echo_transport(
      opening(util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 0, 0)), clock));
  // The IPv6 family is checked only when the IPv6 open succeeds.
  if (v6) {
    EXPECT_FALSE((*v6)->local_address().is_v4()) << "an IPv6 target binds [::]:0";
  }
}

TEST_F(NodeEchoTest, OpeningRefusesTimeoutsWhoseDoubleDoesNotFit) {
  const auto target = util::SocketAddress::v4({127, 0, 0, 1}, 9);
  // A timeout of 2^63 units fails at the lifetime step with CapacityOverflow. One unit less gets
  // past that step, and the test expects a later failure of a different kind.
  auto huge = runtime.run(open_node_echo_transport(
      opening(target, util::Duration{std::uint64_t{1} << 63, 0}, false, util::Duration::from_secs(1)), clock));
  ASSERT_FALSE(huge);
  EXPECT_EQ(probe_runtime::display_text(huge.error()), "probe flow capacity exceeds this platform");
  auto just_fits = runtime.run(open_node_echo_transport(
      opening(target, util::Duration{(std::uint64_t{1} << 63) - 1, 0}, false, util::Duration::from_secs(1)), clock));
  ASSERT_FALSE(just_fits);
  EXPECT_NE(just_fits.error().kind, ProbeFlowError::Kind::CapacityOverflow) << "the doubling step passes";
}

TEST_F(NodeEchoTest, OneProbeIsAnsweredAndTheNonWaitingStepChangesNothingWhileNothingIsDue) {
  EchoNode node;
  auto t = open(opening(node.address()));
  auto events = start_and_drain(*t, 1);
  // An echoed probe yields exactly two events: its reply, then its completion.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(kind_of(events[0]), Seen::Reply);
  EXPECT_EQ(kind_of(events[1]), Seen::Completion);
  EXPECT_TRUE(t->probe_transport_idle());

  EchoNode silent(EchoNode::Mode::Drop);
  auto quiet = open(opening(silent.address()));
  // Against a dropping node, the attempt stays Sent until its deadline, so every non-waiting step
  // in the meantime returns DriveWouldBlock.
  ASSERT_TRUE(runtime.run(quiet->start_probe_fanout(1)).value());
  auto first = quiet->drive_probe_transport();  // sends the request
  ASSERT_TRUE(std::holds_alternative<probe_runtime::DriveWouldBlock>(*first));
  EXPECT_EQ(quiet->attempted_sends(), 1u);
  auto again = quiet->drive_probe_transport();
  EXPECT_TRUE(std::holds_alternative<probe_runtime::DriveWouldBlock>(*again));
  EXPECT_EQ(quiet->pending_attempt_count(), 1u);
  // attempted_sends staying at 1 shows the second step did not send the request again.
  EXPECT_EQ(quiet->attempted_sends(), 1u);
  EXPECT_FALSE(quiet->probe_transport_idle());
}

TEST_F(NodeEchoTest, RepliesTheNodeGetsWrongEndAsTimeouts) {
  struct Case {
    const char* what;
    EchoNode::Mode mode;
  };
  for (const Case& c : {Case{"no answer", EchoNode::Mode::Drop}, Case{"answer from another port", EchoNode::Mode::OtherPort},
                        Case{"altered timestamp", EchoNode::Mode::AlterTimestamp}}) {
    SCOPED_TRACE(c.what);
    EchoNode node(c.mode);
    // A 60 ms timeout keeps each case short. Each of these replies fails to match, so the attempt
    // ends only when its deadline reaps it.
    auto t = open(opening(node.address(), util::Duration::from_millis(60)));
    const auto started = clock->now();
    auto events = start_and_drain(*t, 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(kind_of(events[0]), Seen::NoReply);
    EXPECT_EQ(kind_of(events[1]), Seen::Completion);
    // The drain cannot finish before the reply deadline, which is measured from the send.
    EXPECT_GE(clock->now() - started, 60ms) << "the attempt lives until its reply deadline";
    EXPECT_EQ(node.requests(), 1u);
  }
}

TEST_F(NodeEchoTest, AnAttemptNeverSentInTimeIsASendFailureWithoutALogLine) {
  logging::CaptureSink capture;
  EchoNode node;
  // A 1 ms timeout expires during the 20 ms sleep, so the first drive step finds the attempt still
  // in PendingSend and past its deadline.
  auto t = open(opening(node.address(), util::Duration::from_millis(1)));
  auto events = runtime.run([](NodeEchoTransport& t) -> awaitable<std::vector<FlowEvent>> {
    (void)t.start_logical_probe(1);  // started without its send, which the awaitable start makes
    co_await rt::test::sleep_for(20ms);  // the socket is never given a chance before the deadline
    co_return co_await drain(t);
  }(*t));
  // Three events: the TimedOut send failure, the NoReply for the sequence, and its completion.
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(kind_of(events[0]), Seen::SendFailure);
  EXPECT_EQ(std::get<FlowReport>(events[0].kind).error_kind, static_cast<std::uint32_t>(IoErrorKind::TimedOut));
  EXPECT_EQ(std::get<FlowReport>(events[0].kind).os_error, std::nullopt);
  EXPECT_EQ(kind_of(events[1]), Seen::NoReply);
  EXPECT_EQ(node.requests(), 0u);
  // The reap path builds the failure itself without logging, unlike a failed send_to.
  EXPECT_FALSE(capture.contains("node-echo probe send failed"));
}

TEST_F(NodeEchoTest, AnExhaustedWireSequenceEndsTheStepWithBothPrefixes) {
  EchoNode node;
  auto t = open(opening(node.address()));
  // Starting makes registration fail right away. The start holds that error, and the next drive
  // step returns it wrapped in both the transport and the correlation prefix.
  t->correlation_table_for_test().force_next_wire_sequence(0);
  ASSERT_TRUE(runtime.run(t->start_probe_fanout(1)).value());
  auto step = t->drive_probe_transport();
  ASSERT_FALSE(step);
  EXPECT_EQ(probe_runtime::display_text(step.error()),
            "physical probe transport failed: node-echo protocol correlation failed: probe wire sequence space was "
            "exhausted");
}

TEST_F(NodeEchoTest, StartsAreMonotonicAndRefusedWhileTheirSlotIsBusy) {
  EchoNode node(EchoNode::Mode::Drop);
  auto t = open(opening(node.address()));
  ASSERT_TRUE(runtime.run(t->start_probe_fanout(1)).value());
  EXPECT_EQ(t->attempted_sends(), 1u) << "the request left with its start, before any drive step";
  auto repeat = runtime.run(t->start_probe_fanout(1));
  ASSERT_FALSE(repeat);
  // Sequence 1 cannot be started twice, because starts must increase.
  EXPECT_EQ(probe_runtime::display_text(repeat.error()), "logical sequence 1 did not follow 1");
  // With 27 records, (28 - 1) % 27 = 0 is the record still held by sequence 1, which waits for its
  // reply from the dropping node.
  auto same_slot = runtime.run(t->start_probe_fanout(28));
  ASSERT_TRUE(same_slot);
  EXPECT_FALSE(*same_slot) << "slot of 1 is still in use: no start, nothing changed";
  // Sequence 2 maps to record 1, which is free, so it starts normally.
  auto next = runtime.run(t->start_probe_fanout(2));
  ASSERT_TRUE(next && *next);
}

// Finite runs against the node: every sequence ends once, duplicates and
// late replies are reported at most once each, and only with the late flag.
TEST_F(NodeEchoTest, FiniteRunsCountDuplicateAndLateRepliesOnceAndOnlyWithTheLateFlag) {
  struct Case {
    const char* what;
    EchoNode::Mode mode;
    bool late_flag;
    Seen extra;
    bool extra_expected;
  };
  const std::vector<Case> cases = {
      {"duplicates, late flag", EchoNode::Mode::Duplicate, true, Seen::DuplicateReport, true},
      {"duplicates, no late flag", EchoNode::Mode::Duplicate, false, Seen::DuplicateReport, false},
      {"late answers, late flag", EchoNode::Mode::Late, true, Seen::LateReport, true},
      {"late answers, no late flag", EchoNode::Mode::Late, false, Seen::LateReport, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The node answers after 90 ms, well past the 50 ms timeout, so replies arrive after their
    // attempts have expired.
    EchoNode node(c.mode, 90ms);
    const auto timeout = util::Duration::from_millis(50);
    // 400 ms at 50 per second is 20 probes, which is why 20 completions are expected.
    auto schedule = probe_runtime::finite_schedule_from_rate(util::Duration::from_millis(400), 50, timeout).value();
    auto t = open(NodeEchoOpening{schedule.cadence, timeout, schedule.rate_limit_pps, 0, node.address(), c.late_flag});
    Recorder recorder;
    auto result = runtime.run(
        probe_runtime::run_finite_probe(std::move(t), schedule, rt::CancellationToken(), recorder, clock));
    ASSERT_TRUE(result);
    EXPECT_EQ(recorder.count(Seen::Completion), 20u);
    // Every recorded key must appear exactly once, so no kind of event is reported twice for one
    // sequence.
    for (const auto& [key, n] : recorder.seen) EXPECT_EQ(n, 1u) << "sequence " << key.first;
    if (c.extra_expected) {
      EXPECT_GE(recorder.count(c.extra), 1u);
    } else {
      EXPECT_EQ(recorder.count(c.extra), 0u);
    }
    if (c.mode == EchoNode::Mode::Late) {
      // A late node's replies always miss the deadline, so no probe counts as answered.
      EXPECT_EQ(recorder.count(Seen::Reply), 0u);
    }
  }
}

TEST_F(NodeEchoTest, FourSecondRunAt64PerSecond) {
  const auto timeout = util::Duration::from_millis(200);
  // 4 s at 64 per second is 256 probes. Replies from another port never match, so all 256 end as
  // NoReply.
  auto schedule = probe_runtime::finite_schedule_from_rate(util::Duration::from_secs(4), 64, timeout).value();
  for (const auto& [mode, replies] : {std::pair{EchoNode::Mode::Echo, 256u}, std::pair{EchoNode::Mode::OtherPort, 0u}}) {
    EchoNode node(mode);
    auto t = open(NodeEchoOpening{schedule.cadence, timeout, schedule.rate_limit_pps, 0, node.address(), false});
    Recorder recorder;
    ASSERT_TRUE(runtime.run(
        probe_runtime::run_finite_probe(std::move(t), schedule, rt::CancellationToken(), recorder, clock)));
    EXPECT_EQ(recorder.sent, 256u);
    EXPECT_EQ(recorder.count(Seen::Reply), replies);
    EXPECT_EQ(recorder.count(Seen::NoReply), 256u - replies);
    // The node receives every request in both modes, so the difference in replies comes from
    // matching alone.
    EXPECT_EQ(node.requests(), 256u);
  }
}

}  // namespace
}  // namespace tolv::runtime_transport
