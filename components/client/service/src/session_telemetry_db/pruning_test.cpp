/*
 * Tests prune through the Prune request against a real telemetry database. Each case writes rows
 * straight into the tables with chosen ages and blob sizes, runs prune_now, then reads back which
 * event ids and sessions are left. Ages are counted back from kTestNowMs: kOld is two days back
 * and kRecent one hour back. With the default config, the cases expect the retention to drop kOld
 * rows and keep kRecent ones. Size cases set config_.max_bytes and measure with content_size.
 */
#include "session_telemetry_db/pruning.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_telemetry_db/outboxes.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"

namespace tolv::session_telemetry_db {
namespace {

using Ids = std::vector<std::string>;

// One day in milliseconds; every time here is in milliseconds, like the *_ms columns.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kOld = kTestNowMs - 2 * kDay;
constexpr std::int64_t kRecent = kTestNowMs - 3'600'000;

// Rows written straight into the tables, with the ages and sizes each case needs.
class PruneTest : public TelemetryDbTest {
 protected:
  // A blob size of 0 leaves the column NULL, and any other size stores that many zero bytes. A
  // session therefore adds exactly snapshot_bytes plus outcome_bytes to content_size. All rows
  // belong to user-a.
  void session(std::string id, std::int64_t updated_at, std::optional<std::int64_t> ended_at = std::nullopt,
               std::int64_t snapshot_bytes = 0, std::int64_t outcome_bytes = 0) {
    ASSERT_TRUE(execute(db(),
                        "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, ended_at_ms, "
                        "snapshot_proto, updated_at_ms, outcome_proto) VALUES ('user-a', ?1, 1, ?2, "
                        "CASE WHEN ?3 > 0 THEN zeroblob(?3) END, ?4, CASE WHEN ?5 > 0 THEN zeroblob(?5) END)",
                        {id, nullable(ended_at), snapshot_bytes, updated_at, outcome_bytes}));
  }
  // A sample with no analytics_outbox row of the same event_id is stray; batch() adds that row and
  // ties the two together.
  void sample(std::string event_id, std::string session_id, std::int64_t created_at, std::int64_t bytes = 10) {
    ASSERT_TRUE(execute(db(),
                        "INSERT INTO network_samples (event_id, user_id, traffic_session_id, sampled_at_ms, "
                        "record_proto, created_at_ms) VALUES (?1, 'user-a', ?2, 1, zeroblob(?3), ?4)",
                        {event_id, session_id, bytes, created_at}));
  }
  void batch(std::string event_id, std::string session_id, std::int64_t state, std::int64_t created_at) {
    ASSERT_TRUE(execute(db(),
                        "INSERT INTO analytics_outbox (event_id, user_id, traffic_session_id, flush_reason, state, "
                        "created_at_ms, updated_at_ms) VALUES (?1, 'user-a', ?2, 1, ?3, ?4, ?4)",
                        {event_id, session_id, state, created_at}));
  }
  // The session id and event_kind are set or left NULL together, as the table CHECK demands. An
  // event without a session keeps no session alive.
  void event(std::string event_id, std::int64_t state, std::int64_t created_at, std::int64_t bytes = 10,
             std::optional<std::string> session_id = std::nullopt) {
    ASSERT_TRUE(execute(db(),
                        "INSERT INTO client_event_outbox (event_id, user_id, traffic_session_id, event_kind, "
                        "event_proto, state, created_at_ms, updated_at_ms) "
                        "VALUES (?1, 'user-a', ?2, CASE WHEN ?2 IS NULL THEN NULL ELSE 1 END, zeroblob(?3), ?4, ?5, ?5)",
                        {event_id, nullable(session_id), bytes, state, created_at}));
  }
  TelemetryDbResult<void> prune_now(std::optional<std::string> keep = std::nullopt) {
    return run(Prune{.keep_event_id = std::move(keep)});
  }
  // UNION merges a sample and a batch that share an event_id into one entry and sorts the result.
  Ids event_ids() {
    return texts("SELECT event_id FROM analytics_outbox UNION SELECT event_id FROM client_event_outbox "
                 "UNION SELECT event_id FROM network_samples ORDER BY 1");
  }
  Ids sessions() { return texts("SELECT traffic_session_id FROM game_sessions ORDER BY 1"); }
};

TEST_F(PruneTest, AgePassDropsSettledRowsAndStraySamples) {
  EXPECT_TRUE(prune_now()) << "an empty file";
  session("s", kRecent);
  sample("queued-old", "s", kOld);
  batch("queued-old", "s", kQueued, kOld);
  event("queued-event-old", kQueued, kOld);
  sample("delivered-old", "s", kOld);
  batch("delivered-old", "s", kDelivered, kOld);
  sample("delivered-recent", "s", kRecent);
  batch("delivered-recent", "s", kDelivered, kRecent);
  event("rejected-old", kRejected, kOld);
  // This companion row is keyed by the rejected event and can only disappear through the cascade
  // from client_event_outbox.
  ASSERT_TRUE(execute(db(), "INSERT INTO packet_analysis_outbox VALUES ('rejected-old', 'cap', 0)"));
  sample("stray-old", "s", kOld);
  sample("stray-recent", "s", kRecent);
  // Old and stray, so it survives only because it is passed as the kept id below.
  sample("kept-batch", "s", kOld);

  // Queued rows stay at any age. delivered-old, rejected-old and stray-old are older than the
  // retention and go. The recent rows stay.
  ASSERT_TRUE(prune_now("kept-batch"));
  EXPECT_EQ(event_ids(), (Ids{"delivered-recent", "kept-batch", "queued-event-old", "queued-old", "stray-recent"}));
  EXPECT_EQ(number("SELECT count(*) FROM packet_analysis_outbox"), 0) << "the companion went with its event";
  EXPECT_EQ(sessions(), Ids{"s"});
}

TEST_F(PruneTest, SessionsGoWhenNothingRefersToThemAndTheHistoryDoesNotNeedThem) {
  // 32 ended sessions with snapshots, all old and unreferenced: the 30 newest stay, and
  // so does the latest ended session even without a snapshot.
  for (int i = 0; i < 32; ++i) session(fmt::format("h{:02}", i), kOld, 1'000 + i, 5);
  // ended_at 5,000 is the highest, so this is the latest ended session and stays without a
  // snapshot. h00 and h01 (ended_at 1,000 and 1,001) fall outside the 30 newest with a snapshot.
  session("latest-no-snapshot", kOld, 5'000);
  // Old, ended before the others and without a snapshot, so no rule keeps it.
  session("ended-no-snapshot", kOld, 500);
  session("open-old", kOld);
  session("open-recent", kRecent);
  session("referenced-by-event", kOld);
  // The queued event names this old session, which keeps it.
  event("queued-end", kQueued, kRecent, 10, "referenced-by-event");

  ASSERT_TRUE(prune_now());
  Ids expected;
  // The expected list is sorted by id, so the h sessions come before "latest", "open" and
  // "referenced".
  for (int i = 2; i < 32; ++i) expected.push_back(fmt::format("h{:02}", i));
  expected.insert(expected.end(), {"latest-no-snapshot", "open-recent", "referenced-by-event"});
  EXPECT_EQ(sessions(), expected);
}

TEST_F(PruneTest, SizeCapRemovesSettledItemsOldestFirst) {
  session("s", kRecent);
  event("e-c", kDelivered, kRecent + 3, 100);
  event("e-b", kRejected, kRecent + 2, 100);
  event("e-a", kDelivered, kRecent + 2, 100);  // same age as e-b: the smaller id first
  sample("unflushed", "s", kRecent + 1, 100);
  sample("batch-settled", "s", kRecent + 4, 100);
  batch("batch-settled", "s", kDelivered, kRecent + 4);
  event("protected", kDelivered, kRecent, 100);
  event("queued", kQueued, kRecent, 100);
  // Five 100-byte events plus two 100-byte samples; session s has no blobs.
  ASSERT_EQ(content_size(db()).value(), 700u);

  struct Case {
    std::uint64_t cap;
    Ids left;
  };
  // The cases run in order on the same rows, each starting from what the previous left. At 650,
  // unflushed (kRecent + 1, stray) goes first and 600 is enough. At 400, e-a and then e-b go. At
  // 0, e-c and batch-settled go too, while the older protected and queued events stay.
  const Case cases[] = {
      {700, {"batch-settled", "e-a", "e-b", "e-c", "protected", "queued", "unflushed"}},  // exactly at the cap
      {650, {"batch-settled", "e-a", "e-b", "e-c", "protected", "queued"}},
      {400, {"batch-settled", "e-c", "protected", "queued"}},
      {0, {"protected", "queued"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    config_.max_bytes = c.cap;
    ASSERT_TRUE(prune_now("protected"));
    EXPECT_EQ(event_ids(), c.left);
  }
  EXPECT_TRUE(sessions().empty())
      << "still above the cap, a session nothing refers to goes, however recently it was updated";
}

// More items than one list of candidates holds: the order and the stop at the cap hold
// across lists.
TEST_F(PruneTest, SizeCapOverManyItems) {
  // Ids count down as i grows, and created_at is kRecent + i / 1000. That gives three ages of
  // 1,000 rows: e2999..e2000 oldest, e0999..e0000 youngest. Age order and id order therefore run
  // opposite. The expectation shows state 2 is removable. Total content is 30,000 bytes.
  ASSERT_TRUE(execute(db(),
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
                      "INSERT INTO client_event_outbox (event_id, user_id, event_proto, state, created_at_ms, "
                      "updated_at_ms) SELECT printf('e%04d', 2999 - i), 'user-a', zeroblob(10), 2, ?1 + i / 1000, 1 "
                      "FROM n",
                      {kRecent}));
  // 1,500 bytes hold 150 events, so 2,850 go: both older thousands, then e0000..e0849.
  config_.max_bytes = 10 * 150;
  ASSERT_TRUE(prune_now());
  Ids left;
  for (int i = 850; i < 1000; ++i) left.push_back(fmt::format("e{:04}", i));
  EXPECT_EQ(event_ids(), left) << "oldest first, and in the youngest thousand the smaller ids first";
}

TEST_F(PruneTest, SizeCapThenRemovesUnreferencedSessionsLeastRecentlyUpdatedFirst) {
  config_.retention = util::Duration::from_secs(10 * 86'400);  // nothing is old: only the cap removes
  session("queued-session", kRecent);
  sample("q", "queued-session", kRecent, 100);
  batch("q", "queued-session", kQueued, kRecent);
  // These sessions carry outcome blobs but no snapshot, so the snapshot history does not hold
  // them.
  session("u-older", kRecent - 2, 900, 0, 100);
  session("u-newer", kRecent - 1, 800, 0, 100);
  // Least recently updated of all, but its ended_at of 1,000 is the highest, so it stays as the
  // latest ended session.
  session("latest", kRecent - 3, 1'000, 100);
  // The queued sample, two outcomes and one snapshot, 100 bytes each.
  ASSERT_EQ(content_size(db()).value(), 400u);

  // u-older (updated kRecent - 2) goes first, and 300 is reached with it.
  config_.max_bytes = 300;
  ASSERT_TRUE(prune_now());
  EXPECT_EQ(sessions(), (Ids{"latest", "queued-session", "u-newer"})) << "the least recently updated one was enough";

  // A cap of 0 cannot be reached: u-newer goes, and the queued batch q still holds queued-session.
  config_.max_bytes = 0;
  ASSERT_TRUE(prune_now()) << "only queued rows and the history left: no error";
  EXPECT_EQ(sessions(), (Ids{"latest", "queued-session"}));
  EXPECT_EQ(event_ids(), Ids{"q"});
}

TEST_F(PruneTest, RetentionLimits) {
  session("s", kTestNowMs);
  event("before-now", kDelivered, kTestNowMs - 1);
  event("now", kDelivered, kTestNowMs);
  // A zero retention puts the cutoff at now. before-now is one millisecond older and goes, while a
  // row exactly at the cutoff stays.
  config_.retention = util::Duration{};
  ASSERT_TRUE(prune_now());
  EXPECT_EQ(event_ids(), Ids{"now"}) << "a retention of 0 puts the cutoff at now";

  // About UINT64_MAX milliseconds, beyond SQLite's signed 64-bit integers, so the request fails as
  // invalid input.
  config_.retention = util::Duration{UINT64_MAX / 1000, 0};
  auto refused = prune_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TelemetryDbErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().display(), "duration exceeds SQLite range");
  // 9,223,372,036,854,775 s times 1,000 plus the 807 ms of the sub-second part is
  // 9,223,372,036,854,775,807 ms, the signed 64-bit maximum. The cutoff lands far in the past and
  // nothing more goes.
  config_.retention = util::Duration{9'223'372'036'854'775, 807'000'000};
  EXPECT_TRUE(prune_now()) << "the largest retention that fits";
  EXPECT_EQ(event_ids(), Ids{"now"});
}

}  // namespace
}  // namespace tolv::session_telemetry_db
