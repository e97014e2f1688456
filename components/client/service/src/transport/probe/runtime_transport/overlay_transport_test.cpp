/*
 * Tests for the overlay probe transport, run against loopback entry nodes. The fixture opens one
 * overlay socket and spawns a pump task that passes replies from that socket into the shared
 * registry and client state. Each test builds an opening with `opening`, opens a transport with
 * `open`, and then either runs it to completion with `run` or drives it by hand from a coroutine.
 * `run` also checks that dropping the transport leaves the registry empty. The destructor cancels
 * the pump and joins it before the members it uses are destroyed.
 */
#include "transport/probe/runtime_transport/overlay_transport.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "networking/probe-runtime/finite_run.hpp"
#include "overlay_socket/overlay_socket.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "transport/probe/runtime_transport/echo_node_test_support.hpp"
#include "transport/probe/runtime_transport/overlay_pump_test_support.hpp"

namespace tolv::runtime_transport {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using test::EntryNode;
using test::Recorder;
using test::Seen;
using Mode = OverlayCopyMode::Mode;

// Default response timeout for the openings built below.
const util::Duration k100ms = util::Duration::from_millis(100);

// Addresses copies to the node's loopback address under the given route id with a fixed target
// tag, so each node can be checked for the route id it was sent.
OverlayTarget target_of(const EntryNode& node, std::uint64_t route_id) {
  return OverlayTarget{node.address(), route_id, {0xA, 0xB, 0xC, 0xD}};
}

class OverlayTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the socket is opened before the pump that
  // reads it. The pump gets a clone of pump_token so the destructor can stop it.
  OverlayTest() {
    socket = overlay_socket::open_overlay_socket(runtime.ex()).value();
    pump = rt::spawn(runtime.ex(), "overlay pump",
                     test::pump_overlay_replies(socket, registry, state, pump_token.clone()));
  }
  // Cancel comes before join, or the join would wait on a pump that never ends. Both happen before
  // socket, registry and state are destroyed.
  ~OverlayTest() override {
    pump_token.cancel();
    (void)pump.blocking_join();
  }

  // Takes the cadence from the same rate of 50 and the same timeout that `run` later uses to
  // rebuild the schedule from the transport's own response timeout, so the opening and the run
  // agree.
  OverlayOpening opening(std::vector<ProbeTarget> targets, OverlayCopyMode mode = {}, bool late = false,
                         util::Duration timeout = k100ms) {
    return OverlayOpening{std::move(targets), schedule(timeout).cadence, timeout, 50, 0, late, mode, false};
  }
  // At 50 probes per second the default 200 ms length gives the 10 logical probes the tests count
  // on. A 400 ms length gives 20.
  static probe_runtime::ProbeSchedule schedule(util::Duration timeout, util::Duration length = util::Duration::from_millis(200)) {
    return probe_runtime::finite_schedule_from_rate(length, 50, timeout).value();
  }
  // Records a non-fatal failure with the error text and returns nullptr, so tests that go on to
  // dereference the transport first assert on it.
  std::unique_ptr<OverlayTransport> open(OverlayOpening o) {
    auto t = open_overlay_probe_transport(registry, socket, state, std::move(o), clock);
    EXPECT_TRUE(t) << (t ? "" : probe_runtime::display_text(t.error()));
    return t ? std::move(*t) : nullptr;
  }
  // The transport is moved into the run and dropped when the run ends. That is why the registry
  // must then hold no entries and no reserved capacity.
  Recorder run(std::unique_ptr<OverlayTransport> t, util::Duration length = util::Duration::from_millis(200)) {
    Recorder recorder;
    const auto sched = schedule(t->flow_timing().response_timeout, length);
    auto result = runtime.run(
        probe_runtime::run_finite_probe(std::move(t), sched, rt::CancellationToken(), recorder, clock));
    EXPECT_TRUE(result);
    EXPECT_EQ(registry->entry_count(), 0u) << "a dropped transport leaves nothing registered";
    EXPECT_EQ(registry->reserved_total(), 0u);
    return recorder;
  }

  // Declared first so it is destroyed last, after every member that was created on its executor.
  rt::test::TestRuntime runtime;
  std::shared_ptr<const rt::Clock> clock = state::system_state_clock();
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(77, clock);
  // Shares the test clock with the state and the transports.
  std::shared_ptr<overlay_probe::OverlayProbeRegistry> registry =
      std::make_shared<overlay_probe::OverlayProbeRegistry>(clock);
  SharedUdpSocket socket;
  // Cancelling this token ends the pump task.
  rt::CancellationToken pump_token;
  rt::JoinHandle<void> pump;
};

