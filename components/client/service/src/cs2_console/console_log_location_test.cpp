/*
 * Tests the search against real folders built in a temporary directory, with the registry answer
 * and the environment scripted through SteamSearchSystem. The parser tests run table cases through
 * parse_vdf_key_value and steam_path_from_registry_output, and the registry test drives the
 * platform query against a hive file. SteamTree then checks the root order, which library-file
 * lines add a library, the manifest and log checks, and an empty registry value.
 */
#include "cs2_console/console_log_location.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/registry_query.hpp"
#include "util/temp_dir.hpp"

namespace tolv::cs2_console {
namespace {

namespace fs = std::filesystem;

TEST(ParseVdfKeyValue, SplitsAtQuotesOnly) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string_view, std::string_view>> pair;
  };
  // Each case compares the whole optional pair, so a wrong key, a wrong value or a wrong none all
  // fail.
  const Case cases[] = {
      {"\t\"path\"\t\t\"D:\\\\Games\\\\SteamLibrary\"", std::pair{"path", "D:\\\\Games\\\\SteamLibrary"}},
      {"\t\"0\"", std::nullopt},
      {"\"a\" \"b", std::pair{"a", "b"}},
      {"\"k\" \"v\" trailing \"more\"", std::pair{"k", "v"}},
      {"\"k\\\"\" \"v\"", std::pair{"k\\", " "}},  // a backslash escapes nothing
      {"\"\"\"\"", std::pair{"", ""}},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_vdf_key_value(c.line), c.pair) << c.line;
  }
}

