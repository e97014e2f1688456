/*
 * Tests the packet-analysis registry wrappers against a real core state on a manual clock. The
 * Recorder fixture signs in through the API session, applies control-plane policies and
 * confirmations directly under the recorder mutex, and counts live unbound captures. This lets
 * each test drive the recorder the way the control plane, sign-in and route activation do. The
 * tests follow captures through policy acceptance, claiming by a flow, binding to traffic
 * sessions, confirmation, user change, session finalization, close and disable, including the
 * storage task's wake-ups.
 */
#include "state/sessions/packet_analysis_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rt/notify.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"

namespace tolv::state {
namespace {

namespace pa = packet_analysis;
using namespace std::chrono_literals;

TEST(PacketAnalysisRegistry, TheLoopSharesTheOneReadyQueue) {
  auto state = new_client_core_state(1);
  const auto first = capture_ready_queue(*state);
  const auto second = capture_ready_queue(*state);
  ASSERT_TRUE(first);
  // Two calls share one queue object rather than getting copies.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->capacity(), pa::kReadyQueueCapacity);
}

// The recorder of a real store on a manual clock, driven as the control plane,
// the API session and route activation drive it.
class Recorder : public ::testing::Test {
 protected:
  void sign_in(std::string_view user) {
    // The token's subject becomes the packet-analysis owner, so signing in as another user changes
    // the owner.
    state->api().set_api_session("https://api.example", test::token_with_subject(user), false, 0);
  }
  // The control plane's policy, for the signed-in user.
  bool accept(bool enabled, std::uint64_t revision, std::uint64_t global_revision) {
    // The policy is applied for the identity of the current API session; the result is whether the
    // recorder accepted it.
    const auto session = state->api().current_api_session();
    auto recorder = state->sessions().packet_analysis().lock();
    return pa::apply_packet_analysis_policy(*recorder, packet_analysis_identity(*session),
                                            pa::PacketAnalysisPolicyUpdate{revision, global_revision, enabled},
                                            *clock);
  }
  void confirm(std::string_view session_id, std::uint64_t revision, std::optional<bool> enabled) {
    const auto session = state->api().current_api_session();
    auto recorder = state->sessions().packet_analysis().lock();
    pa::confirm_session_capture(*recorder, packet_analysis_identity(*session), session_id, revision, enabled);
  }
  // Counts captures that are neither bound to a session nor discarded, under the recorder mutex.
  std::size_t unbound() {
    auto recorder = state->sessions().packet_analysis().lock();
    return static_cast<std::size_t>(std::count_if(recorder->captures.begin(), recorder->captures.end(), [](auto& c) {
      return !c->bound() && c->state.load() != pa::kCaptureDiscarded;
    }));
  }
  std::uint8_t mode() { return state->sessions().packet_analysis().lock()->mode; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Instance id 0xAB is what every capture's producer id is formatted from.
  std::shared_ptr<ClientCoreState> state = new_client_core_state(0xAB, clock);
};

TEST_F(Recorder, AnEnabledPolicyPreparesCapturesAndQueues) {
  EXPECT_EQ(mode(), pa::kModeNoPolicy);
  sign_in("user-1");
  ASSERT_TRUE(accept(true, 4, 1));
  auto recorder = state->sessions().packet_analysis().lock();
  // An enabled policy fills the capture list up to the ready queue's capacity and queues every one
  // of them.
  EXPECT_EQ(recorder->captures.size(), pa::kReadyQueueCapacity);
  EXPECT_EQ(recorder->ready_queue->size(), pa::kReadyQueueCapacity);
  EXPECT_EQ(recorder->spare_queues.size(), pa::kMinObservationQueues);
  ASSERT_TRUE(recorder->startup_history);
  const auto& capture = *recorder->captures.front();
  EXPECT_EQ(capture.producer_id(), "00000000000000AB");
  EXPECT_EQ(capture.identity(), (pa::PacketAnalysisIdentity{"https://api.example", "user-1"}));
  EXPECT_EQ(capture.policy_revision(), 4u);
  // A 36-character capture id.
  EXPECT_EQ(capture.capture_id().size(), 36u);
}

// The session capture's life under the recorder's inputs, one step after the other.
TEST_F(Recorder, SessionCapturesFollowPolicyIdentityAndSessions) {
  sign_in("user-1");
  accept(true, 4, 1);
  // A flow claims a capture; its session then keeps it, told how many packets it missed.
  auto flow = pa::claim_capture(*capture_ready_queue(*state), clock->now());
  ASSERT_TRUE(flow);
  auto first = start_session_capture(*state, "t-1", flow, 7, 2);
  EXPECT_EQ(first, flow);
  // Only b (2) is added, not a (7), because the capture was the flow's own claim.
  EXPECT_EQ(first->identity_unavailable.load(), 2u) << "the flow's own capture adds b";
  EXPECT_EQ(*first->traffic_session_id(), "t-1");
  EXPECT_TRUE(first->has_queue());
  // With no flow and zero counts, t-1 still gets its existing capture back.
  EXPECT_EQ(start_session_capture(*state, "t-1", nullptr, 0, 0), first) << "the same session keeps its capture";

  // Another session closes the first one's capture; one claimed for it gets a.
  auto second = start_session_capture(*state, "t-2", nullptr, 9, 3);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->closed.load(), 1u);
  // This capture was claimed for the session, so it receives a (9).
  EXPECT_EQ(second->identity_unavailable.load(), 9u);

