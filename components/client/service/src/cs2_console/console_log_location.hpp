#pragma once

// Where Counter-Strike 2 writes its console log on this machine, found without any
// configuration: Steam's install folder from the registry and the two Program Files
// folders, each Steam library of those, the one whose app manifest names the game's
// install folder, and "game/csgo/console.log" in it.
//
//   if (auto path = locate_cs2_console_log()) ...   // blocking: run it on the blocking pool
//
// Nothing fails: every obstacle only drops a candidate. Nothing is cached or logged.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/known_folders.hpp"
#include "platform/registry_query.hpp"

namespace tolv::cs2_console {

// The key and the value of one line of a Valve text file (.vdf, .acf): the texts
// between the first and second double quote and between the third and fourth (or to
// the end of the line when it has only three). None below three quotes.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> parse_vdf_key_value(
    std::string_view line);

// The Steam folder that `reg query ... /v SteamPath` printed: the text after the first
// "REG_SZ" of the first line holding it, trimmed. None when no line holds it.
[[nodiscard]] std::optional<std::string> steam_path_from_registry_output(std::string_view output);

// What the search reads of the machine besides files.
struct SteamSearchSystem {
  // Steam's "SteamPath" as the registry tool reports it.
  std::function<platform::RegistryQueryOutput()> query_steam_path;
  platform::EnvLookup env;
};

// The machine's registry and environment.
[[nodiscard]] SteamSearchSystem steam_search_system();

[[nodiscard]] std::optional<std::filesystem::path> locate_cs2_console_log(const SteamSearchSystem& system);
[[nodiscard]] std::optional<std::filesystem::path> locate_cs2_console_log();

}  // namespace tolv::cs2_console
