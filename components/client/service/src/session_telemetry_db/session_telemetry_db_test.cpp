#include "session_telemetry_db/session_telemetry_db.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/session_network_db.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace tolv::session_telemetry_db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto_session_telemetry::encode_message;

std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asio's co_spawn needs a default-constructible result; the handle has none.
boost::asio::awaitable<std::optional<std::expected<SessionTelemetryDb, TelemetryDbError>>> start_wrapped(
    TelemetryDbConfig config, std::shared_ptr<const rt::Clock> clock) {
  co_return co_await SessionTelemetryDb::start(std::move(config), std::move(clock));
}

std::expected<SessionTelemetryDb, TelemetryDbError> start_db(rt::Runtime& runtime, TelemetryDbConfig config,
                                                             std::shared_ptr<const rt::Clock> clock) {
  return *rt::block_on(runtime.executor(), start_wrapped(std::move(config), std::move(clock)));
}

std::vector<std::uint8_t> snapshot_blob(const std::string& session_id, std::uint64_t ended_at) {
  pb::TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id(session_id);
  snapshot.set_ended_at_ms(ended_at);
  snapshot.mutable_route()->set_egress_label(std::string(64, 'r'));
  return encode_message(snapshot);
}

std::vector<std::uint8_t> outcome_blob(const std::string& session_id) {
  pb::CompletedSessionOutcome outcome;
  outcome.set_traffic_session_id(session_id);
  outcome.set_game("cs2");
  return encode_message(outcome);
}

// A data directory of its own per test, with the database file inside it.
class TelemetryDbTest : public ::testing::Test {
 protected:
  TelemetryDbTest() { runtime_.start(); }

  fs::path db_path() const { return dir_ / "analytics" / "session-network.sqlite3"; }

  sqlite::Database open_direct() {
    auto db = open_session_network_db(db_path());
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
  }

  static void exec(sqlite::Database& db, std::string_view sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << done.error().message << " in " << sql;
  }

  struct Row {
    std::string user = "user-a";
    std::string session;
    std::optional<std::int64_t> ended_at{};
    std::optional<std::vector<std::uint8_t>> snapshot{};
    std::optional<std::vector<std::uint8_t>> outcome{};
  };
  static void insert(sqlite::Database& db, const Row& row) {
    auto stmt = db.prepare(
        "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, ended_at_ms, snapshot_proto, "
        "updated_at_ms, outcome_proto) VALUES (?1, ?2, 1, ?3, ?4, 1, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, row.user));
    ASSERT_TRUE(stmt->bind_text(2, row.session));
    ASSERT_TRUE(row.ended_at ? stmt->bind_int64(3, *row.ended_at) : stmt->bind_null(3));
    ASSERT_TRUE(row.snapshot ? stmt->bind_blob(4, *row.snapshot) : stmt->bind_null(4));
    ASSERT_TRUE(row.outcome ? stmt->bind_blob(5, *row.outcome) : stmt->bind_null(5));
    auto step = stmt->step();
    ASSERT_TRUE(step) << step.error().message;
  }

  SessionTelemetryDb start() {
    TelemetryDbConfig config;
    config.database_path = db_path();
    auto db = start_db(runtime_, std::move(config), clock_);
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
  }

  template <class Kind>
  TelemetryDbResult<typename Kind::Value> call(const SessionTelemetryDb& db, Kind request) {
    return rt::block_on(runtime_.executor(), telemetry_db_call(db, std::move(request)));
  }
  TelemetryDbResult<SessionHistory::Value> history(const SessionTelemetryDb& db, std::size_t limit = 30,
                                                   std::string user = "user-a") {
    return call(db, SessionHistory{.user_id = std::move(user), .limit = limit});
  }

  logging::CaptureSink capture_;
  rt::Runtime runtime_{2};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  // The database thread closes its connection after a test's handle is gone, and may
  // still remove its side files while the folder goes: TempDir ignores that.
  util::TempDir temp_{"tolv-telemetry-db"};
  fs::path dir_ = temp_ / "data";
};

// ---------------------------------------------------------------------------
// The file: creation, versions, integrity

TEST_F(TelemetryDbTest, AMissingFileIsCreatedAtTheCurrentSchema) {
  {
    sqlite::Database db = open_direct();
    EXPECT_EQ(db.user_version().value(), 3);
    EXPECT_EQ(db.journal_mode().value(), "wal");
    for (std::string_view table : {"game_sessions", "network_samples", "analytics_outbox", "client_event_outbox",
                                   "session_location_snapshots", "packet_analysis_outbox"}) {
      auto stmt = db.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1");
      ASSERT_TRUE(stmt->bind_text(1, table));
      ASSERT_EQ(stmt->step().value(), sqlite::StepResult::kRow);
      EXPECT_EQ(stmt->column_int64(0), 1) << table;
    }
    insert(db, Row{.session = "s", .ended_at = 5, .outcome = outcome_blob("s")});
  }
  // Opening again changes nothing and keeps the rows.
  sqlite::Database again = open_direct();
  auto outcome = read_latest_outcome(again, "user-a");
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->game(), "cs2");
}

