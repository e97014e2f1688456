/*
 * Exercises the startup registry helpers against a temporary folder. A fixture gives each test a
 * Registry rooted under that folder and an environment whose only variable is XDG_CONFIG_HOME, so
 * the Startup folder also resolves below the temporary folder. The tests cover the run-command
 * length limit counted in UTF-16 units, name and command checks, the shortcut round trip, the
 * keep-aside path for shortcuts that do not read, and registry value limits, missing values and
 * failure messages.
 */
#include "startup_preferences/startup_registry.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/shell_link.hpp"
#include "util/temp_dir.hpp"

namespace tolv::startup_preferences {
namespace {

namespace fs = std::filesystem;

class StartupRegistryTest : public ::testing::Test {
 protected:
  // A fresh Registry object is made on each call, but all of them share the same folder, so values
  // set through one can be read through another.
  platform::Registry registry() const { return platform::Registry(dir_ / "registry" / "HKEY_CURRENT_USER"); }
  platform::EnvLookup env() const {
    // The config path is copied into the lambda, so the returned lookup does not hold a reference
    // to the fixture's folder.
    return [config = (dir_ / "config").string()](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return config;
      return std::nullopt;
    };
  }

  util::TempDir dir_{"tolv-startup-registry"};
};

TEST(StartupRunCommand, QuotesThePathAndKeepsToTheRunLimit) {
  // 240 units of path plus two quotes, one blank and the 17-character argument make exactly 260
  // units.
  const std::string at_limit = "/" + std::string(239, 'a');  // 240 units
  auto command = startup_run_command(at_limit);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, "\"" + at_limit + "\" --startup-service");
  EXPECT_EQ(command->size(), 260u);

  // A 241-unit path makes 261 units and crosses the limit.
  EXPECT_EQ(startup_run_command(at_limit + "a").error(), "startup command exceeds Windows Run limit");

  // Units, not bytes: "é" is 2 bytes and one unit, U+1F600 4 bytes and two units.
  const std::string accented = "/" + std::string(237, 'a') + "\xc3\xa9" + "b";  // 240 units, 241 bytes
  EXPECT_TRUE(startup_run_command(accented));
  // Here the last character takes 4 bytes and 2 units, so the path is again 240 units; adding "a"
  // reaches 261.
  const std::string astral = "/" + std::string(237, 'a') + "\xf0\x9f\x98\x80";  // 240 units
  EXPECT_TRUE(startup_run_command(astral));
  EXPECT_EQ(startup_run_command(astral + "a").error(), "startup command exceeds Windows Run limit");
}

TEST(StartupRunCommand, RefusesPathsThatCannotBeQuotedOrAreRelative) {
  struct Case {
    std::string path;
    const char* message;
  };
  // The first five cases pass the Unicode check and fail the absolute, quote or NUL checks. The
  // last two are invalid UTF-8 and report "not Unicode" first.
  const std::vector<Case> cases = {
      {"tolv/desktop", "invalid desktop executable path"},
      {"desktop", "invalid desktop executable path"},
      {"", "invalid desktop executable path"},
      {"/opt/to\"lv", "invalid desktop executable path"},
      {std::string("/opt/to\0lv", 10), "invalid desktop executable path"},
      {"/opt/\xff\xfe", "desktop executable path is not Unicode"},
      {"/opt/\xed\xa0\x80", "desktop executable path is not Unicode"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    auto command = startup_run_command(fs::path(c.path));
    ASSERT_FALSE(command) << c.path;
    EXPECT_EQ(command.error(), c.message) << c.path;
  }
}

TEST_F(StartupRegistryTest, ShortcutNamesAreCheckedBeforeTheFolderIsAsked) {
  // Each name breaks exactly one rule: blank after trimming, a forbidden character, a trailing dot
  // or blank, a NUL, or invalid UTF-8.
  const std::vector<std::string> invalid = {"",      "   ",    "\xe3\x80\x80", "a\\b", "a/b", "a:b", "a*b", "a?b",
                                            "a\"b",  "a<b",    "a>b",          "a|b", "a.",  "a ",  std::string("a\0b", 3),
                                            "\xff"};
  for (const std::string& name : invalid) {
    auto path = startup_shortcut_path(name, env());
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error(), "invalid startup shortcut name") << name;
  }
  // A leading blank is kept, because only the last character is checked.
  auto path = startup_shortcut_path(" Tolv Service", env());
  ASSERT_TRUE(path) << path.error();
  // With only XDG_CONFIG_HOME set, the Startup folder resolves to its autostart subfolder.
  EXPECT_EQ(*path, dir_ / "config" / "autostart" / (" Tolv Service" + std::string(platform::kShellLinkExtension)));

  // No variable is set, so the folder lookup fails after the name passes. The message only needs
  // to mention "Startup".
  auto no_folder = startup_shortcut_path("Tolv Service", [](std::string_view) { return std::nullopt; });
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("Startup"), std::string::npos) << no_folder.error();
}

