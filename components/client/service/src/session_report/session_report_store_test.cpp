/*
 * Drives SessionReportStore and its free helpers through their public calls, covering several
 * areas: claiming route publications, handing off ended sessions with or without a grace wait,
 * flushing and taking closed reports, the persistence queue and its overflow log, path activity
 * spans, sample thinning, clearing, route windows and completion of the outcome record. Most tests
 * build on StoreFixture, which claims, begins and routes one session at kT0. The outcome record is
 * read by queuing the completed snapshot under a user and peeking at the front persistence entry,
 * because it is visible nowhere else. The persistence tests capture the log to check the single
 * overflow event.
 */
#include "session_report/session_report_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logging/capture.hpp"

namespace tolv::session_report {
namespace {

using namespace std::chrono_literals;

// A fixed base instant away from the clock's zero point, so every test instant is a plain offset
// from it and no test reads the real clock.
const Instant kT0 = Instant{} + 1000s;

// The state and destination kind are cast to the protobuf's signed fields. Destination kind
// defaults to 3, the kind every measured path here uses. The target process is fixed, and
// OutcomePathsWithoutProbeEvidence overrides it to reach a different CQS status.
pb::ActiveRoute route(std::string id, std::uint32_t state, std::uint32_t destination_kind = 3) {
  pb::ActiveRoute r;
  r.set_traffic_session_id(std::move(id));
  r.set_state(static_cast<std::int32_t>(state));
  r.set_destination_kind(static_cast<std::int32_t>(destination_kind));
  r.set_game_server_addr("10.0.0.1:27015");
  r.set_target_process("cs2.exe");
  return r;
}

// By default the snapshot spans 0 to 10 000 ms and carries an overlay route with the same id.
// Completion only stamps evidence into a snapshot whose id matches the report, as
// UnmeasuredOrForeignSessionsCompleteAtOnce shows.
pb::TrafficSessionSnapshot snapshot(std::string id, std::uint64_t started_ms = 0, std::uint64_t ended_ms = 10'000) {
  pb::TrafficSessionSnapshot s;
  s.set_traffic_session_id(std::move(id));
  s.set_started_at_ms(started_ms);
  s.set_ended_at_ms(ended_ms);
  *s.mutable_route() = route(s.traffic_session_id(), kRouteStateOverlay);
  return s;
}

// The one individual path entry is there so that the compaction on storage, which drops the path
// list, can be observed.
pb::ActiveRouteQuality sample(std::string id, std::uint32_t state, std::uint64_t at_ms) {
  pb::ActiveRouteQuality q;
  q.set_traffic_session_id(std::move(id));
  q.set_route_state(static_cast<std::int32_t>(state));
  q.set_sampled_at_ms(at_ms);
  q.mutable_overlay()->set_sent_count(5);
  q.add_individual_paths();
  return q;
}

// A store whose current report belongs to `id`, routed over the overlay and
// measured on that path since kT0.
class StoreFixture : public ::testing::Test {
 protected:
  // The claim must succeed before begin_session_report stamps 5 000 ms. Routing at kT0 then
  // records the first route state. That call alone opens no measurement; measure() does, through
  // the probing flag.
  void route_session(const std::string& id, std::uint32_t state = kRouteStateOverlay) {
    const auto r = route(id, state);
    ASSERT_TRUE(store.claim_session_report(r));
    store.begin_session_report(r, std::nullopt, 5'000);
    store.update_report_route_state(r, kT0);
  }
  // Starts probing at kT0 on destination kind 3, on the overlay path by default or on the direct
  // path when `overlay` is false.
  void measure(const std::string& id, bool overlay = true) { store.set_probing(id, 3, overlay, true, kT0); }

  SessionReportStore store;
};

// ---------------------------------------------------------------------------
// Claiming publications

TEST_F(StoreFixture, ClaimLocksTheFirstSessionAndItsState) {
  // An empty id or a waiting state is accepted but binds nothing, so no claim exists after these
  // two.
  EXPECT_TRUE(store.claim_session_report(route("", kRouteStateOverlay))) << "no session id";
  EXPECT_TRUE(store.claim_session_report(route("a", kRouteStateWaiting))) << "waiting never locks";
  EXPECT_FALSE(store.claimed_session());

  // The first overlay claim binds "a" to the overlay state. Repeats pass, but a direct publication
  // of "a" or an overlay one of "b" is refused. A waiting publication still passes.
  EXPECT_TRUE(store.claim_session_report(route("a", kRouteStateOverlay)));
  EXPECT_TRUE(store.claim_session_report(route("a", kRouteStateOverlay)));
  EXPECT_FALSE(store.claim_session_report(route("a", kRouteStateDirect))) << "transport locked to overlay";
  EXPECT_FALSE(store.claim_session_report(route("b", kRouteStateOverlay))) << "another session";
  EXPECT_TRUE(store.claim_session_report(route("b", kRouteStateWaiting)));
}

TEST_F(StoreFixture, EndedIdsAreRefusedUntilThirtyTwoNewerEnded) {
  // Thirty-three closes of unbegun sessions each complete at once but still remember their id. The
  // list keeps only the 32 newest, so s0 falls out and can be claimed, while s1 stays refused.
  for (int i = 0; i <= 32; ++i) store.close_session_report(snapshot("s" + std::to_string(i)), kT0);
  EXPECT_EQ(store.ended_session_ids().size(), 32u);
  EXPECT_TRUE(store.claim_session_report(route("s0", kRouteStateOverlay))) << "pushed out by the 33rd";
  EXPECT_FALSE(store.claim_session_report(route("s1", kRouteStateDirect)));
}

TEST_F(StoreFixture, FinalizingTheClaimedSessionReleasesTheClaim) {
  route_session("a");
  // Closing the claimed session drops the claim, so a different session can then bind with a
  // different route state.
  store.close_session_report(snapshot("a"), kT0 + 1s);
  EXPECT_FALSE(store.claimed_session());
  EXPECT_TRUE(store.claim_session_report(route("b", kRouteStateDirect)));
}

// ---------------------------------------------------------------------------
// Hand-off at the end of a session

TEST_F(StoreFixture, MeasuredSessionWaitsOutItsGracePeriod) {
  route_session("a");
  // An open probing period is enough to make the hand-off wait.
  measure("a");
  const Instant end = kT0 + 5s;
  EXPECT_TRUE(std::holds_alternative<Consumed>(store.enqueue_session_report(snapshot("a"), end)));
  EXPECT_EQ(store.closed_count(), 1u);
  EXPECT_TRUE(store.current().traffic_session_id.empty()) << "current left empty";
  // The deadline is the grace period plus the timers' slack: end + 200 ms + 10 ms.
  EXPECT_EQ(store.next_session_report_deadline(), end + 210ms);

  // One millisecond short of the grace period, nothing completes and the closed report stays. At
  // exactly 200 ms it completes, so the bound is inclusive.
  EXPECT_FALSE(store.build_session_outcome("a", end + 199ms));
  EXPECT_EQ(store.closed_count(), 1u);
  auto done = store.build_session_outcome("a", end + 200ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->traffic_session_id(), "a");
  EXPECT_EQ(store.closed_count(), 0u);
  // The completed outcome is set aside for persistence and the id can no longer be found, since it
  // is ended and no longer held.
  EXPECT_EQ(store.held_outcome_count(), 1u);
  EXPECT_FALSE(store.find_session_report("a")) << "ended and completed";
}

// A session still expects evidence while a path is probed or a probe is
// pending; recorded activity alone does not make it wait.
TEST_F(StoreFixture, OnlyProbingOrAPendingProbeHoldsTheReportBack) {
  // Each case gets a fresh, unclaimed store, because begin_session_report works without a claim.
  // Overlay probing starts at kT0 and stops at +2 s, which closes one span. One case adds a
  // pending probe at +1 s, another restarts probing at +2.5 s. The span assertion shows activity
  // was recorded in all three cases, so only probing or a pending probe decides whether close
  // returns nothing.
  struct Case {
    const char* name;
    bool probing;
    bool pending;
    bool waits;
  };
  for (const Case& c : {Case{"probing", true, false, true}, Case{"a probe pending", false, true, true},
                        Case{"measured before, nothing pending", false, false, false}}) {
    SCOPED_TRACE(c.name);
    SessionReportStore s;
    const auto r = route("a", kRouteStateOverlay);
    s.begin_session_report(r, std::nullopt, 5'000);
    s.update_report_route_state(r, kT0);
    s.set_probing("a", 3, true, true, kT0);
    if (c.pending) s.record_probe_sent("a", "cs2.exe", 3, true, 1, 1, kT0 + 1s);
    s.set_probing("a", 3, true, false, kT0 + 2s);
    if (c.probing) s.set_probing("a", 3, true, true, kT0 + 2500ms);
    ASSERT_FALSE(s.current().overlay_activity.spans.empty());
    const auto done = s.close_session_report(snapshot("a"), kT0 + 3s);
    EXPECT_EQ(!done, c.waits);
    EXPECT_EQ(s.closed_count(), c.waits ? 1u : 0u);
  }
}

// At a deferred completion each pending probe is a timeout observed when it
// was sent, if it would have been admitted as an outcome then.
TEST_F(StoreFixture, PendingProbesCountAsTimeoutsWhenTheReportIsCompleted) {
  // A probe's destination kind, path and send offset from kT0.
  struct Probe {
    std::uint32_t kind;
    bool overlay;
    std::chrono::milliseconds sent;
  };
  route_session("a");
  // Both paths measure from kT0. The direct stop at +4 s comes after every send (the last is at
  // +1.4 s), so each direct probe falls inside its path's activity.
  store.set_probing("a", 3, true, true, kT0);
  store.set_probing("a", 3, false, true, kT0);
  store.set_probing("a", 3, false, false, kT0 + 4s);  // the direct path stops
  const Probe probes[] = {
      {3, true, 1000ms},   // counted
      {1, true, 1100ms},   // a Valve relay on the overlay path: counted
      {0, true, 1200ms},   // no destination kind: never an outcome
      {1, false, 1300ms},  // a Valve relay on the direct path: not admitted
      {3, false, 1400ms},  // counted
  };
  std::uint64_t seq = 1;
  // Sequences 1 to 5, all in generation 1. All five are recorded as pending, including the ones
  // the completion will not count.
  for (const Probe& p : probes) store.record_probe_sent("a", "cs2.exe", p.kind, p.overlay, 1, seq++, kT0 + p.sent);
  ASSERT_EQ(store.current().pending_probe_count, 5u);
  // The user is set before queuing, so the persistence entry carries the outcome record.
  store.set_report_user("u");
  // The pending probes hold the report back, and build_session_outcome completes it exactly at the
  // grace deadline.
  ASSERT_FALSE(store.close_session_report(snapshot("a"), kT0 + 5s));
  auto done = store.build_session_outcome("a", kT0 + 5s + kReportGrace);
  ASSERT_TRUE(done);
  store.queue_session_report_persistence(std::make_shared<const pb::TrafficSessionSnapshot>(*done));
  const auto outcome = store.front_session_persistence_entry()->outcome;
  ASSERT_TRUE(outcome);
  // On the overlay path, sequences 1 and 2 count while sequence 3 (kind 0) does not. That gives 2
  // finalized attempts, both timeouts, and 2 of 2 lost, which is 100 %. On the direct path only
  // sequence 5 counts.
  EXPECT_EQ(outcome->overlay.finalized_attempt_count(), 2u);
  EXPECT_EQ(outcome->overlay.timeout_attempt_count(), 2u);
  EXPECT_EQ(outcome->overlay.loss_pct(), 100.0);
  EXPECT_EQ(outcome->direct.finalized_attempt_count(), 1u);
  EXPECT_EQ(outcome->overlay.status(), "complete");
}

TEST_F(StoreFixture, DuplicateHandOffIsDroppedWhileTheFirstWaits) {
  route_session("a");
  measure("a");
  store.enqueue_session_report(snapshot("a"), kT0 + 1s);
  // A second hand-off of the waiting id is swallowed: there is still one closed report and the id
  // is remembered once.
  EXPECT_TRUE(std::holds_alternative<Consumed>(store.enqueue_session_report(snapshot("a"), kT0 + 2s)));
  EXPECT_EQ(store.closed_count(), 1u);
  EXPECT_EQ(store.ended_session_ids().size(), 1u);
}

TEST_F(StoreFixture, UnmeasuredOrForeignSessionsCompleteAtOnce) {
  route_session("a");
  // Without probing or pending probes, the hand-off returns the completed snapshot at once. The
  // current report stays and is only marked ended.
  auto back = store.enqueue_session_report(snapshot("a"), kT0 + 1s);
  ASSERT_TRUE(std::holds_alternative<pb::TrafficSessionSnapshot>(back));
  EXPECT_TRUE(std::get<pb::TrafficSessionSnapshot>(back).has_probe_summary()) << "completed from the report";
  EXPECT_TRUE(store.current().ended);
  EXPECT_EQ(store.held_outcome_count(), 1u);

  // A snapshot of a session the store does not hold comes back untouched, and no outcome is set
  // aside for it.
  auto foreign = store.enqueue_session_report(snapshot("other"), kT0 + 2s);
  ASSERT_TRUE(std::holds_alternative<pb::TrafficSessionSnapshot>(foreign));
  EXPECT_FALSE(std::get<pb::TrafficSessionSnapshot>(foreign).has_probe_summary()) << "left as handed over";
  EXPECT_EQ(store.held_outcome_count(), 1u);
}

TEST_F(StoreFixture, SeventeenthClosedSessionCompletesAtOnceMarkedIncomplete) {
  // A bare reset_session_report plus a route state is enough for a report. Each of the sixteen
  // waits because probing is open, which fills kMaxClosedReports.
  for (int i = 0; i < 16; ++i) {
    const std::string id = "s" + std::to_string(i);
    store.reset_session_report(id);
    store.update_report_route_state(route(id, kRouteStateOverlay), kT0);
    measure(id);
    store.close_session_report(snapshot(id), kT0 + 1s);
  }
  ASSERT_EQ(store.closed_count(), 16u);
  store.reset_session_report("s16");
  store.update_report_route_state(route("s16", kRouteStateOverlay), kT0);
  measure("s16");
  // With the closed list full, the seventeenth completes at once and is flagged as incomplete
  // evidence, and no earlier closed report is pushed out.
  auto done = store.close_session_report(snapshot("s16"), kT0 + 1s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(store.current().evidence_incomplete);
  EXPECT_EQ(store.closed_count(), 16u);
}

TEST_F(StoreFixture, FlushCompletesDueReportsInClosingOrder) {
  // The reports close at +1 s, +1.05 s and +1.3 s, so their grace periods end at +1.2 s, +1.25 s
  // and +1.5 s.
  for (const auto& [id, at] : {std::pair{"a", 0ms}, std::pair{"b", 50ms}, std::pair{"c", 300ms}}) {
    store.reset_session_report(id);
    store.update_report_route_state(route(id, kRouteStateOverlay), kT0);
    measure(id);
    store.close_session_report(snapshot(id), kT0 + 1s + at);
  }
  // A flush at +1.25 s completes a and b, b on its exact boundary. c stays, and c's deadline adds
  // the 10 ms slack.
  const auto done = store.flush_due_session_reports(kT0 + 1s + 250ms);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].traffic_session_id(), "a");
  EXPECT_EQ(done[1].traffic_session_id(), "b");
  EXPECT_EQ(store.next_session_report_deadline(), kT0 + 1s + 300ms + 210ms);
}

TEST_F(StoreFixture, TakingAReportEarlyMarksItIncompleteAndDropsTheScores) {
  route_session("a");
  measure("a");
  auto s = snapshot("a");
  // Scores already in the handed-over snapshot; taking the report early must clear them.
  s.mutable_direct_cqs();
  s.mutable_overlay_cqs();
  store.record_probe_sent("a", "cs2.exe", 3, true, 1, 1, kT0 + 500ms);
  store.close_session_report(std::move(s), kT0 + 1s);
  // The user is set after the close but before the take, which is enough for the queued entry to
  // carry the outcome.
  store.set_report_user("u");
  auto done = store.take_session_report("a");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_direct_cqs());
  EXPECT_FALSE(done->has_overlay_cqs());
  EXPECT_FALSE(done->probe_summary().has_overlay()) << "incomplete";
  // After one take the report is gone, so a second take returns nothing.
  EXPECT_FALSE(store.take_session_report("a"));
  store.queue_session_report_persistence(std::make_shared<const pb::TrafficSessionSnapshot>(*done));
  const auto outcome = store.front_session_persistence_entry()->outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->overlay.finalized_attempt_count(), 0u) << "the pending probe is not folded";
}

// ---------------------------------------------------------------------------
// Persistence queue

class PersistenceFixture : public StoreFixture {
 protected:
  // The session is reset but never measured, so close completes at once and the dereference of
  // `done` relies on that. The shared object it returns is later compared by identity.
  SnapshotRef finish(const std::string& id) {
    store.reset_session_report(id);
    auto done = store.close_session_report(snapshot(id), kT0);
    auto shared = std::make_shared<const pb::TrafficSessionSnapshot>(std::move(*done));
    store.queue_session_report_persistence(shared);
    return shared;
  }
  // Drains the queue front to back. Each front is removed through its own snapshot pointer, so the
  // loop ends once the queue is empty.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    while (auto front = store.front_session_persistence_entry()) {
      ids.push_back(front->snapshot->traffic_session_id());
      store.remove_session_persistence_entry(front->snapshot);
    }
    return ids;
  }
  // Collects log events for the fixture's lifetime, for the overflow test.
  logging::CaptureSink capture;
};

