#include "automatic_diagnostics/user_paths.hpp"

#include <gtest/gtest.h>

#include "platform/env_test_support.hpp"

namespace tolv::automatic_diagnostics {
namespace {

// A line of the service's log as its writer spells it.
std::string service_line(std::string_view level, std::string_view target, std::string_view rest) {
  return "2026-12-17T14:23:40.882Z " + std::string(5 - std::min<std::size_t>(5, level.size()), ' ') +
         std::string(level) + " tolv_service::" + std::string(target) + ": " + std::string(rest);
}

// The folders and names of the user that runs the service, in every spelling the lines use:
// each folder becomes its placeholder with the rest of its path kept, each name "[user]" where
// it stands as a name. The line's head, its keys, ids and prose stay as written, whatever the
// name is.
TEST(UserPaths, ReplacesTheUsersFoldersAndNameWhereTheyStandAsSuch) {
  const struct {
    std::string_view home;
    std::string_view user;
    std::string text;
    std::string expected;
  } cases[] = {
      // The data, config and log folders inside the home, and the home itself.
      {"/home/maria.schmidt/", "maria.schmidt",
       service_line("WARN", "sqlite",
                    "stored file unreadable; kept aside path=/home/maria.schmidt/.local/share/TOLV/preferences.sqlite3 "
                    "kept_as=/home/maria.schmidt/.local/share/TOLV/preferences.sqlite3.unreadable-20261217T142340.882Z"),
       service_line("WARN", "sqlite",
                    "stored file unreadable; kept aside path=[data-dir]/preferences.sqlite3 "
                    "kept_as=[data-dir]/preferences.sqlite3.unreadable-20261217T142340.882Z")},
      {"/home/maria.schmidt", "maria.schmidt",
       "error=\"damaged; kept aside as /home/maria.schmidt/.config/TOLV/credentials/app%2Ftoken.unreadable-1\"",
       "error=\"damaged; kept aside as [config-dir]/TOLV/credentials/app%2Ftoken.unreadable-1\""},
      {"/home/maria.schmidt", "maria.schmidt", "log file /home/maria.schmidt/logs/tolv-service.log",
       "log file [log-dir]/tolv-service.log"},
      {"/home/maria.schmidt", "maria.schmidt", "home at the end /home/maria.schmidt", "home at the end [home]"},
      {"/home/maria.schmidt", "maria.schmidt", "'/home/maria.schmidt' and (/home/maria.schmidt/a b)",
       "'[home]' and ([home]/a b)"},
      {"/home/maria.schmidt", "maria.schmidt", "open file:///home/maria.schmidt/x.json", "open file://[home]/x.json"},
      // JSON-escaped, percent-escaped once or twice, in any letter case.
      {"/home/maria.schmidt", "maria.schmidt", R"({"path":"\/home\/maria.schmidt\/x.log"})", R"({"path":"[home]\/x.log"})"},
      {"/home/maria.schmidt", "maria.schmidt", R"("\u002fhome\u002Fmaria.schmidt\u002fx")", R"("[home]\u002fx")"},
      {"/home/maria.schmidt", "maria.schmidt", "open %2Fhome%2fmaria.schmidt%2Fx and ?dir=%2Fhome%2Fmaria.schmidt",
       "open [home]%2Fx and ?dir=[home]"},
      {"/home/maria.schmidt", "maria.schmidt", "u=%252Fhome%252Fmaria.schmidt%252Fx v=%252Fsrv%252FMaria.Schmidt",
       "u=[home]%252Fx v=%252Fsrv%252F[user]"},
      // A name outside the folders: a path component, a field's value, after "~".
      {"/home/maria.schmidt", "maria.schmidt", "open ~maria.schmidt/x %7Emaria.schmidt%2F ~maria.schmidt",
       "open ~[user]/x %7E[user]%2F ~[user]"},
      {"/home/maria.schmidt", "maria.schmidt", "/srv/home/maria.schmidt/x C:\\\\Users\\\\Maria.Schmidt\\\\AppData",
       "/srv/home/[user]/x C:\\\\Users\\\\[user]\\\\AppData"},
      {"/home/maria.schmidt", "maria.schmidt", "owner=maria.schmidt who=\"maria.schmidt\" {\"user\": \"maria.schmidt\"}",
       "owner=[user] who=\"[user]\" {\"user\": \"[user]\"}"},
      // Longer names, and the name in prose, are not the name as the service writes it.
      {"/home/maria.schmidt", "maria.schmidt",
       "signed in as maria.schmidt. /home/maria.schmidt.old/y /home/maria.schmidt2 xmaria.schmidt ~maria.schmidt_x/",
       "signed in as maria.schmidt. /home/maria.schmidt.old/y /home/maria.schmidt2 xmaria.schmidt ~maria.schmidt_x/"},
      // Non-ASCII letters: raw, escaped by the log or by JSON, percent-escaped.
      {"/home/J\u00fcrgen.M\u00fcller", "J\u00fcrgen.M\u00fcller",
       R"(a=J\u00fcrgen.M\u00FCller b=%2Fj%C3%BCrgen.m%c3%bcller c=/J)" "\u00fcrgen.M\u00fcller",
       "a=[user] b=%2F[user] c=/[user]"},
      // A name holding an escape's characters matches its own spelling, plain or escaped.
      {"/home/ma%41ria", "ma%41ria",
       service_line("WARN", "sqlite", "stored file unreadable; kept aside path=/home/ma%41ria/.local/share/TOLV/x.sqlite3"),
       service_line("WARN", "sqlite", "stored file unreadable; kept aside path=[data-dir]/x.sqlite3")},
      {"/home/ma%41ria", "ma%41ria",
       "error=\"read /home/ma%41ria/notes.txt: denied\" dir=%2Fhome%2Fma%2541ria%2Fx /srv/ma%41ria ~ma%41ria/",
       "error=\"read [home]/notes.txt: denied\" dir=[home]%2Fx /srv/[user] ~[user]/"},
      {"/home/maria%25x", "maria%25x", "at /home/maria%25x/.cache/y and %2Fsrv%2Fmaria%2525x%2F and /srv/maria%x",
       "at [home]/.cache/y and %2Fsrv%2F[user]%2F and /srv/maria%x"},
      {"/home/a\\newb", "a\\newb", "at /home/a\\newb/x and error=\"at /home/a\\\\newb/x\" and /srv/newb/",
       "at [home]/x and error=\"at [home]/x\" and /srv/[user]/"},
      // Short and common names: the head, keys, ids and words stay.
      {"/home/service", "service",
       service_line("INFO", "automatic_diagnostics",
                    "automatic diagnostic upload completed service=service path=/srv/service/x file=tolv-service_1.log"),
       service_line("INFO", "automatic_diagnostics",
                    "automatic diagnostic upload completed service=[user] path=/srv/[user]/x file=tolv-service_1.log")},
      {"/srv/tolv", "tolv",
       service_line("WARN", "desktop_auth",
                    "desktop refresh token load failed error=\"damaged; kept aside as "
                    "/srv/tolv/.config/TOLV/credentials/x\" ui=/opt/tolv-desktop/tolv-desktop"),
       service_line("WARN", "desktop_auth",
                    "desktop refresh token load failed error=\"damaged; kept aside as "
                    "[config-dir]/[user]/credentials/x\" ui=/opt/tolv-desktop/tolv-desktop")},
      {"/home/info", "info", service_line("INFO", "tray", "service tray ready info=1 level=info at=/var/info"),
       service_line("INFO", "tray", "service tray ready info=1 level=[user] at=/var/[user]")},
      {"/home/warn", "warn", service_line("WARN", "routing", "warn about ~warn/x and warn_count=2"),
       service_line("WARN", "routing", "warn about ~[user]/x and warn_count=2")},
      {"/home/error", "error",
       service_line("ERROR", "sqlite", "error on open error=\"open /home/error/x: error\" error_code=error"),
       service_line("ERROR", "sqlite", "error on open error=\"open [home]/x: error\" error_code=[user]")},
      {"/home/data", "data",
       service_line("INFO", "ui_data", "data read path=/home/data/.local/share/TOLV/ui_data.json from=/mnt/data/y"),
       service_line("INFO", "ui_data", "data read path=[data-dir]/ui_data.json from=/mnt/[user]/y")},
      {"/home/user", "user",
       service_line("INFO", "desktop_auth",
                    "signed in user_id=user_2NNEq user=user path=/x/registry/HKEY_CURRENT_USER/Software"),
       service_line("INFO", "desktop_auth",
                    "signed in user_id=user_2NNEq user=[user] path=/x/registry/HKEY_CURRENT_USER/Software")},
      {"/home/a", "a", service_line("INFO", "session_report", "a session of a minute ended dir=/a/b who=a"),
       service_line("INFO", "session_report", "a session of a minute ended dir=/[user]/b who=[user]")},
      {"/root", "root", service_line("WARN", "sqlite", "root cause path=/root/.local/share/TOLV/x owner=root"),
       service_line("WARN", "sqlite", "root cause path=[data-dir]/x owner=[user]")},
      {"/home/admin", "admin",
       service_line("INFO", "tray", "admin rights ui=\"C:\\\\Users\\\\admin\\\\x\" admin_only=false"),
       service_line("INFO", "tray", "admin rights ui=\"C:\\\\Users\\\\[user]\\\\x\" admin_only=false")},
  };
  for (const auto& c : cases) {
    const std::string home(c.home);
    const std::string user(c.user);
    const UserPaths paths = UserPaths::from_environment(
        platform::test::env_of({{"HOME", home}, {"USER", user}, {"LOGNAME", user}}),
        std::filesystem::path(home) / "logs");
    EXPECT_EQ(paths.scrub(c.text), c.expected) << "user " << c.user;
    // The same line in pieces of any size.
    for (const std::size_t piece : {1, 7}) {
      std::string out;
      LineScrubber scrubber(paths);
      for (std::size_t at = 0; at < c.text.size(); at += piece) scrubber.feed(std::string_view(c.text).substr(at, piece), out);
      scrubber.finish(out);
      EXPECT_EQ(out, c.expected) << "user " << c.user << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tolv::automatic_diagnostics
