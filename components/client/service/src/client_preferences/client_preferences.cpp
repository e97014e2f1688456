#include "client_preferences/client_preferences.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "logging/log.hpp"
#include "platform/error.hpp"
#include "platform/own_file.hpp"
#include "proto/session_telemetry/client_preferences.hpp"
#include "proto/session_telemetry/session_telemetry.hpp"
#include "sqlite/keep_aside.hpp"
#include "sqlite/sqlite.hpp"

namespace tolv::client_preferences {
namespace {

namespace fs = std::filesystem;
namespace pb = proto_session_telemetry::pb;

constexpr std::string_view kLogTarget = "tolv_service::client_preferences";
constexpr std::string_view kSelect = "SELECT value FROM client_preferences WHERE id=1";
constexpr std::string_view kUpsert =
    "INSERT INTO client_preferences(id,value) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET value=excluded.value";
constexpr std::string_view kUnsupportedGameMode = "unsupported game mode";

bool is_known(std::string_view name) { return name == kGameModePendra || name == kGameModeMatchmaking; }

std::vector<std::string> default_modes() {
  return {std::string(kGameModePendra), std::string(kGameModeMatchmaking)};
}

// Why a file could not be loaded. `unusable`: its contents are the problem, and
// another start would fail the same way.
struct LoadFailure {
  bool unusable = false;
  std::string text;
};

struct Loaded {
  sqlite::Database db;
  std::vector<std::string> modes;
};

LoadFailure sqlite_failure(const sqlite::SqliteError& error) {
  return {error.code == SQLITE_CORRUPT || error.code == SQLITE_NOTADB, error.message};
}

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

// The stored modes, without names this build doesn't know.
std::expected<std::vector<std::string>, LoadFailure> decode_modes(std::span<const std::uint8_t> value) {
  auto stored = proto_session_telemetry::decode_message<pb::LocalClientPreferences>(value);
  if (!stored) return std::unexpected(LoadFailure{true, stored.error().display()});
  if (!stored->has_preferences()) return std::unexpected(LoadFailure{true, "missing client preferences"});
  std::vector<std::string> modes;
  for (const std::string& name : stored->preferences().enabled_game_modes()) {
    if (is_known(name)) {
      modes.push_back(name);
    } else {
      // A newer build may know more modes: keep the rest of the user's choice.
      TOLV_WARN(kLogTarget, "unsupported game mode skipped", {{"game_mode", name}});
    }
  }
  return modes;
}

std::expected<Loaded, LoadFailure> load(const fs::path& path, std::chrono::milliseconds busy_timeout) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::kReadWriteCreate;
  options.uri = true;
  options.no_mutex = true;
  options.busy_timeout = busy_timeout;
  auto db = sqlite::Database::open(path.string(), options);
  if (!db) return std::unexpected(sqlite_failure(db.error()));
  // A damaged file can open and read as empty (a truncated one loses its table's pages
  // without a word); the check sees what a read would not.
  auto checked = db->quick_check();
  if (!checked) return std::unexpected(sqlite_failure(checked.error()));
  if (*checked != std::vector<std::string>{"ok"}) {
    // The first finding; SQLite heads them with the name of the database they are in.
    const auto found = std::find_if(checked->begin(), checked->end(),
                                    [](const std::string& row) { return !row.starts_with("*** in database "); });
    const std::string first = found == checked->end() ? std::string("no result") : *found;
    return std::unexpected(LoadFailure{true, fmt::format("database check failed: {}", first)});
  }
  if (auto schema = db->exec(kSchema); !schema) return std::unexpected(sqlite_failure(schema.error()));

  std::vector<std::string> modes = default_modes();
  {
    auto select = db->prepare(kSelect);
    if (!select) return std::unexpected(sqlite_failure(select.error()));
    auto step = select->step();
    if (!step) return std::unexpected(sqlite_failure(step.error()));
    if (*step == sqlite::StepResult::kRow) {
      const sqlite::ColumnType type = select->column_type(0);
      if (type != sqlite::ColumnType::kBlob) {
        return std::unexpected(
            LoadFailure{true, fmt::format("invalid column type {} at index 0", column_type_name(type))});
      }
      auto decoded = decode_modes(select->column_blob_view(0));
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      modes = std::move(*decoded);
    }
  }
  return Loaded{std::move(*db), std::move(modes)};
}

}  // namespace

