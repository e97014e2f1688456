/*
 * Keeps the user's enabled game modes as an immutable shared list, loaded from a one-row SQLite
 * table at open and replaced whole by each save. Opening creates the parent directory, opens the
 * file through sqlite::DatabaseFile with set_up as its check, then reads the row with read_stored
 * and drops names this build does not know. Any value that is not a decodable preferences blob is
 * reported as damage. If damage still surfaces from the open or the read, open returns an
 * in-memory store holding the defaults. A save validates and canonicalises the names, writes the
 * row under save_mutex_, and only then swaps the snapshot pointer under snapshot_mutex_.
 */
#include "client_preferences/client_preferences.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/error.hpp"
#include "platform/own_file.hpp"
#include "proto/session_telemetry/client_preferences.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"
#include "sqlite/database_file.hpp"

namespace tolv::client_preferences {
namespace {

namespace fs = std::filesystem;
namespace pb = proto_session_telemetry::pb;

constexpr std::string_view kLogTarget = "tolv_service::client_preferences";
// The CHECK in kSchema allows only id 1, so the table holds at most one row, and this query reads
// that row or nothing.
constexpr std::string_view kSelect = "SELECT value FROM client_preferences WHERE id=1";
constexpr std::string_view kUpsert =
    "INSERT INTO client_preferences(id,value) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET value=excluded.value";
constexpr std::string_view kUnsupportedGameMode = "unsupported game mode";

// The comparison is exact and case-sensitive: a name that differs only in case or spacing is
// unknown.
bool is_known(std::string_view name) { return name == kGameModePendra || name == kGameModeMatchmaking; }

// Both modes in canonical order, pendra first; used when no row exists and by in-memory stores.
std::vector<std::string> default_modes() {
  return {std::string(kGameModePendra), std::string(kGameModeMatchmaking)};
}

// Supplies the name in the damage text, for example "invalid column type text at index 0" for a
// TEXT value.
std::string_view column_type_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::kInteger:
      return "integer";
    case sqlite::ColumnType::kFloat:
      return "real";
    case sqlite::ColumnType::kText:
      return "text";
    case sqlite::ColumnType::kBlob:
      return "blob";
    case sqlite::ColumnType::kNull:
      return "null";
  }
  return "unknown";
}

// Every stored name, in stored order; a value this build can't use is damage, as SQLite
// reports it, so that the file goes aside like any damaged one.
sqlite::Result<std::optional<std::vector<std::string>>> read_stored(sqlite::Database& db) {
  using Names = std::optional<std::vector<std::string>>;
  auto select = db.prepare(kSelect);
  if (!select) return std::unexpected(std::move(select.error()));
  auto step = select->step();
  if (!step) return std::unexpected(std::move(step.error()));
  // No row is not damage: it yields an empty optional, which differs from a stored empty list and
  // which the callers turn into the defaults.
  if (*step != sqlite::StepResult::kRow) return Names();
  const sqlite::ColumnType type = select->column_type(0);
  // Only a BLOB can hold the encoded record; integer, real, text and null values are all damage.
  if (type != sqlite::ColumnType::kBlob) {
    return std::unexpected(sqlite::damage(fmt::format("invalid column type {} at index 0", column_type_name(type))));
  }
  auto stored = proto_session_telemetry::decode_message<pb::LocalClientPreferences>(select->column_blob_view(0));
  // A decode failure becomes damage carrying the decoder's display text.
  if (!stored) return std::unexpected(sqlite::damage(stored.error().display()));
  // A blob that decodes but has no preferences field, a zero-length blob included, is damage too.
  if (!stored->has_preferences()) return std::unexpected(sqlite::damage("missing client preferences"));
  const auto& names = stored->preferences().enabled_game_modes();
  // Copied in stored order with repeats kept; unknown names are filtered out later, in
  // known_modes.
  return Names(std::in_place, names.begin(), names.end());
}

// The schema, and a stored value that reads: checked at every open, also when the file
// was changed under the open store.
sqlite::Result<void> set_up(sqlite::Database& db) {
  // The schema statement uses IF NOT EXISTS, so running it at every open leaves an existing table
  // alone.
  if (auto schema = db.exec(kSchema); !schema) return schema;
  auto stored = read_stored(db);
  // The value read is thrown away; this step only checks that it reads.
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// The stored modes, without names this build doesn't know.
std::vector<std::string> known_modes(std::vector<std::string> names) {
  // Known names keep their stored order and repeats; for example, dota2_ranked followed by
  // cs2_pendra loads as cs2_pendra alone.
  std::vector<std::string> modes;
  for (std::string& name : names) {
    if (is_known(name)) {
      modes.push_back(std::move(name));
    } else {
      // A newer build may know more modes: keep the rest of the user's choice.
      TOLV_WARN(kLogTarget, "unsupported game mode skipped", {{"game_mode", name}});
    }
  }
  return modes;
}

}  // namespace

std::optional<fs::path> preferences_db_path(const platform::EnvLookup& env) {
  // No resolvable data directory gives no path; the directory is neither checked nor created here.
  auto dir = platform::resolve_service_data_dir(env);
  if (!dir) return std::nullopt;
  return *dir / kPreferencesFileName;
}