TEST_F(StartupRegistryTest, ShortcutWriteReadAndRemove) {
  // The nested parent folder does not exist yet, so this also shows that a write creates its
  // parents.
  const fs::path link = dir_ / "autostart" / "nested" / "Tolv Service.desktop";
  auto missing = read_startup_shortcut(link);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(write_startup_shortcut(link, std::nullopt));  // removing a missing one is fine

  // The extra blanks and tab around the argument are accepted on write and dropped, so the read
  // gives a single blank.
  ASSERT_TRUE(write_startup_shortcut(link, "\"/opt/Tolv App/tolv\"  --startup-service \t"));
  auto read = read_startup_shortcut(link);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "\"/opt/Tolv App/tolv\" --startup-service");

  ASSERT_TRUE(write_startup_shortcut(link, std::nullopt));
  EXPECT_FALSE(fs::exists(link));
}

TEST_F(StartupRegistryTest, ShortcutWriteRefusesOtherCommandsAndWritesNothing) {
  const fs::path link = dir_ / "autostart" / "x.desktop";
  // Each command fails parsing before any folder is created, which the check of autostart's
  // absence below confirms.
  for (const std::string command :
       {"", "/opt/tolv --startup-service", "\"/opt/tolv --startup-service", "\"relative/tolv\" --startup-service",
        "\"/opt/tolv\" --startup-service --more", "\"/opt/tolv\" --other", "\"/opt/tolv\"",
        "\"/opt/tolv\" \"--startup-service\"", "\"/opt/\" tolv\" --startup-service"}) {
    auto written = write_startup_shortcut(link, command);
    ASSERT_FALSE(written) << command;
    EXPECT_EQ(written.error(), "invalid startup command") << command;
  }
  EXPECT_FALSE(fs::exists(dir_ / "autostart"));

  // A bare file name has no parent path.
  auto no_parent = write_startup_shortcut("x.desktop", "\"/opt/tolv\" --startup-service");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "startup parent unavailable");
  // The byte 0xFF makes the path invalid UTF-8. The command is valid, so the path check is what
  // refuses it.
  auto not_unicode = write_startup_shortcut(dir_ / "\xff.desktop", "\"/opt/tolv\" --startup-service");
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error(), "startup path is not Unicode");
}

// Desktop tools end a launcher's last line without a line feed: it reads all the same, and
// start at sign-in stays on.
TEST_F(StartupRegistryTest, ShortcutEditedByHandReadsBackAsWritten) {
  const fs::path link = dir_ / "x.desktop";
  // Covers both line endings. In each, the arguments are "--minimized", which shows that a read
  // does not enforce the startup argument.
  for (const char* end : {"\n", ""}) {
    std::ofstream(link, std::ios::binary | std::ios::trunc)
        << "[Desktop Entry]\nType=Application\nExec=\"/opt/tolv\" --minimized" << end;
    // The capture must stay empty, which shows the file was read as it is and not kept aside.
    logging::CaptureSink capture(logging::Level::kWarn);
    EXPECT_EQ(read_startup_shortcut(link).value(), "\"/opt/tolv\" --minimized");
    EXPECT_TRUE(capture.events().empty()) << "nothing kept aside";
  }
}

