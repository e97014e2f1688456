// The ended-session writer over a scripted persistence queue, with the real database
// thread behind a relay: the requests per session and their order, the front entry
// blocking the ones behind it, removal by identity and the match id's source.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rt/mpsc.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/sample_storage.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/state_test_support.hpp"

namespace tolv::session_telemetry {
namespace {

using Relay = test::TelemetryDbRelay;
using Snapshot = std::shared_ptr<const pb::TrafficSessionSnapshot>;

// These indices tag each request that the relay sees, so tests can compare its kind and order.
constexpr std::size_t kFlush = test::kind_index<session_telemetry_db::FlushBatch>();
constexpr std::size_t kSamples = test::kind_index<session_telemetry_db::SessionSamples>();
constexpr std::size_t kEnded = test::kind_index<session_telemetry_db::EndedSession>();

// This fake records each query as user/session/start and returns "match-7" only for session
// "known".
class Matches : public MatchPlatformState {
 public:
  std::optional<std::string> current_match_id(std::string_view user_id, std::string_view traffic_session_id,
                                               std::uint64_t started_at_ms) const override {
    asked.push_back(std::string(user_id) + "/" + std::string(traffic_session_id) + "/" + std::to_string(started_at_ms));
    return traffic_session_id == "known" ? std::optional<std::string>("match-7") : std::nullopt;
  }
  // The list is mutable so that the const override can record into it.
  mutable std::vector<std::string> asked;
};

SampleBatchIdentity identity(std::string session) {
  SampleBatchIdentity out;
  out.traffic_session_id = std::move(session);
  return out;
}

class EndedSessionStore : public session_telemetry_db::TelemetryDbTest {
 protected:
  EndedSessionStore() { state_->sessions().session_registry().lock()->set_report_user("user-1"); }

  // The shared pointer is returned because entries are removed by pointer identity, as
  // `forget_persisted_report(blocking)` does later.
  Snapshot queue(pb::TrafficSessionSnapshot snapshot) {
    auto shared = std::make_shared<const pb::TrafficSessionSnapshot>(std::move(snapshot));
    state_->sessions().session_registry().lock()->queue_session_report_persistence(shared);
    return shared;
  }
  // Each front entry is removed before the next is read, so this loop empties the queue and always
  // ends.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    auto registry = state_->sessions().session_registry().lock();
    while (auto entry = registry->front_session_persistence_entry()) {
      out.push_back(entry->snapshot->traffic_session_id());
      registry->remove_session_persistence_entry(entry->snapshot);
    }
    return out;
  }
  TelemetryResult<void> store() {
    return rt::block_on(runtime_.executor(), store_ended_session(slot_, *state_));
  }
  std::vector<std::pair<std::size_t, std::string>> requests() {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const auto& seen : relay_.seen()) out.emplace_back(seen.kind, seen.event_id);
    return out;
  }

  // Members are built in declaration order: the relay wraps `real_`, and `slot_` uses the relay,
  // the kick sender and `matches_`, so moving a declaration above what it uses would read an
  // unbuilt member.
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(31, clock_);
  session_telemetry_db::SessionTelemetryDb real_ = start();
  Relay relay_{runtime_, clock_, real_};
  std::pair<UploadKickSender, UploadKickReceiver> kick_ = rt::mpsc::channel<UploadSignal>(kUploadKickCapacity);
  std::shared_ptr<Matches> matches_ = std::make_shared<Matches>();
  TelemetryBatchSlot slot_{.active_batch = std::nullopt,
                           .db = relay_.db(),
                           .upload_kick = kick_.first,
                           .location_lookup = nullptr,
                           .match_state = matches_};
};