TEST(SteamPathFromRegistryOutput, FirstMarkerLineDecides) {
  struct Case {
    std::string_view output;
    std::optional<std::string> path;
  };
  // The second case shows that an empty value after the marker gives an empty path, not none, and
  // that the later line is not consulted.
  const Case cases[] = {
      {"\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    SteamPath    REG_SZ    c:/program files (x86)/steam\r\n\r\n",
       "c:/program files (x86)/steam"},
      {"    SteamPath    REG_SZ\r\n    Other    REG_SZ    c:/steam\r\n", ""},
      {"    SteamPath    REG_SZ    c:/a REG_SZ b\n", "c:/a REG_SZ b"},
      {"    SteamPath    REG_SZ    c:/\xff" "steam\n", "c:/\xEF\xBF\xBDsteam"},
      {"    SteamPath    REG_SZ  \xE2\x80\x83 c:/steam \xC2\xA0\n", "c:/steam"},
      {"ERROR: nothing\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steam_path_from_registry_output(c.output), c.path) << c.output;
  }
}

TEST(RegistryQueryOutput, AnswersFromTheRegistryStandInInTheToolsForm) {
  util::TempDir dir("reg-query");
  // The Registry is backed by a hive file in the temporary folder; with no value set yet the query
  // exits with status 1.
  const platform::Registry registry(dir.path() / "hive");
  EXPECT_EQ(platform::query_registry_value_output("HKCU\\Software\\Valve\\Steam", "SteamPath", registry).exit_status, 1);

  const std::u16string text = u"c:/program files (x86)/steam";
  std::vector<std::uint8_t> bytes;
  // The string is stored as UTF-16 units, low byte first, followed by a two-byte zero terminator.
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  ASSERT_TRUE(registry.create_key("Software\\Valve\\Steam")->set_value("SteamPath", platform::RegistryType::kString, bytes));
  const auto out = platform::query_registry_value_output("HKCU\\Software\\Valve\\Steam", "SteamPath", registry);
  EXPECT_EQ(out.exit_status, 0);
  // The output in the tool's form parses back to the same path.
  EXPECT_EQ(steam_path_from_registry_output(out.output), "c:/program files (x86)/steam");

  // Another type is no REG_SZ answer; a key outside the user's hive is refused.
  ASSERT_TRUE(registry.create_key("Software\\Valve\\Steam")->set_value("SteamPath", platform::RegistryType::kDword,
                                                                       std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(platform::query_registry_value_output("HKCU\\Software\\Valve\\Steam", "SteamPath", registry).exit_status, 1);
  EXPECT_EQ(platform::query_registry_value_output("HKLM\\Software\\Valve\\Steam", "SteamPath", registry).exit_status, 1);
}

// A machine with Steam folders under a temporary directory.
class SteamTree : public ::testing::Test {
 protected:
  fs::path root(std::string_view name) const { return dir_.path() / name; }

  void write(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A library whose manifest names `install` and whose install folder holds the log.
  fs::path game(const fs::path& library, std::string_view install = "Counter-Strike Global Offensive") const {
    write(library / "steamapps" / "appmanifest_730.acf", std::string("\"AppState\"\n{\n\t\"installdir\"\t\t\"") +
                                                              std::string(install) + "\"\n}\n");
    const fs::path log = library / "steamapps" / "common" / install / "game/csgo/console.log";
    write(log, "log");
    return log;
  }

  std::optional<fs::path> locate() const {
    return locate_cs2_console_log(SteamSearchSystem{
        .query_steam_path = [this] { return registry_; },
        .env = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env_.find(std::string(name));
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
    });
  }

  // Output in the tool's shape with exit status 0.
  void registry_says(const fs::path& steam) {
    registry_ = {0, "\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    SteamPath    REG_SZ    " + steam.string() +
                        "\r\n\r\n"};
  }

  util::TempDir dir_{"steam-tree"};
  platform::RegistryQueryOutput registry_;  // exit status 1: no value
  std::map<std::string, std::string> env_;
};

TEST_F(SteamTree, RootsInOrderRegistryThenProgramFiles) {
  // Nothing at all: none.
  EXPECT_EQ(locate(), std::nullopt);

  // Only "ProgramFiles": its Steam folder, the root alone when it has no library file.
  env_["ProgramFiles"] = root("pf").string();
  const fs::path pf_log = game(root("pf") / "Steam");
  EXPECT_EQ(locate(), pf_log);

  // "ProgramFiles(x86)" comes first.
  env_["ProgramFiles(x86)"] = root("pf86").string();
  const fs::path pf86_log = game(root("pf86") / "Steam");
  EXPECT_EQ(locate(), pf86_log);

  // The registry comes before both, also when its status is success with a value the
  // search finds nothing under.
  registry_says(root("reg"));
  // The registry root holds no game yet, so the search falls through to the next root.
  EXPECT_EQ(locate(), pf86_log);
  const fs::path reg_log = game(root("reg"));
  EXPECT_EQ(locate(), reg_log);

  // A failing tool leaves the Program Files candidates.
  registry_.exit_status = 1;
  // Status 1 drops the registry root even though its output still names it.
  EXPECT_EQ(locate(), pf86_log);
}

TEST_F(SteamTree, LibraryFileLines) {
  // The registry root holds no game, so any hit comes from the library line under test.
  registry_says(root("steam"));
  const fs::path library = root("lib");
  const fs::path log = game(library);
  struct Case {
    std::string label;
    std::string line;
    bool found;
  };
  // "\\\\" in the file undoubles to one backslash: the folder name holds one.
  const fs::path backslashed = root("a\\b");
  const fs::path backslashed_log = game(backslashed);
  std::string doubled = backslashed.string();
  // The folder's backslash is written doubled, and undoubling gives back the real folder name.
  doubled.replace(doubled.find('\\'), 1, "\\\\");
  std::string quadrupled = root("c\\\\d").string();
  const fs::path quad_log = game(root("c\\\\d"));
  // A folder name with two backslashes is written with four and must come back with two.
  quadrupled.replace(quadrupled.find("\\\\"), 2, "\\\\\\\\");
  const Case cases[] = {
      {"path key", "\t\t\"path\"\t\t\"" + library.string() + "\"", true},
      {"numeric key", "\t\"1\"\t\t\"" + library.string() + "\"", true},
      {"plus key", "\t\"+12\"\t\t\"" + library.string() + "\"", true},
      {"largest index", "\"4294967295\" \"" + library.string() + "\"", true},
      {"leading zeros", "\"0000000000004\" \"" + library.string() + "\"", true},
      {"index too large", "\"4294967296\" \"" + library.string() + "\"", false},
      {"negative key", "\"-1\" \"" + library.string() + "\"", false},
      {"plus alone", "\"+\" \"" + library.string() + "\"", false},
      {"empty key", "\"\" \"" + library.string() + "\"", false},
      {"other key", "\"label\" \"" + library.string() + "\"", false},
      {"key case", "\"Path\" \"" + library.string() + "\"", false},
      {"three quotes", "\"path\" \"" + library.string(), true},
      {"doubled backslashes", "\"path\" \"" + doubled + "\"", true},
      {"four backslashes", "\"path\" \"" + quadrupled + "\"", true},
  };
  for (const Case& c : cases) {
    // The file uses CR LF line endings; the three-quote case still finding the library shows that
    // no carriage return stays in the value.
    write(root("steam") / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\r\n{\r\n" + c.line + "\r\n}\r\n");
    const auto found = locate();
    if (!c.found) {
      EXPECT_EQ(found, std::nullopt) << c.label;
    } else if (c.label == "doubled backslashes") {
      EXPECT_EQ(found, backslashed_log) << c.label;
    } else if (c.label == "four backslashes") {
      EXPECT_EQ(found, quad_log) << c.label;
    } else {
      EXPECT_EQ(found, log) << c.label;
    }
  }

  // A library file that is no UTF-8 leaves the root alone.
  write(root("steam") / "steamapps/libraryfolders.vdf", "\"path\" \"" + library.string() + "\"\n\xff\n");
  EXPECT_EQ(locate(), std::nullopt);
}

TEST_F(SteamTree, ManifestAndLogChecks) {
  registry_says(root("steam"));
  const fs::path second = root("second");
  // The registry root lists one more library, so the root itself is searched before second.
  write(root("steam") / "steamapps/libraryfolders.vdf", "\"1\" \"" + second.string() + "\"\n");
  const fs::path second_log = game(second);

  // The first "installdir" decides for its library, even when it names a folder without
  // the log; the next library is searched.
  write(root("steam") / "steamapps/appmanifest_730.acf", "\"installdir\" \"missing\"\n\"installdir\" \"cs\"\n");
  write(root("steam") / "steamapps/common/cs/game/csgo/console.log", "log");
  EXPECT_EQ(locate(), second_log);

  // A log that is a folder does not count, a link to a file does.
  fs::remove(second_log);
  fs::create_directory(second_log);
  EXPECT_EQ(locate(), std::nullopt);
  fs::remove(second_log);
  write(root("target"), "log");
  fs::create_symlink(root("target"), second_log);
  EXPECT_EQ(locate(), second_log);

  // A manifest that is no UTF-8, or holds no "installdir", is passed over.
  write(second / "steamapps/appmanifest_730.acf", "\"installdir\" \"Counter-Strike Global Offensive\"\xC3\n");
  EXPECT_EQ(locate(), std::nullopt);
  // Key matching is case-sensitive, so "InstallDir" is not found.
  write(second / "steamapps/appmanifest_730.acf", "\"InstallDir\" \"Counter-Strike Global Offensive\"\n");
  EXPECT_EQ(locate(), std::nullopt);
}

TEST_F(SteamTree, EmptyRegistryValueIsSearchedFromTheWorkingDirectory) {
  // Status 0 with nothing after the marker makes the root an empty path.
  registry_ = {0, "    SteamPath    REG_SZ\r\n"};
  const fs::path working = fs::current_path();
  // Paths joined onto the empty root are relative, so the search runs in whatever the working
  // directory is.
  fs::current_path(dir_.path());
  const fs::path log = game(dir_.path());
  const auto found = locate();
  // Restored before the assertions, so a failure does not leave the working directory changed for
  // later tests.
  fs::current_path(working);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_relative());
  // The relative result names the same file as the absolute log path.
  EXPECT_TRUE(fs::equivalent(dir_.path() / *found, log));
}

}  // namespace
}  // namespace tolv::cs2_console