TEST_F(PersistenceFixture, NothingIsQueuedWithoutAUser) {
  // With no user, queuing stores nothing and also discards the outcome set aside at completion.
  finish("a");
  EXPECT_EQ(store.persistence_queue_size(), 0u);
  EXPECT_EQ(store.held_outcome_count(), 0u) << "the outcome is dropped with it";
}

TEST_F(PersistenceFixture, QueueKeepsOrderAndCarriesTheHeldOutcome) {
  store.set_report_user("user-1");
  auto a = finish("a");
  finish("b");
  const auto front = store.front_session_persistence_entry();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->user_id, "user-1");
  // The entry holds the very pointer that was queued, stamped with the user id and the outcome
  // record's default calculation version.
  EXPECT_EQ(front->snapshot, a) << "the same shared record";
  ASSERT_TRUE(front->outcome);
  EXPECT_EQ(front->outcome->calculation_version, 4u);
  EXPECT_EQ(store.persistence_queue_size(), 2u) << "peeking removes nothing";
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PersistenceFixture, RequeueOfTheSameSessionKeepsOnlyTheNewer) {
  store.set_report_user("user-1");
  auto first = finish("a");
  finish("b");
  // A distinct object with a's session id: queuing it replaces a's older entry, which keeps the
  // size at 2 and places a after b.
  auto newer = std::make_shared<const pb::TrafficSessionSnapshot>(*first);
  store.queue_session_report_persistence(newer);
  EXPECT_EQ(store.persistence_queue_size(), 2u);
  store.remove_session_persistence_entry(first);
  EXPECT_EQ(store.persistence_queue_size(), 2u) << "removal is by identity; the old object is gone already";
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(PersistenceFixture, OverflowDropsTheOldestAndLogsOnce) {
  store.set_report_user("user-1");
  // Thirty-two entries fill kMaxPersistenceEntries without logging. The thirty-third drops s0 and
  // emits exactly one error event under the store's log target.
  for (int i = 0; i < 32; ++i) finish("s" + std::to_string(i));
  EXPECT_FALSE(capture.contains("session report persistence queue overflow"));
  finish("s32");
  const auto overflow = capture.find("session report persistence queue overflow");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].level, logging::Level::kError);
  EXPECT_EQ(overflow[0].target, "tolv_service::session_report");
  const auto ids = queued_ids();
  ASSERT_EQ(ids.size(), 32u);
  EXPECT_EQ(ids.front(), "s1");
  EXPECT_EQ(ids.back(), "s32");
}