TEST_F(EndedSessionStore, FrontFirstAndAFailingEntryBlocksTheRest) {
  // With an empty queue, storing succeeds and sends no request at all.
  EXPECT_TRUE(store());
  EXPECT_TRUE(relay_.seen().empty()) << "an empty queue sends nothing";

  // The open batch of s1 is flushed first; one of another session stays open.
  start_telemetry_batch(slot_, "user-1", identity("s1"));
  slot_.active_batch->samples.push_back(test::sample_at("s1", session_telemetry_db::kTestNowMs));
  const std::string batch_id = slot_.active_batch->event_id;
  auto first = state::test::ended_session("s1", 9'000);
  first.mutable_packet_accounting()->set_window_started_at_ms(1'000);
  queue(first);
  auto no_route = state::test::ended_session("s2", 9'500);
  no_route.clear_route();
  const Snapshot blocking = queue(no_route);
  auto third = state::test::ended_session("s3", 9'800);
  third.mutable_packet_accounting()->set_window_started_at_ms(1'000);
  queue(third);

  const auto failed = store();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "ended telemetry session has no route");
  // s2's samples are sent before its ended event fails to build, and s3 is never reached, because
  // the failing front entry stops the pass.
  EXPECT_EQ(requests(), (std::vector<std::pair<std::size_t, std::string>>{
                            {kFlush, batch_id},
                            {kSamples, "s1"},
                            {kEnded, "s1"},
                            {kSamples, "s2"}}));
  EXPECT_EQ(relay_.seen(kFlush)[0].flush_reason, 5);
  // The flush also closes the slot's batch.
  EXPECT_FALSE(slot_.active_batch);
  // The third event id is the packet-accounting id, made from session s1 and the state's producer
  // 31 (1F in hex).
  EXPECT_EQ(relay_.seen(kEnded)[0].event_ids[2], "packet-accounting-v1:s1:000000000000001F");
  // Only one wake-up is pending even though several requests were sent.
  EXPECT_TRUE(kick_.second.try_recv());
  EXPECT_FALSE(kick_.second.try_recv()) << "one pending wake-up";

  // The same again: s2 still blocks s3.
  EXPECT_FALSE(store());
  EXPECT_EQ(relay_.seen(kEnded).size(), 1u);

  // The queue drops s2; s3's first attempt fails in the database, the next one stores it.
  state_->sessions().forget_persisted_report(blocking);
  // The database failure is returned as the store's error, and s3 stays queued for the next pass.
  relay_.answer(Relay::Answer::kFail, kEnded);
  EXPECT_EQ(store().error().display(), "disk I/O error");
  relay_.answer(Relay::Answer::kPass);
  EXPECT_TRUE(store());
  EXPECT_TRUE(queued().empty());
  const auto ended = relay_.seen(kEnded);
  ASSERT_EQ(ended.size(), 3u);
  // The retry gets new session-started and session-ended ids, while the packet-accounting id
  // repeats because it depends only on the session and the producer.
  EXPECT_NE(ended[1].event_ids[0], ended[2].event_ids[0]) << "a new session-started id";
  EXPECT_NE(ended[1].event_ids[1], ended[2].event_ids[1]) << "a new session-ended id";
  EXPECT_EQ(ended[1].event_ids[2], ended[2].event_ids[2]) << "the same packet-accounting id";
  EXPECT_EQ(ended[2].user_id, "user-1");
  // The two ended rows are s1 and s3; s2 never reached the database.
  EXPECT_EQ(number("SELECT COUNT(*) FROM game_sessions WHERE ended_at_ms IS NOT NULL"), 2);
}

TEST_F(EndedSessionStore, BatchOfAnotherSessionOrUserStaysOpen) {
  // Each pair differs from the queued s1 in either the session or the user, so its batch must stay
  // open and nothing is flushed.
  for (const auto& [user, session] : {std::pair{"user-1", "s9"}, std::pair{"user-2", "s1"}}) {
    start_telemetry_batch(slot_, user, identity(session));
    queue(state::test::ended_session("s1", 9'000));
    EXPECT_TRUE(store());
    EXPECT_TRUE(slot_.active_batch) << user << " " << session;
  }
  EXPECT_TRUE(relay_.seen(kFlush).empty());
}

TEST_F(EndedSessionStore, MatchIdFromSnapshotOrPlatform) {
  struct Case {
    const char* session;
    std::int32_t destination_kind;
    std::optional<std::string> own;
    std::optional<std::string> expected;
    bool asks;
  };
  // An id on the snapshot wins without asking the platform; otherwise only destination kind 2
  // asks. Kind 1 neither asks nor gets an id.
  const Case cases[] = {
      {"known", 2, "own-1", "own-1", false},
      {"known", 2, std::nullopt, "match-7", true},
      {"other", 2, std::nullopt, std::nullopt, true},
      {"known", 1, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " kind " + std::to_string(c.destination_kind));
    matches_->asked.clear();
    auto snapshot = state::test::ended_session(c.session, 9'000);
    snapshot.mutable_route()->set_destination_kind(c.destination_kind);
    if (c.own) snapshot.set_pendra_match_id(*c.own);
    queue(snapshot);
    ASSERT_TRUE(store());
    EXPECT_EQ(relay_.seen(kEnded).back().match_id, c.expected);
    // The query uses the report user, the session id and the helper's start of 1000 ms.
    EXPECT_EQ(matches_->asked,
              c.asks ? std::vector<std::string>{"user-1/" + std::string(c.session) + "/1000"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tolv::session_telemetry