TEST_F(TelemetryDbTest, OlderVersionsMigrateToThree) {
  struct Case {
    const char* name;
    std::string setup;  // run on a fresh file before the open
    bool opens;
    std::int64_t version_after;
    std::int64_t carried_events;
    bool discard_warning;
  };
  const std::string version_one =
      "CREATE TABLE game_sessions (user_id TEXT NOT NULL, traffic_session_id TEXT NOT NULL, started_at_ms INTEGER "
      "NOT NULL, ended_at_ms INTEGER, snapshot_proto BLOB, updated_at_ms INTEGER NOT NULL, PRIMARY KEY (user_id, "
      "traffic_session_id)) STRICT;"
      "CREATE TABLE network_samples (id INTEGER PRIMARY KEY);"
      "CREATE TABLE analytics_outbox (event_id TEXT PRIMARY KEY);";
  const std::string version_two_outbox =
      "CREATE TABLE session_analytics_outbox (event_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, traffic_session_id "
      "TEXT NOT NULL, event_kind INTEGER NOT NULL, event_proto BLOB NOT NULL, state INTEGER NOT NULL, last_error "
      "TEXT, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL) STRICT;"
      "INSERT INTO game_sessions VALUES ('u', 't', 1, NULL, NULL, 1);"
      "INSERT INTO session_analytics_outbox VALUES ('e1', 'u', 't', 1, x'01', 0, NULL, 1, 1);"
      "INSERT INTO session_analytics_outbox VALUES ('e2', 'u', 't', 2, x'02', 2, 'gone', 1, 2);";
  const Case cases[] = {
      {"version 1", version_one + "PRAGMA user_version = 1;", true, 3, 0, false},
      {"version 2 carries its queued events", version_one + version_two_outbox + "PRAGMA user_version = 2;", true, 3,
       2, false},
      {"version 2 whose events cannot be carried gives them up", version_one + "PRAGMA user_version = 2;", true, 3,
       0, true},
      {"version 1 whose migration fails is left as it was",
       version_one + "CREATE TABLE session_analytics_outbox (x);PRAGMA user_version = 1;", false, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(db_path().parent_path());
    {
      auto raw = sqlite::Database::open(db_path().string());
      ASSERT_TRUE(raw);
      exec(*raw, c.setup);
    }
    capture_.clear();
    auto db = open_session_network_db(db_path());
    EXPECT_EQ(static_cast<bool>(db), c.opens);
    EXPECT_EQ(capture_.contains("queued client events discarded after migration failure"), c.discard_warning);
    auto check = sqlite::Database::open(db_path().string());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->user_version().value(), c.version_after);
    if (c.opens) {
      auto count = check->prepare("SELECT count(*) FROM client_event_outbox");
      ASSERT_EQ(count->step().value(), sqlite::StepResult::kRow);
      EXPECT_EQ(count->column_int64(0), c.carried_events);
    }
  }
}

