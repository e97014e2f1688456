/*
 * Tests the session-network database from both sides: the file that open_session_network_db
 * creates, migrates, refuses or keeps aside, the reads answered on it, and the thread's request
 * loop with its reopen, one-second back-off and choice of which failures give the connection up.
 * SessionNetworkDbTest adds direct-file helpers to TelemetryDbTest, whose db(), run(), call(),
 * start() and advancing clock_ the cases use. Table-driven cases share one folder, so each case
 * starts with clear_dir, which first waits for any earlier database thread to end. The last cases
 * drive the request channel by hand, with no thread behind it.
 */
#include "session_telemetry_db/session_telemetry_db.hpp"

#include "session_telemetry_db/telemetry_db_test_support.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "logging/capture.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/session_network_db.hpp"
#include "session_telemetry_db/telemetry_db_clock.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "sqlite/kept_aside_test_support.hpp"
#include "session_telemetry_db/testing/fault_vfs.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace tolv::session_telemetry_db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto_session_telemetry::encode_message;

// Reads the whole file as bytes, to prove a file unchanged or a kept copy identical; a missing
// file gives an empty vector.
std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 64-character egress label makes each snapshot big enough that 40 rows spread over several
// pages, and lets a read check that the whole stored snapshot comes back.
std::vector<std::uint8_t> snapshot_blob(const std::string& session_id, std::uint64_t ended_at) {
  pb::TrafficSessionSnapshot snapshot;
  snapshot.set_traffic_session_id(session_id);
  snapshot.set_ended_at_ms(ended_at);
  snapshot.mutable_route()->set_egress_label(std::string(64, 'r'));
  return encode_message(snapshot);
}

// The outcome carries its own session id, which the reads compare with the row's.
std::vector<std::uint8_t> outcome_blob(const std::string& session_id) {
  pb::CompletedSessionOutcome outcome;
  outcome.set_traffic_session_id(session_id);
  outcome.set_game("cs2");
  return encode_message(outcome);
}