  // A confirmation of another revision refuses; later answers change nothing.
  confirm("t-2", 3, true);
  EXPECT_EQ(second->state.load(), pa::kCaptureDiscarded);
  // The matching revision arrives too late to revive it.
  confirm("t-2", 4, true);
  EXPECT_EQ(second->state.load(), pa::kCaptureDiscarded);

  // The user changes: the session's capture is abandoned, the unbound ones discarded.
  auto third = start_session_capture(*state, "t-3", nullptr, 0, 0);
  sign_in("user-2");
  // The change of user abandons the bound capture and counts one identity-unavailable event on it.
  EXPECT_EQ(third->abandoned.load(), 1u);
  EXPECT_EQ(third->identity_unavailable.load(), 1u);
  EXPECT_EQ(mode(), pa::kModeNoPolicy);
  EXPECT_EQ(unbound(), 0u);
  // The ready queue is emptied together with the discarded unbound captures.
  EXPECT_EQ(state->sessions().packet_analysis().lock()->ready_queue->size(), 0u);
  confirm("t-3", 4, true);
  // The confirmation under user-2 leaves t-3 recording rather than exporting.
  EXPECT_EQ(third->state.load(), pa::kCaptureRecording) << "the session started under another user";

  // Lower policies count while no policy is held, then only forward ones.
  EXPECT_TRUE(accept(false, 1, 1));
  // Revision 0 is behind the held 1, so it is refused despite the larger second revision.
  EXPECT_FALSE(accept(true, 0, 5));
  EXPECT_EQ(mode(), pa::kModeDisabled);
  EXPECT_EQ(unbound(), 0u) << "mode 0 creates nothing";
  EXPECT_FALSE(start_session_capture(*state, "t-4", nullptr, 0, 0)) << "mode 0 binds nothing";
  EXPECT_TRUE(accept(true, 1, 1)) << "an equal policy is accepted";
  // Accepting an enabled policy refills the unbound captures to full capacity.
  EXPECT_EQ(unbound(), pa::kReadyQueueCapacity);
}

// The end of a traffic session closes its capture before the session report is taken.
TEST_F(Recorder, FinalizingTheTrafficSessionClosesItsCapture) {
  sign_in("user-1");
  accept(true, 4, 1);
  auto capture = start_session_capture(*state, "t-1", nullptr, 0, 0);
  ASSERT_TRUE(capture);
  TrafficSessionSnapshot other;
  other.set_traffic_session_id("t-0");
  state->sessions().finalize_traffic_session(other);
  // A different session id leaves the current capture open.
  EXPECT_EQ(capture->closed.load(), 0u) << "another session's end";
  TrafficSessionSnapshot ended;
  ended.set_traffic_session_id("t-1");
  state->sessions().finalize_traffic_session(ended);
  EXPECT_EQ(capture->closed.load(), 1u);
  // The ended session's capture is closed and no current session remains.
  EXPECT_FALSE(state->sessions().packet_analysis().lock()->current_session);
}

TEST_F(Recorder, ConfirmationsTable) {
  sign_in("user-1");
  accept(true, 4, 1);
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::optional<bool> enabled;
    bool closed;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"confirmed", 4, true, false, pa::kCaptureExport},
      {"another revision", 5, true, false, pa::kCaptureDiscarded},
      {"not enabled", 4, false, false, pa::kCaptureDiscarded},
      {"enabled absent", 4, std::nullopt, false, pa::kCaptureDiscarded},
      {"after the close", 4, true, true, pa::kCaptureRecording},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session id per case, so each case gets a fresh capture instead of the previous
    // session's.
    const std::string id = "t-" + std::to_string(++n);
    auto capture = start_session_capture(*state, id, nullptr, 0, 0);
    ASSERT_TRUE(capture);
    // Forced closed before the answer arrives; the capture then stays recording whatever the
    // confirmation says.
    if (c.closed) capture->closed = 1;
    confirm(id, c.revision, c.enabled);
    EXPECT_EQ(capture->state.load(), c.expected);
    // The opposite answer for the right revision, to show that the first answer is final.
    confirm(id, 4, c.expected == pa::kCaptureExport ? std::optional<bool>(false) : std::optional<bool>(true));
    EXPECT_EQ(capture->state.load(), c.expected) << "a second answer changes nothing";
    auto recorder = state->sessions().packet_analysis().lock();
    // Binding a session uses up a spare queue, so one is added for the next case's session.
    recorder->spare_queues.push_back(std::make_unique<pa::ObservationQueue>(2));  // the next session's
  }
  // A Basic session has no identity: nothing is bound for it.
  state->api().set_basic_api_session("https://api.example", "Y3JlZA==");
  auto capture = start_session_capture(*state, "t-basic", nullptr, 0, 0);
  // The Basic session gives no owner identity, so nothing can be bound.
  EXPECT_FALSE(capture) << "the identity went with the Basic session";
}