// Each logical probe sends one copy to every target, but only one completion and one reply count
// per probe: 10 of each from 10 probes, while each node receives 10 copies.
TEST_F(OverlayTest, PlainCopiesGoToEveryTargetAndTheFirstReplyCounts) {
  EntryNode a({.first_word = 300, .second_word = 2});
  EntryNode b;
  auto r = run(open(opening({target_of(a, 1), target_of(b, 2)})));
  EXPECT_EQ(r.count(Seen::Completion), 10u);
  EXPECT_EQ(r.count(Seen::Reply), 10u);
  EXPECT_EQ(a.received().size(), 10u);
  EXPECT_EQ(b.received().size(), 10u);
  EXPECT_EQ(a.received()[0].route_id, 1u);
  EXPECT_EQ(b.received()[0].route_id, 2u);
  std::set<std::uint64_t> keys;
  for (const auto& got : a.received()) keys.insert(got.copy_key);
  for (const auto& got : b.received()) keys.insert(got.copy_key);
  // Twenty copies across both nodes must give 20 distinct copy keys.
  EXPECT_EQ(keys.size(), 20u) << "every copy has a key of its own";
  // Replies with value 0 must carry node a's configured first_word, 300, as their terminal.
  for (const auto& reply : r.replies) {
    if (reply.value == 0) {
      EXPECT_TRUE(reply.terminal && reply.terminal->value == 300);
    }
  }
}

