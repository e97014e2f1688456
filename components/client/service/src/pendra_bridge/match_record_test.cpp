/*
 * Tests the state words, MatchRecord and PendingUserSlot against a ManualClock, so that deadlines
 * can be checked to the second. The fixture's `at` sets the clock to t0 plus the given seconds
 * before each update. By default, `lookup` queries with another traffic session (S2) and a later
 * query time (2000 against 1000). As a result, only the key, the finished flag and the deadline
 * decide a lookup unless a case overrides them.
 */
#include "pendra_bridge/match_record.hpp"

#include <gtest/gtest.h>

#include "state/clock.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::pendra_bridge {
namespace {

using namespace std::chrono_literals;

// The match id is set only when one is given, so has_match_id stays false otherwise.
api::v1::PendraMatchStateSnapshot snap(std::string_view state, std::string_view user = "p1",
                                       std::optional<std::string_view> match = std::nullopt) {
  api::v1::PendraMatchStateSnapshot s;
  s.set_state(std::string(state));
  s.set_user_id(std::string(user));
  if (match) s.set_match_id(std::string(*match));
  return s;
}

class MatchRecordTest : public ::testing::Test {
 protected:
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  MatchRecord record{clock};
  const Instant t0 = clock->now();

  // A snapshot at `at` seconds after t0, with the clock moved there.
  void at(int seconds, const api::v1::PendraMatchStateSnapshot& s, std::string_view key = "u1",
          std::string_view session = "S1", std::uint64_t recorded_ms = 1000) {
    // The clock moves by the gap between the wanted time and now; in the terminal-state loop this
    // gap takes it back to t0 on each round.
    clock->advance(t0 + std::chrono::seconds(seconds) - clock->now());
    update_match_record(record, key, s, clock->now(), recorded_ms, session);
  }
  std::optional<std::string> lookup(std::string_view key = "u1", std::string_view session = "S2",
                                    std::uint64_t query_ms = 2000) const {
    return current_match_id(record, key, session, query_ms);
  }
  Instant deadline() const { return record.snapshot()->deadline; }
};

TEST(MatchStateWords, ClassesAndExactBytes) {
  struct Case {
    std::string_view state;
    bool known, terminal, searching;
  };
  // The cases with a leading or trailing space, lower case, or an empty string show that the
  // comparison is exact, with no trimming or case folding.
  for (const Case& c : {Case{"READY", true, false, false}, Case{"ONGOING", true, false, false},
                        Case{"ABORTED", true, true, false}, Case{"FINISHED", true, true, false},
                        Case{"CANCELLED", true, true, false}, Case{"SEARCHING", true, false, true},
                        Case{"SEARCH_PAUSED", true, false, true}, Case{"SEARCH_SLOT_SAVED", true, false, true},
                        Case{"SERVER_ASSIGNED", true, false, false}, Case{"searching", false, false, false},
                        Case{" READY", false, false, false}, Case{"READY ", false, false, false},
                        Case{"", false, false, false}}) {
    EXPECT_EQ(is_match_state_word(c.state), c.known) << c.state;
    EXPECT_EQ(is_terminal_match_state(c.state), c.terminal) << c.state;
    EXPECT_EQ(is_searching_match_state(c.state), c.searching) << c.state;
  }
}

TEST_F(MatchRecordTest, EachNewStateExtendsTheDeadlineAndARepeatDoesNot) {
  at(0, snap("MATCH_FOUND", "p1", "m1"));
  EXPECT_EQ(deadline(), t0 + 300s);
  at(100, snap("CONFIGURING", "p1", "m1"));
  EXPECT_EQ(deadline(), t0 + 400s);
  at(250, snap("ONGOING", "p1", "m1"));
  EXPECT_EQ(deadline(), t0 + 550s);
  at(500, snap("ONGOING", "p1", "m1"));
  EXPECT_EQ(deadline(), t0 + 550s);
  EXPECT_EQ(lookup(), "m1");
  // At 549 s the lookup is one second before the 550 s deadline, so the match is still returned.
  clock->advance(t0 + 549s - clock->now());
  EXPECT_EQ(lookup(), "m1");
  clock->advance(1s);
  EXPECT_EQ(lookup(), std::nullopt) << "at the deadline";
  clock->advance(10s);
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_TRUE(record.snapshot()) << "a record past its deadline stays until replaced";
}

TEST_F(MatchRecordTest, ATerminalStateFinishesTheMatchUntilAnotherOneStarts) {
  for (std::string_view terminal : {"FINISHED", "CANCELLED", "ABORTED"}) {
    clear_match_record(record);
    at(0, snap("ONGOING", "p1", "m1"));
    at(10, snap(terminal, "p1", "m1"));
    EXPECT_EQ(lookup(), std::nullopt) << terminal;
    // ONGOING at 0 set the deadline to 300; the terminal state at 10 leaves it there.
    EXPECT_EQ(deadline(), t0 + 300s) << "a terminal state moves no deadline";
    at(20, snap("READY", "p1", "m1"));
    // The match id is the same, so the entry is not replaced and stays finished even after a
    // non-terminal state.
    EXPECT_EQ(lookup(), std::nullopt) << "still finished";
    at(30, snap("READY", "p1", "m2"));
    // A new match id replaces the entry with one that is not finished.
    EXPECT_EQ(lookup(), "m2") << terminal;
  }
  // A terminal first state makes a finished record.
  at(40, snap("FINISHED", "p1", "m3"));
  EXPECT_EQ(lookup(), std::nullopt);
  // A finished entry still records its state in seen_states.
  EXPECT_EQ(record.snapshot()->seen_states.size(), 1u);
}

TEST_F(MatchRecordTest, LookupsNeedTheKeyAnotherTrafficSessionAndALaterStart) {
  at(0, snap("ONGOING", "p1", "m1"), "u1", "S1", 5'000);
  struct Case {
    std::string_view key, session;
    std::uint64_t query_ms;
    std::optional<std::string> want;
  };
  // S1 is the session the entry was made under, so that case gives nothing. A query_ms equal to
  // 5000 counts as later. An empty key does not match u1, while an empty session differs from S1
  // and so is allowed.
  for (const Case& c : {Case{"u1", "S1", 6'000, std::nullopt}, Case{"u1", "S2", 5'000, "m1"},
                        Case{"u1", "S2", 4'999, std::nullopt}, Case{"u2", "S2", 6'000, std::nullopt},
                        Case{"", "S2", 6'000, std::nullopt}, Case{"u1", "", 6'000, "m1"}}) {
    EXPECT_EQ(lookup(c.key, c.session, c.query_ms), c.want) << c.key << " " << c.session << " " << c.query_ms;
  }
  // The telemetry reads through its own interface.
  const session_telemetry::MatchPlatformState& platform = record;
  EXPECT_EQ(platform.current_match_id("u1", "S2", 5'000), "m1");
}

TEST_F(MatchRecordTest, SnapshotsWithoutAMatchIdEmptyFinishOrKeep) {
  struct Case {
    std::string_view what;
    std::string_view key, user, state;
    bool kept, finished;
  };
  for (const Case& c : {Case{"searching, same key and user", "u1", "p1", "SEARCHING", false, false},
                        Case{"search paused", "u1", "p1", "SEARCH_PAUSED", false, false},
                        Case{"ready: unchanged", "u1", "p1", "READY", true, false},
                        Case{"ready of another platform user", "u1", "p2", "READY", false, false},
                        Case{"ready under another key", "u2", "p1", "READY", false, false},
                        Case{"terminal finishes", "u1", "p1", "FINISHED", true, true},
                        Case{"terminal of another user empties", "u1", "p2", "ABORTED", false, false}}) {
    clear_match_record(record);
    at(0, snap("ONGOING", "p1", "m1"));
    const MatchRecordEntry before = *record.snapshot();
    at(1, snap(c.state, c.user), c.key);
    const auto after = record.snapshot();
    ASSERT_EQ(after.has_value(), c.kept) << c.what;
    if (!after) continue;
    EXPECT_EQ(after->finished, c.finished) << c.what;
    // Entries that are kept have the same deadline and seen states as before the second snapshot.
    EXPECT_EQ(after->deadline, before.deadline) << c.what;
    EXPECT_EQ(after->seen_states, before.seen_states) << c.what;
  }
  clear_match_record(record);
  at(0, snap("READY", "p1"));
  // With no entry, a snapshot without a match id creates nothing.
  EXPECT_FALSE(record.snapshot()) << "without a match id nothing is made";
}

TEST_F(MatchRecordTest, AnotherMatchReplacesTheRecord) {
  at(0, snap("ONGOING", "p1", "m1"), "u1", "S1", 1'000);
  at(10, snap("READY", "p1", "m1"), "u1", "S9", 9'000);
  // The same match id keeps S1 and 1000, even though this call passed S9 and 9000.
  EXPECT_EQ(record.snapshot()->traffic_session_id, "S1") << "kept by later states of the same match";
  EXPECT_EQ(record.snapshot()->recorded_at_ms, 1'000u);
  at(20, snap("READY", "p1", "m2"), "u1", "S2", 2'000);
  const MatchRecordEntry now = *record.snapshot();
  EXPECT_EQ(now.match_id, "m2");
  EXPECT_EQ(now.traffic_session_id, "S2");
  EXPECT_EQ(now.recorded_at_ms, 2'000u);
  // A replaced entry starts a fresh seen_states that holds only its first state.
  EXPECT_EQ(now.seen_states, (std::set<std::string, std::less<>>{"READY"}));
  at(30, snap("READY", "p3", "m2"), "u1", "S3", 3'000);
  EXPECT_EQ(record.snapshot()->traffic_session_id, "S3") << "another platform user makes a new record";
}

TEST_F(MatchRecordTest, PendingUserIsTakenUntilItExpires) {
  PendingUserSlot slot;
  remember_pendra_user(slot, "p1", t0);
  EXPECT_EQ(take_pending_pendra_user(slot, "", t0 + 1s), std::nullopt);
  ASSERT_TRUE(slot.peek()) << "an empty desktop user leaves the slot";
  for (int i = 0; i < 2; ++i) {
    // The user is taken twice because the slot keeps it, and the expiry is t0 + 300 from when the
    // user was remembered.
    auto taken = take_pending_pendra_user(slot, "u1", t0 + 299s);
    ASSERT_TRUE(taken) << i;
    EXPECT_EQ(taken->desktop_user_id, "u1");
    EXPECT_EQ(taken->pendra_user_id, "p1");
    EXPECT_EQ(taken->expiry, t0 + 300s);
  }
  remember_pendra_user(slot, "p2", t0 + 10s);
  EXPECT_EQ(take_pending_pendra_user(slot, "u1", t0 + 20s)->pendra_user_id, "p2") << "the later call wins";
  // p2 was remembered at 10 s, so it expires at 310 s, and the inclusive check empties it at
  // exactly that time.
  EXPECT_EQ(take_pending_pendra_user(slot, "u1", t0 + 310s), std::nullopt);
  EXPECT_FALSE(slot.peek()) << "found expired: emptied";
}

}  // namespace
}  // namespace tolv::pendra_bridge
