/*
 * Tests how a logical flow folds the per-copy outcomes of a probe into an ordered stream of flow
 * events. It also covers when ring slots can be reused, how priority resolutions jump the queue,
 * how creation fails, and the texts of flow and transport errors. Helper factories build one
 * outcome of each kind with fixed times. describe turns each event into a short string, so every
 * case can state its whole expected sequence. A probe's events end with a done marker, and its
 * slot is freed only when that marker is taken.
 */
#include "networking/probe-runtime/flow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv::probe_runtime {
namespace {

using namespace std::chrono_literals;

// One hour past the Instant epoch, so send and reply times stay away from the zero value.
const Instant t0 = Instant{} + 1h;

// The reply's rtt is always 12ms (reply at t0 + 12ms). Passing first as false makes the slot
// completion a Duplicate, and reordered is carried into the event.
CopyOutcome replied(LogicalSequence s, std::uint16_t target, bool first = true, bool reordered = false) {
  return {s, target, CopyReplied{t0, t0 + 12ms, {first ? SlotCompletion::Kind::First : SlotCompletion::Kind::Duplicate,
                                                 reordered},
                                 std::nullopt}};
}
CopyOutcome timed_out(LogicalSequence s, std::uint16_t target) { return {s, target, CopyTimedOut{}}; }
// Late replies always carry target 0. completed is passed through as the late reply's flag, which
// the table shows is ignored when set.
CopyOutcome late(LogicalSequence s, std::uint16_t code, std::uint16_t value, bool completed = false) {
  return {s, 0, CopyLateReply{completed, code, value}};
}
CopyOutcome send_failed(LogicalSequence s, std::uint16_t target) {
  return {s, target, CopySendFailed{SendFailureDetails{0, 0, 111, 3}}};
}

// A short text per event, so a table can state whole sequences.
std::string describe(const FlowEvent& e) {
  const std::string s = std::to_string(e.sequence);
  // A FlowReply shows its reordered flag and the debug form of its rtt.
  if (const auto* r = std::get_if<FlowReply>(&e.kind)) {
    return "reply " + s + (r->reordered ? " reordered" : "") + " " + util::debug_text(r->rtt);
  }
  if (std::holds_alternative<FlowNoReply>(e.kind)) return "no reply " + s;
  if (const auto* r = std::get_if<FlowReport>(&e.kind)) {
    // Indexed by the integer value of the report subkind, so this order must match the enum: late,
    // duplicate, send failure.
    static const char* kinds[] = {"late", "duplicate", "send failure"};
    return std::string(kinds[static_cast<int>(r->subkind)]) + " " + s + " code " + std::to_string(r->code) +
           " value " + std::to_string(r->value);
  }
  // Any other event kind is taken to be the completion marker.
  return "done " + s;
}

// Takes events until next_flow_event returns none; the result is empty when nothing is queued.
std::vector<std::string> drain(LogicalFlow& flow) {
  std::vector<std::string> out;
  while (auto e = next_flow_event(flow)) out.push_back(describe(*e));
  return out;
}

TEST(LogicalFlow, FoldsCopyOutcomesIntoOrderedEvents) {
  struct Case {
    const char* name;
    std::vector<CopyOutcome> outcomes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"first replies, second times out",
       {replied(1, 0), timed_out(1, 1)},
       {"reply 1 12ms", "done 1"}},
      {"both time out", {timed_out(1, 0), timed_out(1, 1)}, {"no reply 1", "done 1"}},
      {"a late reply is held until the probe ends unanswered",
       {timed_out(1, 0), late(1, 7, 9), timed_out(1, 1)},
       {"no reply 1", "late 1 code 7 value 9", "done 1"}},
      {"a reply discards the held late report",
       {late(1, 7, 9), replied(1, 1), timed_out(1, 0)},
       {"reply 1 12ms", "done 1"}},
      {"a late reply after the first reply is dropped", {replied(1, 0), late(1, 7, 9), timed_out(1, 1)},
       {"reply 1 12ms", "done 1"}},
      {"late with the completed flag is ignored", {late(1, 7, 9, true), timed_out(1, 0), timed_out(1, 1)},
       {"no reply 1", "done 1"}},
      {"a second outcome for a target and an unknown target change nothing",
       {replied(1, 0), replied(1, 0), timed_out(1, 0), timed_out(1, 3), timed_out(1, 1)},
       {"reply 1 12ms", "done 1"}},
      {"a reply that was not first resolves its target without a reply",
       {replied(1, 0, false), replied(1, 1, true, true)},
       {"reply 1 reordered 12ms", "done 1"}},
      {"only the first send failure is reported",
       {send_failed(1, 0), send_failed(1, 1)},
       {"send failure 1 code 0 value 0", "no reply 1", "done 1"}},
      {"duplicates are reported at once", {{1, 0, CopyDuplicateReply{0x0003'0005}}},
       {"duplicate 1 code 5 value 196613"}},
      {"outcomes of a sequence that never started", {replied(2, 0), timed_out(2, 1)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh flow of 4 slots and 2 targets with only sequence 1 claimed, so
    // outcomes for any other sequence find no live probe.
    LogicalFlow flow = new_logical_flow(4, 2).value();
    ASSERT_TRUE(claim_flow_slot(flow, 1));
    for (const auto& o : c.outcomes) handle_copy_outcome(flow, o);
    // Take the held-late case as an example. Target 0's timeout leaves target 1 open, so the late
    // report is held. Target 1's timeout then ends the probe unanswered, giving no reply, then the
    // held late report, then done.
    EXPECT_EQ(drain(flow), c.events);
  }
}

TEST(LogicalFlow, SlotsAreReusedOnlyAfterTheCompletionMarkerIsTaken) {
  // Two slots for one target, so sequences 1 and 3 compete for one slot; 3 can claim it only after
  // 1's done marker is taken.
  LogicalFlow flow = new_logical_flow(2, 1).value();
  EXPECT_TRUE(flow.all_slots_free());
  ASSERT_TRUE(claim_flow_slot(flow, 1));
  ASSERT_TRUE(claim_flow_slot(flow, 2));
  EXPECT_FALSE(claim_flow_slot(flow, 3)) << "slot of 1 is live";
  handle_copy_outcome(flow, timed_out(1, 0));
  // One timeout resolves the only target, but the slot stays held until the marker is drained.
  EXPECT_FALSE(claim_flow_slot(flow, 3)) << "finished, marker not taken";
  EXPECT_EQ(describe(*next_flow_event(flow)), "no reply 1");
  EXPECT_FALSE(claim_flow_slot(flow, 3));
  EXPECT_EQ(describe(*next_flow_event(flow)), "done 1");
  EXPECT_TRUE(claim_flow_slot(flow, 3));

  // A late outcome for a sequence whose slot moved on is reported at once.
  handle_copy_outcome(flow, late(1, 4, 2));
  // Sequence 1's slot now belongs to 3, so the late report for 1 is not held and comes out at
  // once.
  EXPECT_EQ(drain(flow), (std::vector<std::string>{"late 1 code 4 value 2"}));
  // Sequences 2 and 3 are still live.
  EXPECT_FALSE(flow.all_slots_free());
  handle_copy_outcome(flow, timed_out(2, 0));
  handle_copy_outcome(flow, replied(3, 0));
  // Each sequence gives its result and then its done marker, in the order the outcomes arrived.
  EXPECT_EQ(drain(flow), (std::vector<std::string>{"no reply 2", "done 2", "reply 3 12ms", "done 3"}));
  EXPECT_TRUE(flow.all_slots_free());
  EXPECT_TRUE(flow.queues_empty());

  // A late outcome for a sequence that finished unanswered, marker still queued.
  ASSERT_TRUE(claim_flow_slot(flow, 4));
  handle_copy_outcome(flow, timed_out(4, 0));
  handle_copy_outcome(flow, late(4, 1, 1));
  // This late outcome arrives after the probe has ended unanswered, while its events are still
  // queued, so it lands behind them, after the done marker.
  EXPECT_EQ(drain(flow), (std::vector<std::string>{"no reply 4", "done 4", "late 4 code 1 value 1"}));
}

TEST(LogicalFlow, ImmediateSendFailuresJumpAheadOfQueuedEvents) {
  // Four slots for one target, so three sequences can be live at once.
  LogicalFlow flow = new_logical_flow(4, 1).value();
  ASSERT_TRUE(claim_flow_slot(flow, 1));
  ASSERT_TRUE(claim_flow_slot(flow, 2));
  ASSERT_TRUE(claim_flow_slot(flow, 3));
  handle_copy_outcome(flow, replied(1, 0));                         // normal queue
  resolve_copy(flow, 2, 0, std::nullopt, std::nullopt, true);      // priority, appended
  resolve_copy(flow, 3, 0, std::nullopt, SendFailureDetails{}, true);  // priority, in front
  // Sequence 3 comes first and sequence 2 second, with the normally queued reply of 1 last, even
  // though 1 was resolved first.
  EXPECT_EQ(drain(flow), (std::vector<std::string>{"send failure 3 code 0 value 0", "no reply 3", "done 3",
                                                   "no reply 2", "done 2", "reply 1 12ms", "done 1"}));
}

TEST(LogicalFlow, ReleasingAFailedStartFreesTheSlot) {
  // One slot, three targets.
  LogicalFlow flow = new_logical_flow(1, 3).value();
  ASSERT_TRUE(claim_flow_slot(flow, 1));
  handle_copy_outcome(flow, timed_out(1, 0));
  // Releasing the slot of an unfinished probe discards its partial state, so target 0's earlier
  // timeout does not carry over to sequence 2.
  release_flow_slot(flow, 1);
  EXPECT_TRUE(flow.all_slots_free());
  ASSERT_TRUE(claim_flow_slot(flow, 2));
  handle_copy_outcome(flow, timed_out(2, 0));  // its bit was cleared with the release
  handle_copy_outcome(flow, timed_out(2, 1));
  handle_copy_outcome(flow, timed_out(2, 2));
  // Sequence 2 needs all three targets, so no event exists until the third timeout.
  EXPECT_EQ(drain(flow), (std::vector<std::string>{"no reply 2", "done 2"}));
}

TEST(LogicalFlow, ManyTargetsUseWholeBitmapWords) {
  LogicalFlow flow = new_logical_flow(2, 130).value();
  ASSERT_TRUE(claim_flow_slot(flow, 1));
  // Each of the 130 targets times out once. The repeat for target 64 changes nothing, so exactly
  // one no reply and one done come out.
  for (std::uint16_t t = 0; t < 130; ++t) handle_copy_outcome(flow, timed_out(1, t));
  handle_copy_outcome(flow, timed_out(1, 64));
  EXPECT_EQ(drain(flow), (std::vector<std::string>{"no reply 1", "done 1"}));
}

TEST(LogicalFlow, CreationErrors) {
  struct Case {
    std::uint64_t slots;
    std::size_t targets;
    const char* text;
  };
  // The last two rows cover capacity. 2^62 slots by 65535 targets is a size the platform cannot
  // hold, so the error is CapacityOverflow. 2^60 slots for one target fits in size but cannot be
  // reserved, so the error is CapacityUnavailable, carrying the slot count 2^60.
  const Case cases[] = {
      {4, 0, "logical probe flow requires at least one target"},
      {4, 65536, "logical probe flow target count 65536 exceeds u16"},
      {std::uint64_t{1} << 62, 65535, "probe flow capacity exceeds this platform"},
      {std::uint64_t{1} << 60, 1, "could not reserve 1152921504606846976 probe runtime slots"},
  };
  for (const auto& c : cases) {
    const auto flow = new_logical_flow(c.slots, c.targets);
    ASSERT_FALSE(flow.has_value());
    EXPECT_EQ(display_text(flow.error()), c.text);
  }
}

TEST(ProbeFlowErrors, TextsAndDebugForms) {
  using K = ProbeTransportError::Kind;
  struct Case {
    ProbeFlowError e;
    const char* text;
    const char* debug;
  };
  // A transport error that the table wraps in a flow error, to check that both texts nest.
  const ProbeTransportError exhausted =
      ProbeTransportError::correlation_failed({ProbeProtocolError::Kind::WireSequenceExhausted});
  const Case cases[] = {
      {ProbeFlowError::of(ProbeFlowError::Kind::NoTargets), "logical probe flow requires at least one target",
       "NoTargets"},
      {ProbeFlowError::too_many_targets(65536), "logical probe flow target count 65536 exceeds u16",
       "TooManyTargets { count: 65536 }"},
      {ProbeFlowError::non_monotonic(4, 3), "logical sequence 3 did not follow 4",
       "NonMonotonicSequence { previous: 4, attempted: 3 }"},
      {ProbeFlowError::transport_failed(exhausted),
       "physical probe transport failed: node-echo protocol correlation failed: probe wire sequence space was "
       "exhausted",
       "Transport(Correlation(WireSequenceExhausted))"},
      {ProbeFlowError::of(ProbeFlowError::Kind::CapacityOverflow), "probe flow capacity exceeds this platform",
       "CapacityOverflow"},
      {ProbeFlowError::capacity_unavailable(27), "could not reserve 27 probe runtime slots",
       "CapacityUnavailable { requested: 27 }"},
      {ProbeFlowError::timeout_mismatch(Duration::from_millis(200), Duration::from_nanos(15'625'000)),
       "flow timeout 200ms does not match transport timeout 15.625ms",
       "TransportTimeoutMismatch { flow: 200ms, transport: 15.625ms }"},
      {ProbeFlowError::incomplete_fanout_start(2), "physical transport omitted fanout start result for copy 2",
       "IncompleteFanoutStart { copy_index: 2 }"},
      {ProbeFlowError::schedule_failed(ProbeScheduleError::CorrelationCapacityOverflow),
       "probe correlation capacity exceeds u64", "Schedule(CorrelationCapacityOverflow)"},
  };
  // Each flow error is checked in both forms. Durations print in milliseconds, fractional when
  // needed, so 15'625'000 ns shows as 15.625ms.
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.e), c.text);
    EXPECT_EQ(debug_text(c.e), c.debug);
  }

  // Display texts of transport kinds with no flow wrapper. The correlation rows also check that
  // the protocol error's own fields reach its text, e.g. a capacity of 27.
  const std::pair<ProbeTransportError, const char*> transport[] = {
      {{K::WrongTargetKind}, "TOLV probe transport received the wrong target kind"},
      {{K::CapacityOverflow}, "TOLV probe transport capacity exceeds this platform"},
      {{K::LiveSlotCollision}, "TOLV probe transport reused a live correlation slot"},
      {{K::OverlayEncodeFailed}, "overlay probe codec failed"},
      {{K::OverlaySequenceExhausted}, "overlay probe logical sequence exhausted"},
      {{K::OverlayResultChannelClosed}, "overlay probe result channel closed"},
      {{K::OverlayResultChannelUnavailable}, "overlay probe result channel could not accept a reserved completion"},
      {{K::DispatcherCapacityUnavailable}, "could not reserve overlay dispatcher capacity"},
      {ProbeTransportError::correlation_failed({ProbeProtocolError::Kind::CapacityUnavailable, 27}),
       "node-echo protocol correlation failed: probe correlation capacity 27 could not be allocated"},
      {ProbeTransportError::correlation_failed({ProbeProtocolError::Kind::DuplicateReplyKey}),
       "node-echo protocol correlation failed: probe protocol produced duplicate reply correlation key"},
      {ProbeTransportError::correlation_failed({ProbeProtocolError::Kind::InvalidEncodedLength, 0, 64, 63}),
       "node-echo protocol correlation failed: probe protocol encoded 64 bytes into 63 bytes of storage"},
  };
  for (const auto& [e, text] : transport) EXPECT_EQ(display_text(e), text);
  // The socket setup text embeds the system's message for the code, so the expectation builds that
  // message the same way instead of writing it out.
  const auto refused = ProbeTransportError::socket_setup(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(display_text(refused), "node-echo socket setup failed: " + std::make_error_code(std::errc::connection_refused).message());
  // Kinds without a payload debug-print as their bare name.
  EXPECT_EQ(debug_text(ProbeTransportError{K::LiveSlotCollision}), "LiveSlotCollision");
}

}  // namespace
}  // namespace tolv::probe_runtime
