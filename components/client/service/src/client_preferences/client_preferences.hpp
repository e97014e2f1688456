#pragma once
// Which game modes the user has enabled, kept in memory and, with a database, in the
// one-row table of "preferences.sqlite3" in the service's data directory.
//
// Reads are served from an immutable snapshot that a save swaps in whole, so readers on
// the forwarding-decision path never wait for a save, not even while SQLite waits out
// its busy timeout on a file another process holds: the snapshot's own lock is held
// only to copy or swap one pointer. Saves are serialised among themselves; the database
// is written first and the snapshot swapped only after the write succeeded, so a
// failed save leaves memory and file as they were.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/known_folders.hpp"

namespace tolv::sqlite {
struct SqliteError;
template <class Error>
class DatabaseFile;
}

namespace tolv::client_preferences {

// The known game modes, in canonical order, with the codes callers ask about.
inline constexpr std::string_view kGameModePendra = "cs2_pendra";
inline constexpr std::string_view kGameModeMatchmaking = "cs2_matchmaking";
inline constexpr std::int32_t kGameModeCodeMatchmaking = 1;
inline constexpr std::int32_t kGameModeCodePendra = 2;

inline constexpr std::string_view kPreferencesFileName = "preferences.sqlite3";
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS client_preferences (id INTEGER PRIMARY KEY CHECK(id = 1), value BLOB NOT NULL)";

// The data directory joined with "preferences.sqlite3"; none when the data directory
// can't be determined.
[[nodiscard]] std::optional<std::filesystem::path> preferences_db_path(
    const platform::EnvLookup& env = platform::process_environment());

class ClientPreferencesStore {
 public:
  // Both known modes enabled and no database: saves change memory only.
  [[nodiscard]] static std::unique_ptr<ClientPreferencesStore> in_memory();

  ~ClientPreferencesStore();
  ClientPreferencesStore(const ClientPreferencesStore&) = delete;
  ClientPreferencesStore& operator=(const ClientPreferencesStore&) = delete;

  // A copy of the held list, in held order (a loaded list keeps its order and repeats).
  [[nodiscard]] std::vector<std::string> enabled_game_modes() const;

  // Code 1 looks for "cs2_matchmaking", code 2 for "cs2_pendra"; any other code is
  // enabled.
  [[nodiscard]] bool is_game_mode_enabled(std::int32_t game_mode) const;

  // Stores the known modes of the request, in canonical order and once each, and
  // returns them. "unsupported game mode" for any other name (compared exactly), or
  // SQLite's text when the write fails; either way nothing changes.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> save_client_preferences(
      const std::vector<std::string>& requested);

  [[nodiscard]] bool has_database() const { return database_ != nullptr; }

 private:
  friend std::expected<std::unique_ptr<ClientPreferencesStore>, std::string> open_client_preferences(
      const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

  using Snapshot = std::vector<std::string>;

  ClientPreferencesStore(Snapshot modes, std::unique_ptr<sqlite::DatabaseFile<sqlite::SqliteError>> database);

  [[nodiscard]] std::shared_ptr<const Snapshot> snapshot() const;

  // std::atomic<std::shared_ptr> would do, but GCC 12's spins on a bit that
  // ThreadSanitizer can't see; a pointer copy under a mutex costs about the same.
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const Snapshot> snapshot_;    // guarded by snapshot_mutex_
  std::mutex save_mutex_;                       // serialises saves and every use of the connection
  std::unique_ptr<sqlite::DatabaseFile<sqlite::SqliteError>> database_;  // null in an in-memory store
};

// Opens (creating as needed) the database at `path` and loads the stored record.
//
// A file this build can't use is kept aside and replaced (sqlite::DatabaseFile): a
// damaged database (one that PRAGMA quick_check finds fault with included), a value that
// isn't a BLOB, doesn't decode or holds no preferences. A fresh database with the default
// record takes its place; nothing is deleted. When the file can't be renamed, the store
// holds the defaults in memory only. Names of game modes this build doesn't know are
// dropped from the loaded list with a WARN. Damage found by a save, or a file replaced
// while the store is open, likewise: the save then runs on the fresh file.
//
// Errors (the operating system's or SQLite's text) remain for what a retry might mend:
// a directory that can't be created, a file that can't be opened, a lock held past the
// busy timeout. The open and every save wait up to `busy_timeout` for a lock another
// connection holds.
[[nodiscard]] std::expected<std::unique_ptr<ClientPreferencesStore>, std::string> open_client_preferences(
    const std::filesystem::path& path, std::chrono::milliseconds busy_timeout = kBusyTimeout);

}  // namespace tolv::client_preferences