// The file's own helpers: rows written straight into game_sessions.
class SessionNetworkDbTest : public TelemetryDbTest {
 protected:
  // A thread whose handle is gone closes its file on its own time: a case that starts
  // over waits for it, so that the close does not race the removal of its files.
  void clear_dir() {
    // The wait is capped at ten seconds so a thread that never ends cannot hang the suite; the
    // folder is removed either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db_thread_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove_all(dir_);
  }
  static bool db_thread_running() {
    // Each entry of /proc/self/task is a thread of this process and its comm file holds the
    // thread's name, so this works on Linux only.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "session-telemet") return true;  // Linux keeps 15 bytes of a thread name
    }
    return false;
  }

  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void.
  SessionNetworkFile open_direct() {
    auto file = open_session_network_db(db_path());
    EXPECT_TRUE(file) << file.error().display();
    return std::move(*file);
  }

  using TelemetryDbTest::exec;
  // The using declaration above keeps TelemetryDbTest's exec overloads callable, which declaring
  // this one would otherwise hide; this one runs whole multi-statement scripts on any connection.
  static void exec(sqlite::Database& db, std::string_view sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << done.error().message << " in " << sql;
  }

  // The defaults describe a running session of user-a: no end, no snapshot, no outcome, each bound
  // as NULL.
  struct Row {
    std::string user = "user-a";
    std::string session;
    std::optional<std::int64_t> ended_at{};
    std::optional<std::vector<std::uint8_t>> snapshot{};
    std::optional<std::vector<std::uint8_t>> outcome{};
  };
  static void insert(sqlite::Database& db, const Row& row) {
    // Placeholders follow bind numbers, not column order: ?5 is outcome_proto and ?6
    // updated_at_ms; started_at_ms is always 1.
    auto stmt = db.prepare(
        "INSERT INTO game_sessions (user_id, traffic_session_id, started_at_ms, ended_at_ms, snapshot_proto, "
        "updated_at_ms, outcome_proto) VALUES (?1, ?2, 1, ?3, ?4, ?6, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, row.user));
    ASSERT_TRUE(stmt->bind_text(2, row.session));
    ASSERT_TRUE(row.ended_at ? stmt->bind_int64(3, *row.ended_at) : stmt->bind_null(3));
    ASSERT_TRUE(row.snapshot ? stmt->bind_blob(4, *row.snapshot) : stmt->bind_null(4));
    ASSERT_TRUE(row.outcome ? stmt->bind_blob(5, *row.outcome) : stmt->bind_null(5));
    // Updated just now: the start-up prune leaves every row of these tests alone.
    ASSERT_TRUE(stmt->bind_int64(6, kTestNowMs));
    auto step = stmt->step();
    ASSERT_TRUE(step) << step.error().message;
  }

  // Files kept aside beside the database, their side files left out.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    // A folder that does not exist yet has nothing kept aside, and directory_iterator would throw
    // on it.
    if (!fs::exists(db_path().parent_path())) return out;
    for (const auto& entry : fs::directory_iterator(db_path().parent_path())) {
      const std::string name = entry.path().filename().string();
      // Only the damaged copy itself counts: its -wal, -shm and -journal side files share the
      // prefix.
      if (name.starts_with("session-network.sqlite3.unreadable-") && !name.ends_with("-wal") &&
          !name.ends_with("-shm") && !name.ends_with("-journal")) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  // Up to 30 sessions of user-a unless told otherwise.
  TelemetryDbResult<SessionHistory::Value> history(const SessionTelemetryDb& db, std::size_t limit = 30,
                                                   std::string user = "user-a") {
    return call(db, SessionHistory{.user_id = std::move(user), .limit = limit});
  }
};

// ---------------------------------------------------------------------------
// The file: creation, versions, integrity

TEST_F(SessionNetworkDbTest, AMissingFileIsCreatedAtTheCurrentSchema) {
  {
    // This connection closes at the end of the block, before the second open below.
    SessionNetworkFile db_file = open_direct();
    sqlite::Database& db = db_file.database();
    // A new file is at user_version 3 in WAL mode.
    EXPECT_EQ(db.user_version().value(), 3);
    EXPECT_EQ(db.journal_mode().value(), "wal");
    // Each of the six tables must exist exactly once in sqlite_schema.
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
  SessionNetworkFile again_file = open_direct();
  sqlite::Database& again = again_file.database();
  // handle_request runs on the connection directly, without the thread, using the fixture's
  // context.
  auto outcome = handle_request(again, context(), LatestOutcome{.user_id = "user-a"});
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->game(), "cs2");
}

TEST_F(SessionNetworkDbTest, OlderVersionsMigrateToThree) {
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
  // Version 2's outbox holds e1 (state 0) and e2 (state 2), and both are carried into
  // client_event_outbox. Version 2 without that table loses its events with a warning but still
  // opens; version 1 with a session_analytics_outbox already there fails its migration and stays
  // at version 1.
  const Case cases[] = {
      {"version 1", version_one + "PRAGMA user_version = 1;", true, 3, 0, false},
      {"a negative version reads as 1", version_one + "PRAGMA user_version = -1;", true, 3, 0, false},
      {"version 2 carries its queued events", version_one + version_two_outbox + "PRAGMA user_version = 2;", true, 3,
       2, false},
      {"version 2 whose events cannot be carried gives them up", version_one + "PRAGMA user_version = 2;", true, 3,
       0, true},
      {"version 1 whose migration fails is left as it was",
       version_one + "CREATE TABLE session_analytics_outbox (x);PRAGMA user_version = 1;", false, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, after any thread of the previous case has ended.
    clear_dir();
    fs::create_directories(db_path().parent_path());
    {
      // A plain SQLite connection writes the setup as given, with no schema of its own.
      auto raw = sqlite::Database::open(db_path().string());
      ASSERT_TRUE(raw);
      exec(*raw, c.setup);
    }
    // Only warnings of the open below are checked.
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

// A newer schema, a lock held past the busy timeout, a file that cannot be written and
// a failing disk are no damage: the open fails and the file stays as it is, where it is.
TEST_F(SessionNetworkDbTest, FilesThatAreNotDamagedAreRefusedAndLeftUntouched) {
  // Installed first; each case arms its failure only for the duration of its two opens.
  auto& faults = testing::FaultVfs::install();
  struct Case {
    const char* name;
    std::string sql;                    // makes the file
    std::function<void()> during;       // while the open runs
    TelemetryDbErrorKind kind;
    std::string error;                  // empty: SQLite's
    int sqlite_code;                    // 0: no SQLite cause
  };
  // Keeps the lock holder open through both opens; it is reset after them.
  std::optional<sqlite::Database> holder;
  sqlite::testing::KeptAsideNotices notices;
  const Case cases[] = {
      {"newer schema", "CREATE TABLE t (x); PRAGMA user_version = 4;", [] {}, TelemetryDbErrorKind::kInvalidData,
       "telemetry database schema 4 is newer than supported 3", 0},
      {"locked past the busy timeout", "CREATE TABLE t (x);",
       [&] {
         holder.emplace(sqlite::Database::open(db_path().string()).value());
         // Exclusive locking mode with an open write transaction holds the lock until holder is
         // reset, longer than the opens' busy timeout.
         ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
       },
       TelemetryDbErrorKind::kOther, "database is locked", SQLITE_BUSY},
      {"read-only", "CREATE TABLE t (x);", [&] { faults.fail_writes(dir_, SQLITE_READONLY); },
       TelemetryDbErrorKind::kOther, "", SQLITE_READONLY},
      {"failing disk", "CREATE TABLE t (x);", [&] { faults.fail_reads(dir_, SQLITE_IOERR_READ); },
       TelemetryDbErrorKind::kOther, "", SQLITE_IOERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    fs::create_directories(db_path().parent_path());
    {
      auto raw = sqlite::Database::open(db_path().string());
      ASSERT_TRUE(raw);
      exec(*raw, c.sql);
    }
    const std::vector<char> before = file_bytes(db_path());
    c.during();

    auto db = open_session_network_db(db_path());
    // The same refusal through the thread: start must fail with exactly the open's error.
    auto started = testing::start_telemetry_db(runtime_, config_, clock_);
    // Failures end only after both opens, so both met them.
    faults.clear();
    holder.reset();

    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), c.kind);
    // An empty expected text leaves SQLite's own message unchecked.
    if (!c.error.empty()) {
      EXPECT_EQ(db.error().display(), c.error);
    }
    EXPECT_EQ(db.error().sqlite_cause() ? db.error().sqlite_cause()->code : 0, c.sqlite_code);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), db.error().display());
    // Nothing was written, copied aside or announced.
    EXPECT_EQ(file_bytes(db_path()), before);
    EXPECT_EQ(kept_aside().size(), 0u);
    EXPECT_TRUE(notices.all().empty());
  }
}

// A damaged file no longer stops telemetry for ever: the thread starts on a fresh file
// and the damaged one is kept byte for byte beside it.
TEST_F(SessionNetworkDbTest, DamagedFilesAreKeptAsideAndAFreshFileTakesTheirPlace) {
  // A file of several pages: the schema, then enough rows to spread the tables out.
  auto written = [&] {
    // Forty ended sessions, s00 to s39, ending at 100 to 139, each with its snapshot.
    SessionNetworkFile db_file = open_direct();
    sqlite::Database& db = db_file.database();
    for (int i = 0; i < 40; ++i) {
      insert(db, Row{.session = fmt::format("s{:02}", i), .ended_at = 100 + i,
                     .snapshot = snapshot_blob(fmt::format("s{:02}", i), 100u + i)});
    }
  };
  auto overwrite = [&](std::uintmax_t offset, std::size_t length) {
    // Opened for reading and writing, so the file is not truncated and only length bytes at offset
    // change.
    std::fstream file(db_path(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file << std::string(length, '\xA5');
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error_prefix;
  };
  // Four damages: 8,192 bytes that are no database, the file cut to half its size, the file
  // missing its last 1,024 bytes, and 1,024 bytes overwritten at 3 × 4096 + 8 = 12,296. Only the
  // first checks the reported problem; an empty prefix matches any text.
  const Case cases[] = {
      {"random bytes",
       [&] {
         fs::create_directories(db_path().parent_path());
         std::ofstream(db_path(), std::ios::binary) << std::string(8192, 'x');
       },
       "file is not a database"},
      {"cut to half its size",
       [&] {
         written();
         fs::resize_file(db_path(), fs::file_size(db_path()) / 2);
       },
       ""},
      {"last page cut short",
       [&] {
         written();
         fs::resize_file(db_path(), fs::file_size(db_path()) - 1024);
       },
       ""},
      {"a damaged page",
       [&] {
         written();
         overwrite(3 * 4096 + 8, 1024);
       },
       ""},
  };
  sqlite::testing::KeptAsideNotices notices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_dir();
    notices.clear();
    c.damage();
    // Taken before the thread starts, so the kept copy can be compared with the file as it was
    // damaged.
    const std::vector<char> damaged = file_bytes(db_path());

    const SessionTelemetryDb db = start();
    ASSERT_TRUE(history(db)) << "the thread serves";

    // Exactly one kept-aside notice, for the database path, naming the one copy found beside it.
    const auto told = notices.all();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, platform::StoredFileNotice::Kind::kKeptAside);
    EXPECT_EQ(told[0].path, db_path());
    EXPECT_TRUE(told[0].problem.starts_with(c.error_prefix)) << told[0].problem;
    const auto kept = kept_aside();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(told[0].kept_as, kept[0]);
    EXPECT_EQ(file_bytes(kept[0]), damaged);

    // The new file is at the current schema and passes SQLite's quick check.
    auto fresh = sqlite::Database::open(db_path().string());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->user_version().value(), 3);
    EXPECT_EQ(fresh->quick_check().value(), std::vector<std::string>{"ok"});
  }
}

