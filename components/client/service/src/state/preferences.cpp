/*
 * Keeps the enabled game-mode list in memory behind one mutex. When a database is present, each
 * save is written through to it before the memory copy changes. A save validates every name, then
 * rebuilds the list in the fixed order Pendra then Matchmaking, which drops duplicates and the
 * request's own order.
 */
#include "state/preferences.hpp"

#include <algorithm>

#include "state/routes.hpp"

namespace tolv::state {

namespace {

bool is_known_mode(const std::string& name) {
  // Requires an exact match, so any difference in case or spacing makes a name unknown.
  return name == kGameModeNamePendra || name == kGameModeNameMatchmaking;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::unique_ptr<ClientPreferencesStore> ClientPreferencesStore::in_memory() {
  return std::make_unique<ClientPreferencesStore>(
      std::vector<std::string>{std::string(kGameModeNamePendra), std::string(kGameModeNameMatchmaking)}, nullptr);
}

ClientPreferencesStore::ClientPreferencesStore(std::vector<std::string> enabled_game_modes,
                                               std::unique_ptr<Database> database)
    : enabled_(std::move(enabled_game_modes)), database_(std::move(database)) {}

std::vector<std::string> ClientPreferencesStore::enabled_game_modes() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool ClientPreferencesStore::is_game_mode_enabled(std::int32_t game_mode) const {
  std::string_view name;
  if (game_mode == kGameModeMatchmaking) {
    name = kGameModeNameMatchmaking;
  } else if (game_mode == kGameModePendra) {
    name = kGameModeNamePendra;
  } else {
    // Only the two mapped codes consult the list; any other code is enabled without taking the
    // lock.
    return true;
  }
  std::lock_guard lock(mutex_);
  return contains(enabled_, name);
}

std::expected<std::vector<std::string>, std::string> ClientPreferencesStore::save_client_preferences(
    const std::vector<std::string>& requested) {
  // One unknown name rejects the whole request before the lock or the database is touched; an
  // empty request passes and saves an empty list.
  if (!std::all_of(requested.begin(), requested.end(), is_known_mode)) {
    return std::unexpected(std::string("unsupported game mode"));
  }
  std::vector<std::string> normalised;
  for (std::string_view known : {kGameModeNamePendra, kGameModeNameMatchmaking}) {
    // A request of Matchmaking, Pendra, Matchmaking saves Pendra then Matchmaking, each once.
    if (contains(requested, known)) normalised.emplace_back(known);
  }
  std::lock_guard lock(mutex_);
  if (database_) {
    // The write happens under the mutex and before `enabled_` changes, so a failed write leaves
    // the held list untouched and saves run one at a time.
    if (auto written = database_->write(normalised); !written) return std::unexpected(written.error());
  }
  enabled_ = normalised;
  return normalised;
}

}  // namespace tolv::state