// ---------------------------------------------------------------------------
// Activity and samples

TEST(ActivityTracker, SpansAndTheirLimits) {
  ActivityTracker t;
  // A second open while already open keeps the first start, so the close at +2 s yields one 2 s
  // span.
  set_path_activity(t, true, kT0);
  set_path_activity(t, true, kT0 + 1s);  // already open
  set_path_activity(t, false, kT0 + 2s);
  ASSERT_EQ(t.spans.size(), 1u);
  EXPECT_EQ(t.active_total, 2s);
  EXPECT_FALSE(t.history_incomplete);

  // Reopening at +1 s, before the newest span's end at +2 s, marks the history incomplete and
  // leaves the path closed.
  set_path_activity(t, true, kT0 + 1s);
  EXPECT_TRUE(t.history_incomplete) << "opening before the newest span's end";
  EXPECT_FALSE(t.open_since);

  ActivityTracker still;
  // A span of zero length is not stored; it too marks the history incomplete.
  set_path_activity(still, true, kT0);
  set_path_activity(still, false, kT0);
  EXPECT_TRUE(still.history_incomplete) << "a clock that did not advance";
  EXPECT_TRUE(still.spans.empty());
  EXPECT_FALSE(still.open_since);

  ActivityTracker many;
  // Sixty-five one-second spans exceed kMaxActivitySpans. The oldest is dropped but its second
  // stays in the total of 65 s.
  for (int i = 0; i < 65; ++i) {
    set_path_activity(many, true, kT0 + std::chrono::seconds(2 * i));
    set_path_activity(many, false, kT0 + std::chrono::seconds(2 * i + 1));
  }
  EXPECT_EQ(many.spans.size(), 64u);
  EXPECT_TRUE(many.history_incomplete);
  EXPECT_EQ(many.active_total, 65s) << "dropped spans still count";
}