TEST_F(TelemetryDbTest, FilesThatCannotBeUsedAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string contents;  // empty: made by SQLite with the SQL below
    std::string sql;
    TelemetryDbErrorKind kind;
    std::string error;  // empty: whatever SQLite says
  };
  const Case cases[] = {
      {"newer schema", "", "CREATE TABLE t (x); PRAGMA user_version = 4;", TelemetryDbErrorKind::kInvalidData,
       "telemetry database schema 4 is newer than supported 3"},
      {"not a database", std::string(4096, 'x'), "", TelemetryDbErrorKind::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(db_path().parent_path());
    if (c.contents.empty()) {
      auto raw = sqlite::Database::open(db_path().string());
      ASSERT_TRUE(raw);
      exec(*raw, c.sql);
    } else {
      std::ofstream(db_path(), std::ios::binary) << c.contents;
    }
    const std::vector<char> before = file_bytes(db_path());

    auto db = open_session_network_db(db_path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), c.kind);
    if (!c.error.empty()) {
      EXPECT_EQ(db.error().display(), c.error);
    }
    EXPECT_EQ(file_bytes(db_path()), before);

    TelemetryDbConfig config;
    config.database_path = db_path();
    auto started = start_db(runtime_, std::move(config), clock_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), db.error().display());
    EXPECT_EQ(file_bytes(db_path()), before);
  }
}

TEST(TelemetryDbOpen, APathWithoutParentIsRefused) {
  auto db = open_session_network_db("session-network.sqlite3");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), TelemetryDbErrorKind::kInvalidInput);
  EXPECT_EQ(db.error().display(), "telemetry database path has no parent");
}

// ---------------------------------------------------------------------------
// The reads

TEST_F(TelemetryDbTest, HistoryOfThirtyTwoSessionsThroughTheDatabaseThread) {
  {
    sqlite::Database db = open_direct();
    // s00..s31 end 10 ms apart, except s10 and s11, which end together.
    for (int i = 0; i < 32; ++i) {
      const std::string id = fmt::format("s{:02}", i);
      const std::int64_t ended = i == 11 ? 1'100 : 1'000 + i * 10;
      Row row{.session = id, .ended_at = ended, .snapshot = snapshot_blob(id, static_cast<std::uint64_t>(ended))};
      if (i == 30) row.snapshot = std::vector<std::uint8_t>{0x0a, 0x05, 'a'};  // cut short
      if (i == 29) row.snapshot = snapshot_blob("someone-else", 1'290);
      if (i == 28) row.outcome = outcome_blob(id);  // an older session's outcome
      insert(db, row);
    }
    insert(db, Row{.session = "running", .snapshot = snapshot_blob("running", 0)});
    insert(db, Row{.session = "no-snapshot", .ended_at = 500});
    insert(db, Row{.user = "user-b", .session = "b1", .ended_at = 9'000, .snapshot = snapshot_blob("b1", 9'000)});
  }
  const SessionTelemetryDb db = start();

  auto sessions = history(db);
  ASSERT_TRUE(sessions) << sessions.error().display();
  std::vector<std::string> ids;
  for (const auto& s : *sessions) ids.push_back(s.traffic_session_id());
  std::vector<std::string> expected = {"s31", "s28", "s27", "s26", "s25", "s24", "s23", "s22", "s21", "s20",
                                       "s19", "s18", "s17", "s16", "s15", "s14", "s13", "s12", "s11", "s10",
                                       "s09", "s08", "s07", "s06", "s05", "s04", "s03", "s02", "s01", "s00"};
  EXPECT_EQ(ids, expected) << "newest first, s11 before s10 on the equal end, two bad rows skipped uncounted";
  EXPECT_EQ((*sessions)[0].route().egress_label(), std::string(64, 'r')) << "the stored snapshot, whole";

  const auto decode_failed = capture_.find("session history record decode failed");
  ASSERT_EQ(decode_failed.size(), 1u);
  EXPECT_EQ(decode_failed[0].level, logging::Level::kWarn);
  EXPECT_EQ(decode_failed[0].target, "tolv_service::session_telemetry_db");
  EXPECT_EQ(decode_failed[0].field("traffic_session_id"), "s30");
  EXPECT_TRUE(decode_failed[0].field("error"));
  const auto mismatch = capture_.find("session history record identity mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].field("traffic_session_id"), "s29");

  auto first_three = history(db, 3);
  ASSERT_TRUE(first_three);
  ASSERT_EQ(first_three->size(), 3u);
  EXPECT_EQ((*first_three)[2].traffic_session_id(), "s27");
  EXPECT_TRUE(history(db, 0).value().empty());
  EXPECT_TRUE(history(db, 30, "nobody").value().empty());

  auto latest = call(db, LatestOutcome{.user_id = "user-a"});
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->has_value()) << "the latest session has no outcome; s28's is not consulted";
}

