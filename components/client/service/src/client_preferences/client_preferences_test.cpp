/*
 * Tests the preferences store against real SQLite files in a temporary directory, checking both
 * the store's answers and the rows that another connection sees. Helpers write rows by hand, read
 * rows back as hex, build the expected encoded record, and list the copies kept aside under the
 * "preferences.sqlite3.unreadable-" prefix. The cases cover how saves are normalised and
 * persisted, rejection of unknown names, loading of foreign orders and unknown names, and keeping
 * aside of unusable values, damaged files and non-regular files. They also cover busy-timeout
 * waits on opens and saves, readers running during a pending save, and path resolution from the
 * environment.
 */
#include "client_preferences/client_preferences.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "sqlite/kept_aside_test_support.hpp"
#include "sqlite/sqlite.hpp"
#include "util/temp_dir.hpp"

namespace tolv::client_preferences {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Modes = std::vector<std::string>;

// The defaults, in canonical order.
const Modes kBoth = {"cs2_pendra", "cs2_matchmaking"};

constexpr std::string_view kPendraHex = "6373325F70656E647261";                 // "cs2_pendra"
constexpr std::string_view kMatchmakingHex = "6373325F6D617463686D616B696E67";  // "cs2_matchmaking"

// Uppercase hex, two digits per byte, the same as SQLite's hex() output, so results compare as
// strings.
std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
}

// The stored form, written out by hand: 0A, length, then 0A, length, name per mode.
std::string record_hex(const Modes& modes) {
  std::string body;
  for (const std::string& mode : modes) body += fmt::format("0A{:02X}{}", mode.size(), hex(mode));
  // The body is hex text with two characters per byte, so its size is halved to give the outer
  // length byte.
  return fmt::format("0A{:02X}{}", body.size() / 2, body);
}

class ClientPreferencesTest : public ::testing::Test {
 protected:
  // The file sits one directory down, so open must create the parent directory, and kept-aside
  // copies land beside the file.
  fs::path path() const { return dir_ / "data" / "preferences.sqlite3"; }

  std::unique_ptr<ClientPreferencesStore> open(std::chrono::milliseconds busy_timeout = kBusyTimeout) {
    auto store = open_client_preferences(path(), busy_timeout);
    // A failed open fails the test but returns null, so the caller can still ASSERT on the result.
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  // Opens over a file the store can't use: the defaults, and the file kept aside, told
  // once, its problem beginning with `problem_prefix` (a finding, not the heading SQLite
  // puts before them).
  std::unique_ptr<ClientPreferencesStore> open_kept_aside(std::string_view problem_prefix,
                                                          platform::StoredFileNotice& told) {
    // Collects the notices from this point on, so only the notices from this open are counted.
    sqlite::testing::KeptAsideNotices notices;
    auto store = open();
    if (!store) return nullptr;
    EXPECT_EQ(store->enabled_game_modes(), kBoth);
    const auto all = notices.all();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return store;
    told = all[0];
    EXPECT_EQ(told.kind, platform::StoredFileNotice::Kind::kKeptAside);
    EXPECT_EQ(told.path, path());
    EXPECT_TRUE(told.problem.starts_with(problem_prefix)) << told.problem;
    // The problem must be the finding itself, without SQLite's heading line.
    EXPECT_EQ(told.problem.find("*** in database"), std::string::npos) << told.problem;
    return store;
  }

  // Another connection, as another process would have it.
  static sqlite::Database connect(const fs::path& file) {
    // A connection separate from the store's, so its locks and reads act as another process's
    // would.
    auto db = sqlite::Database::open(file.string());
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }

  // The rows as `sqlite3 preferences.sqlite3 "select id, hex(value) from client_preferences"`
  // shows them.
  static std::vector<std::string> rows(const fs::path& file) {
    auto db = connect(file);
    auto stmt = db.prepare("select id, hex(value) from client_preferences");
    EXPECT_TRUE(stmt) << stmt.error().message;
    std::vector<std::string> out;
    // A failed step ends the loop the same way as running out of rows.
    while (stmt->step().value_or(sqlite::StepResult::kDone) == sqlite::StepResult::kRow) {
      out.push_back(fmt::format("{}|{}", stmt->column_int64(0), stmt->column_text(1)));
    }
    return out;
  }

  // Creates the file with one row whose value is the SQL expression `value_sql`.
  void store_row(std::string_view value_sql) {
    // Writes the table and the row directly, without the store, to set up values the store itself
    // would never write.
    fs::create_directories(path().parent_path());
    auto db = connect(path());
    ASSERT_TRUE(db.exec(kSchema));
    ASSERT_TRUE(db.exec(fmt::format("INSERT INTO client_preferences(id,value) VALUES(1,{})", value_sql)));
  }

  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(path().parent_path())) {
      if (entry.path().filename().string().starts_with("preferences.sqlite3.unreadable-")) out.push_back(entry.path());
    }
    // Sorted so that repeated runs list the copies in a stable order.
    std::sort(out.begin(), out.end());
    return out;
  }

  util::TempDir dir_{"tolv-client-prefs"};
};