TEST(ActivityTracker, TruncationCutsSpansAndTheOpenPeriod) {
  ActivityTracker t;
  // A span from 0 to 4 s, then a period open since +6 s. The cut at +3 s shortens the span to 3 s,
  // lowers the total to match and discards the later open period.
  set_path_activity(t, true, kT0);
  set_path_activity(t, false, kT0 + 4s);
  set_path_activity(t, true, kT0 + 6s);
  truncate_activity(t, kT0 + 3s);
  ASSERT_EQ(t.spans.size(), 1u);
  EXPECT_EQ(t.spans[0].end, kT0 + 3s);
  EXPECT_EQ(t.active_total, 3s);
  EXPECT_FALSE(t.open_since) << "opened after the cutoff: discarded";
}

TEST_F(StoreFixture, LateSamplesAreIgnoredAndTheHistoryIsDecimated) {
  route_session("a");
  const auto r = route("a", kRouteStateOverlay);
  // The repeat at 100 ms and the sample whose state differs from the route's are both ignored,
  // leaving one stored sample, compacted.
  store.fold_session_sample(r, sample("a", kRouteStateOverlay, 100));
  store.fold_session_sample(r, sample("a", kRouteStateOverlay, 100));
  store.fold_session_sample(r, sample("a", kRouteStateDirect, 200));  // state differs from the route's
  EXPECT_EQ(store.current().samples.size(), 1u);
  EXPECT_EQ(store.current().samples[0].individual_paths_size(), 0) << "stored compacted";

  // One hundred ninety more make 191, one above kMaxKeptSamples, which is still allowed at stride
  // 1.
  for (std::uint64_t t = 101; t < 101 + 190; ++t) store.fold_session_sample(r, sample("a", kRouteStateOverlay, t));
  EXPECT_EQ(store.current().samples.size(), 191u);
  EXPECT_EQ(store.current().sample_stride, 1u);
  // The next sample triggers thinning: the stride doubles to 2 and the history, new sample
  // included, drops to 96.
  store.fold_session_sample(r, sample("a", kRouteStateOverlay, 1000));
  EXPECT_EQ(store.current().sample_stride, 2u);
  EXPECT_EQ(store.current().samples.size(), 96u) << "every second kept, then the new one";
}