// The folder names come from outside (the environment): "file:" and "?" in them are
// part of the path, never URI parameters such as immutable=1 on another file.
TEST_F(SessionNetworkDbTest, APathThatLooksLikeAUriIsAPlainPath) {
  // The working directory moves into dir_ so the path below stays relative; Back restores it at
  // every exit of the test, including a failed ASSERT.
  const fs::path here = fs::current_path();
  fs::create_directories(dir_);
  fs::current_path(dir_);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{here};

  // Read as a URI, this would name a file data with immutable=1; read as a path, it is three
  // folders and the file.
  const fs::path relative = fs::path("file:data?immutable=1&x=") / "analytics" / "session-network.sqlite3";
  {
    auto db = open_session_network_db(relative);
    ASSERT_TRUE(db) << db.error().display();
    insert(db->database(), Row{.session = "s1", .ended_at = 5});
  }
  // The file sits at the literal path, and no data entry, which a URI reading would name, was
  // made.
  EXPECT_TRUE(fs::is_regular_file(dir_ / relative));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  auto again = sqlite::Database::open((dir_ / relative).string());
  ASSERT_TRUE(again);
  auto count = again->prepare("SELECT count(*) FROM game_sessions");
  ASSERT_EQ(count->step().value(), sqlite::StepResult::kRow);
  EXPECT_EQ(count->column_int64(0), 1);
}

