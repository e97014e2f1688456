/*
 * Tests known-folder resolution and the service data directory against fixed environment tables
 * built by env_of, never the process environment. A table of cases walks the data-directory
 * fallback order: the override variable, then XDG_DATA_HOME, then HOME, and the error text when
 * none is usable. A second test checks the two config-based folders against an absolute
 * XDG_CONFIG_HOME, a relative one that must be skipped in favour of HOME, and an empty table.
 */
#include "platform/known_folders.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

// The map is moved into the lambda, so each returned lookup owns its own table; the transparent
// comparator std::less<> lets find take the string_view name without building a std::string.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One row of the data-directory table; label goes to SCOPED_TRACE so a failing row is named in the
// output.
struct DataDirCase {
  const char* label;
  std::map<std::string, std::string, std::less<>> env;
  const char* expected;  // nullptr: no data directory
};

TEST(ResolveServiceDataDir, FollowsTheVariableThenLocalAppData) {
  const std::vector<DataDirCase> cases = {
      {"variable set wins and is used unchanged",
       {{"CORVAN_SERVICE_DATA_DIR", " /srv/tolv data/ "}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       " /srv/tolv data/ "},
      {"relative variable is not checked", {{"CORVAN_SERVICE_DATA_DIR", "rel/dir"}}, "rel/dir"},
      {"empty variable falls back to XDG_DATA_HOME",
       {{"CORVAN_SERVICE_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/h"}},
       "/xdg/data/TOLV"},
      {"unset variable falls back to XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/h"}},
       "/xdg/data/TOLV"},
      {"no XDG_DATA_HOME uses HOME", {{"HOME", "/home/ana"}}, "/home/ana/.local/share/TOLV"},
      {"empty XDG_DATA_HOME uses HOME",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share/TOLV"},
      {"relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share/TOLV"},
      {"nothing usable", {{"CORVAN_SERVICE_DATA_DIR", ""}, {"HOME", ""}}, nullptr},
      {"relative HOME only", {{"HOME", "ana"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto dir = resolve_service_data_dir(env_of(c.env));
    // Both failing rows leave the override empty or unset, so the error must come from
    // LocalAppData and name XDG_DATA_HOME and HOME.
    if (c.expected == nullptr) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().display(),
                "known folder LocalAppData unavailable: neither XDG_DATA_HOME nor HOME is an "
                "absolute path");
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().display();
      // Comparing string() checks the exact text, so the untrimmed override keeps its surrounding
      // spaces and its trailing slash.
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(KnownFolderPath, TheConfigFoldersFollowXdgConfigHomeThenHome) {
  struct Case {
    KnownFolder folder;
    const char* with_xdg;
    const char* from_home;
    const char* none;
  };
  const Case cases[] = {
      {KnownFolder::kStartup, "/cfg/autostart", "/h/.config/autostart",
       "known folder Startup unavailable: neither XDG_CONFIG_HOME nor HOME is an absolute path"},
      {KnownFolder::kRoamingAppData, "/cfg", "/h/.config",
       "known folder RoamingAppData unavailable: neither XDG_CONFIG_HOME nor HOME is an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(known_folder_name(c.folder));
    auto with_xdg = known_folder_path(c.folder, env_of({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}}));
    ASSERT_TRUE(with_xdg.has_value());
    EXPECT_EQ(with_xdg->string(), c.with_xdg);

    // "cfg" is set but relative, so it must be ignored and HOME used, giving "/h/.config" plus any
    // suffix the folder adds.
    auto from_home = known_folder_path(c.folder, env_of({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}}));
    ASSERT_TRUE(from_home.has_value());
    EXPECT_EQ(from_home->string(), c.from_home);

    // An empty table leaves XDG_CONFIG_HOME and HOME both unset, so the message names
    // XDG_CONFIG_HOME rather than XDG_DATA_HOME.
    auto none = known_folder_path(c.folder, env_of({}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), c.none);
  }
}

}  // namespace
}  // namespace tolv::platform