TEST_F(TelemetryDbTest, LatestOutcomeOfTheLatestEndedSession) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<std::string> outcome_of;  // the session whose outcome is answered
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no ended session", {Row{.session = "open", .outcome = outcome_blob("open")}}, std::nullopt, std::nullopt},
      {"the latest has it",
       {Row{.session = "a", .ended_at = 5, .outcome = outcome_blob("a")}, Row{.session = "b", .ended_at = 4}},
       "a", std::nullopt},
      {"equal ends: the greater id",
       {Row{.session = "a", .ended_at = 5}, Row{.session = "b", .ended_at = 5, .outcome = outcome_blob("b")}},
       "b", std::nullopt},
      {"an outcome of another session",
       {Row{.session = "a", .ended_at = 5, .outcome = outcome_blob("z")}}, std::nullopt,
       "session outcome identity mismatch"},
      {"an outcome that does not decode",
       {Row{.session = "a", .ended_at = 5, .outcome = std::vector<std::uint8_t>{0xff}}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    sqlite::Database db = open_direct();
    for (const Row& row : c.rows) insert(db, row);
    auto outcome = read_latest_outcome(db, "user-a");
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), TelemetryDbErrorKind::kInvalidData);
      if (!c.error->empty()) {
        EXPECT_EQ(outcome.error().display(), *c.error);
      }
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(outcome->has_value(), c.outcome_of.has_value());
    if (c.outcome_of) {
      EXPECT_EQ((*outcome)->traffic_session_id(), *c.outcome_of);
    }
  }
}

// ---------------------------------------------------------------------------
// The request loop: losing the file, failing to reopen

TEST_F(TelemetryDbTest, ADeletedFileIsRecreatedAtTheNextRequest) {
  {
    sqlite::Database db = open_direct();
    insert(db, Row{.session = "s1", .ended_at = 5, .snapshot = snapshot_blob("s1", 5)});
  }
  const SessionTelemetryDb db = start();
  ASSERT_EQ(history(db).value().size(), 1u);

  fs::remove_all(db_path().parent_path());
  auto after = history(db);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_TRUE(capture_.contains("session telemetry storage reopened"));
  EXPECT_FALSE(capture_.contains("session telemetry storage reopen failed"));
}

TEST_F(TelemetryDbTest, AFailedReopenAnswersRecoveryPendingForOneSecond) {
  const SessionTelemetryDb db = start();
  // A file where the folder should be: neither the database nor its folder can be made.
  fs::remove_all(db_path().parent_path());
  std::ofstream(db_path().parent_path()) << "in the way";

  auto first = history(db);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().display(), "telemetry database recovery pending") << "the open's own error";
  const auto failed = capture_.find("session telemetry storage reopen failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), first.error().display());

  clock_->advance(999ms);
  auto pending = call(db, LatestOutcome{.user_id = "user-a"});
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), TelemetryDbErrorKind::kNotConnected);
  EXPECT_EQ(pending.error().display(), "telemetry database recovery pending");
  EXPECT_EQ(capture_.find("session telemetry storage reopen failed").size(), 1u) << "no attempt inside the second";

  fs::remove(db_path().parent_path());
  clock_->advance(1ms);
  auto recovered = history(db);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_TRUE(capture_.contains("session telemetry storage reopened"));
  EXPECT_TRUE(history(db)) << "the deadline is gone with the successful reopen";
}