TEST(TelemetryDbOpen, APathWithoutParentIsRefused) {
  // A bare file name has an empty parent path and is refused as invalid input.
  auto db = open_session_network_db("session-network.sqlite3");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), TelemetryDbErrorKind::kInvalidInput);
  EXPECT_EQ(db.error().display(), "telemetry database path has no parent");
}

// ---------------------------------------------------------------------------
// The reads

TEST_F(SessionNetworkDbTest, HistoryOfThirtyTwoSessionsThroughTheDatabaseThread) {
  {
    SessionNetworkFile db_file = open_direct();
    sqlite::Database& db = db_file.database();
    // s00..s31 end 10 ms apart, except s10 and s11, which end together.
    for (int i = 0; i < 32; ++i) {
      const std::string id = fmt::format("s{:02}", i);
      // s11 ends at 1,100, the same as s10 (1,000 + 10 × 10); the others end at 1,000 + 10 × i.
      const std::int64_t ended = i == 11 ? 1'100 : 1'000 + i * 10;
      Row row{.session = id, .ended_at = ended, .snapshot = snapshot_blob(id, static_cast<std::uint64_t>(ended))};
      if (i == 30) row.snapshot = std::vector<std::uint8_t>{0x0a, 0x05, 'a'};  // cut short
      // s29 stores a snapshot whose session id differs from the row's.
      if (i == 29) row.snapshot = snapshot_blob("someone-else", 1'290);
      if (i == 28) row.outcome = outcome_blob(id);  // an older session's outcome
      insert(db, row);
    }
    // A session without an end, which the history leaves out.
    insert(db, Row{.session = "running", .snapshot = snapshot_blob("running", 0)});
    insert(db, Row{.session = "no-snapshot", .ended_at = 500});
    // Another user's session, ending later than all of user-a's.
    insert(db, Row{.user = "user-b", .session = "b1", .ended_at = 9'000, .snapshot = snapshot_blob("b1", 9'000)});
  }
  const SessionTelemetryDb db = start();

  auto sessions = history(db);
  ASSERT_TRUE(sessions) << sessions.error().display();
  std::vector<std::string> ids;
  for (const auto& s : *sessions) ids.push_back(s.traffic_session_id());
  // 32 ended sessions with snapshots, less the two bad rows, leave 30, exactly the default limit,
  // so s00 is still the last.
  std::vector<std::string> expected = {"s31", "s28", "s27", "s26", "s25", "s24", "s23", "s22", "s21", "s20",
                                       "s19", "s18", "s17", "s16", "s15", "s14", "s13", "s12", "s11", "s10",
                                       "s09", "s08", "s07", "s06", "s05", "s04", "s03", "s02", "s01", "s00"};
  EXPECT_EQ(ids, expected) << "newest first, s11 before s10 on the equal end, two bad rows skipped uncounted";
  EXPECT_EQ((*sessions)[0].route().egress_label(), std::string(64, 'r')) << "the stored snapshot, whole";

  // One warning for each bad row, naming its session.
  const auto decode_failed = capture_.find("session history record decode failed");
  ASSERT_EQ(decode_failed.size(), 1u);
  EXPECT_EQ(decode_failed[0].level, logging::Level::kWarn);
  EXPECT_EQ(decode_failed[0].target, "tolv_service::session_telemetry_db");
  EXPECT_EQ(decode_failed[0].field("traffic_session_id"), "s30");
  EXPECT_TRUE(decode_failed[0].field("error"));
  const auto mismatch = capture_.find("session history record identity mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].field("traffic_session_id"), "s29");

  // A limit of 3 takes s31, s28 and s27, with the bad rows skipped here too.
  auto first_three = history(db, 3);
  ASSERT_TRUE(first_three);
  ASSERT_EQ(first_three->size(), 3u);
  EXPECT_EQ((*first_three)[2].traffic_session_id(), "s27");
  // A limit of zero and an unknown user both answer an empty list, not an error.
  EXPECT_TRUE(history(db, 0).value().empty());
  EXPECT_TRUE(history(db, 30, "nobody").value().empty());

  auto latest = call(db, LatestOutcome{.user_id = "user-a"});
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->has_value()) << "the latest session has no outcome; s28's is not consulted";
}

