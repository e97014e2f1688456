/*
 * Reduces a game or process name to the short key stored as an outcome's game, by trimming and
 * lower-casing it and then picking out the part that names the game.
 */
#include "session_cqs/telemetry_db_join.hpp"

#include "util/ascii.hpp"
#include "util/text_trim.hpp"

namespace tolv::session_cqs {

std::string game_key(std::string_view name) {
  const std::string lowered = util::ascii_lower(util::trim_white_space(name));
  // The cs2 test runs on the whole lowered path before any component is cut, so
  // "d:\cs2\launcher.exe" also yields "cs2".
  if (lowered.find("cs2") != std::string::npos) return "cs2";
  std::string_view component = lowered;
  if (const auto cut = component.find_last_of("/\\"); cut != std::string_view::npos) component.remove_prefix(cut + 1);
  // Only a trailing ".exe" is removed, after lowering, so " C:\Games\Dota2.EXE " becomes "dota2".
  if (component.ends_with(".exe")) component.remove_suffix(4);
  component = util::trim_white_space(component);
  return component.empty() ? std::string("unknown") : std::string(component);
}

}  // namespace tolv::session_cqs