// Each case must end every one of the 20 probes (400 ms at 50 per second) in exactly one NoReply.
// Only the late-flag case may report the late reply.
TEST_F(OverlayTest, RepliesFromAnotherPortOrAfterTheTimeoutEndAsTimeouts) {
  struct Case {
    const char* what;
    EntryNode::Behaviour behaviour;
    bool late_flag;
    std::size_t late_reports_at_least;
  };
  const std::vector<Case> cases = {
      {"another port", {.other_port = true}, false, 0},
      {"late, no late flag", {.late_by = 90ms}, false, 0},
      {"late, late flag", {.late_by = 90ms}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EntryNode node(c.behaviour);
    // The 50 ms timeout is shorter than the 90 ms delay, so the delayed replies arrive after the
    // deadline.
    auto r = run(open(opening({target_of(node, 1)}, {}, c.late_flag, util::Duration::from_millis(50))),
                 util::Duration::from_millis(400));
    EXPECT_EQ(r.count(Seen::Reply), 0u);
    EXPECT_EQ(r.count(Seen::NoReply), 20u);
    // No sequence may get two outcomes, for example a timeout followed by a reply.
    for (const auto& [key, n] : r.seen) EXPECT_EQ(n, 1u) << "sequence " << key.first;
    EXPECT_GE(r.count(Seen::LateReport), c.late_reports_at_least);
    if (!c.late_flag) {
      EXPECT_EQ(r.count(Seen::LateReport), 0u);
    }
  }
}

// For each forced loss-mitigation word, the case lists how many copies a start plans and the delay
// of its last copy. Then a full run checks that all copies go out and that the delay is counted in
// the round trip.
TEST_F(OverlayTest, MitigatedPlansSendTheirCopiesAndCountTheDelayIntoTheRoundTrip) {
  struct Case {
    const char* what;
    bool two_routes;
    std::uint64_t word;
    std::size_t copies;
    std::uint32_t delay_ms;
    std::uint32_t answered;  // copies the node answers (bit per copy index)
  };
  const std::vector<Case> cases = {
      {"one route, field 0: 10 ms", false, 1, 2, 10, 0b10},
      {"one route, delayed copy off", false, 1 | 0x40, 1, 0, 0b1},
      {"two routes, field 31: 30 ms", true, 1 | 31 << 1, 3, 30, 0b100},
      {"two routes, delayed copy off", true, 1 | 0x40, 2, 0, 0b11},
      {"two routes, field 1: no delay", true, 1 | 1 << 1, 3, 0, 0b100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The forced word stays in the fixture's state and is overwritten by each case.
    state->sessions().force_loss_mitigation_word_for_test(c.word);
    // ignored_copies holds the complement of the answered bits, so each node answers only the copy
    // indices set in `answered`.
    EntryNode active({.ignored_copies = ~c.answered});
    EntryNode alternate({.ignored_copies = ~c.answered});
    std::vector<ProbeTarget> targets{target_of(active, 1)};
    if (c.two_routes) targets.push_back(target_of(alternate, 2));

    auto probe = open(opening(targets, OverlayCopyMode{Mode::Mitigated}));
    // A single start checks the plan without sending it. Dropping the transport then discards the
    // planned copies, so they do not add to the node counts below.
    ASSERT_TRUE(probe->start_logical_probe(1).value());
    EXPECT_EQ(probe->pending_attempt_count(), c.copies);
    EXPECT_EQ(probe->last_copy_delay_ms(), c.delay_ms);
    probe.reset();

    auto r = run(open(opening(targets, OverlayCopyMode{Mode::Mitigated})));
    EXPECT_EQ(active.received().size() + alternate.received().size(), 10 * c.copies)
        << "the probe started above was dropped unsent";
    EXPECT_EQ(r.count(Seen::Reply), 10u);
    // Only the delayed copy is answered where one is planned: its round trip
    // counts from the probe's start.
    for (const auto& reply : r.replies) EXPECT_GE(reply.rtt.to_chrono(), std::chrono::milliseconds(c.delay_ms));
  }
}

// A start sends its copies itself; a drive step already waiting (here for a
// copy's 1 s deadline) is woken for the delayed copy of a later start, which
// leaves 10 ms after that start and not at the older deadline.
TEST_F(OverlayTest, AStartSendsAtOnceAndAWaitingDriveStepSendsTheNextDelayedCopyInTime) {
  state->sessions().force_loss_mitigation_word_for_test(1);  // one route: copy 0 now, copy 1 after 10 ms
  EntryNode node({.ignored_copies = ~0b10u});                 // only delayed copies are answered
  // The 1 s timeout puts copy 0's deadline far beyond the 10 ms delay, so a step that is waiting
  // for that deadline must be woken early.
  auto t = open(opening({target_of(node, 1)}, OverlayCopyMode{Mode::Mitigated}, false, util::Duration::from_secs(1)));
  ASSERT_TRUE(t);
  struct Steps {
    bool sent_at_start = false;
    std::optional<probe_runtime::FlowEvent> first, second;
    std::chrono::steady_clock::duration second_after_start{};
  };
  auto seen = std::make_shared<Steps>();
  auto task = [](OverlayTransport& t, std::shared_ptr<Steps> seen) -> awaitable<void> {
    auto started = co_await t.start_probe_fanout(1);
    EXPECT_TRUE(started && *started);
    seen->sent_at_start = t.last_wire_send() && t.last_wire_send()->sequence == 1;
    auto first = co_await t.drive_probe_transport_streaming();  // the reply to probe 1's delayed copy
    if (first && *first) seen->first = **first;
    // The next step waits for probe 1's copy 0 (1 s) while probe 2 starts.
    auto later = [](OverlayTransport& t, std::shared_ptr<Steps> seen) -> awaitable<void> {
      co_await rt::test::sleep_for(20ms);
      const auto at = std::chrono::steady_clock::now();
      auto op = t.start_probe_fanout(2);
      EXPECT_TRUE((co_await std::move(op)).value());
      seen->second_after_start = -at.time_since_epoch();
    };
    auto drive = t.drive_probe_transport_streaming();
    auto start = later(t, seen);
    // The && operator awaits both operations concurrently and finishes only when both have
    // finished.
    auto both = std::move(drive) && std::move(start);
    auto second = co_await std::move(both);
    seen->second_after_start += std::chrono::steady_clock::now().time_since_epoch();
    if (second && *second) seen->second = **second;
  };
  ASSERT_TRUE(rt::spawn(runtime.ex(), "overlay drive", task(*t, seen)).blocking_join());
  EXPECT_TRUE(seen->sent_at_start) << "copy 0 left with its start";
  ASSERT_TRUE(seen->first && seen->second);
  EXPECT_EQ(seen->first->sequence, 1u);
  EXPECT_EQ(test::kind_of(*seen->first), Seen::Reply);
  EXPECT_EQ(seen->second->sequence, 2u) << "the step slept until probe 1's deadline";
  EXPECT_EQ(test::kind_of(*seen->second), Seen::Reply);
  // Well under probe 1's 1 s deadline, so the waiting step was woken by probe 2's start.
  EXPECT_LT(seen->second_after_start, 500ms);
}

// The first reply a streaming drive step hands out, or none once it reports
// nothing pending.
awaitable<std::optional<std::chrono::nanoseconds>> next_reply(OverlayTransport& t) {
  for (;;) {
    auto op = t.drive_probe_transport_streaming();
    auto step = co_await std::move(op);
    // An error, or a step that reports nothing pending, ends the search. Events that are not
    // replies loop back for another step.
    if (!step || !*step) co_return std::nullopt;
    if (const auto* reply = std::get_if<probe_runtime::FlowReply>(&(*step)->kind)) co_return reply->rtt.to_chrono();
  }
}

// When replies are not held, the streaming step wakes with the reply. When they are held, it must
// not wake, and a later non-waiting take-in must still report the round trip measured up to the
// reply's arrival.
TEST_F(OverlayTest, HeldRepliesWaitForTheTakeInAndKeepTheirArrivalTimes) {
  struct Case {
    bool held;
    bool woke_before_take_in;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.held ? "held" : "not held");
    EntryNode node;
    auto t = open(opening({target_of(node, 1)}, {}, false, util::Duration::from_secs(1)));
    ASSERT_TRUE(t);
    t->hold_replies(c.held);
    struct Seen {
      std::optional<std::chrono::nanoseconds> before, after;
    };
    auto seen = std::make_shared<Seen>();
    auto task = [](OverlayTransport& t, std::shared_ptr<Seen> seen, bool held) -> awaitable<void> {
      auto start = t.start_probe_fanout(1);
      EXPECT_TRUE((co_await std::move(start)).value());
      // Loopback answers within the held wait many times over; the copy's
      // deadline (1 s) comes after it.
      auto first = next_reply(t) || rt::test::sleep_for(held ? 600ms : 5s);
      auto got = co_await std::move(first);
      if (got.index() == 0) {
        seen->before = std::get<0>(got);
        co_return;
      }
      // Taken in as the probe loop does on its tick: drive steps that never wait.
      for (int step = 0; step < 16 && !seen->after; ++step) {
        auto d = t.drive_probe_transport();
        if (!d) break;
        const auto* event = std::get_if<probe_runtime::FlowEvent>(&*d);
        if (event == nullptr) continue;
        if (const auto* reply = std::get_if<probe_runtime::FlowReply>(&event->kind)) seen->after = reply->rtt.to_chrono();
      }
    };
    ASSERT_TRUE(rt::spawn(runtime.ex(), "overlay drive", task(*t, seen, c.held)).blocking_join());
    EXPECT_EQ(seen->before.has_value(), c.woke_before_take_in);
    const auto rtt = seen->before ? seen->before : seen->after;
    ASSERT_TRUE(rtt) << "the reply never came";
    // In the held case the take-in happens after the 600 ms sleep, so a round trip under 500 ms
    // shows the arrival time was kept.
    EXPECT_LT(*rtt, 500ms) << "the round trip ends at the reply's arrival, not at its take-in";
  }
}

// An independent outbound loss rule on route 5 at 0 % lets all 10 copies through, and at 100 %
// drops every copy before it is sent.
TEST_F(OverlayTest, ChaosLossOfNoneOrAllCopies) {
  for (const auto& [percent, replies] : {std::pair{0, 10u}, std::pair{100, 0u}}) {
    SCOPED_TRACE(percent);
    EntryNode node;
    state::ChaosState chaos;
    state::ChaosPathRule rule;
    rule.route_id = 5;
    rule.outbound = overlay_protocol::ChaosLossIndependent{static_cast<std::uint8_t>(percent)};
    chaos.path_rules.push_back(rule);
    state->probing().chaos_config().store(chaos);
    auto r = run(open(opening({target_of(node, 5)})));
    EXPECT_EQ(r.count(Seen::Reply), replies);
    EXPECT_EQ(node.received().size(), replies) << "a dropped copy never reaches the socket";
  }
}

// A copy is stamped only when both the opening's stamp flag and the send-stamp setting allow it,
// as the three cases show. Unstamped copies carry 0.
TEST_F(OverlayTest, RequestsAreStampedOnlyWhileTheSettingSaysSo) {
  struct Case {
    bool flag;
    std::uint16_t setting;
    bool stamped;
  };
  for (const Case& c : {Case{true, 0x000A, false}, Case{true, 0x010A, true}, Case{false, 0x010A, false}}) {
    SCOPED_TRACE(c.setting);
    state->packet_path().set_send_stamp_setting(c.setting);
    EntryNode node;
    auto o = opening({target_of(node, 1)});
    o.stamp = c.flag;
    run(open(o));
    ASSERT_FALSE(node.received().empty());
    for (const auto& got : node.received()) {
      if (c.stamped) {
        EXPECT_EQ(got.stamp >> 24, 11u) << "index 10, plus one";
      } else {
        EXPECT_EQ(got.stamp, 0u);
      }
    }
  }
}

TEST_F(OverlayTest, AnExhaustedLogicalIdFailsTheStartAndRollsItBack) {
  EntryNode node;
  auto t = open(opening({target_of(node, 1)}));
  // Starts the id counter at the last usable value, so the first start takes it and the second has
  // none left.
  state->probing().force_next_overlay_logical_id((std::uint64_t{1} << 48) - 1);
  ASSERT_TRUE(t->start_logical_probe(1).value()) << "2^48 - 1 is the last usable id";
  auto failed = t->start_logical_probe(2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(probe_runtime::display_text(failed.error()),
            "physical probe transport failed: overlay probe logical sequence exhausted");
  // The failed start leaves the first probe's single copy and its registry entry untouched. The
  // entry is removed only when the transport is dropped.
  EXPECT_EQ(t->pending_attempt_count(), 1u) << "only the first probe's copy is live";
  EXPECT_EQ(registry->entry_count(), 1u);
  t.reset();
  EXPECT_EQ(registry->entry_count(), 0u);
}

// Each opening here is refused with a fixed text, and a refused opening must leave no capacity
// reserved in the registry.
TEST_F(OverlayTest, OpeningsThatCannotBeServed) {
  EntryNode node;
  const ProbeTarget overlay = target_of(node, 1);
  const ProbeTarget echo = NodeEchoTarget{node.address()};
  struct Case {
    const char* what;
    std::vector<ProbeTarget> targets;
    Mode mode;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"mitigated, no target", {}, Mode::Mitigated,
       "physical probe transport failed: TOLV probe transport received the wrong target kind"},
      {"mitigated, three targets", {overlay, overlay, overlay}, Mode::Mitigated,
       "physical probe transport failed: TOLV probe transport received the wrong target kind"},
      {"plain, no target", {}, Mode::Plain,
       "physical probe transport failed: TOLV probe transport capacity exceeds this platform"},
      {"plain, 65536 targets", std::vector<ProbeTarget>(65536, overlay), Mode::Plain,
       "physical probe transport failed: TOLV probe transport capacity exceeds this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = open_overlay_probe_transport(registry, socket, state, opening(c.targets, {c.mode}), clock);
    ASSERT_FALSE(t);
    EXPECT_EQ(probe_runtime::display_text(t.error()), c.text);
    EXPECT_EQ(registry->reserved_total(), 0u);
  }
  auto huge = opening({overlay});
  // A response timeout of 2^63 seconds is refused with the flow-capacity text, not a transport
  // text.
  huge.response_timeout = util::Duration{std::uint64_t{1} << 63, 0};
  EXPECT_EQ(probe_runtime::display_text(open_overlay_probe_transport(registry, socket, state, huge, clock).error()),
            "probe flow capacity exceeds this platform");

  registry->limit_table_room_for_test(4);
  EXPECT_EQ(probe_runtime::display_text(
                open_overlay_probe_transport(registry, socket, state, opening({overlay}), clock).error()),
            "physical probe transport failed: could not reserve overlay dispatcher capacity");
  registry->limit_table_room_for_test(SIZE_MAX);

  // An echo target passes the opening but fails at start, and the failed start leaves the
  // transport idle.
  auto wrong = open(opening({echo}));
  auto start = wrong->start_logical_probe(1);
  ASSERT_FALSE(start);
  EXPECT_EQ(probe_runtime::display_text(start.error()),
            "physical probe transport failed: TOLV probe transport received the wrong target kind");
  EXPECT_TRUE(wrong->probe_transport_idle());
}

// 65535 targets is the largest count accepted and 65536 is refused. The frame's timeout must equal
// the transport's: 200 ms against 100 ms is refused.
TEST(FlowFrame, TargetCountAndTimeoutTexts) {
  const probe_runtime::ProbeFlowTiming timing{0, util::Duration::from_millis(20), util::Duration::from_millis(200), 50,
                                              util::Duration::from_millis(400)};
  EXPECT_EQ(probe_runtime::display_text(probe_runtime::build_flow_frame(65536, timing, timing.response_timeout).error()),
            "logical probe flow target count 65536 exceeds u16");
  EXPECT_EQ(probe_runtime::display_text(probe_runtime::build_flow_frame(1, timing, k100ms).error()),
            "flow timeout 200ms does not match transport timeout 100ms");
  EXPECT_TRUE(probe_runtime::build_flow_frame(65535, timing, timing.response_timeout));
}

}  // namespace
}  // namespace tolv::runtime_transport