TEST_F(SessionNetworkDbTest, LatestOutcomeOfTheLatestEndedSession) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::optional<std::string> outcome_of;  // the session whose outcome is answered
    std::optional<std::string> error;
  };
  // No ended session answers nothing even though that row has an outcome; ends 5 and 4 pick a;
  // equal ends of 5 pick b, the greater id; an outcome naming z on session a fails as invalid
  // data; the byte 0xff does not decode, and its message is left unchecked.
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
    clear_dir();
    // A fresh file per case, used directly without the thread.
    SessionNetworkFile db_file = open_direct();
    sqlite::Database& db = db_file.database();
    for (const Row& row : c.rows) insert(db, row);
    auto outcome = handle_request(db, context(), LatestOutcome{.user_id = "user-a"});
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

TEST_F(SessionNetworkDbTest, ADeletedFileIsRecreatedAtTheNextRequest) {
  {
    SessionNetworkFile db_file = open_direct();
    sqlite::Database& db = db_file.database();
    insert(db, Row{.session = "s1", .ended_at = 5, .snapshot = snapshot_blob("s1", 5)});
  }
  const SessionTelemetryDb db = start();
  ASSERT_EQ(history(db).value().size(), 1u);

  // Removes the folder with the file while the thread holds its connection.
  fs::remove_all(db_path().parent_path());
  // The next request finds the file gone, drops the connection and reopens, making a new empty
  // file.
  auto after = history(db);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_TRUE(capture_.contains("session telemetry storage reopened"));
  EXPECT_FALSE(capture_.contains("session telemetry storage reopen failed"));
}

TEST_F(SessionNetworkDbTest, AFailedReopenAnswersRecoveryPendingForOneSecond) {
  const SessionTelemetryDb db = start();
  // A file where the folder should be: neither the database nor its folder can be made.
  fs::remove_all(db_path().parent_path());
  std::ofstream(db_path().parent_path()) << "in the way";

  // The first request tries the reopen at once and answers with the open's error, starting the
  // one-second back-off.
  auto first = history(db);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().display(), "telemetry database recovery pending") << "the open's own error";
  const auto failed = capture_.find("session telemetry storage reopen failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), first.error().display());

  // At 999 ms clock.now() is still before retry_at, so the request is failed without an open.
  clock_->advance(999ms);
  auto pending = call(db, LatestOutcome{.user_id = "user-a"});
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), TelemetryDbErrorKind::kNotConnected);
  EXPECT_EQ(pending.error().display(), "telemetry database recovery pending");
  EXPECT_EQ(capture_.find("session telemetry storage reopen failed").size(), 1u) << "no attempt inside the second";

  // The obstacle goes first, so the attempt at the end of the second can succeed.
  fs::remove(db_path().parent_path());
  // At 1,000 ms now equals retry_at; the loop waits only while now is earlier, so this request
  // reopens.
  clock_->advance(1ms);
  auto recovered = history(db);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_TRUE(capture_.contains("session telemetry storage reopened"));
  EXPECT_TRUE(history(db)) << "the deadline is gone with the successful reopen";
}