// Opening never inserts a default row: the defaults come from the absent row.
TEST_F(ClientPreferencesTest, FirstOpenCreatesAnEmptyTableAndHoldsTheDefaults) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->has_database());
  EXPECT_EQ(store->enabled_game_modes(), kBoth);
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_TRUE(rows(path()).empty());

  store.reset();
  EXPECT_TRUE(rows(path()).empty());  // reopening writes nothing either
  EXPECT_EQ(open()->enabled_game_modes(), kBoth);
}

TEST_F(ClientPreferencesTest, SavedBothModesAreTheDocumentedBytes) {
  auto store = open();
  ASSERT_EQ(store->save_client_preferences(kBoth).value(), kBoth);
  // 0x1D is 29 body bytes, 2 + 10 for pendra and 2 + 15 for matchmaking; with the two outer bytes
  // the record is 31 bytes.
  const std::string expected = fmt::format("0A1D0A0A{}0A0F{}", kPendraHex, kMatchmakingHex);
  ASSERT_EQ(expected.size(), 31u * 2);
  EXPECT_EQ(rows(path()), (std::vector<std::string>{"1|" + expected}));
}

TEST_F(ClientPreferencesTest, SavesAreNormalisedStoredAndSurviveARestart) {
  struct Case {
    Modes requested;
    Modes stored;
    const char* hex;
  };
  // The empty request stores an empty list, encoded as 0A00; for the other cases the expected hex
  // comes from record_hex.
  const std::vector<Case> cases = {
      {{}, {}, "0A00"},
      {{"cs2_matchmaking", "cs2_pendra", "cs2_matchmaking"}, kBoth, nullptr},
      {{"cs2_matchmaking"}, {"cs2_matchmaking"}, nullptr},
      {{"cs2_pendra", "cs2_pendra"}, {"cs2_pendra"}, nullptr},
  };
  for (const Case& c : cases) {
    {
      auto store = open();
      auto saved = store->save_client_preferences(c.requested);
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(*saved, c.stored);
      EXPECT_EQ(store->enabled_game_modes(), c.stored);
    }
    const std::string want = c.hex ? c.hex : record_hex(c.stored);
    EXPECT_EQ(rows(path()), (std::vector<std::string>{"1|" + want}));
    EXPECT_EQ(open()->enabled_game_modes(), c.stored);  // an empty list stays empty, not the default
  }
}

TEST_F(ClientPreferencesTest, IsGameModeEnabledFollowsTheHeldList) {
  auto store = open();
  struct Case {
    Modes saved;
    bool matchmaking;
    bool pendra;
  };
  for (const Case& c : {Case{kBoth, true, true}, Case{{"cs2_pendra"}, false, true},
                        Case{{"cs2_matchmaking"}, true, false}, Case{{}, false, false}}) {
    ASSERT_TRUE(store->save_client_preferences(c.saved));
    EXPECT_EQ(store->is_game_mode_enabled(kGameModeCodeMatchmaking), c.matchmaking);
    EXPECT_EQ(store->is_game_mode_enabled(kGameModeCodePendra), c.pendra);
    // Codes other than 1 and 2 stay enabled whatever was saved, even an empty list.
    for (std::int32_t other : {0, 3, -1, 255}) EXPECT_TRUE(store->is_game_mode_enabled(other)) << other;
  }
}

TEST_F(ClientPreferencesTest, UnknownNamesInARequestChangeNothing) {
  auto store = open();
  ASSERT_TRUE(store->save_client_preferences({"cs2_pendra"}));
  const auto before = rows(path());
  // Case changes, surrounding spaces and the empty name all count as unknown, and one unknown name
  // among known ones fails the whole request.
  for (const Modes& request : std::vector<Modes>{{"CS2_MATCHMAKING"},
                                                 {" cs2_pendra"},
                                                 {"cs2_pendra "},
                                                 {""},
                                                 {"cs2_matchmaking", "dota2_ranked"}}) {
    auto saved = store->save_client_preferences(request);
    ASSERT_FALSE(saved) << request[0];
    EXPECT_EQ(saved.error(), "unsupported game mode");
    EXPECT_EQ(store->enabled_game_modes(), Modes{"cs2_pendra"});
    // Neither the snapshot nor the file changed.
    EXPECT_EQ(rows(path()), before);
  }
}