TEST_F(StoreFixture, ClearingRestartsEvidenceButKeepsTheSession) {
  route_session("a");
  measure("a");
  store.set_report_user("user-1");
  store.fold_session_sample(route("a", kRouteStateOverlay), sample("a", kRouteStateOverlay, 100));
  // The clear at +5 s keeps the session id, its probing flag and first route state. It empties the
  // samples, forgets the user and reopens overlay activity at the clear instant.
  store.clear_session_reports(kT0 + 5s);
  EXPECT_EQ(store.current().traffic_session_id, "a");
  EXPECT_TRUE(store.current().overlay_probing);
  EXPECT_TRUE(store.current().samples.empty());
  EXPECT_EQ(store.current().overlay_activity.open_since, kT0 + 5s) << "re-evaluated at the clear";
  EXPECT_EQ(store.current().first_route_state, kRouteStateOverlay);
  EXPECT_FALSE(store.user_id());
}

TEST_F(StoreFixture, RouteWindowsGateProbing) {
  route_session("a");
  // A window is open only for its own generation: 7 matches and 6 does not. After the close at +1
  // s none is open.
  EXPECT_TRUE(store.open_route_window("a", 7, kT0));
  EXPECT_TRUE(store.route_window_open("a", 7));
  EXPECT_FALSE(store.route_window_open("a", 6));
  store.close_route_window(kT0 + 1s);
  EXPECT_FALSE(store.route_window_open("a", 7));
  // Once windows are in use, probing started outside an open window does not set the probing flag.
  // A window for an id that is not the report's is refused.
  store.set_probing("a", 3, true, true, kT0 + 2s);
  EXPECT_FALSE(store.current().overlay_probing) << "no open window";
  EXPECT_FALSE(store.open_route_window("zzz", 8, kT0));
}