ClientPreferencesStore::ClientPreferencesStore(Snapshot modes, std::unique_ptr<sqlite::DatabaseFile<>> database)
    : snapshot_(std::make_shared<const Snapshot>(std::move(modes))), database_(std::move(database)) {}

ClientPreferencesStore::~ClientPreferencesStore() = default;

std::unique_ptr<ClientPreferencesStore> ClientPreferencesStore::in_memory() {
  return std::unique_ptr<ClientPreferencesStore>(new ClientPreferencesStore(default_modes(), nullptr));
}

std::shared_ptr<const ClientPreferencesStore::Snapshot> ClientPreferencesStore::snapshot() const {
  // The lock covers only the pointer copy; the caller then reads the list through its own shared
  // reference without any lock.
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

// Copies the list out of the snapshot, so the caller's vector stays valid after later saves.
std::vector<std::string> ClientPreferencesStore::enabled_game_modes() const { return *snapshot(); }

bool ClientPreferencesStore::is_game_mode_enabled(std::int32_t game_mode) const {
  std::string_view name;
  // Only codes 1 and 2 are looked up; every other code falls through to enabled.
  if (game_mode == kGameModeCodeMatchmaking) {
    name = kGameModeMatchmaking;
  } else if (game_mode == kGameModeCodePendra) {
    name = kGameModePendra;
  } else {
    return true;
  }
  const auto modes = snapshot();
  return std::find(modes->begin(), modes->end(), name) != modes->end();
}

std::expected<std::vector<std::string>, std::string> ClientPreferencesStore::save_client_preferences(
    const std::vector<std::string>& requested) {
  // One unknown name rejects the whole request before anything is touched.
  if (!std::all_of(requested.begin(), requested.end(), [](const std::string& name) { return is_known(name); })) {
    return std::unexpected(std::string(kUnsupportedGameMode));
  }
  Snapshot normalised;
  // Walking the known names rather than the request gives canonical order and drops repeats:
  // matchmaking, pendra, matchmaking becomes pendra, matchmaking.
  for (std::string_view known : {kGameModePendra, kGameModeMatchmaking}) {
    if (std::find(requested.begin(), requested.end(), known) != requested.end()) normalised.emplace_back(known);
  }

  // Held across both the write and the swap, so two saves cannot interleave and the last row
  // written always matches the last snapshot.
  std::lock_guard lock(save_mutex_);
  if (database_) {
    auto encoded = proto_session_telemetry::encode_stored_client_preferences(normalised);
    if (!encoded) return std::unexpected(encoded.error().display());
    // A failed prepare, bind or step returns before the swap, which leaves memory as it was.
    auto saved = database_->run([&](sqlite::Database& db) -> sqlite::Result<void> {
      auto upsert = db.prepare(kUpsert);
      if (!upsert) return std::unexpected(std::move(upsert.error()));
      if (auto bound = upsert->bind_blob(1, *encoded); !bound) return bound;
      if (auto step = upsert->step(); !step) return std::unexpected(std::move(step.error()));
      return {};
    });
    // Only the SQLite error's message reaches the caller, for example "database is locked" after
    // the busy timeout.
    if (!saved) return std::unexpected(std::move(saved.error().message));
  }
  // Built before the snapshot lock is taken, so the allocation happens outside it.
  auto next = std::make_shared<const Snapshot>(normalised);
  {
    std::lock_guard swap(snapshot_mutex_);
    // After the swap, `next` holds the previous snapshot, which readers may still share.
    snapshot_.swap(next);
  }
  return normalised;  // the old snapshot is released here, outside the lock
}

std::expected<std::unique_ptr<ClientPreferencesStore>, std::string> open_client_preferences(
    const fs::path& path, std::chrono::milliseconds busy_timeout) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    if (auto ec = platform::create_private_directories(path.parent_path())) {
      // Reported as the operating system's text, for example "Not a directory (os error 20)" when
      // a path component is a regular file.
      return std::unexpected(platform::PlatformError{{}, ec}.os_text());
    }
  }
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::kReadWriteCreate;
  options.uri = true;
  // The connection is used only at open and under save_mutex_, so SQLite's own per-connection
  // mutex is turned off.
  options.no_mutex = true;
  options.busy_timeout = busy_timeout;
  // A damaged file that could not be moved aside leaves the defaults in memory only.
  auto file = sqlite::DatabaseFile<>::open(path, options, set_up);
  if (!file) {
    // Damage that surfaces from the open means the file could not be replaced, so the defaults are
    // held in memory only.
    if (sqlite::is_damage(file.error())) return ClientPreferencesStore::in_memory();
    return std::unexpected(std::move(file.error().message));
  }
  // The row is read again after set_up checked it; damage on this read also falls back to memory.
  auto stored = file->run(read_stored);
  if (!stored) {
    if (sqlite::is_damage(stored.error())) return ClientPreferencesStore::in_memory();
    return std::unexpected(std::move(stored.error().message));
  }
  // A missing row gives the defaults; a stored list, even an empty one, is kept after its unknown
  // names are filtered out.
  std::vector<std::string> modes = *stored ? known_modes(std::move(**stored)) : default_modes();
  return std::unique_ptr<ClientPreferencesStore>(new ClientPreferencesStore(
      std::move(modes), std::make_unique<sqlite::DatabaseFile<>>(std::move(*file))));
}

}  // namespace tolv::client_preferences