TEST_F(ClientPreferencesTest, InMemoryStoreSavesWithoutAFile) {
  auto store = ClientPreferencesStore::in_memory();
  EXPECT_FALSE(store->has_database());
  EXPECT_EQ(store->enabled_game_modes(), kBoth);
  EXPECT_EQ(store->save_client_preferences({"cs2_matchmaking", "cs2_matchmaking"}).value(), Modes{"cs2_matchmaking"});
  EXPECT_EQ(store->enabled_game_modes(), Modes{"cs2_matchmaking"});
  EXPECT_EQ(store->save_client_preferences({"Cs2_pendra"}).error(), "unsupported game mode");
  // An in-memory store creates no file or directory.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// A loaded list keeps its order and repeats; only a save canonicalises it.
TEST_F(ClientPreferencesTest, ForeignOrderAndRepeatsLoadAsStoredUntilTheNextSave) {
  const Modes foreign = {"cs2_matchmaking", "cs2_pendra", "cs2_matchmaking"};
  store_row(fmt::format("x'{}'", record_hex(foreign)));
  auto store = open();
  EXPECT_EQ(store->enabled_game_modes(), foreign);
  EXPECT_TRUE(store->is_game_mode_enabled(kGameModeCodePendra));
  ASSERT_TRUE(store->save_client_preferences(foreign));
  EXPECT_EQ(store->enabled_game_modes(), kBoth);
}

TEST_F(ClientPreferencesTest, UnknownStoredNamesAreSkippedWithAWarning) {
  // Unknown names, including a case variant of a known one, are dropped with one warning each, in
  // stored order; the file is neither rewritten nor kept aside.
  const std::string value = record_hex({"dota2_ranked", "cs2_pendra", "CS2_MATCHMAKING"});
  store_row(fmt::format("x'{}'", value));
  logging::CaptureSink capture;
  auto store = open();
  EXPECT_EQ(store->enabled_game_modes(), Modes{"cs2_pendra"});
  EXPECT_FALSE(store->is_game_mode_enabled(kGameModeCodeMatchmaking));

  const auto warnings = capture.find("unsupported game mode skipped");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tolv_service::client_preferences");
  EXPECT_EQ(warnings[0].field("game_mode"), "dota2_ranked");
  EXPECT_EQ(warnings[1].field("game_mode"), "CS2_MATCHMAKING");
  EXPECT_EQ(rows(path()), (std::vector<std::string>{"1|" + value}));  // the file is left as it was
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(ClientPreferencesTest, UnusableValuesAreKeptAsideAndTheDefaultsUsed) {
  struct Case {
    const char* label;
    const char* value_sql;
    const char* problem_prefix;
  };
  // Each value is damage with its own problem text: blobs without preferences, blobs that fail to
  // decode, and values that are not blobs at all.
  const std::vector<Case> cases = {
      {"zero-length value", "x''", "missing client preferences"},
      {"no preferences, only an unknown field", "x'1001'", "missing client preferences"},
      {"truncated", "x'0A05'", "failed to decode Protobuf message: "},
      {"wrong wire type", "x'0800'", "failed to decode Protobuf message: "},
      {"name not UTF-8", "x'0A030A01FF'", "failed to decode Protobuf message: "},
      {"text value", "'cs2_pendra'", "invalid column type text at index 0"},
      {"integer value", "7", "invalid column type integer at index 0"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, so only that case's copy is listed.
    fs::remove_all(path().parent_path());
    store_row(c.value_sql);
    const auto original = rows(path());

    SCOPED_TRACE(c.label);
    platform::StoredFileNotice error;
    auto store = open_kept_aside(c.problem_prefix, error);
    ASSERT_TRUE(store);

    // Nothing is lost: the old file is intact under its new name.
    const auto kept = kept_aside();
    ASSERT_EQ(kept.size(), 1u) << c.label;
    EXPECT_EQ(error.kept_as, kept[0]);
    // The kept copy still holds the original row, unchanged.
    EXPECT_EQ(rows(kept[0]), original) << c.label;

    // A fresh file took its place and works.
    EXPECT_TRUE(rows(path()).empty()) << c.label;
    ASSERT_TRUE(store->save_client_preferences({"cs2_pendra"})) << c.label;
    store.reset();
    // The fresh file keeps a save across a reopen.
    EXPECT_EQ(open()->enabled_game_modes(), Modes{"cs2_pendra"}) << c.label;
  }
}

TEST_F(ClientPreferencesTest, DamagedFilesAreKeptAsideByteForByte) {
  // Reads the whole file as bytes, so the kept copy can be compared with the damaged original.
  auto contents = [](const fs::path& file) {
    std::stringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
  };
  struct Case {
    const char* label;
    std::function<void()> damage;
    const char* problem_prefix;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [&] {
         fs::create_directories(path().parent_path());
         std::ofstream(path(), std::ios::binary) << std::string(4096, 'x');
       },
       "file is not a database"},
      // The table's page is gone: reading it fails.
      {"cut to half its size",
       [&] {
         ASSERT_TRUE(open()->save_client_preferences({"cs2_matchmaking"}));
         fs::resize_file(path(), fs::file_size(path()) / 2);
       },
       "database disk image is malformed"},
      // The end of the table's page, where the row lives, is gone: the page reads as
      // holding no row, so only a check of the file sees the loss.
      {"last page cut short",
       [&] {
         ASSERT_TRUE(open()->save_client_preferences({"cs2_matchmaking"}));
         fs::resize_file(path(), fs::file_size(path()) - 1024);
       },
       "database check failed: "},
  };
  for (const Case& c : cases) {
    fs::remove_all(path().parent_path());
    c.damage();
    const std::string damaged = contents(path());

    SCOPED_TRACE(c.label);
    platform::StoredFileNotice error;
    auto store = open_kept_aside(c.problem_prefix, error);
    ASSERT_TRUE(store);

    const fs::path kept = error.kept_as;
    // The kept copy is the damaged file byte for byte.
    EXPECT_EQ(contents(kept), damaged) << c.label;
    // Even an empty list saves on the fresh file.
    EXPECT_TRUE(store->save_client_preferences({})) << c.label;
  }
}

// A link or FIFO at the file's name is no database: it is moved aside as it is (the link's
// target untouched, nothing waited on) and a fresh private file takes its place.
TEST_F(ClientPreferencesTest, SomethingElseAtTheNameIsKeptAsideAsItIs) {
  // A regular file that a link points at; its contents must survive every case.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "victim";
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string what;
    fs::file_type kept_type;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, path()); }, "a symbolic link", fs::file_type::symlink},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path()); }, "a symbolic link",
       fs::file_type::symlink},
      {"link to nothing", [&] { fs::create_symlink(dir_ / "nowhere", path()); }, "a symbolic link",
       fs::file_type::symlink},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }, "a FIFO", fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path().parent_path());
    fs::create_directories(path().parent_path());
    c.plant();
    platform::StoredFileNotice error;
    // The expected problem names the path and the kind of thing found at it.
    auto store = open_kept_aside(path().string() + " is " + c.what + ", not a regular file", error);
    ASSERT_TRUE(store);
    EXPECT_EQ(fs::symlink_status(error.kept_as).type(), c.kept_type);
    EXPECT_TRUE(store->save_client_preferences({"cs2_pendra"}));
    EXPECT_EQ(fs::symlink_status(path()).type(), fs::file_type::regular);
    // The fresh file can be read and written by its owner only.
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream kept(victim);
    // The link's target was not written through.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "victim");
  }
}