// A shortcut that does not read as one would fail every read of the preferences, and with
// it every change: it is logged once, kept aside and read as none, and the next write works.
TEST_F(StartupRegistryTest, AShortcutThatDoesNotReadIsKeptAsideAndReadAsNone) {
  const fs::path link = dir_ / "autostart" / "Tolv Service.desktop";
  ASSERT_TRUE(write_startup_shortcut(link, "\"/opt/tolv\" --startup-service"));
  std::ifstream in(link, std::ios::binary);
  // A valid shortcut's bytes, used by the cases that damage it.
  const std::string sound(std::istreambuf_iterator<char>(in), {});
  // A file outside the autostart folder. The link cases point at it, and the check at the end
  // shows that keep-aside leaves it unchanged.
  std::ofstream(dir_ / "victim") << "[Desktop Entry]\nExec=\"/opt/victim\" --startup-service\n";
  const auto write = [&](std::string_view text) { std::ofstream(link, std::ios::binary | std::ios::trunc) << text; };
  const struct {
    const char* name;
    std::function<void()> plant;
    // The file type that the kept-aside entry must have. Links stay links, so keep-aside does not
    // follow them.
    fs::file_type kept;
  } cases[] = {
      {"empty", [&] { write(""); }, fs::file_type::regular},
      {"NULs", [&] { write(std::string(sound.size(), '\0')); }, fs::file_type::regular},
      {"cut in half", [&] { write(sound.substr(0, sound.size() / 2)); }, fs::file_type::regular},
      {"not UTF-8", [&] { write("[Desktop Entry]\nExec=\"/opt/t\xc3(lv\" --startup-service\n"); },
       fs::file_type::regular},
      {"\\xFF first", [&] { write("\xff" + sound); }, fs::file_type::regular},
      {"no command", [&] { write("[Desktop Entry]\nType=Application\n"); }, fs::file_type::regular},
      {"link", [&] { fs::create_symlink(dir_ / "victim", link); }, fs::file_type::symlink},
      {"dangling link", [&] { fs::create_symlink(dir_ / "nowhere", link); }, fs::file_type::symlink},
      {"folder with files", [&] { fs::create_directories(link / "inner"); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder, earlier kept-aside entries included, so each case starts alone.
    for (const auto& e : fs::directory_iterator(link.parent_path())) fs::remove_all(e.path());
    c.plant();
    logging::CaptureSink capture(logging::Level::kWarn);
    auto read = read_startup_shortcut(link);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
    // Exactly one warning per case. Its kept_as field gives the new location of the entry.
    const auto warned = capture.find("startup shortcut unreadable; kept aside");
    ASSERT_EQ(warned.size(), 1u);
    const fs::path kept = warned[0].field("kept_as").value_or("");
    EXPECT_EQ(fs::symlink_status(kept).type(), c.kept);
    // symlink_status is used so that a dangling link left in place would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    // After keep-aside the path is free, so a fresh write and read work. The event count then
    // stays at one, because the good shortcut logs nothing.
    ASSERT_TRUE(write_startup_shortcut(link, "\"/opt/tolv\" --startup-service"));
    EXPECT_EQ(read_startup_shortcut(link).value(), "\"/opt/tolv\" --startup-service");
    EXPECT_EQ(capture.events().size(), 1u) << "logged once";
  }
  std::ifstream victim(dir_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}),
            "[Desktop Entry]\nExec=\"/opt/victim\" --startup-service\n");
}

TEST_F(StartupRegistryTest, RegistryValuesUpToTheLimitAreRead) {
  // Exactly kMaxStartupRegistryValue bytes reads back; one byte more is stored but refused on
  // read.
  const Bytes at_limit(kMaxStartupRegistryValue, 7);
  ASSERT_TRUE(set_registry_value(registry(), "Software\\T", "at", platform::RegistryType::kBinary, at_limit));
  ASSERT_TRUE(set_registry_value(registry(), "Software\\T", "over", platform::RegistryType::kBinary,
                                 Bytes(kMaxStartupRegistryValue + 1, 7)));

  auto at = query_registry_value(registry(), "Software\\T", "at", platform::RegistryTypes::kBinary);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(**at, at_limit);
  auto over = query_registry_value(registry(), "Software\\T", "over", platform::RegistryTypes::kBinary);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "startup registry value exceeds limit");
}