TEST_F(Recorder, NoSpareQueueOrAClosedRecorderBindsNothing) {
  sign_in("user-1");
  accept(true, 4, 1);
  state->sessions().packet_analysis().lock()->spare_queues.clear();
  // Without a spare queue no session can be bound, even with ready captures.
  EXPECT_FALSE(start_session_capture(*state, "t-1", nullptr, 0, 0));

  accept(true, 4, 1);  // reconcile brings the queues back
  {
    auto recorder = state->sessions().packet_analysis().lock();
    recorder->closed = true;
    // A closed recorder's reconciliation empties the ready queue instead of refilling it.
    pa::reconcile_captures(*recorder, *clock);
    EXPECT_EQ(recorder->ready_queue->size(), 0u);
  }
  EXPECT_EQ(unbound(), 0u) << "a closed recorder discards every unbound capture";
  EXPECT_FALSE(start_session_capture(*state, "t-2", nullptr, 0, 0));
}

// 256 stale ready entries: the claim finds none, and the session gets a
// capture made for it, claimed at its creation.
TEST_F(Recorder, AfterStaleReadyEntriesTheSessionGetsANewCapture) {
  sign_in("user-1");
  accept(true, 4, 1);
  {
    auto recorder = state->sessions().packet_analysis().lock();
    // Every prepared capture is marked closed, so every ready entry is stale.
    for (const auto& capture : recorder->captures) capture->closed = 1;
  }
  auto capture = start_session_capture(*state, "t-1", nullptr, 5, 0);
  ASSERT_TRUE(capture);
  // Created and claimed at once, so its start offset is 0, and the whole a (5) is counted as
  // unavailable.
  EXPECT_EQ(capture->start_offset_ns.load(), 0u);
  EXPECT_EQ(capture->identity_unavailable.load(), 5u);
  // The claim drained the stale entries from the ready queue.
  EXPECT_EQ(state->sessions().packet_analysis().lock()->ready_queue->size(), 0u);
}

TEST_F(Recorder, CloseAndDisableWakeTheStorageTask) {
  sign_in("user-1");
  accept(true, 4, 1);
  auto session = start_session_capture(*state, "t-1", nullptr, 0, 0);
  // A second capture claimed but never bound, to show that close reaches those too.
  auto flow = pa::claim_capture(*capture_ready_queue(*state), clock->now());

  boost::asio::io_context io;
  int wakes = 0;
  auto wait_once = [&] {
    // poll leaves the context stopped once it runs out of work, so it must be restarted before the
    // next waiter is spawned.
    io.restart();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await state->sessions().packet_analysis_changed().notified();
          ++wakes;
        },
        boost::asio::detached);
    io.poll();
  };
  // The pending notification from start_session_capture completes this first waiter immediately.
  wait_once();  // the pending wake-up of the start
  wait_once();
  // The second waiter is woken only by this close.
  close_packet_analysis(*state);
  io.poll();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(session->closed.load(), 1u);
  EXPECT_EQ(flow->closed.load(), 1u) << "claimed but unbound: closed as well";
  EXPECT_FALSE(state->sessions().packet_analysis().lock()->current_session);

  wait_once();
  disable_packet_analysis(*state);
  io.poll();
  // disable_packet_analysis woke the third waiter.
  EXPECT_EQ(wakes, 3);
  auto recorder = state->sessions().packet_analysis().lock();
  EXPECT_TRUE(recorder->closed);
  for (const auto& capture : recorder->captures) EXPECT_EQ(capture->state.load(), pa::kCaptureDiscarded);
  // Only the two captures still referenced by session and flow in this test remain in the list.
  EXPECT_LE(recorder->captures.size(), 2u) << "only those still held elsewhere stay listed";
  io.stop();
}

}  // namespace
}  // namespace tolv::state
