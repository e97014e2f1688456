// Every SQLite database the service keeps, through each damage a disk, a tool or a person
// leaves: found at a start, and made while the store has the file open. The next write
// answers OK at its first attempt, the damaged file is told once and kept aside as it was
// found (three copies at the most), and a sound file is used as it is.

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_preferences/client_preferences.hpp"
#include "desktop_messaging/deactivation_store.hpp"
#include "desktop_messaging/journal.hpp"
#include "session_telemetry_db/session_network_db.hpp"
#include "session_telemetry_db/outboxes.hpp"
#include "session_telemetry_db/telemetry_db_context.hpp"
#include "session_telemetry_db/testing/telemetry_db_fixture.hpp"
#include "sqlite/kept_aside_test_support.hpp"
#include "sqlite/sqlite.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace tolv::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WriteResult = std::expected<void, std::string>;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string. The
// damaged forms and the "kept as it was found" check compare these bytes exactly.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the bytes exactly, so the CR LF form is not translated again. The temporary
// stream closes at the end of the statement, so the bytes are on disk before the next step.
void overwrite(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// How many rows `sql` (one text parameter) counts, read as another process would.
std::int64_t count(const fs::path& file, std::string_view sql, std::string_view text) {
  // Read-only, so counting neither creates nor changes the file. Any failure to open, prepare,
  // bind or step gives -1, so each `== 1` check in `holds` reads as false.
  OpenOptions read_only;
  read_only.mode = OpenOptions::Mode::kReadOnly;
  auto db = Database::open(file.string(), read_only);
  if (!db) return -1;
  auto stmt = db->prepare(sql);
  // A step error is taken as "no row", so it returns -1 like a missing row.
  if (!stmt || !stmt->bind_text(1, text) || stmt->step().value_or(StepResult::kDone) != StepResult::kRow) return -1;
  return stmt->column_int64(0);
}

// A store as the service holds it. `write` is its next write of `marker`; `holds` tells,
// from the file, whether a marker was written there.
struct Opened {
  // Must succeed at its first call; the error text is printed by the test.
  std::function<WriteResult(std::string_view marker)> write;
  std::function<bool(std::string_view marker)> holds;
  // Type-erased owner of the store. Destroying the Opened closes a store that holds a connection;
  // the deactivation store leaves this null.
  std::shared_ptr<void> keep;  // the open store, closed with this
};

struct Store {
  const char* name;
  fs::path file;
  bool holds_connection;  // false: every operation opens the file anew
  // Called both for the live file and for the copy made elsewhere.
  std::function<Opened(const fs::path& file)> open;
};

// The preferences have three values to tell apart.
std::vector<std::string> modes_of(std::string_view marker) {
  // "sound-1" and "next-1" map to the same list, "restored-2" to another, and "sound-3" to none.
  // So `holds("sound-3")` is false once "next-1" has been saved.
  if (marker.ends_with('1')) return {"cs2_pendra"};
  if (marker.ends_with('2')) return {"cs2_matchmaking"};
  return {};
}

const desktop_messaging::DeliveryKey kKey{"prod", "user-a", "000000000000002A"};
constexpr std::string_view kDevice = "000000000000002A";

// The telemetry config is shared by every open of the session-network store. Each open points its
// database_path at the file just opened.
std::vector<Store> stores(const fs::path& home) {
  auto telemetry_config = std::make_shared<session_telemetry_db::TelemetryDbConfig>();
  auto clock = state::system_state_clock();
  return {
      {"preferences.sqlite3", home / "preferences.sqlite3", true,
       [](const fs::path& file) {
         // value() throws when the open fails, which fails the test.
         std::shared_ptr<client_preferences::ClientPreferencesStore> store =
             client_preferences::open_client_preferences(file).value();
         return Opened{
             [store](std::string_view marker) -> WriteResult {
               auto saved = store->save_client_preferences(modes_of(marker));
               if (!saved) return std::unexpected(saved.error());
               // The save must also be visible through the open store, not only report success.
               if (store->enabled_game_modes() != modes_of(marker)) return std::unexpected("not held");
               return {};
             },
             [file](std::string_view marker) {
               // Reopens the file with the store's own opener, as a later start would. A failed
               // open counts as not holding the marker.
               auto again = client_preferences::open_client_preferences(file);
               return again && (*again)->enabled_game_modes() == modes_of(marker);
             },
             store};
       }},
      {"desktop-messaging journal.sqlite", home / "desktop-messaging" / "app" / "journal.sqlite", true,
       [](const fs::path& file) {
         // The journal lives two directories below the home, which may not exist yet.
         fs::create_directories(file.parent_path());
         std::shared_ptr<desktop_messaging::DeliveryJournal> journal =
             desktop_messaging::DeliveryJournal::open(file).value();
         return Opened{
             [journal](std::string_view marker) -> WriteResult {
               // The marker is the send id that `holds` looks for. A reservation answering false
               // means that id was already present, and it counts as a failed write.
               auto reserved = journal->reserve_delivery(kKey, marker, 1'800'000'000'000);
               if (!reserved) return std::unexpected(reserved.error().display());
               if (!*reserved) return std::unexpected("already reserved");
               return {};
             },
             [file](std::string_view marker) {
               return count(file, "SELECT count(*) FROM deliveries WHERE send_id = ?1", marker) == 1;
             },
             journal};
       }},
      {"desktop-messaging deactivations.sqlite", home / "desktop-messaging" / "app" / "deactivations.sqlite", false,
       [](const fs::path& file) {
         // Holds no connection, so every record reopens the file and nothing needs to be kept
         // open.
         const desktop_messaging::DeactivationStore store{file, "prod:key"};
         return Opened{
             [store](std::string_view marker) -> WriteResult {
               auto recorded = desktop_messaging::record_pending_deactivation(store, marker, kDevice);
               if (!recorded) return std::unexpected(recorded.error());
               return {};
             },
             [file](std::string_view marker) {
               // The marker, passed as the second argument, is looked for in the user_id column.
               return count(file, "SELECT count(*) FROM pending_deactivations WHERE user_id = ?1", marker) == 1;
             },
             nullptr};
       }},
      {"analytics/session-network.sqlite3", home / "analytics" / "session-network.sqlite3", true,
       [telemetry_config, clock](const fs::path& file) {
         // The write context reads the path from this shared config, so it must name the file
         // being opened.
         telemetry_config->database_path = file;
         auto db = std::make_shared<session_telemetry_db::SessionNetworkFile>(
             session_telemetry_db::open_session_network_db(file).value());
         return Opened{
             [db, telemetry_config, clock](std::string_view marker) -> WriteResult {
               // Built per write from the shared config and clock as they are at that moment.
               const session_telemetry_db::TelemetryDbContext context{*telemetry_config, *clock};
               session_telemetry_db::SessionEvent request{
                   .user_id = "user-a",
                   .event = std::make_unique<session_telemetry_db::api::AnalyticsEvent>(
                       session_telemetry_db::testing::console_event(marker))};
               // The request runs on the store's own connection. Its error is turned into text so
               // it matches the other stores' results.
               auto queued = db->run([&](Database& conn) { return handle_request(conn, context, request); });
               if (!queued) return std::unexpected(queued.error().display());
               return {};
             },
             [file](std::string_view marker) {
               return count(file, "SELECT count(*) FROM client_event_outbox WHERE event_id = ?1", marker) == 1;
             },
             db};
       }},
  };
}

struct Form {
  const char* name;
  std::function<std::string(std::string sound)> damage;  // empty: another sound file renamed over it
};

// Puts a CR before each LF. For example, "a\nb" becomes "a\r\nb", so the file grows by one byte
// per LF.
std::string with_crlf(std::string bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Page 3 where the file has one (SQLite's pages are 4096 bytes here), else its last page.
std::string page_zeroed(std::string bytes) {
  // Whole pages only, rounded down. An 8192-byte file has 2 pages, so page 2 (bytes 4096 to 8191)
  // is zeroed. A 20480-byte file has 5 pages, so page 3 (bytes 8192 to 12287) is zeroed. It needs
  // at least one whole page; the test ensures two.
  const std::size_t pages = bytes.size() / 4096;
  const std::size_t page = std::min<std::size_t>(3, pages);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>((page - 1) * 4096),
            bytes.begin() + static_cast<std::ptrdiff_t>(page * 4096), '\0');
  return bytes;
}

// Six forms, each tried at a start and while open, give twelve rounds per store. Only the rename
// form leaves the file readable.
const std::vector<Form> kForms = {
    {"page 3 zeroed", page_zeroed},
    {"CR LF for every LF", with_crlf},
    {"a UTF-8 BOM before its bytes", [](std::string bytes) { return "\xEF\xBB\xBF" + bytes; }},
    {"NULs of its length", [](std::string bytes) { return std::string(bytes.size(), '\0'); }},
    {"the last page cut", [](std::string bytes) { return bytes.substr(0, bytes.size() - 4096); }},
    {"a new file renamed over it", nullptr},
};

void remove_with_journals(const fs::path& file) {
  // Clears SQLite's journal, WAL and shared-memory side files as well, so nothing from the
  // previous round is replayed onto the restored bytes.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
}

std::vector<fs::path> kept_copies(const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".unreadable-";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") && !name.ends_with("-journal")) {
      out.push_back(entry.path());
    }
  }
  return out;
}