TEST_F(StartupRegistryTest, MissingValuesReadAsNoneAndDeleteQuietly) {
  // Neither the key nor the value exists. This reads as none, and deleting is quiet.
  EXPECT_EQ(query_registry_value(registry(), "Software\\None", "v", platform::RegistryTypes::kBinary).value(),
            std::nullopt);
  EXPECT_TRUE(delete_registry_value(registry(), "Software\\None", "v"));
  ASSERT_TRUE(set_registry_value(registry(), "Software\\T", "v", platform::RegistryType::kBinary, Bytes{1}));
  // Deleting a missing value in an existing key also succeeds.
  EXPECT_TRUE(delete_registry_value(registry(), "Software\\T", "other"));
  EXPECT_TRUE(delete_registry_value(registry(), "Software\\T", "v"));
  EXPECT_EQ(query_registry_value(registry(), "Software\\T", "v", platform::RegistryTypes::kBinary).value(),
            std::nullopt);
}

TEST_F(StartupRegistryTest, FailuresCarryThePrefixAndTheStatus) {
  // A string value queried as a DWORD gives a type error from the registry. Its OS code is
  // formatted through startup_registry_result.
  ASSERT_TRUE(set_registry_value(registry(), "Software\\T", "text", platform::RegistryType::kString, Bytes{'a', 0, 0, 0}));
  auto wrong_type = query_registry_value(registry(), "Software\\T", "text", platform::RegistryTypes::kDword);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error(), "startup registry operation failed: Data of this type is not supported. (os error 1630)");

  // The ".." segment makes create_key fail with an OS code, and the message carries the same
  // prefix.
  auto bad_key = set_registry_value(registry(), "Software\\..\\T", "v", platform::RegistryType::kBinary, Bytes{});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "startup registry operation failed: The parameter is incorrect. (os error 87)");

  // A default error_code means success.
  EXPECT_TRUE(startup_registry_result({}));
  EXPECT_EQ(startup_registry_result(std::error_code(EACCES, std::system_category())).error(),
            "startup registry operation failed: Permission denied (os error 13)");
}

TEST_F(StartupRegistryTest, RunValueRemovalTakesBothValues) {
  ASSERT_TRUE(set_registry_value(registry(), kRunKey, "Tolv.App", platform::RegistryType::kString, Bytes{'x', 0, 0, 0}));
  ASSERT_TRUE(set_registry_value(registry(), kRunApprovalKey, "Tolv.App", platform::RegistryType::kBinary, Bytes(12)));
  // A value under another name in the same Run key must survive the removal.
  ASSERT_TRUE(set_registry_value(registry(), kRunKey, "Other", platform::RegistryType::kString, Bytes{'y', 0, 0, 0}));

  ASSERT_TRUE(startup_run_value(registry(), "Tolv.App"));
  EXPECT_FALSE(*query_registry_value(registry(), kRunKey, "Tolv.App", platform::RegistryTypes::kString));
  EXPECT_FALSE(*query_registry_value(registry(), kRunApprovalKey, "Tolv.App", platform::RegistryTypes::kBinary));
  EXPECT_TRUE(*query_registry_value(registry(), kRunKey, "Other", platform::RegistryTypes::kString));
  // A second call finds nothing to delete in either key and still succeeds.
  EXPECT_TRUE(startup_run_value(registry(), "Tolv.App"));  // nothing left: still fine
}

TEST_F(StartupRegistryTest, ApprovalValueIsWrittenAndDeleted) {
  // The bytes are arbitrary test data; the test only checks that they round-trip unchanged.
  const Bytes approval{3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(write_approval_value(registry(), "Tolv Service.lnk", approval));
  EXPECT_EQ(query_registry_value(registry(), kStartupFolderApprovalKey, "Tolv Service.lnk",
                                 platform::RegistryTypes::kBinary)
                .value(),
            approval);
  ASSERT_TRUE(write_approval_value(registry(), "Tolv Service.lnk", std::nullopt));
  EXPECT_FALSE(*query_registry_value(registry(), kStartupFolderApprovalKey, "Tolv Service.lnk",
                                     platform::RegistryTypes::kBinary));
}

}  // namespace
}  // namespace tolv::startup_preferences