// A request that meets a storage failure gets it as its reply. Failures of the disk or
// of the file give the connection up and the next request reopens it; a lock, a
// violated constraint or bad input leave it in use.
TEST_F(SessionNetworkDbTest, StorageFailuresInARequestDecideWhetherTheConnectionIsReopened) {
  // Installed before the thread starts; cases arm and clear failures between requests.
  auto& faults = testing::FaultVfs::install();
  const SessionTelemetryDb db = start();
  const auto samples = [](std::string_view session) {
    return Samples{testing::network_sample(session, 1'000), testing::network_sample(session, 2'000)};
  };
  // with_samples false makes an empty batch.
  const auto batch = [&](std::string event_id, std::string session, bool with_samples = true) {
    return FlushBatch{.event_id = std::move(event_id),
                      .samples = with_samples ? samples(session) : Samples{},
                      .traffic_session_id = session,
                      .user_id = "user-a",
                      .flush_reason = 1};
  };
  std::optional<sqlite::Database> holder;
  struct Case {
    const char* name;
    std::function<void()> arm;
    FlushBatch request;
    int sqlite_code;  // of the reply's cause; 0: none
    TelemetryDbErrorKind kind;
    bool reopened;
    bool served_while_armed;  // a read still works before the failure ends
  };
  // An injected SQLITE_IOERR_WRITE comes back with the primary code SQLITE_IOERR as its cause.
  // Read-only and I/O errors give the connection up; a busy lock, a foreign key violation on a
  // session with no row and an empty event id leave it in use.
  Case cases[] = {
      {"disk write error", [&] { faults.fail_writes(dir_, SQLITE_IOERR_WRITE); }, batch("b1", "ts-1"), SQLITE_IOERR,
       TelemetryDbErrorKind::kOther, true, true},
      {"file made read-only", [&] { faults.fail_writes(dir_, SQLITE_READONLY); }, batch("b2", "ts-2"),
       SQLITE_READONLY, TelemetryDbErrorKind::kOther, true, true},
      {"lock held past the busy timeout",
       [&] {
         holder.emplace(sqlite::Database::open(db_path().string()).value());
         // BEGIN IMMEDIATE holds the write lock, so the batch's write waits out the busy timeout
         // while reads still go through.
         ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
       },
       batch("b4", "ts-4"), SQLITE_BUSY, TelemetryDbErrorKind::kOther, false, true},
      {"foreign key violated", [] {}, batch("b5", "no-session-row", false), SQLITE_CONSTRAINT,
       TelemetryDbErrorKind::kOther, false, true},
      {"incomplete request", [] {}, batch("", "ts-6"), 0, TelemetryDbErrorKind::kInvalidData, false, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before arming, so only reopens caused by this case show in the difference below.
    const std::size_t reopened_before = capture_.find("session telemetry storage reopened").size();
    c.arm();
    auto failed = call(db, std::move(c.request));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().display();
    const auto& cause = failed.error().sqlite_cause();
    EXPECT_EQ(cause ? cause->code : 0, c.sqlite_code) << failed.error().display();

    if (c.served_while_armed) {
      // Where the failure dropped the connection, this read is the request that reopens it.
      EXPECT_TRUE(history(db)) << "reads go on";
    }
    // Failures end before the next read, which must succeed on the same or a reopened connection.
    faults.clear();
    holder.reset();
    ASSERT_TRUE(history(db));
    EXPECT_EQ(capture_.find("session telemetry storage reopened").size() - reopened_before, c.reopened ? 1u : 0u);
    // A distinct event id per case shows that each connection writes again once the failure ends.
    auto stored = call(db, batch(fmt::format("after-{}", c.name), "ts-after"));
    EXPECT_TRUE(stored) << stored.error().display();
  }
  // None of these failures counts as damage.
  EXPECT_TRUE(kept_aside().empty()) << "a sound file is never kept aside";
  EXPECT_FALSE(capture_.contains("session telemetry storage reopen failed"));
}

// The database clock: Unix milliseconds, refused before 1970 and beyond the signed range.
TEST(TelemetryDbClock, MillisecondsOrTheTwoRefusals) {
  struct Case {
    WallClockOffset offset;
    std::optional<std::int64_t> ms;
    std::string error;
  };
  // A true second value marks an offset before 1970. 1,700,000,000 s and 123,999,999 ns give
  // 1,700,000,000,123 ms: nanoseconds are cut, not rounded. 9,223,372,036,854,775 s and
  // 807,999,999 ns reach exactly INT64_MAX ms; one more millisecond is out of range. Zero before
  // 1970 still reads 0.
  const Case cases[] = {
      {{util::Duration{1'700'000'000, 123'999'999}}, 1'700'000'000'123, ""},
      {{util::Duration{}}, 0, ""},
      {{util::Duration{}, true}, 0, ""},
      {{util::Duration{9'223'372'036'854'775, 807'999'999}}, std::numeric_limits<std::int64_t>::max(), ""},
      {{util::Duration{9'223'372'036'854'775, 808'000'000}}, std::nullopt, "system time exceeds SQLite integer range"},
      {{util::Duration{UINT64_MAX, 0}}, std::nullopt, "system time exceeds SQLite integer range"},
      {{util::Duration{1, 500'000'000}, true}, std::nullopt, "system clock before epoch: 1.5s"},
  };
  for (const Case& c : cases) {
    auto ms = telemetry_db_ms(c.offset);
    if (c.ms) {
      ASSERT_TRUE(ms) << ms.error().display();
      EXPECT_EQ(*ms, *c.ms);
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().kind(), TelemetryDbErrorKind::kOther);
      EXPECT_EQ(ms.error().display(), c.error);
    }
  }
}

// A wall clock set before 1970 fails the request that reads it, and only that one.
TEST_F(SessionNetworkDbTest, AClockBefore1970FailsTheRequestNotTheConnection) {
  // A manual wall clock 1.5 s before 1970.
  const auto before_epoch = std::make_shared<state::ManualClock>(state::WallInstant{} - 1500ms);
  const TelemetryDbContext early{config_, *before_epoch};
  const SessionEvent request{.user_id = "user-a", .event = own(testing::console_event("e1"))};
  // The fixture's own connection, with the early clock only in this context.
  auto refused = handle_request(db(), early, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TelemetryDbErrorKind::kOther);
  EXPECT_EQ(refused.error().display(), "system clock before epoch: 1.5s");
  EXPECT_FALSE(refused.error().sqlite_cause());
  // The same connection then serves the same request with the fixture's clock, storing its one
  // row.
  EXPECT_TRUE(run(request)) << "the same connection, a sound clock";
  EXPECT_EQ(number("SELECT count(*) FROM client_event_outbox"), 1);
}

// What the service left behind at its last stop is put right before the first request:
// delivered packet-analysis batches go, held ones are released, unflushed sample batches
// are queued, and the first prune runs. A batch that cannot be queued loses its samples
// with a warning instead of failing every start.
TEST_F(SessionNetworkDbTest, StartUpPutsRightWhatTheLastRunLeftBehind) {
  // Stores samples through the request, with no flush, so they stay an unflushed batch.
  const auto store_samples = [&](std::string event_id, Samples samples) {
    ASSERT_TRUE(run(NetworkSamples{.event_id = std::move(event_id), .samples = std::move(samples), .user_id = "user-a"}));
  };
  // Writes a sample row directly, bypassing the request, so arbitrary record bytes can be stored.
  const auto raw_sample = [&](std::string_view event_id, const std::vector<std::uint8_t>& record) {
    ASSERT_TRUE(execute(db(),
                        "INSERT INTO network_samples (event_id, user_id, traffic_session_id, sampled_at_ms, "
                        "record_proto, created_at_ms) VALUES (?1, 'user-a', 'ts-1', 5, ?2, ?3)",
                        {event_id, record, kTestNowMs}));
  };
  store_samples("unflushed-ok", {testing::network_sample("ts-1", 1'000), testing::network_sample("ts-1", 2'000)});
  // A batch with an empty event id.
  store_samples("", {testing::network_sample("ts-1", 3'000)});
  {
    // A record with only an active route and no metrics.
    pb::SessionNetworkTelemetryRecord no_metrics;
    *no_metrics.mutable_sample()->mutable_active_route() = testing::network_sample("ts-1", 4'000).active_route();
    raw_sample("no-metrics", encode_message(no_metrics));
  }
  // A record that does not decode.
  raw_sample("undecodable", {0xFF});
  // Flushed with reason 2: queued already, so recovery leaves it alone.
  ASSERT_TRUE(run(FlushBatch{.event_id = "flushed", .samples = {testing::network_sample("ts-1", 5'000)},
                             .traffic_session_id = "ts-1", .user_id = "user-a", .flush_reason = 2}));
  ASSERT_TRUE(run(PacketAnalysisEvent{.user_id = "user-a", .event = own(testing::packet_batch_event("p-delivered", "c1", false))}));
  ASSERT_TRUE(run(PacketAnalysisEvent{.user_id = "user-a", .event = own(testing::packet_batch_event("p-held", "c2", false))}));
  // p-delivered is marked state 2; p-held stays queued.
  exec("UPDATE client_event_outbox SET state = 2 WHERE event_id = 'p-delivered'");
  ASSERT_TRUE(run(SessionEvent{.user_id = "user-a", .event = own(testing::console_event("long-delivered"))}));
  // Settled and created at 1 ms, far outside the retention, so the start-up prune removes it.
  exec("UPDATE client_event_outbox SET state = 2, created_at_ms = 1 WHERE event_id = 'long-delivered'");
  // The fixture's connection closes so the thread opens the file as its only user.
  close_db();

  const SessionTelemetryDb started = start();
  (void)started;

  // The recovered batch is queued with flush_reason 6 and state 0, next to the flushed one that
  // kept reason 2.
  EXPECT_EQ(texts("SELECT event_id || ' ' || traffic_session_id || ' ' || flush_reason || ' ' || state "
                  "FROM analytics_outbox ORDER BY event_id"),
            (std::vector<std::string>{"flushed ts-1 2 0", "unflushed-ok ts-1 6 0"}));
  EXPECT_EQ(texts("SELECT event_id FROM network_samples ORDER BY id"),
            (std::vector<std::string>{"unflushed-ok", "unflushed-ok", "flushed"}))
      << "the recovered batch keeps its samples; the others lost theirs";
  const auto discarded = capture_.find("unflushed telemetry batch discarded");
  // Three batches could not be queued, each with a warning instead of a failed start.
  ASSERT_EQ(discarded.size(), 3u);
  std::vector<std::string> discarded_ids;
  for (const auto& warning : discarded) {
    EXPECT_EQ(warning.level, logging::Level::kWarn);
    discarded_ids.push_back(warning.field("event_id").value_or("?"));
  }
  EXPECT_EQ(discarded_ids, (std::vector<std::string>{"", "no-metrics", "undecodable"})) << "oldest batch first";
  EXPECT_EQ(discarded[0].field("error"), "telemetry batch identity is incomplete");
  EXPECT_EQ(discarded[1].field("error"), "telemetry batch identity is incomplete");
  EXPECT_TRUE(discarded[2].field("error").value_or("").starts_with("decode telemetry sample: "));

  // The held batch stays with held 0; the delivered one's row is gone.
  EXPECT_EQ(texts("SELECT event_id || ' ' || held FROM packet_analysis_outbox"),
            std::vector<std::string>{"p-held 0"});
  EXPECT_EQ(texts("SELECT event_id FROM client_event_outbox ORDER BY event_id"), std::vector<std::string>{"p-held"})
      << "the delivered batch went with its companion, the long-settled event with the start-up prune";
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
    // The receiver is dropped at once, so the send fails, which the call reports as the thread
    // having stopped.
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
    // The request was received and destroyed unanswered; the dropped reply end reaches the
    // requester as its error.
    auto r = pending.blocking_join().value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "telemetry database response dropped");
  }
  {
    auto [db, requests] = telemetry_db_channel();
    SessionHistory read{.user_id = "u"};
    auto pending = rt::spawn(runtime.executor(), "call", telemetry_db_call(db, std::move(read)));
    // Received by hand and failed with fail_telemetry_db_request, as the loop does during the
    // back-off.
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
    // The answer end is dropped before the failure is sent; the reply's send result is ignored, so
    // nothing fails.
    auto [reply, answer] = rt::oneshot::channel<TelemetryDbResult<LatestOutcome::Value>>();
    { auto gave_up = std::move(answer); }
    fail_telemetry_db_request(WithReply<LatestOutcome>{LatestOutcome{.user_id = "u"}, std::move(reply)},
                              TelemetryDbError(TelemetryDbErrorKind::kOther, "x"));
  }
}

TEST(TelemetryDbCall, SixteenRequestsQueueAndTheNextSenderWaits) {
  rt::Runtime runtime(2);
  runtime.start();
  // Sixteen requests fit the channel with nothing receiving.
  auto [db, requests] = telemetry_db_channel();
  std::vector<rt::oneshot::Receiver<TelemetryDbResult<LatestOutcome::Value>>> replies;
  auto send_one = [&] {
    auto [reply, answer] = rt::oneshot::channel<TelemetryDbResult<LatestOutcome::Value>>();
    // Each answer end is kept in replies, so the queued requests' reply ends stay open.
    replies.push_back(std::move(answer));
    TelemetryDbRequest request(WithReply<LatestOutcome>{LatestOutcome{.user_id = "u"}, std::move(reply)});
    return rt::spawn(runtime.executor(), "send", send_telemetry_db_request(db, std::move(request)));
  };
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(send_one().blocking_join().value()) << "request " << i + 1;
  // The seventeenth send waits for room rather than failing.
  auto seventeenth = send_one();
  EXPECT_FALSE(seventeenth.is_finished());
  // One receive frees a slot, and the waiting send then completes.
  ASSERT_TRUE(requests.blocking_recv());
  EXPECT_TRUE(seventeenth.blocking_join().value()) << "sent once a slot is free, not dropped";
}

TEST_F(SessionNetworkDbTest, TheThreadCarriesItsName) {
  const SessionTelemetryDb db = start();
  ASSERT_TRUE(history(db));  // the thread is up and serving
  // The thread's 15-byte name, session-telemet, shows in /proc.
  EXPECT_TRUE(db_thread_running());
}

}  // namespace
}  // namespace tolv::session_telemetry_db