// Each round leaves an unusable value to keep aside and then removes the fresh file, so each
// round's copy needs a new name: three rounds, three copies.
TEST_F(ClientPreferencesTest, RepeatedKeepAsideNeverOverwritesAnEarlierCopy) {
  for (int round = 0; round < 3; ++round) {
    store_row("x''");
    (void)open();
    fs::remove(path());
  }
  EXPECT_EQ(kept_aside().size(), 3u);
}

// Short enough to wait out in a test, long enough to tell a wait from an instant failure.
constexpr auto kTestBusyTimeout = 50ms;

// An exclusive transaction on another connection blocks the write; the save must fail, but only
// after waiting at least the timeout.
TEST_F(ClientPreferencesTest, SaveWaitsOutTheBusyTimeout) {
  auto store = open(kTestBusyTimeout);
  ASSERT_TRUE(store->save_client_preferences({"cs2_pendra"}));
  const auto before = rows(path());

  auto other = connect(path());
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  const auto started = std::chrono::steady_clock::now();
  auto saved = store->save_client_preferences(kBoth);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(saved);
  // The error is SQLite's own text.
  EXPECT_EQ(saved.error(), "database is locked");
  EXPECT_GE(waited, kTestBusyTimeout);  // it waited rather than failing at once

  ASSERT_TRUE(other.exec("ROLLBACK"));
  // The failed save left both memory and file unchanged.
  EXPECT_EQ(store->enabled_game_modes(), Modes{"cs2_pendra"});
  EXPECT_EQ(rows(path()), before);
}