// ---------------------------------------------------------------------------
// Completion

TEST_F(StoreFixture, CompletionStampsSelectionSamplesAndContext) {
  route_session("a");
  pb::SessionOriginContext origin;
  origin.set_city("Oslo");
  // A second begin attaches the origin and stamps 6 000 ms, which completion later writes as the
  // capture time.
  store.begin_session_report(route("a", kRouteStateOverlay), origin, 6'000);
  ASSERT_TRUE(store.current().origin_context);
  const auto r = route("a", kRouteStateOverlay);
  store.fold_session_sample(r, sample("a", kRouteStateOverlay, 900));
  store.fold_session_sample(r, sample("a", kRouteStateOverlay, 1'500));
  store.fold_session_sample(r, sample("a", kRouteStateOverlay, 2'500));

  // The snapshot spans 1 000 to 2 000 ms, so of the samples at 900, 1 500 and 2 500 ms only 1 500
  // survives completion.
  auto done = store.close_session_report(snapshot("a", 1'000, 2'000), kT0 + 1s);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->quality_samples_size(), 1);
  EXPECT_EQ(done->quality_samples(0).sampled_at_ms(), 1'500u) << "samples outside the span dropped";
  EXPECT_EQ(done->origin_context().city(), "Oslo");
  EXPECT_EQ(done->origin_context().captured_at_ms(), 6'000u) << "stamped when stored";
  EXPECT_EQ(done->route().client_reported_access_network_type(), 7) << "unknown when never reported";
  EXPECT_EQ(done->probe_summary().version(), 3u);
  EXPECT_EQ(store.held_outcome_count(), 1u);
}

TEST_F(StoreFixture, SelectionStatusFollowsTheRouteStates) {
  struct Case {
    std::vector<std::uint32_t> states;
    std::string status;
    std::uint32_t transport;
  };
  // Each case uses a fresh store and publishes the listed states in order. One state selects its
  // transport (2 overlay, 1 direct). Two different states give "inconsistent", and no state gives
  // "unavailable", both with transport 0.
  for (const auto& c : std::vector<Case>{{{kRouteStateOverlay}, "consistent", 2},
                                         {{kRouteStateDirect}, "consistent", 1},
                                         {{kRouteStateOverlay, kRouteStateDirect}, "inconsistent", 0},
                                         {{}, "unavailable", 0}}) {
    SessionReportStore s;
    s.reset_session_report("a");
    for (auto state : c.states) s.update_report_route_state(route("a", state), kT0);
    s.set_report_user("u");
    auto done = s.close_session_report(snapshot("a"), kT0 + 1s);
    ASSERT_TRUE(done);
    s.queue_session_report_persistence(std::make_shared<const pb::TrafficSessionSnapshot>(*done));
    const auto entry = s.front_session_persistence_entry();
    ASSERT_TRUE(entry && entry->outcome);
    EXPECT_EQ(entry->outcome->selection_status, c.status);
    EXPECT_EQ(entry->outcome->selected_transport, c.transport);
  }
}

TEST_F(StoreFixture, OutcomePathsWithoutProbeEvidence) {
  store.reset_session_report("a");
  // The overlay route uses destination kind 1 with no probing and no probes, so neither path has
  // probe evidence.
  store.update_report_route_state(route("a", kRouteStateOverlay, 1), kT0);
  store.set_report_user("u");
  auto s = snapshot("a");
  s.mutable_route()->set_target_process("dota2.exe");
  auto done = store.close_session_report(std::move(s), kT0 + 1s);
  store.queue_session_report_persistence(std::make_shared<const pb::TrafficSessionSnapshot>(*done));
  const auto outcome = store.front_session_persistence_entry()->outcome;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->direct.status(), "unavailable");
  EXPECT_EQ(outcome->direct.rtt_basis(), "endpoint_round_trip");
  EXPECT_EQ(outcome->overlay.rtt_basis(), "overlay_round_trip_plus_terminal_estimate") << "Valve relay";
  EXPECT_EQ(outcome->overlay.cqs_status(), "unsupported") << "no quality profile for dota2";
  // Even an unprobed path carries the RTT histogram's fixed bucket width and maximum.
  EXPECT_DOUBLE_EQ(outcome->direct.rtt().bucket_width_ms(), 0.2);
  EXPECT_DOUBLE_EQ(outcome->direct.rtt().max_ms(), 300.0);
}

TEST(CompactRouteQuality, KeepsOnlyValidReducedScores) {
  // Builds a quality sample whose direct path has inputs and a full score with band, components
  // and version fields, so compaction has parts to drop and parts to keep.
  auto with_score = [](double score, bool stale) {
    pb::ActiveRouteQuality q;
    q.set_stale(stale);
    q.add_individual_paths();
    auto* m = q.mutable_direct();
    m->set_sent_count(3);
    m->mutable_cqs_inputs();
    auto* s = m->mutable_cqs()->mutable_score();
    m->mutable_cqs()->set_loss_basis(1);
    s->set_score(score);
    s->set_profile(1);
    s->set_profile_version(2);
    s->set_model_version("m1");
    s->set_feature_schema_version(1);
    s->set_band("good");
    s->mutable_components();
    return q;
  };
  // A fresh score of 100 survives. Its band and components are cleared, and the path list and
  // score inputs are dropped.
  auto kept = with_score(100.0, false);
  compact_route_quality(kept);
  EXPECT_EQ(kept.individual_paths_size(), 0);
  EXPECT_FALSE(kept.direct().has_cqs_inputs());
  ASSERT_TRUE(kept.direct().has_cqs());
  EXPECT_EQ(kept.direct().cqs().score().score(), 100.0);
  EXPECT_EQ(kept.direct().cqs().score().band(), "");
  EXPECT_FALSE(kept.direct().cqs().score().has_components());

  // A NaN score, a score of 100.5 and a stale sample each lose the whole CQS entry, so 100 is the
  // highest score kept.
  for (auto q : {with_score(std::nan(""), false), with_score(100.5, false), with_score(50.0, true)}) {
    compact_route_quality(q);
    EXPECT_FALSE(q.direct().has_cqs());
  }
}

}  // namespace
}  // namespace tolv::session_report