// ---------------------------------------------------------------------------
// The requester's side

TEST(TelemetryDbCall, ThreadGoneReplyDroppedAndFailedRequests) {
  rt::Runtime runtime(1);
  runtime.start();
  // Requests are named values: GCC 12 may destroy a temporary argument of a coroutine twice.
  auto call = [&](const SessionTelemetryDb& db) {
    LatestOutcome read{.user_id = "u"};
    return rt::block_on(runtime.executor(), telemetry_db_call(db, std::move(read)));
  };
  {
    auto [db, requests] = telemetry_db_channel();
    { auto gone = std::move(requests); }
    auto r = call(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TelemetryDbErrorKind::kOther);
    EXPECT_EQ(r.error().display(), "telemetry database thread stopped");
  }
  {
    auto [db, requests] = telemetry_db_channel();
    LatestOutcome read{.user_id = "u"};
    auto pending = rt::spawn(runtime.executor(), "call", telemetry_db_call(db, std::move(read)));
    { auto dropped = requests.blocking_recv(); }
    auto r = pending.blocking_join().value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "telemetry database response dropped");
  }
  {
    auto [db, requests] = telemetry_db_channel();
    SessionHistory read{.user_id = "u"};
    auto pending = rt::spawn(runtime.executor(), "call", telemetry_db_call(db, std::move(read)));
    auto request = requests.blocking_recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(std::get<WithReply<SessionHistory>>(*request).request.user_id, "u");
    fail_telemetry_db_request(std::move(*request),
                              TelemetryDbError(TelemetryDbErrorKind::kNotConnected, "telemetry database recovery pending"));
    auto r = pending.blocking_join().value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TelemetryDbErrorKind::kNotConnected);
    EXPECT_EQ(r.error().display(), "telemetry database recovery pending");
  }
  {
    // A requester that gave up: the failure goes nowhere, quietly.
    auto [db, requests] = telemetry_db_channel();
    auto [reply, answer] = rt::oneshot::channel<TelemetryDbResult<LatestOutcome::Value>>();
    { auto gave_up = std::move(answer); }
    fail_telemetry_db_request(WithReply<LatestOutcome>{LatestOutcome{.user_id = "u"}, std::move(reply)},
                              TelemetryDbError(TelemetryDbErrorKind::kOther, "x"));
  }
}

TEST(TelemetryDbCall, SixteenRequestsQueueAndTheNextSenderWaits) {
  rt::Runtime runtime(2);
  runtime.start();
  auto [db, requests] = telemetry_db_channel();
  std::vector<rt::oneshot::Receiver<TelemetryDbResult<LatestOutcome::Value>>> replies;
  auto send_one = [&] {
    auto [reply, answer] = rt::oneshot::channel<TelemetryDbResult<LatestOutcome::Value>>();
    replies.push_back(std::move(answer));
    TelemetryDbRequest request(WithReply<LatestOutcome>{LatestOutcome{.user_id = "u"}, std::move(reply)});
    return rt::spawn(runtime.executor(), "send", send_telemetry_db_request(db, std::move(request)));
  };
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(send_one().blocking_join().value()) << "request " << i + 1;
  auto seventeenth = send_one();
  EXPECT_FALSE(seventeenth.is_finished());
  ASSERT_TRUE(requests.blocking_recv());
  EXPECT_TRUE(seventeenth.blocking_join().value()) << "sent once a slot is free, not dropped";
}

TEST_F(TelemetryDbTest, TheThreadCarriesItsName) {
  const SessionTelemetryDb db = start();
  ASSERT_TRUE(history(db));  // the thread is up and serving
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "session-telemet";  // Linux keeps 15 bytes of a thread name
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace tolv::session_telemetry_db