std::optional<fs::path> preferences_db_path(const platform::EnvLookup& env) {
  auto dir = platform::resolve_service_data_dir(env);
  if (!dir) return std::nullopt;
  return *dir / kPreferencesFileName;
}

ClientPreferencesStore::ClientPreferencesStore(Snapshot modes, std::unique_ptr<sqlite::Database> database)
    : snapshot_(std::make_shared<const Snapshot>(std::move(modes))), database_(std::move(database)) {}

ClientPreferencesStore::~ClientPreferencesStore() = default;

std::unique_ptr<ClientPreferencesStore> ClientPreferencesStore::in_memory() {
  return std::unique_ptr<ClientPreferencesStore>(new ClientPreferencesStore(default_modes(), nullptr));
}

std::shared_ptr<const ClientPreferencesStore::Snapshot> ClientPreferencesStore::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

std::vector<std::string> ClientPreferencesStore::enabled_game_modes() const { return *snapshot(); }

bool ClientPreferencesStore::is_game_mode_enabled(std::int32_t game_mode) const {
  std::string_view name;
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
  if (!std::all_of(requested.begin(), requested.end(), [](const std::string& name) { return is_known(name); })) {
    return std::unexpected(std::string(kUnsupportedGameMode));
  }
  Snapshot normalised;
  for (std::string_view known : {kGameModePendra, kGameModeMatchmaking}) {
    if (std::find(requested.begin(), requested.end(), known) != requested.end()) normalised.emplace_back(known);
  }

  std::lock_guard lock(save_mutex_);
  if (database_) {
    auto encoded = proto_session_telemetry::encode_stored_client_preferences(normalised);
    if (!encoded) return std::unexpected(encoded.error().display());
    auto upsert = database_->prepare(kUpsert);
    if (!upsert) return std::unexpected(upsert.error().message);
    if (auto bound = upsert->bind_blob(1, *encoded); !bound) return std::unexpected(bound.error().message);
    if (auto step = upsert->step(); !step) return std::unexpected(step.error().message);
  }
  auto next = std::make_shared<const Snapshot>(normalised);
  {
    std::lock_guard swap(snapshot_mutex_);
    snapshot_.swap(next);
  }
  return normalised;  // the old snapshot is released here, outside the lock
}

std::expected<std::unique_ptr<ClientPreferencesStore>, std::string> open_client_preferences(
    const fs::path& path, std::chrono::milliseconds busy_timeout) {
  if (path.has_parent_path()) {
    if (auto ec = platform::create_private_directories(path.parent_path())) {
      return std::unexpected(platform::PlatformError{{}, ec}.os_text());
    }
  }

  auto loaded = load(path, busy_timeout);
  if (!loaded && loaded.error().unusable) {
    const std::string problem = loaded.error().text;
    auto kept = sqlite::keep_aside(path);
    if (!kept) {
      TOLV_ERROR(kLogTarget, "client preferences unreadable and not kept aside; not saving this run",
                 {{"path", path.string()},
                  {"error", problem},
                  {"rename_error", platform::PlatformError{{}, kept.error()}.os_text()}});
      return ClientPreferencesStore::in_memory();
    }
    TOLV_ERROR(kLogTarget, "client preferences unreadable; kept aside, using defaults",
               {{"path", path.string()}, {"error", problem}, {"kept_as", kept->string()}});
    loaded = load(path, busy_timeout);
  }
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  return std::unique_ptr<ClientPreferencesStore>(new ClientPreferencesStore(
      std::move(loaded->modes), std::make_unique<sqlite::Database>(std::move(loaded->db))));
}

}  // namespace tolv::client_preferences
