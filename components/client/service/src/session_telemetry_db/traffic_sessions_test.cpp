/*
 * Tests the traffic-session handlers against the database that TelemetryDbTest provides, driving
 * them through its run() helper and checking rows with SQL. The fixture's helpers wrap requests
 * for "user-a". session_row reports a session's start and update times. rows_written sums four
 * tables, which proves that a refused request left nothing behind. The cases cover how samples
 * move a session's start, all-or-nothing sample batches, read order and corrupt rows, frozen start
 * locations and outbox deduplication.
 */
#include "session_telemetry_db/traffic_sessions.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/session_telemetry/session_telemetry.hpp"
#include "proto/analytics_event/analytics_event.hpp"
#include "session_telemetry_db/telemetry_db_test_support.hpp"
#include "session_telemetry_db/telemetry_rows.hpp"

namespace tolv::session_telemetry_db {
namespace {

using namespace std::chrono_literals;
using testing::network_sample;
using testing::session_started_event;
using Ids = std::vector<std::string>;

// 2^63 is one past the largest signed 64-bit value, so it is the smallest time SQLite's integers
// cannot hold.
constexpr std::uint64_t kBeyondSigned = std::uint64_t{1} << 63;

class TrafficSessionTest : public TelemetryDbTest {
 protected:
  TelemetryDbResult<void> samples(std::string event_id, Samples list, std::string user = "user-a") {
    return run(NetworkSamples{.event_id = std::move(event_id), .samples = std::move(list), .user_id = std::move(user)});
  }
  // Starts always belong to "user-a". The event is passed through own() before it goes into the
  // request.
  TelemetryDbResult<void> started(std::string session, api::AnalyticsEvent event, std::uint64_t at = 1'000) {
    return run(StartedSession{.traffic_session_id = std::move(session), .user_id = "user-a",
                              .started_event = own(std::move(event)), .started_at_ms = at});
  }
  std::string session_row(std::string_view session) {
    const Ids rows = texts("SELECT started_at_ms || ' ' || updated_at_ms FROM game_sessions "
                           "WHERE user_id = 'user-a' AND traffic_session_id = ?1",
                           {session});
    // "none" stands for a session with no row.
    return rows.empty() ? "none" : rows[0];
  }
  std::int64_t rows_written() {
    // One sum over all four written tables, so a single comparison with zero covers every write.
    return number("SELECT (SELECT count(*) FROM game_sessions) + (SELECT count(*) FROM network_samples) + "
                  "(SELECT count(*) FROM client_event_outbox) + (SELECT count(*) FROM session_location_snapshots)");
  }
};

// The session starts at the sample's time, or at its route's earlier selection; later
// samples only ever move it earlier.
TEST_F(TrafficSessionTest, SamplesOpenTheirSessionAtTheEarliestTimeSeen) {
  struct Case {
    const char* name;
    std::uint64_t sampled_at;
    std::uint64_t selected_at;
    std::uint64_t started_at;
  };
  const Case cases[] = {
      {"no selection time", 5'000, 0, 5'000},
      {"selected later than sampled", 5'000, 6'000, 5'000},
      {"selected earlier", 5'000, 4'000, 4'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the session id, so each case opens its own row.
    const std::string session = c.name;
    ASSERT_TRUE(samples("b", {network_sample(session, c.sampled_at, c.selected_at)}));
    // The update time is the test clock's now, since the clock has not moved yet.
    EXPECT_EQ(session_row(session), fmt::format("{} {}", c.started_at, kTestNowMs));
  }
  // Advancing one second makes any later write visible as kTestNowMs + 1'000.
  clock_->advance(1s);
  // 9'000 is later and leaves the start alone. 3'500 is earlier than the stored 4'000 and replaces
  // it.
  ASSERT_TRUE(samples("b", {network_sample("selected earlier", 9'000), network_sample("selected earlier", 3'500, 0)}));
  EXPECT_EQ(session_row("selected earlier"), fmt::format("3500 {}", kTestNowMs + 1'000));
  // A start event at 8'000 is later than 3'500, so neither the start nor the update time changes.
  ASSERT_TRUE(started("selected earlier", session_started_event("st", "Berlin"), 8'000));
  EXPECT_EQ(session_row("selected earlier"), fmt::format("3500 {}", kTestNowMs + 1'000)) << "never moved forward";

  auto stored = run(SessionSamples{.traffic_session_id = "selected earlier", .user_id = "user-a"});
  ASSERT_TRUE(stored);
  // Three samples: 5'000 from the loop, then 9'000 and 3'500.
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].packet_metrics().sampled_at_ms(), 3'500u);
  EXPECT_EQ((*stored)[0].active_route().selected_at_ms(), 0u) << "the sample as it came";
}

// A request whose samples cannot all be stored stores none of them.
TEST_F(TrafficSessionTest, ABadSampleStoresNothingOfItsRequest) {
  pb::SessionNetworkTelemetrySample no_metrics = network_sample("ts", 2'000);
  no_metrics.clear_packet_metrics();
  pb::SessionNetworkTelemetrySample no_route = network_sample("ts", 2'000);
  no_route.clear_active_route();
  // A sample with no fields set at all.
  pb::SessionNetworkTelemetrySample neither;
  const pb::SessionNetworkTelemetrySample late = network_sample("late", kBeyondSigned, 1'000);
  // The selection time is beyond the signed range, but the earlier sampling time is the one that
  // becomes the start.
  const pb::SessionNetworkTelemetrySample late_route = network_sample("late", 1'000, kBeyondSigned + 5);
  struct Case {
    const char* name;
    pb::SessionNetworkTelemetrySample second;
    std::string error;
  };
  const Case cases[] = {
      {"no packet metrics", no_metrics, "telemetry sample has no packet metrics"},
      {"no route", no_route, "telemetry sample has no active route"},
      {"neither: packet metrics first", neither, "telemetry sample has no packet metrics"},
      {"sampled beyond the signed range, selected before", late, "timestamp exceeds SQLite range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid sample precedes the bad one, so an empty table proves that the valid one was undone
    // too.
    auto refused = samples("b", {network_sample("ts", 1'000), c.second});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TelemetryDbErrorKind::kInvalidData);
    EXPECT_EQ(refused.error().display(), c.error);
    EXPECT_EQ(rows_written(), 0);
  }
  EXPECT_TRUE(samples("b", {late_route})) << "a later selection time is not the start";
  EXPECT_TRUE(samples("b", {})) << "an empty list is no request to refuse";
}

TEST_F(TrafficSessionTest, StoredSamplesReadBackInTimeOrderOrNotAtAll) {
  // Stored out of order, to show that reads sort by time.
  ASSERT_TRUE(samples("b1", {network_sample("ts", 3'000), network_sample("ts", 1'000)}));
  pb::SessionNetworkTelemetrySample tie = network_sample("ts", 3'000);
  // fwd_tx 77 distinguishes this sample from the earlier 3'000 one, whose fwd_tx is 3'000 % 1000 =
  // 0.
  tie.mutable_packet_metrics()->set_fwd_tx(77);
  ASSERT_TRUE(samples("b2", {tie, network_sample("other", 2'000)}));
  // Another user's sample in the same session must not appear.
  ASSERT_TRUE(samples("b3", {network_sample("ts", 2'000)}, "user-b"));

  auto read = run(SessionSamples{.traffic_session_id = "ts", .user_id = "user-a"});
  ASSERT_TRUE(read);
  std::vector<std::string> order;
  for (const auto& s : *read) {
    order.push_back(fmt::format("{}/{}", s.packet_metrics().sampled_at_ms(), s.packet_metrics().fwd_tx()));
  }
  EXPECT_EQ(order, (Ids{"1000/0", "3000/0", "3000/77"})) << "ties in the order they were stored";
  // An unknown session reads as empty, not as an error.
  EXPECT_TRUE(run(SessionSamples{.traffic_session_id = "none", .user_id = "user-a"}).value().empty());

  // A valid record whose payload is a snapshot instead of a sample.
  pb::SessionNetworkTelemetryRecord snapshot_record;
  snapshot_record.mutable_snapshot()->set_traffic_session_id("ts");
  struct Corrupt {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error_prefix;
  };
  const Corrupt corruptions[] = {
      {"not a record", {0x0a, 0x09, 0x01}, "decode telemetry sample: failed to decode Protobuf message: "},
      {"a snapshot", proto_session_telemetry::encode_message(snapshot_record),
       "telemetry sample row has an unsupported payload"},
  };
  for (const Corrupt& c : corruptions) {
    SCOPED_TRACE(c.name);
    // Both rows of request b2 are overwritten. The "ts" tie row among them is enough to fail the
    // read of "ts".
    ASSERT_TRUE(execute(db(), "UPDATE network_samples SET record_proto = ?1 WHERE event_id = 'b2'", {c.bytes}));
    auto failed = run(SessionSamples{.traffic_session_id = "ts", .user_id = "user-a"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), TelemetryDbErrorKind::kInvalidData);
    // Only a prefix is compared, since the decoder's own message follows it.
    EXPECT_TRUE(failed.error().display().starts_with(c.error_prefix)) << failed.error().display();
  }
}

TEST_F(TrafficSessionTest, StartedSessionFreezesTheFirstLocation) {
  struct Refused {
    const char* name;
    std::string session;
    api::AnalyticsEvent event;
    std::uint64_t at;
    TelemetryDbErrorKind kind;
    std::string error;
  };
  // Every refusal must leave all four tables empty. For the ended event, that includes the session
  // row upserted before the event is checked.
  const Refused refusals[] = {
      {"no session id", "", session_started_event("s", "Berlin", 1), 1'000, TelemetryDbErrorKind::kInvalidData,
       "started telemetry session has no traffic session id"},
      {"start beyond the signed range", "ts", session_started_event("s", "Berlin", 1), kBeyondSigned,
       TelemetryDbErrorKind::kInvalidData, "timestamp exceeds SQLite range"},
      {"not a session start", "ts", testing::session_ended_event("s"), 1'000, TelemetryDbErrorKind::kOther,
       "expected session start event"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = started(r.session, r.event, r.at);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), r.kind);
    EXPECT_EQ(refused.error().display(), r.error);
    EXPECT_EQ(rows_written(), 0);
  }

  // Unspecified access network: the session and its location, no event.
  api::AnalyticsEvent first = session_started_event("first", "Berlin", 0);
  // The match id is part of the frozen location, while the destination address is not.
  first.mutable_session_started()->mutable_session()->set_pendra_match_id("match-1");
  first.mutable_session_started()->mutable_session()->set_destination_addr("203.0.113.7:27015");
  ASSERT_TRUE(started("ts", first));
  // Access network 0 stores the session and its location but queues no event.
  EXPECT_EQ(number("SELECT count(*) FROM client_event_outbox"), 0);
  const Ids context = texts("SELECT hex(context_proto) FROM session_location_snapshots");
  api::SessionContext only_location;
  only_location.set_source_city("Berlin");
  only_location.set_source_country("DE");
  only_location.set_pendra_match_id("match-1");
  std::string expected_hex;
  // Uppercase hex matches what SQLite's hex() returns.
  for (std::uint8_t b : proto_analytics_event::session_context_encode_to_vec(only_location)) expected_hex += fmt::format("{:02X}", b);
  EXPECT_EQ(context, Ids{expected_hex}) << "city, country and match id only";

  // A second start of the session from elsewhere, now with a known network: queued
  // with the first location, and the match id it lacks.
  ASSERT_TRUE(started("ts", session_started_event("second", "Hamburg", 2)));
  // Only this second start is queued, so the first row read is the one to check.
  auto row = prepare_bound(db(), "SELECT event_kind, event_proto FROM client_event_outbox");
  ASSERT_TRUE(row);
  sqlite::Statement statement = std::move(*row);
  ASSERT_TRUE(next_row(statement).value());
  EXPECT_EQ(statement.column_int64(0), kSessionStartedKind);
  auto queued = proto_analytics_event::analytics_event_decode(statement.column_blob_view(1));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->event_id(), "second");
  // Berlin, not Hamburg: the first location stays frozen.
  EXPECT_EQ(queued->session_started().session().source_city(), "Berlin");
  EXPECT_EQ(queued->session_started().session().pendra_match_id(), "match-1");
  EXPECT_EQ(queued->session_started().session().game(), "cs2") << "the rest of the event as it came";

  // A stored location that does not decode fails the start of the session.
  exec("UPDATE session_location_snapshots SET context_proto = x'4a05'");
  // The insert is ignored, and the stored bytes then fail to decode on read-back.
  auto broken = started("ts", session_started_event("third", "Berlin", 2));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), TelemetryDbErrorKind::kOther);
  // Only a prefix is compared, since the decoder's own message follows it.
  EXPECT_TRUE(broken.error().display().starts_with("decode session location snapshot: failed to decode Protobuf"))
      << broken.error().display();
}

TEST_F(TrafficSessionTest, ClientEventsAreQueuedOnceEach) {
  const api::AnalyticsEvent event = testing::console_event("e1");
  ASSERT_TRUE(insert_client_event(db(), "user-a", std::nullopt, std::nullopt, event, 1'000));
  // The same event queued again is ignored: the created time stays 1'000 and the state stays 0.
  ASSERT_TRUE(insert_client_event(db(), "user-a", std::nullopt, std::nullopt, event, 2'000));
  EXPECT_EQ(texts("SELECT created_at_ms || ' ' || state FROM client_event_outbox"), Ids{"1000 0"});

  // Opens session "ts" before events are tied to it.
  ASSERT_TRUE(samples("b", {network_sample("ts", 1'000)}));
  ASSERT_TRUE(insert_client_event(db(), "user-a", "ts", kSessionStartedKind, session_started_event("s1", "B"), 1'000));
  ASSERT_TRUE(insert_client_event(db(), "user-a", "ts", kSessionStartedKind, session_started_event("s2", "B"), 1'000))
      << "a second start event of the session is dropped without an error";
  // Events without a kind are not limited per session, so both t1 and t2 are kept.
  ASSERT_TRUE(insert_client_event(db(), "user-a", "ts", std::nullopt, testing::console_event("t1"), 1'000));
  ASSERT_TRUE(insert_client_event(db(), "user-a", "ts", std::nullopt, testing::console_event("t2"), 1'000));
  EXPECT_EQ(texts("SELECT event_id FROM client_event_outbox WHERE traffic_session_id = 'ts' ORDER BY event_id"),
            (Ids{"s1", "t1", "t2"}));

  api::AnalyticsEvent no_payload;
  no_payload.set_event_id("np");
  // Both a default event and one with an id but no payload are refused.
  for (const api::AnalyticsEvent& incomplete : {api::AnalyticsEvent(), no_payload}) {
    auto refused = insert_client_event(db(), "user-a", std::nullopt, std::nullopt, incomplete, 1'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "client event is incomplete");
  }
}

}  // namespace
}  // namespace tolv::session_telemetry_db
