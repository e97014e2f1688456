/*
 * Finds the console log by gathering root folders in a fixed order. First comes the Steam path
 * parsed from the registry tool's output when the tool exits with status 0, then
 * ProgramFiles(x86)\Steam and ProgramFiles\Steam from the environment. Each root expands into
 * itself plus the libraries its libraryfolders.vdf lists, and the first library whose app
 * manifest's first "installdir" leads to a regular file wins. Both Valve files are read whole,
 * dropped unless they are valid UTF-8, and walked line by line with parse_vdf_key_value. The
 * registry query and the environment come in through SteamSearchSystem, so tests can replace them.
 */
#include "cs2_console/console_log_location.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "cs2_console/text_lines.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace tolv::cs2_console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistryKey = "HKCU\\Software\\Valve\\Steam";
constexpr std::string_view kRegistryValue = "SteamPath";
constexpr std::string_view kValueMarker = "REG_SZ";
constexpr std::string_view kLibraryFile = "steamapps/libraryfolders.vdf";
constexpr std::string_view kManifestFile = "appmanifest_730.acf";
constexpr std::string_view kConsoleLog = "game/csgo/console.log";

// The file as text when it opens, reads and is UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are; a file that does not open gives none.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a read error here, because reaching the end of the file is how the read
  // normally stops.
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// An unsigned decimal that fits 32 bits, with one optional leading "+".
bool is_library_index(std::string_view key) {
  // Only one '+' is stripped, so "++1" and "+" both fail.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return false;
  std::uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value is at most 0xFFFFFFFF before the next step and the
    // 64-bit arithmetic never overflows. Leading zeros cost nothing: "0000000000004" is 4, while
    // "4294967296" fails on its last digit.
    if (value > 0xFFFF'FFFFULL) return false;
  }
  return true;
}

// Library files write each backslash twice.
std::string undouble_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // Each pair becomes one backslash: four become two, three become two, and a lone one is kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

std::vector<fs::path> library_folders(const fs::path& root) {
  // The root always comes first, so it is searched even when it has no library file.
  std::vector<fs::path> folders{root};
  const auto text = read_utf8_file(root / kLibraryFile);
  if (!text) return folders;
  for_each_line(*text, [&](std::string_view line) {
    // Keys are matched on every line regardless of nesting; "path" is case-sensitive, and a folder
    // listed twice is searched twice.
    if (auto pair = parse_vdf_key_value(line); pair && (pair->first == "path" || is_library_index(pair->first))) {
      folders.emplace_back(undouble_backslashes(pair->second));
    }
    return true;
  });
  return folders;
}

// The log of the library's game install, when the manifest's first "installdir" names
// a folder that holds it.
std::optional<fs::path> console_log_in_library(const fs::path& folder) {
  const auto manifest = read_utf8_file(folder / "steamapps" / kManifestFile);
  if (!manifest) return std::nullopt;
  std::optional<std::string> install_dir;
  for_each_line(*manifest, [&](std::string_view line) {
    if (auto pair = parse_vdf_key_value(line); pair && pair->first == "installdir") {
      install_dir = std::string(pair->second);
      // Returning false stops at the first "installdir", so a later one is never tried, even when
      // the first names a folder without the log.
      return false;
    }
    return true;
  });
  if (!install_dir) return std::nullopt;
  fs::path log = folder / "steamapps" / "common" / *install_dir / kConsoleLog;
  std::error_code ec;
  // is_regular_file follows links, so a link to a file counts and a directory does not; the
  // error_code form turns errors into not found instead of throwing.
  if (!fs::is_regular_file(log, ec)) return std::nullopt;
  return log;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> parse_vdf_key_value(std::string_view line) {
  std::size_t quotes[4];
  std::size_t found = 0;
  // Only double quotes matter: a backslash before one does not escape it, and scanning stops after
  // four.
  for (std::size_t at = line.find('"'); at != std::string_view::npos && found < 4; at = line.find('"', at + 1)) {
    quotes[found++] = at;
  }
  if (found < 3) return std::nullopt;
  const std::string_view key = line.substr(quotes[0] + 1, quotes[1] - quotes[0] - 1);
  // With exactly three quotes, as in "a" "b, the value runs to the end of the line.
  const std::size_t value_end = found == 4 ? quotes[3] : line.size();
  return std::pair{key, line.substr(quotes[2] + 1, value_end - quotes[2] - 1)};
}

std::optional<std::string> steam_path_from_registry_output(std::string_view output) {
  // The output is converted to UTF-8 with invalid bytes replaced, so one bad byte does not lose
  // the line.
  const std::string text = util::utf8_lossy(output);
  std::optional<std::string> path;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t marker = line.find(kValueMarker);
    if (marker == std::string_view::npos) return true;
    // Everything after the first marker is the value, a later "REG_SZ" included; with nothing
    // after the marker the path is empty rather than none.
    path = std::string(util::trim_white_space(line.substr(marker + kValueMarker.size())));
    return false;
  });
  return path;
}

SteamSearchSystem steam_search_system() {
  return SteamSearchSystem{
      .query_steam_path = [] { return platform::query_registry_value_output(kRegistryKey, kRegistryValue); },
      .env = platform::process_environment(),
  };
}

std::optional<fs::path> locate_cs2_console_log(const SteamSearchSystem& system) {
  std::vector<fs::path> roots;
  if (system.query_steam_path) {
    const platform::RegistryQueryOutput out = system.query_steam_path();
    // A non-zero exit drops the registry root without reading its output.
    if (out.exit_status == 0) {
      if (auto path = steam_path_from_registry_output(out.output)) roots.emplace_back(*path);
    }
  }
  if (system.env) {
    for (std::string_view variable : {"ProgramFiles(x86)", "ProgramFiles"}) {
      if (auto value = system.env(variable)) roots.push_back(fs::path(*value) / "Steam");
    }
  }
  // The first hit wins across the roots and their libraries in order; the same folder may be
  // searched more than once.
  for (const fs::path& root : roots) {
    for (const fs::path& folder : library_folders(root)) {
      if (auto log = console_log_in_library(folder)) return log;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> locate_cs2_console_log() { return locate_cs2_console_log(steam_search_system()); }

}  // namespace tolv::cs2_console
