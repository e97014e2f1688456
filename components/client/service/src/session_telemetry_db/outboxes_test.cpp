/*
 * Tests the outbox request handlers against a fresh telemetry database from TelemetryDbTest. The
 * fixture's helpers wrap `run` for the usual requests: queueing client and packet-analysis events,
 * storing a session's first sample, flushing a batch for user-a, and reading either outbox as a
 * list of event ids. Each test sends requests, then checks the result's error kind and display
 * text, or the stored rows through the `number`, `texts` and `exec` SQL helpers. It moves `clock_`
 * forward where creation or update times have to differ.
 */
#include "session_telemetry_db/outboxes.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/session_telemetry/session_telemetry.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"

namespace tolv::session_telemetry_db {
namespace {

using namespace std::chrono_literals;
using testing::console_event;
using testing::network_sample;
using testing::packet_batch_event;
using Ids = std::vector<std::string>;

class OutboxTest : public TelemetryDbTest {
 protected:
  // Stores one client event through SessionEvent. A failed ASSERT inside a void helper returns
  // only from the helper, so the test goes on after the failure is recorded.
  void queue(std::string user, api::AnalyticsEvent event) {
    auto queued = run(SessionEvent{.user_id = std::move(user), .event = own(std::move(event))});
    ASSERT_TRUE(queued) << queued.error().display();
  }
  // Same as `queue`, but through PacketAnalysisEvent, so the event also gets a packet-analysis
  // companion and can be held.
  void queue_packet(std::string user, api::AnalyticsEvent event) {
    auto queued = run(PacketAnalysisEvent{.user_id = std::move(user), .event = own(std::move(event))});
    ASSERT_TRUE(queued) << queued.error().display();
  }
  // Stores one sample of `session` for user-a under the event id "open-<session>". That batch is
  // never flushed here, so it has no analytics outbox row.
  void open_session(std::string_view session, std::uint64_t started_at) {
    ASSERT_TRUE(run(NetworkSamples{.event_id = fmt::format("open-{}", session),
                                   .samples = {network_sample(session, started_at)},
                                   .user_id = "user-a"}));
  }
  // Every flush is for user-a with flush reason 3, the value read back in
  // BatchReadsSkipSettledAndExcludedBatches. Samples default to none, which flushes an empty
  // batch.
  void flush(std::string event_id, std::string session, Samples samples = {}) {
    auto flushed = run(FlushBatch{.event_id = std::move(event_id), .samples = std::move(samples),
                                  .traffic_session_id = std::move(session), .user_id = "user-a", .flush_reason = 3});
    ASSERT_TRUE(flushed) << flushed.error().display();
  }
  // Defaults the request to user-a when it names no user. Failure is an EXPECT, not an ASSERT, so
  // the caller still gets an id list, empty on error, to compare.
  Ids read(ReadClientEvents request) {
    if (request.user_id.empty()) request.user_id = "user-a";
    auto events = run(request);
    EXPECT_TRUE(events) << events.error().display();
    Ids ids;
    if (events) {
      for (const auto& e : *events) ids.push_back(e.event_id);
    }
    return ids;
  }
  // Same as `read`, for analytics batches.
  Ids read_batches(ReadAnalyticsBatches request) {
    if (request.user_id.empty()) request.user_id = "user-a";
    auto batches = run(request);
    EXPECT_TRUE(batches) << batches.error().display();
    Ids ids;
    if (batches) {
      for (const auto& b : *batches) ids.push_back(b.event_id);
    }
    return ids;
  }
};

// A start time is only taken together with a loss-mitigation change: with a console event it is
// refused as invalid input, and a negative start is refused as out of SQLite range.
TEST_F(OutboxTest, SessionEventWithAStartTimeNeedsALossMitigationChange) {
  api::AnalyticsEvent change;
  change.set_event_id("lmc-1");
  change.mutable_loss_mitigation_changed()->set_traffic_session_id("ts-1");

  auto refused = run(SessionEvent{.session_started_at_ms = 5'000, .user_id = "user-a", .event = own(console_event("c1"))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TelemetryDbErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().display(), "session configuration event required");
  auto negative = run(SessionEvent{.session_started_at_ms = -1, .user_id = "user-a", .event = own(change)});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), TelemetryDbErrorKind::kInvalidData);
  EXPECT_EQ(negative.error().display(), "timestamp exceeds SQLite range");
  // Summing both counts checks that neither refusal wrote to either table.
  EXPECT_EQ(number("SELECT count(*) FROM client_event_outbox") + number("SELECT count(*) FROM game_sessions"), 0);

  ASSERT_TRUE(run(SessionEvent{.session_started_at_ms = 5'000, .user_id = "user-a", .event = own(change)}));
  // updated_at_ms is kTestNowMs, the time of the fixture clock before any advance.
  EXPECT_EQ(texts("SELECT started_at_ms || ' ' || updated_at_ms FROM game_sessions"),
            Ids{fmt::format("5000 {}", kTestNowMs)});
  // After this advance, any touch of updated_at_ms would show up. The later expectation keeps
  // kTestNowMs, while started_at_ms takes the minimum: 5000, then 9000 is ignored, then 4000 wins.
  clock_->advance(1s);
  change.set_event_id("lmc-2");
  ASSERT_TRUE(run(SessionEvent{.session_started_at_ms = 9'000, .user_id = "user-a", .event = own(change)}));
  change.set_event_id("lmc-3");
  ASSERT_TRUE(run(SessionEvent{.session_started_at_ms = 4'000, .user_id = "user-a", .event = own(change)}));
  EXPECT_EQ(texts("SELECT started_at_ms || ' ' || updated_at_ms FROM game_sessions"),
            Ids{fmt::format("4000 {}", kTestNowMs)})
      << "the earlier start wins; a configuration change is no update of the session";
  EXPECT_EQ(texts("SELECT event_id || ' ' || traffic_session_id || ' ' || ifnull(event_kind, 'NULL') "
                  "FROM client_event_outbox ORDER BY event_id"),
            (Ids{"lmc-1 ts-1 NULL", "lmc-2 ts-1 NULL", "lmc-3 ts-1 NULL"}));
}

// Checks the three payload refusals, all reported as invalid data. It then checks that non-final
// batches wait until the final batch of the same user and capture id arrives.
TEST_F(OutboxTest, PacketAnalysisBatchesWaitForTheirCapturesFinalBatch) {
  struct Refused {
    api::AnalyticsEvent event;
    std::string error;
  };
  // The event is built valid and only its capture is cleared, so the refusal can come from the
  // missing capture alone.
  api::AnalyticsEvent no_capture = packet_batch_event("x1", "c", false);
  no_capture.mutable_game_session_packet_sequence_batch()->clear_capture();
  const Refused refusals[] = {
      {console_event("x0"), "packet analysis event has invalid payload"},
      {no_capture, "packet analysis event has no capture"},
      {packet_batch_event("x2", "", false), "packet analysis capture id is empty"},
  };
  for (const Refused& r : refusals) {
    auto refused = run(PacketAnalysisEvent{.user_id = "user-a", .event = own(r.event)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TelemetryDbErrorKind::kInvalidData);
    EXPECT_EQ(refused.error().display(), r.error);
  }
  EXPECT_EQ(number("SELECT count(*) FROM client_event_outbox"), 0);

  // a-0 and a-1 wait for capture "cap"; b-0 has the same capture id under user-b; other-0 belongs
  // to capture "cap-2".
  queue_packet("user-a", packet_batch_event("a-0", "cap", false));
  queue_packet("user-a", packet_batch_event("a-1", "cap", false));
  queue_packet("user-b", packet_batch_event("b-0", "cap", false));  // the same capture id, another user
  queue_packet("user-a", packet_batch_event("other-0", "cap-2", false));
  EXPECT_TRUE(read({.limit = 10}).empty()) << "held batches are never read";

  // The third argument marks the final batch. It releases user-a's whole "cap" capture, which is
  // then read in queue order. user-b's "cap" and user-a's "cap-2" stay held.
  queue_packet("user-a", packet_batch_event("a-2", "cap", true));
  EXPECT_EQ(read({.limit = 10}), (Ids{"a-0", "a-1", "a-2"}));
  EXPECT_TRUE(read({.user_id = "user-b", .limit = 10}).empty()) << "another user's capture stays held";
  EXPECT_EQ(number("SELECT held FROM packet_analysis_outbox WHERE event_id = 'other-0'"), 1);
}

// The byte limit applies only to a new non-final packet batch: an event id already stored and a
// final batch are both accepted.
TEST_F(OutboxTest, OnlyNewNonFinalBatchesMeetTheByteLimit) {
  queue_packet("user-a", packet_batch_event("first", "cap", false, 4'000));
  const auto stored = content_size(db());
  ASSERT_TRUE(stored);
  const std::uint64_t next = proto_codec::encoded_length(packet_batch_event("second", "cap", false, 4'000));
  // The cap is one byte below the stored content plus the second batch's encoded length, so
  // storing it would go over by exactly one byte.
  config_.max_bytes = *stored + next - 1;

  auto refused = run(PacketAnalysisEvent{.user_id = "user-a", .event = own(packet_batch_event("second", "cap", false, 4'000))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TelemetryDbErrorKind::kOther);
  EXPECT_EQ(refused.error().display(), "packet analysis outbox byte limit exceeded");
  // The refusal stores neither the client event row nor a companion; only the first batch's
  // companion remains.
  EXPECT_EQ(number("SELECT count(*) FROM client_event_outbox WHERE event_id = 'second'"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM packet_analysis_outbox"), 1);

  // With a one-byte cap every new non-final batch would be refused. The read still returns both
  // events, because "last" releases capture "cap".
  config_.max_bytes = 1;
  queue_packet("user-a", packet_batch_event("first", "cap", false, 4'000));  // already stored: no check
  queue_packet("user-a", packet_batch_event("last", "cap", true, 4'000));     // final: never refused
  EXPECT_EQ(read({.limit = 10}), (Ids{"first", "last"}));
}

// An empty traffic session id is refused as incomplete identity, and an empty user is not. A
// session with no row fails the SQLite foreign key and leaves no outbox row.
TEST_F(OutboxTest, FlushBatchReplacesSamplesAndKeepsItsOutboxRow) {
  auto incomplete = run(FlushBatch{.event_id = "b", .traffic_session_id = "", .user_id = "user-a"});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().kind(), TelemetryDbErrorKind::kInvalidData);
  EXPECT_EQ(incomplete.error().display(), "telemetry batch identity is incomplete");
  EXPECT_TRUE(run(FlushBatch{.event_id = "b", .traffic_session_id = "ts-1", .user_id = ""}).error().display() !=
              "telemetry batch identity is incomplete")
      << "an empty user is not refused for its identity";

  auto no_session = run(FlushBatch{.event_id = "b", .traffic_session_id = "ts-none", .user_id = "user-a"});
  ASSERT_FALSE(no_session);
  ASSERT_TRUE(no_session.error().sqlite_cause());
  EXPECT_EQ(no_session.error().display(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(number("SELECT count(*) FROM analytics_outbox"), 0);

  flush("b", "ts-1", {network_sample("ts-1", 1'000), network_sample("ts-1", 2'000)});
  // This gives the outbox row a non-default state and error, to show that a second flush of "b"
  // keeps them.
  exec("UPDATE analytics_outbox SET state = 1, last_error = 'refused'");
  clock_->advance(5s);
  // This flush comes 5 s later. Only its sample 3000 remains, and created_at_ms and updated_at_ms
  // both stay at kTestNowMs, so a repeated flush replaces the samples without touching the row.
  flush("b", "ts-1", {network_sample("ts-1", 3'000)});
  EXPECT_EQ(texts("SELECT sampled_at_ms FROM network_samples WHERE event_id = 'b'"), Ids{"3000"});
  EXPECT_EQ(texts("SELECT state || ' ' || last_error || ' ' || created_at_ms || ' ' || updated_at_ms "
                  "FROM analytics_outbox"),
            Ids{fmt::format("1 refused {} {}", kTestNowMs, kTestNowMs)});

  // Samples stored while the batch was open, then a flush without samples: the batch
  // goes out empty.
  ASSERT_TRUE(run(NetworkSamples{.event_id = "open", .samples = {network_sample("ts-1", 4'000)}, .user_id = "user-a"}));
  flush("open", "ts-1");
  // A flush without samples drops those stored earlier under its event id, and the empty batch is
  // still readable.
  EXPECT_EQ(number("SELECT count(*) FROM network_samples WHERE event_id = 'open'"), 0);
  EXPECT_EQ(read_batches({.limit = 10}), Ids{"open"});
}

// Acknowledge and Reject each settle one queued item. A second settlement of the same id fails
// with kNotFound, and so does a settlement of an unknown id.
TEST_F(OutboxTest, AcknowledgeAndRejectSettleAQueuedItemOnce) {
  open_session("ts-1", 1'000);
  flush("batch", "ts-1", {network_sample("ts-1", 1'000)});
  queue("user-a", console_event("event"));
  queue_packet("user-a", packet_batch_event("packet", "cap", true));
  queue("user-a", console_event("refused"));

  // An acknowledged packet batch is deleted together with its companion. It is not kept as
  // delivered, which is why acknowledging it again at the end fails.
  EXPECT_TRUE(run(Acknowledge{.event_id = "packet"}));
  EXPECT_EQ(number("SELECT count(*) FROM client_event_outbox WHERE event_id = 'packet'") +
                number("SELECT count(*) FROM packet_analysis_outbox"),
            0)
      << "a delivered packet batch goes at once, with its companion";
  clock_->advance(2s);
  EXPECT_TRUE(run(Acknowledge{.event_id = "batch"}));
  EXPECT_TRUE(run(Acknowledge{.event_id = "event"}));
  EXPECT_TRUE(run(Reject{.event_id = "refused", .error = "bad payload"}));
  // Acknowledge sets state 2 and leaves last_error NULL; Reject sets state 1 with its error. Both
  // stamp updated_at_ms with the clock, now + 2 s.
  EXPECT_EQ(texts("SELECT event_id || ' ' || state || ' ' || ifnull(last_error, 'NULL') || ' ' || updated_at_ms "
                  "FROM client_event_outbox ORDER BY event_id"),
            (Ids{fmt::format("event 2 NULL {}", kTestNowMs + 2'000),
                 fmt::format("refused 1 bad payload {}", kTestNowMs + 2'000)}));
  EXPECT_EQ(texts("SELECT state FROM analytics_outbox"), Ids{"2"});
  // Acknowledging a batch sets its outbox state to 2 and keeps its samples.
  EXPECT_EQ(number("SELECT count(*) FROM network_samples WHERE event_id = 'batch'"), 1) << "samples stay";

  struct Again {
    std::function<TelemetryDbResult<void>()> settle;
    std::string error;
  };
  // Settling again reports "deliver" for Acknowledge and "reject" for Reject, with the event id,
  // whatever the earlier settlement was.
  const Again again[] = {
      {[&] { return run(Acknowledge{.event_id = "batch"}); }, "cannot deliver telemetry outbox event batch"},
      {[&] { return run(Reject{.event_id = "event", .error = "late"}); }, "cannot reject telemetry outbox event event"},
      {[&] { return run(Acknowledge{.event_id = "packet"}); }, "cannot deliver telemetry outbox event packet"},
      {[&] { return run(Reject{.event_id = "unknown", .error = "x"}); }, "cannot reject telemetry outbox event unknown"},
  };
  for (const Again& a : again) {
    auto result = a.settle();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TelemetryDbErrorKind::kNotFound);
    EXPECT_EQ(result.error().display(), a.error);
  }
  EXPECT_TRUE(read({.limit = 10}).empty());
  EXPECT_TRUE(read_batches({.limit = 10}).empty());
}

// Reading with an active session holds back events from a hold point. The point is the active
// session's start or the cutoff, whichever is earlier, or the cutoff alone when that session has
// no row.
TEST_F(OutboxTest, ClientEventReadsHoldBackTheActiveSession) {
  open_session("active", 1'700'000'000'500);  // started after the first events below
  open_session("other", 1'000);
  // Created at now, now + 1 s (the session-less one before the started events: no kind
  // comes first) and now + 2 s; the released batch at now + 10 s.
  queue("user-a", console_event("before-start"));
  // The released packet batch is moved to now + 10 s, so in the first case it is read last.
  queue_packet("user-a", packet_batch_event("released", "cap", true));
  ASSERT_TRUE(execute(db(), "UPDATE client_event_outbox SET created_at_ms = ?1 WHERE event_id = 'released'",
                      {kTestNowMs + 10'000}));
  clock_->advance(1s);
  queue("user-a", console_event("after-start"));
  ASSERT_TRUE(run(StartedSession{.traffic_session_id = "active", .user_id = "user-a",
                                 .started_event = own(testing::session_started_event("active-started", "Berlin", 2)),
                                 .started_at_ms = 1'700'000'000'500}));
  ASSERT_TRUE(run(StartedSession{.traffic_session_id = "other", .user_id = "user-a",
                                 .started_event = own(testing::session_started_event("other-started", "Berlin", 2)),
                                 .started_at_ms = 1'000}));
  clock_->advance(1s);
  queue("user-a", console_event("late"));

  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::int64_t cutoff_ms;
    Ids expected;
  };
  // With the hold, before-start is returned only while the hold point lies after it. after-start
  // and late, both without a session, and active-started are held. other-started, of another
  // session, and the released packet batch are still returned.
  const Case cases[] = {
      {"no active session", std::nullopt, 0,
       {"before-start", "after-start", "active-started", "other-started", "late", "released"}},
      {"session start earlier than the cutoff", "active", kTestNowMs + 5'000,
       {"before-start", "other-started", "released"}},
      {"cutoff earlier than the session start", "active", kTestNowMs, {"other-started", "released"}},
      {"a session with no row: the cutoff alone", "gone", kTestNowMs + 1'500,
       {"before-start", "after-start", "active-started", "other-started", "released"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read({.active_traffic_session_id = c.active, .cutoff_ms = c.cutoff_ms, .limit = 10}), c.expected);
  }
  // A negative cutoff is refused before any read.
  auto negative = run(ReadClientEvents{.user_id = "user-a", .active_traffic_session_id = "active", .cutoff_ms = -1,
                                       .limit = 10});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "timestamp exceeds SQLite range");
}

// Within one millisecond, events without a kind come first, then started and then ended events,
// each group ordered by event id. gns is returned only when wire stats are included.
TEST_F(OutboxTest, ClientEventReadsOrderCountAndBudget) {
  // All in one millisecond: no kind first, then started, then ended, each by id.
  open_session("ts-1", 1'000);
  queue("user-a", console_event("z-plain"));
  queue("user-a", console_event("a-plain"));
  ASSERT_TRUE(run(EndedSession{.user_id = "user-a",
                               .snapshot = std::make_shared<const pb::TrafficSessionSnapshot>(
                                   testing::ended_snapshot("ts-1", 1'000, 2'000)),
                               .started_event = own(testing::session_started_event("m-started", "Berlin")),
                               .ended_event = own(testing::session_ended_event("b-ended"))}));
  api::AnalyticsEvent gns;
  gns.set_event_id("gns");
  gns.mutable_cs2_gns_wire_stats()->set_traffic_session_id("ts-1");
  queue("user-a", gns);
  queue_packet("user-a", packet_batch_event("packet", "cap", true));
  const Ids all = {"a-plain", "gns", "packet", "z-plain", "m-started", "b-ended"};
  // Ordering by kind and id puts m-started before b-ended, even though b-ended sorts first by id.
  EXPECT_EQ(read({.limit = 10, .include_gns_wire_stats = true}), all);

  struct Case {
    const char* name;
    ReadClientEvents request;
    Ids expected;
  };
  // `limit` counts every returned event. `non_packet_limit` leaves packet batches out of its
  // count, so a cap of 2 still yields three events.
  const Case cases[] = {
      {"limit 0", {.limit = 0, .include_gns_wire_stats = true}, {}},
      {"no room for other events", {.non_packet_limit = 0, .limit = 10}, {}},
      {"a limit counts what is returned", {.limit = 3}, {"a-plain", "packet", "z-plain"}},
      {"packet batches do not count against the other cap", {.non_packet_limit = 2, .limit = 10},
       {"a-plain", "packet", "z-plain"}},
      {"with wire stats", {.limit = 3, .include_gns_wire_stats = true}, {"a-plain", "gns", "packet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.request), c.expected);
  }
  // 2^63 is one more than the largest int64, so the limit cannot be bound and is refused as
  // invalid input.
  auto too_large = run(ReadClientEvents{.user_id = "user-a", .limit = std::uint64_t{1} << 63});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), TelemetryDbErrorKind::kInvalidInput);
  EXPECT_EQ(too_large.error().display(), "client event outbox limit is too large");
}

// One event over the read budget is still returned when it comes first, and alone. Two batches of
// about 5 MiB together exceed 8 MiB, so only the oldest is read.
TEST_F(OutboxTest, ReadsStayWithinEightMebibytesUnlessOneItemIsLarger) {
  api::AnalyticsEvent huge = packet_batch_event("huge", "cap", true, kOutboxReadBudget + 1);
  queue_packet("user-a", huge);
  clock_->advance(1ms);
  queue_packet("user-a", packet_batch_event("small", "cap-2", true));
  // "small" is queued 1 ms later, so "huge" comes first and fills the read by itself.
  EXPECT_EQ(read({.limit = 10}), Ids{"huge"}) << "the first item alone, however large";
  ASSERT_TRUE(run(Acknowledge{.event_id = "huge"}));
  EXPECT_EQ(read({.limit = 10}), Ids{"small"});

  // Batches: two of about 5 MiB each are read one at a time.
  open_session("ts-1", 1'000);
  for (std::string id : {"batch-1", "batch-2"}) {
    pb::SessionNetworkTelemetrySample big = network_sample("ts-1", 2'000);
    big.mutable_active_route()->set_egress_label(std::string(5 << 20, 'e'));
    flush(id, "ts-1", {big});
    clock_->advance(1ms);
  }
  // Oldest first: batch-1 alone. Adding batch-2 would take the read past the budget.
  EXPECT_EQ(read_batches({.limit = 10}), Ids{"batch-1"});
  EXPECT_EQ(read_batches({.limit = 0}), Ids{});
  auto too_large = run(ReadAnalyticsBatches{.user_id = "user-a", .limit = std::uint64_t{1} << 63});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), TelemetryDbErrorKind::kInvalidInput);
  EXPECT_EQ(too_large.error().display(), "telemetry outbox limit is too large");
}

// Batch reads skip acknowledged batches and honour the session exclusion, the limit and the user.
// Samples come back in the order they were stored, not sorted by sampled_at_ms.
TEST_F(OutboxTest, BatchReadsSkipSettledAndExcludedBatches) {
  open_session("ts-1", 1'000);
  open_session("ts-2", 1'000);
  flush("b-1", "ts-1", {network_sample("ts-1", 3'000), network_sample("ts-1", 1'000), network_sample("ts-1", 2'000)});
  clock_->advance(1ms);
  flush("b-2", "ts-2", {network_sample("ts-2", 1'000)});
  clock_->advance(1ms);
  flush("b-3", "ts-1", {network_sample("ts-1", 4'000)});
  ASSERT_TRUE(run(Acknowledge{.event_id = "b-3"}));

  auto batches = run(ReadAnalyticsBatches{.user_id = "user-a", .limit = 10});
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].event_id, "b-1");
  EXPECT_EQ((*batches)[0].flush_reason, 3);
  std::vector<std::uint64_t> order;
  for (const auto& s : (*batches)[0].samples) order.push_back(s.packet_metrics().sampled_at_ms());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3'000, 1'000, 2'000})) << "stored order";
  EXPECT_EQ(read_batches({.excluded_traffic_session_id = "ts-1", .limit = 10}), Ids{"b-2"});
  EXPECT_EQ(read_batches({.limit = 1}), Ids{"b-1"});
  EXPECT_TRUE(read_batches({.user_id = "user-b", .limit = 10}).empty());
}

// A row that can never be read no longer stops every later read at the same place.
TEST_F(OutboxTest, UndecodableRowsAreRejectedAndTheReadGoesOn) {
  // The stored blob of one client event and of one batch sample is overwritten with bytes that do
  // not decode.
  queue("user-a", console_event("good-1"));
  queue("user-a", console_event("broken"));
  queue("user-a", console_event("good-2"));
  exec("UPDATE client_event_outbox SET event_proto = x'0a05ff' WHERE event_id = 'broken'");
  open_session("ts-1", 1'000);
  flush("b-good", "ts-1", {network_sample("ts-1", 1'000)});
  flush("b-broken", "ts-1", {network_sample("ts-1", 2'000)});
  exec("UPDATE network_samples SET record_proto = x'12' WHERE event_id = 'b-broken'");

  // Undecodable rows are left out and the rows after them are still read.
  EXPECT_EQ(read({.limit = 10}), (Ids{"good-1", "good-2"}));
  EXPECT_EQ(read_batches({.limit = 10}), Ids{"b-good"});

  // Each undecodable row is rejected with state 1, and the decode error text becomes its
  // last_error.
  EXPECT_EQ(texts("SELECT state || ' ' || last_error FROM client_event_outbox WHERE event_id = 'broken'"),
            Ids{"1 decode client event: failed to decode Protobuf message: AnalyticsEvent.event_id: buffer underflow"});
  EXPECT_EQ(texts("SELECT state || ' ' || last_error FROM analytics_outbox WHERE event_id = 'b-broken'"),
            Ids{"1 decode telemetry sample: failed to decode Protobuf message: SessionNetworkTelemetryRecord.payload: "
                "invalid varint"});
  // `capture_` holds the records logged during the test: one warning per rejected row, client
  // event first, then batch.
  const auto warnings = capture_.find("undecodable outbox row rejected");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tolv_service::session_telemetry_db");
  EXPECT_EQ(warnings[0].field("event_id"), "broken");
  EXPECT_EQ(warnings[1].field("event_id"), "b-broken");
  EXPECT_TRUE(warnings[1].field("error").value_or("").starts_with("decode telemetry sample: "));

  capture_.clear();
  // A rejected row is no longer queued, so a second read neither returns it nor logs it again.
  EXPECT_EQ(read({.limit = 10}), (Ids{"good-1", "good-2"}));
  EXPECT_FALSE(capture_.contains("undecodable outbox row rejected")) << "rejected once, never read again";
}

// `content_size` starts at 0 on an empty database and afterwards equals the stored blob lengths.
// The session's snapshot and outcome are set by hand to blobs of 3 and 2 bytes, so all five kinds
// count.
TEST_F(OutboxTest, ContentSizeIsTheSumOfTheStoredBlobs) {
  EXPECT_EQ(content_size(db()).value(), 0u);
  open_session("ts-1", 1'000);
  queue("user-a", console_event("e"));
  ASSERT_TRUE(run(StartedSession{.traffic_session_id = "ts-1", .user_id = "user-a",
                                 .started_event = own(testing::session_started_event("s", "Berlin", 1)),
                                 .started_at_ms = 1'000}));
  exec("UPDATE game_sessions SET snapshot_proto = x'0a0101', outcome_proto = x'0a02'");
  EXPECT_EQ(static_cast<std::int64_t>(content_size(db()).value()),
            number("SELECT (SELECT sum(length(record_proto)) FROM network_samples) + "
                   "(SELECT sum(length(event_proto)) FROM client_event_outbox) + "
                   "(SELECT sum(length(context_proto)) FROM session_location_snapshots) + 3 + 2"));
}

}  // namespace
}  // namespace tolv::session_telemetry_db