TEST(StoredDatabases, DamagedAtAStartOrWhileOpenTheNextWriteWorksAtOnce) {
  util::TempDir home("tolv-stored-databases");
  // Collects every notice about a kept-aside file, for all files.
  testing::KeptAsideNotices notices;
  for (const Store& store : stores(home.path())) {
    SCOPED_TRACE(store.name);
    const fs::path& file = store.file;
    // A sound file holding two writes, and another one made apart from it.
    std::string sound;
    std::string other;
    {
      // Same file name in another directory, so the copy is a separate database made by the same
      // store.
      const fs::path elsewhere = home / "elsewhere" / file.filename();
      // Both files get "sound-3", but only the copy gets "restored-2". That lets `holds` tell
      // which file the store ended up using. Each Opened is destroyed at the end of its pass,
      // closing the store before the bytes are read.
      for (const auto& [path, marker] : {std::pair{file, "sound-1"}, std::pair{elsewhere, "restored-2"}}) {
        fs::create_directories(path.parent_path());
        Opened opened = store.open(path);
        ASSERT_TRUE(opened.write("sound-3"));
        ASSERT_TRUE(opened.write(marker));
      }
      sound = contents(file);
      other = contents(elsewhere);
      // Without an LF, the CR LF form would leave the file unchanged and test nothing.
      ASSERT_NE(sound.find('\n'), std::string::npos) << "CR LF would change nothing";
      // At least two pages, so zeroing picks page 2 or 3 and cutting the last page still leaves a
      // page.
      ASSERT_GE(sound.size(), 2u * 4096);
    }
    // Kept copies pile up in the directory across this store's rounds; they are never removed
    // between rounds.
    std::size_t kept_so_far = 0;
    for (const Form& form : kForms) {
      for (const bool while_open : {false, true}) {
        SCOPED_TRACE(std::string(form.name) + (while_open ? ", while open" : ", at a start"));
        // Each round starts from the same sound bytes with no leftover side files, and no notices
        // left from earlier rounds.
        remove_with_journals(file);
        overwrite(file, sound);
        notices.clear();

        std::optional<Opened> running;
        // While open, the store is opened before the damage lands; at a start it is opened after.
        if (while_open) running = store.open(file);
        std::string found;
        if (form.damage) {
          found = form.damage(sound);
          // The damaged bytes are written in place over the file the store may have open.
          overwrite(file, found);
          // As a tool's write lands: on a later tick of the file system's clock than the
          // store's own.
          fs::last_write_time(file, fs::last_write_time(file) + 1s);
        } else {
          // The rename replaces the directory entry, not the bytes of the old file, so a
          // connection still open keeps the old file.
          found = other;
          const fs::path renamed = file.string() + ".restore";
          overwrite(renamed, other);
          fs::rename(renamed, file);
        }
        // At a start, the store first meets the file in its damaged or replaced form.
        if (!running) running = store.open(file);
        // A sound file renamed over a closed one is the file from then on.
        const bool kept = form.damage || (while_open && store.holds_connection);
        // Kept when the bytes were damaged, or when a replacement landed under an open connection.
        // For a store holding a connection that is 11 of 12 rounds; for the deactivation store 10.
        // Otherwise the replacement is simply used.
        if (!kept) {
          EXPECT_TRUE(running->holds("restored-2"));
        }

        // The first write after the damage must succeed without a retry.
        auto written = running->write("next-1");
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(running->holds("next-1"));

        const auto told = notices.about(file);
        // A kept file is reported exactly once, and a file used as it is is not reported.
        ASSERT_EQ(told.size(), kept ? 1u : 0u);
        EXPECT_EQ(notices.all().size(), told.size()) << "no other file told of";
        if (kept) {
          ++kept_so_far;
          EXPECT_EQ(told[0].kind, platform::StoredFileNotice::Kind::kKeptAside) << told[0].problem;
          // The kept copy holds the bytes as they were found, for example the CR LF version and
          // not the sound original.
          EXPECT_EQ(contents(told[0].kept_as), found) << "kept as it was found";
          EXPECT_FALSE(running->holds("sound-3")) << "what the damaged file held is gone with it";
        }
        // With the first form kept in both rounds, the counts run 1, 2, 3, and stay at 3 after
        // that.
        EXPECT_EQ(kept_copies(file).size(), std::min<std::size_t>(kept_so_far, 3));
      }
    }
  }
}

}  // namespace
}  // namespace tolv::sqlite
