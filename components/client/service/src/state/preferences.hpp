#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolv::state {

// The user's client preferences: which game modes are enabled. Reads are
// served from memory; with a database every save is written through first.
class ClientPreferencesStore {
 public:
  // Where saved records go (the preferences database). An in-memory store has none.
  class Database {
   public:
    virtual ~Database() = default;
    virtual std::expected<void, std::string> write(const std::vector<std::string>& enabled_game_modes) = 0;
  };

  // The default record, both known modes enabled, and no database.
  static std::unique_ptr<ClientPreferencesStore> in_memory();

  ClientPreferencesStore(std::vector<std::string> enabled_game_modes, std::unique_ptr<Database> database);

  // A copy of the held list, in held order.
  std::vector<std::string> enabled_game_modes() const;

  // Code 1 looks for "cs2_matchmaking", code 2 for "cs2_pendra"; any other
  // code is enabled.
  bool is_game_mode_enabled(std::int32_t game_mode) const;

  // Stores the known modes of the request in canonical order; "unsupported
  // game mode" for any other name, or the database's error text. Nothing
  // changes on error.
  std::expected<std::vector<std::string>, std::string> save_client_preferences(
      const std::vector<std::string>& requested);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> enabled_;
  std::unique_ptr<Database> database_;
};

}  // namespace tolv::state
