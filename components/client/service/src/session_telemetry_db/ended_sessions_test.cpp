/*
 * Tests for ending a traffic session in the telemetry database, with each `EndedSession` request
 * run through the `TelemetryDbTest` fixture. `end` turns an `End` of defaults plus per-test
 * overrides into a request. `queued_event`, `outbox` and `stored_snapshot` then read back the
 * outbox rows and the kept snapshot. The cases check several things: the session row is closed and
 * the start, end, extra and CQS events are queued together; every refused end leaves the session,
 * outbox and location history untouched; which snapshots the history keeps; how
 * `has_overlay_activity` decides; CQS windows are split into batches of 64; and only the
 * latest-ended session keeps an outcome.
 */
#include "session_telemetry_db/ended_sessions.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/session_telemetry/session_telemetry.hpp"
#include "proto/analytics_event/analytics_event.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"

namespace tolv::session_telemetry_db {
namespace {

using namespace std::chrono_literals;
using testing::ended_snapshot;
using testing::network_sample;
using testing::session_ended_event;
using testing::session_started_event;
using Ids = std::vector<std::string>;
using Record = session_report::SessionOutcomeRecord;

// One past the largest signed 64-bit value, so a timestamp of this size cannot be bound as a
// SQLite integer and must be refused with "timestamp exceeds SQLite range".
constexpr std::uint64_t kBeyondSigned = std::uint64_t{1} << 63;

// An outcome record carrying `windows` CQS windows with indices 0 through windows-1. With 0 it
// still counts as a record but produces no CQS evidence events.
std::shared_ptr<const Record> record_with_windows(std::size_t windows) {
  auto record = std::make_shared<Record>();
  record->selected_transport = 2;
  record->selection_status = "consistent";
  for (std::size_t i = 0; i < windows; ++i) record->cqs_windows.emplace_back().set_window_index(i);
  return record;
}

class EndedSessionTest : public TelemetryDbTest {
 protected:
  // Defaults for one ended session of "user-a", with start event "started" and end event "ended".
  // Tests override single fields with designated initializers and leave the rest as they are.
  struct End {
    pb::TrafficSessionSnapshot snapshot;
    std::shared_ptr<const Record> record = nullptr;
    api::AnalyticsEvent started = session_started_event("started", "Berlin");
    api::AnalyticsEvent ended = session_ended_event("ended");
    std::optional<api::AnalyticsEvent> extra = std::nullopt;
    std::string user = "user-a";
  };
  // Moves the snapshot into a shared const pointer and wraps each event with `own`. The extra
  // event is set only when present, otherwise it is null.
  TelemetryDbResult<void> end(End e) {
    return run(EndedSession{.user_id = e.user,
                            .snapshot = std::make_shared<const pb::TrafficSessionSnapshot>(std::move(e.snapshot)),
                            .started_event = own(std::move(e.started)),
                            .ended_event = own(std::move(e.ended)),
                            .outcome_record = std::move(e.record),
                            .extra_event = e.extra ? own(std::move(*e.extra)) : nullptr});
  }
  // Uses EXPECT, not ASSERT, so a missing row is recorded without ending the test. A failed decode
  // yields a default event, so the checks that follow fail on their values instead of crashing.
  api::AnalyticsEvent queued_event(std::string_view event_id) {
    auto row = prepare_bound(db(), "SELECT event_proto FROM client_event_outbox WHERE event_id = ?1", {event_id});
    EXPECT_TRUE(row);
    sqlite::Statement statement = std::move(*row);
    EXPECT_TRUE(next_row(statement).value_or(false)) << event_id;
    return proto_analytics_event::analytics_event_decode(statement.column_blob_view(0)).value_or(api::AnalyticsEvent());
  }
  // Renders each outbox row as "event_id session kind", with "-" for NULL, sorted by event_id. The
  // whole outbox can then be compared against one fixed list.
  Ids outbox() {
    return texts("SELECT event_id || ' ' || ifnull(traffic_session_id, '-') || ' ' || ifnull(event_kind, '-') "
                 "FROM client_event_outbox ORDER BY event_id");
  }
  // Gives nullopt both when the session has no row and when its `snapshot_proto` is NULL. That is
  // how the tests tell whether the history kept a snapshot. `value()` throws if the statement
  // cannot be prepared.
  std::optional<pb::TrafficSessionSnapshot> stored_snapshot(std::string_view session) {
    auto row = prepare_bound(db(), "SELECT snapshot_proto FROM game_sessions WHERE traffic_session_id = ?1", {session});
    sqlite::Statement statement = std::move(row.value());
    if (!next_row(statement).value_or(false) || statement.column_is_null(0)) return std::nullopt;
    return proto_session_telemetry::decode_message<pb::TrafficSessionSnapshot>(statement.column_blob_view(0)).value();
  }
};

TEST_F(EndedSessionTest, ClosesTheSessionInOneTransaction) {
  ASSERT_TRUE(run(NetworkSamples{.event_id = "b", .samples = {network_sample("ts", 1'000)}, .user_id = "user-a"}));
  api::AnalyticsEvent first_start = session_started_event("started", "Berlin", 0);
  first_start.mutable_session_started()->mutable_session()->set_pendra_match_id("match-9");
  ASSERT_TRUE(run(StartedSession{.traffic_session_id = "ts", .user_id = "user-a",
                                 .started_event = own(first_start), .started_at_ms = 1'000}));
  // The sample batch and the start alone must not queue anything yet.
  EXPECT_TRUE(outbox().empty()) << "no access network known: the start waits for the end";
  // The one-second advance is why the closed row's `updated_at_ms` below is `kTestNowMs + 1'000`.
  clock_->advance(1s);

  // The start event given here names Paris. The queued events must still carry Berlin and
  // "match-9" from the first start.
  ASSERT_TRUE(end({.snapshot = ended_snapshot("ts", 3'000, 9'000), .started = session_started_event("started", "Paris"),
                   .extra = testing::console_event("accounting-1")}));
  EXPECT_EQ(texts("SELECT started_at_ms || ' ' || ended_at_ms || ' ' || updated_at_ms FROM game_sessions"),
            Ids{fmt::format("3000 9000 {}", kTestNowMs + 1'000)})
      << "the snapshot's start replaces the earlier one";
  // The sort is by event_id, so "accounting-1" < "ended" < "started". The extra event has neither
  // session nor kind, while the start and end carry kinds 1 and 2.
  EXPECT_EQ(outbox(), (Ids{"accounting-1 - -", "ended ts 2", "started ts 1"}));
  const api::AnalyticsEvent ended = queued_event("ended");
  EXPECT_EQ(ended.session_ended().session().source_city(), "Berlin") << "the location frozen at the first start";
  EXPECT_EQ(ended.session_ended().session().pendra_match_id(), "match-9");
  EXPECT_EQ(ended.session_ended().exit_reason(), "idle");
  EXPECT_EQ(queued_event("started").session_started().session().source_city(), "Berlin");
  ASSERT_TRUE(stored_snapshot("ts"));
  EXPECT_EQ(stored_snapshot("ts")->pendra_match_id(), "match-9") << "the history keeps the frozen match id";

  // Again, with a new extra event: one session row, no second start, end or evidence.
  clock_->advance(1s);
  ASSERT_TRUE(end({.snapshot = ended_snapshot("ts", 3'000, 9'500), .record = record_with_windows(1),
                   .extra = testing::console_event("accounting-2")}));
  // An identical repeat: since the CQS event id is built from user, session and batch index
  // ("session-cqs-v1:user-a:ts:0"), running the end twice still leaves exactly one such row.
  ASSERT_TRUE(end({.snapshot = ended_snapshot("ts", 3'000, 9'500), .record = record_with_windows(1),
                   .extra = testing::console_event("accounting-2")}));
  EXPECT_EQ(number("SELECT count(*) FROM game_sessions"), 1);
  EXPECT_EQ(outbox(), (Ids{"accounting-1 - -", "accounting-2 - -", "ended ts 2", "session-cqs-v1:user-a:ts:0 - -",
                           "started ts 1"}));
}

TEST_F(EndedSessionTest, AFailedEndLeavesTheSessionAsItWas) {
  ASSERT_TRUE(run(NetworkSamples{.event_id = "b", .samples = {network_sample("ts", 1'000)}, .user_id = "user-a"}));
  // A snapshot without a route, used both to refuse CQS windows and to show that zero windows need
  // no route.
  pb::TrafficSessionSnapshot no_route = ended_snapshot("ts", 1'000, 2'000);
  no_route.clear_route();
  // An end event whose id is empty.
  api::AnalyticsEvent incomplete_end = session_ended_event("");
  struct Case {
    const char* name;
    End end;
    TelemetryDbErrorKind kind;
    std::string error;
  };
  Case cases[] = {
      {"no session id", {.snapshot = ended_snapshot("", 1'000, 2'000)}, TelemetryDbErrorKind::kInvalidData,
       "ended telemetry session has no traffic session id"},
      {"start beyond the signed range", {.snapshot = ended_snapshot("ts", kBeyondSigned, kBeyondSigned)},
       TelemetryDbErrorKind::kInvalidData, "timestamp exceeds SQLite range"},
      {"end beyond the signed range", {.snapshot = ended_snapshot("ts", 1'000, kBeyondSigned)},
       TelemetryDbErrorKind::kInvalidData, "timestamp exceeds SQLite range"},
      {"no session start event",
       {.snapshot = ended_snapshot("ts", 1'000, 2'000), .started = session_ended_event("x")},
       TelemetryDbErrorKind::kOther, "expected session start event"},
      {"an end event without id", {.snapshot = ended_snapshot("ts", 1'000, 2'000), .ended = incomplete_end},
       TelemetryDbErrorKind::kInvalidData, "client event is incomplete"},
      {"CQS windows without a route", {.snapshot = no_route, .record = record_with_windows(3)},
       TelemetryDbErrorKind::kOther, "CQS evidence has no session route"},
  };
  // All cases run against the same database. Each check therefore also shows that no earlier
  // refused case left a trace.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = end(std::move(c.end));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().display(), c.error);
    // The row created by the sample batch must still be open, with NULL `ended_at_ms`.
    EXPECT_EQ(texts("SELECT ifnull(ended_at_ms, 'open') FROM game_sessions"), Ids{"open"});
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(number("SELECT count(*) FROM session_location_snapshots"), 0);
  }
  // Refusal depends on there being windows to send, not on the record itself.
  EXPECT_TRUE(end({.snapshot = no_route, .record = record_with_windows(0)}))
      << "no windows: no route needed";
}

// The history keeps sessions that went over the overlay, or that have no outcome and
// were not plainly direct.
TEST_F(EndedSessionTest, WhichSnapshotsTheHistoryKeeps) {
  struct Case {
    const char* name;
    int transport;
    bool overlay_sample;
    bool with_record;
    bool kept;
  };
  const Case cases[] = {
      {"direct, no record", 2, false, false, false},
      {"unspecified, no record", 0, false, false, true},
      {"overlay, no record", 1, false, false, true},
      {"direct with overlay activity, record", 2, true, true, true},
      {"direct, record", 2, false, true, false},
      {"unspecified, record", 0, false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own session id ("ts-0", "ts-1", ...) so that `stored_snapshot` reads only
    // that case's row.
    const std::string session = fmt::format("ts-{}", n++);
    pb::TrafficSessionSnapshot snapshot = ended_snapshot(session, 1'000, 2'000, c.transport);
    snapshot.mutable_route()->set_state(3);
    // A fresh, non-stale route-state-2 sample of this session at 1'500 lies inside the 1'000–2'000
    // span. It counts as overlay activity, which keeps the snapshot even with a record.
    if (c.overlay_sample) {
      pb::ActiveRouteQuality& q = *snapshot.add_quality_samples();
      q.set_traffic_session_id(session);
      q.set_route_state(2);
      q.set_sampled_at_ms(1'500);
    }
    ASSERT_TRUE(end({.snapshot = snapshot, .record = c.with_record ? record_with_windows(0) : nullptr,
                     .started = session_started_event(session + "-s", "Berlin"),
                     .ended = session_ended_event(session + "-e")}));
    EXPECT_EQ(stored_snapshot(session).has_value(), c.kept);
  }
}

// Calls `has_overlay_activity` directly. The sample cases fix the window as inclusive at both
// ends: 1'000 and 2'000 count, 2'001 does not. Stale samples and samples of another session never
// count. Packet accounting counts only once its window has a start time; observed packets alone do
// not.
TEST_F(EndedSessionTest, OverlayActivity) {
  const auto base = [] {
    pb::TrafficSessionSnapshot s = ended_snapshot("ts", 1'000, 2'000, 2);
    s.mutable_route()->set_state(3);
    return s;
  };
  const auto with_sample = [&](std::string session, int state, bool stale, std::uint64_t at) {
    pb::TrafficSessionSnapshot s = base();
    pb::ActiveRouteQuality& q = *s.add_quality_samples();
    q.set_traffic_session_id(session);
    q.set_route_state(state);
    q.set_stale(stale);
    q.set_sampled_at_ms(at);
    return s;
  };
  pb::TrafficSessionSnapshot overlay_transport = base();
  overlay_transport.set_transport(pb::TRAFFIC_SESSION_TRANSPORT_OVERLAY);
  pb::TrafficSessionSnapshot overlay_route = base();
  overlay_route.mutable_route()->set_state(2);
  pb::TrafficSessionSnapshot accounted = base();
  accounted.mutable_packet_accounting()->set_window_started_at_ms(1'200);
  pb::TrafficSessionSnapshot accounting_never_started = base();
  accounting_never_started.mutable_packet_accounting()->set_game_packets_observed(5);
  const std::pair<const char*, std::pair<pb::TrafficSessionSnapshot, bool>> cases[] = {
      {"direct throughout", {base(), false}},
      {"overlay transport", {overlay_transport, true}},
      {"overlay route", {overlay_route, true}},
      {"overlay packets accounted", {accounted, true}},
      {"accounting without a window", {accounting_never_started, false}},
      {"overlay sample at the start", {with_sample("ts", 2, false, 1'000), true}},
      {"overlay sample at the end", {with_sample("ts", 2, false, 2'000), true}},
      {"overlay sample after the end", {with_sample("ts", 2, false, 2'001), false}},
      {"stale overlay sample", {with_sample("ts", 2, true, 1'500), false}},
      {"another session's sample", {with_sample("other", 2, false, 1'500), false}},
      {"direct sample", {with_sample("ts", 3, false, 1'500), false}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(has_overlay_activity(c.first), c.second) << name;
}

// 65 windows must become two events, one of windows 0–63 and one holding window 64, with ids
// ending in the batch index.
TEST_F(EndedSessionTest, CqsWindowsGoOutInEventsOfSixtyFour) {
  pb::TrafficSessionSnapshot snapshot = ended_snapshot("ts", 1'700'000'000'250, 1'700'000'060'750);
  ASSERT_TRUE(end({.snapshot = snapshot, .record = record_with_windows(65)}));
  EXPECT_EQ(texts("SELECT event_id FROM client_event_outbox WHERE event_id LIKE 'session-cqs-v1:%' ORDER BY event_id"),
            (Ids{"session-cqs-v1:user-a:ts:0", "session-cqs-v1:user-a:ts:1"}));
  const api::AnalyticsEvent first = queued_event("session-cqs-v1:user-a:ts:0");
  const api::AnalyticsEvent second = queued_event("session-cqs-v1:user-a:ts:1");
  ASSERT_TRUE(first.has_game_session_network_sample_batch());
  const api::GameSessionNetworkSampleBatch& batch = first.game_session_network_sample_batch();
  EXPECT_EQ(batch.cqs_windows_size(), 64);
  EXPECT_EQ(batch.cqs_windows(63).window_index(), 63u);
  EXPECT_EQ(second.game_session_network_sample_batch().cqs_windows_size(), 1);
  EXPECT_EQ(second.game_session_network_sample_batch().cqs_windows(0).window_index(), 64u);
  // `occurred_at` comes from the end time 1'700'000'060'750 ms, split into 1'700'000'060 s and
  // 750'000'000 ns. The window start 1'700'000'000'250 splits the same way into 1'700'000'000 s
  // and 250'000'000 ns.
  EXPECT_EQ(first.occurred_at().seconds(), 1'700'000'060);
  EXPECT_EQ(first.occurred_at().nanos(), 750'000'000);
  EXPECT_EQ(batch.traffic_session_id(), "ts");
  EXPECT_EQ(batch.overlay_session_id(), "overlay-7");
  EXPECT_EQ(batch.game(), "cs2");
  EXPECT_EQ(batch.route_fingerprint(), "session-cqs");
  EXPECT_EQ(batch.window_started_at().seconds(), 1'700'000'000);
  EXPECT_EQ(batch.window_started_at().nanos(), 250'000'000);
  EXPECT_EQ(batch.window_ended_at().seconds(), 1'700'000'060);
  EXPECT_EQ(static_cast<int>(batch.flush_reason()), 5);
  EXPECT_EQ(batch.samples_size(), 0);
  EXPECT_EQ(static_cast<int>(batch.route_state()), 0);

  // Clearing the route's session id must leave `overlay_session_id` unset in the batch, not set to
  // an empty string.
  snapshot.set_traffic_session_id("no-overlay-session");
  snapshot.mutable_route()->clear_session_id();
  ASSERT_TRUE(end({.snapshot = snapshot, .record = record_with_windows(1), .started = session_started_event("s2", "B"),
                   .ended = session_ended_event("e2")}));
  EXPECT_FALSE(queued_event("session-cqs-v1:user-a:no-overlay-session:0")
                   .game_session_network_sample_batch()
                   .has_overlay_session_id());
}

// Only the latest ended session keeps an outcome, even when an earlier one ends later.
TEST_F(EndedSessionTest, OnlyTheLatestEndedSessionKeepsItsOutcome) {
  // Records a database error through EXPECT and maps "no outcome" to "none", so every step below
  // compares one string.
  const auto latest = [&] {
    auto outcome = run(LatestOutcome{.user_id = "user-a"});
    EXPECT_TRUE(outcome) << outcome.error().display();
    return outcome && *outcome ? (*outcome)->traffic_session_id() : std::string("none");
  };
  EXPECT_EQ(latest(), "none");
  ASSERT_TRUE(end({.snapshot = ended_snapshot("late", 1'000, 9'000), .record = record_with_windows(0),
                   .started = session_started_event("s1", "B"), .ended = session_ended_event("e1")}));
  EXPECT_EQ(latest(), "late");
  const auto outcome = run(LatestOutcome{.user_id = "user-a"}).value().value();
  EXPECT_EQ(outcome.game(), "cs2");
  EXPECT_EQ(outcome.selected_transport(), "overlay");
  EXPECT_EQ(outcome.ended_at_ms(), 9'000u);

  // "early" ends at 5'000, before "late" at 9'000. Although it is stored afterwards, it must
  // neither take over the latest outcome nor keep its own.
  ASSERT_TRUE(end({.snapshot = ended_snapshot("early", 1'000, 5'000), .record = record_with_windows(0),
                   .started = session_started_event("s2", "B"), .ended = session_ended_event("e2")}));
  EXPECT_EQ(latest(), "late");
  EXPECT_EQ(texts("SELECT traffic_session_id FROM game_sessions WHERE outcome_proto IS NOT NULL"), Ids{"late"});

  // "newest" ends last and carries no record. Its end clears the outcome of "late" too, leaving no
  // stored outcome at all.
  ASSERT_TRUE(end({.snapshot = ended_snapshot("newest", 1'000, 10'000), .started = session_started_event("s3", "B"),
                   .ended = session_ended_event("e3")}));
  EXPECT_EQ(latest(), "none") << "the newest has no outcome; the older one is not consulted";
  EXPECT_EQ(number("SELECT count(*) FROM game_sessions WHERE outcome_proto IS NOT NULL"), 0);
}

}  // namespace
}  // namespace tolv::session_telemetry_db