// The save below cannot end before the lock is released (or the default timeout of
// 5 s runs out, far beyond the reads): readers that waited for it would never get
// through their reads while it is pending.
TEST_F(ClientPreferencesTest, SaveWaitsForTheLockWithoutBlockingReaders) {
  auto store = open();
  ASSERT_TRUE(store->save_client_preferences({"cs2_pendra"}));
  auto other = connect(path());
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  // The promise only signals that the save's thread has started; the save may not yet be waiting
  // on the lock when the reads begin.
  std::promise<void> saving;
  auto save = std::async(std::launch::async, [&] {
    saving.set_value();
    return store->save_client_preferences({});
  });
  saving.get_future().wait();

  // These reads take only the snapshot lock, so they finish while the save holds save_mutex_ and
  // waits on SQLite.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(store->enabled_game_modes(), Modes{"cs2_pendra"});
    ASSERT_FALSE(store->is_game_mode_enabled(kGameModeCodeMatchmaking));
  }
  // The save is still pending after all the reads.
  EXPECT_EQ(save.wait_for(0s), std::future_status::timeout);

  // Released within the timeout, the save goes through.
  ASSERT_TRUE(other.exec("ROLLBACK"));
  auto saved = save.get();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(store->enabled_game_modes(), Modes{});
  // Once the lock was released, the empty list was written as 0A00.
  EXPECT_EQ(rows(path()), (std::vector<std::string>{"1|0A00"}));
}

// A lock is not damage: the open fails with SQLite's text, and the file stays in place with its
// row.
TEST_F(ClientPreferencesTest, LockedFileFailsTheOpenAndIsNotKeptAside) {
  store_row(fmt::format("x'{}'", record_hex({"cs2_pendra"})));
  auto other = connect(path());
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  auto store = open_client_preferences(path(), kTestBusyTimeout);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "database is locked");
  ASSERT_TRUE(other.exec("ROLLBACK"));
  EXPECT_TRUE(kept_aside().empty());
  // Once the lock is gone, the stored list loads.
  EXPECT_EQ(open()->enabled_game_modes(), Modes{"cs2_pendra"});
}

// A regular file stands where a directory is needed, so creating the parent fails with the
// system's text.
TEST_F(ClientPreferencesTest, DirectoryThatCannotBeCreatedIsTheSystemError) {
  std::ofstream(dir_ / "file") << "x";
  auto store = open_client_preferences(dir_ / "file" / "sub" / "preferences.sqlite3");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "Not a directory (os error 20)");
}

// Saves alternate between the empty list and both modes; a reader that saw any other list would
// have seen a partial update.
TEST_F(ClientPreferencesTest, ReadersAlwaysSeeAWholeList) {
  auto store = open();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Modes modes = store->enabled_game_modes();
        if (modes != kBoth && modes != Modes{}) ++torn;
        (void)store->is_game_mode_enabled(kGameModeCodePendra);
      }
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->save_client_preferences(i % 2 == 0 ? Modes{} : kBoth));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// The data directory variable takes precedence over HOME and is used as given, spaces included,
// but is ignored when empty. XDG_DATA_HOME or HOME yields an application subdirectory, and with
// none of them set there is no path.
TEST(PreferencesDbPath, DataDirectoryVariableOrLocalAppData) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {{{"CORVAN_SERVICE_DATA_DIR", "/srv/tolv"}, {"HOME", "/home/a"}}, fs::path("/srv/tolv/preferences.sqlite3")},
      {{{"CORVAN_SERVICE_DATA_DIR", " rel "}}, fs::path(" rel /preferences.sqlite3")},
      {{{"CORVAN_SERVICE_DATA_DIR", ""}, {"HOME", "/home/a"}}, fs::path("/home/a/.local/share/TOLV/preferences.sqlite3")},
      {{{"XDG_DATA_HOME", "/xdg"}}, fs::path("/xdg/TOLV/preferences.sqlite3")},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Looks names up in the case's map; an absent name gives nullopt.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(preferences_db_path(env), c.expected);
  }
}

}  // namespace
}  // namespace tolv::client_preferences
