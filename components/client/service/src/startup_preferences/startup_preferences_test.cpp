/*
 * Tests the startup preferences store in two ways: against the real Startup-folder registration,
 * with a registry rooted in a temp directory and an environment whose XDG_CONFIG_HOME places the
 * Startup folder under config/autostart, and against a fake registration whose steps fail on
 * chosen calls, to pin the order of writes and the restore that a failed set runs. A final group
 * checks the migration done when the store is built. Every fixture instance gets its own temp
 * directory, so registry files and shortcuts never carry over between tests.
 */
#include "startup_preferences/startup_preferences.hpp"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/shell_link.hpp"
#include "util/temp_dir.hpp"

namespace tolv::startup_preferences {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppId = "Tolv.Desktop";
constexpr std::string_view kExe = "/opt/Tolv/tolv-desktop";
// The one command the store treats as its registration: the quoted executable path followed by
// --startup-service, with nothing extra.
constexpr std::string_view kExpected = "\"/opt/Tolv/tolv-desktop\" --startup-service";
constexpr std::string_view kMigrationFailed = "startup registration migration failed";

// Encodes ASCII as UTF-16LE plus a terminating NUL code unit, the byte form a string registry
// value holds. Each char becomes the char byte then 0; for example "1" gives {0x31, 0, 0, 0}.
Bytes utf16le(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// Builds an approval value of `size` bytes: the first four are zero, the rest 0xee, then byte 0
// takes `state`. For example approval(3) is {3, 0, 0, 0} followed by eight 0xee bytes. A size
// under 4 zeroes every byte, and size 0 yields an empty value.
Bytes approval(std::uint8_t state, std::size_t size = 12) {
  Bytes out(size, 0xee);
  for (std::size_t i = 0; i < std::min<std::size_t>(4, size); ++i) out[i] = 0;
  if (size > 0) out[0] = state;
  return out;
}

class StartupPreferencesTest : public ::testing::Test {
 protected:
  // The registry file lives in the temp directory, and the env lookup answers only
  // XDG_CONFIG_HOME. autostart() below relies on the Startup folder then resolving to
  // config/autostart.
  StartupSystem system() const {
    return StartupSystem{platform::Registry(dir_ / "registry" / "HKEY_CURRENT_USER"),
                         [config = (dir_ / "config").string()](std::string_view name) -> std::optional<std::string> {
                           if (name == "XDG_CONFIG_HOME") return config;
                           return std::nullopt;
                         }};
  }
  platform::Registry registry() const { return platform::Registry(dir_ / "registry" / "HKEY_CURRENT_USER"); }
  fs::path autostart() const { return dir_ / "config" / "autostart"; }
  fs::path link(std::string_view name) const {
    return autostart() / (std::string(name) + std::string(platform::kShellLinkExtension));
  }

  // The defaults make the current shortcut "Tolv Service" and the older product-only shortcut
  // "Tolv". Each call runs migration again against whatever the test has put in place.
  std::shared_ptr<StartupPreferencesStore> store(std::optional<std::string> app_id = std::string(kAppId),
                                                 std::optional<fs::path> exe = fs::path(kExe),
                                                 std::optional<std::string> product = std::string("Tolv")) {
    return migrate_startup_registration(std::move(app_id), std::move(exe), std::move(product), system());
  }

  // A fatal ASSERT inside a void helper returns only from the helper, so the calling test keeps
  // running after a failed write.
  void put_link(std::string_view name, const std::string& target, const std::string& arguments) {
    fs::create_directories(autostart());
    ASSERT_TRUE(platform::write_shell_link(link(name), {target, arguments, ""}));
  }
  void put(std::string_view key, std::string_view name, platform::RegistryType type, const Bytes& data) {
    ASSERT_TRUE(set_registry_value(registry(), key, name, type, data));
  }
  // A missing value and a failed query both come back as nullopt, but a failed query also fails
  // the test. So EXPECT_FALSE(get(...)) asserts that the value is absent.
  std::optional<Bytes> get(std::string_view key, std::string_view name, platform::RegistryTypes types) {
    auto value = query_registry_value(registry(), key, name, types);
    EXPECT_TRUE(value) << value.error();
    return value.value_or(std::nullopt);
  }
  std::optional<Bytes> approval_of(std::string_view name) {
    return get(kStartupFolderApprovalKey, name, platform::RegistryTypes::kBinary);
  }

  util::TempDir dir_{"tolv-startup-prefs"};
};

// Always marks the store as available, which fits every case where a registration exists.
StartupPreferences prefs(bool launch, bool tunnel) { return {true, launch, tunnel}; }

// Each case leaves the store without a registration. Reads give the all-false default, sets fail,
// and nothing is logged. The Run value surviving and the missing autostart folder show that
// migration was skipped as well.
TEST_F(StartupPreferencesTest, WithoutAppIdOrExecutableNothingIsAvailable) {
  struct Case {
    const char* label;
    std::optional<std::string> app_id;
    std::optional<fs::path> exe;
  };
  const std::vector<Case> cases = {
      {"no app id", std::nullopt, fs::path(kExe)},
      {"empty app id", "", fs::path(kExe)},
      {"backslash", "Tolv\\Desktop", fs::path(kExe)},
      {"slash", "Tolv/Desktop", fs::path(kExe)},
      {"nul", std::string("Tolv\0D", 6), fs::path(kExe)},
      {"no executable", std::string(kAppId), std::nullopt},
  };
  // A matching older Run value shows that no migration runs.
  put(kRunKey, kAppId, platform::RegistryType::kString, utf16le(kExpected));
  for (const Case& c : cases) {
    // A fresh capture per case, so the empty-events check sees only that case's store.
    logging::CaptureSink capture;
    auto s = store(c.app_id, c.exe);
    EXPECT_FALSE(s->has_registration()) << c.label;
    EXPECT_EQ(s->get_startup_preferences().value(), StartupPreferences{}) << c.label;
    EXPECT_EQ(s->set_startup_preferences(true, true).error(), "startup preferences are unavailable") << c.label;
    EXPECT_TRUE(capture.events().empty()) << c.label;
  }
  EXPECT_TRUE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
  EXPECT_FALSE(fs::exists(autostart()));
}

// A relative executable makes migration warn once and makes every read fail with the same text. A
// set that gives only the tunnel flag still writes it as the little-endian DWORD 1 under
// Software\<app id>\Startup.
TEST_F(StartupPreferencesTest, RelativeExecutableFailsEveryReadButTheFlagIsStillWritten) {
  logging::CaptureSink capture;
  auto s = store(std::string(kAppId), fs::path("tolv-desktop"));
  auto warnings = capture.find(kMigrationFailed);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tolv_service::startup_preferences");
  EXPECT_EQ(warnings[0].field("error"), "invalid desktop executable path");

  EXPECT_EQ(s->get_startup_preferences().error(), "invalid desktop executable path");
  EXPECT_EQ(s->set_startup_preferences(std::nullopt, true).error(), "invalid desktop executable path");
  EXPECT_EQ(get("Software\\Tolv.Desktop\\Startup", "StartTunnel", platform::RegistryTypes::kDword), (Bytes{1, 0, 0, 0}));
}

TEST_F(StartupPreferencesTest, ApprovalValueDecidesWhetherTheShortcutCounts) {
  struct Case {
    const char* label;
    std::optional<Bytes> value;
    bool launch;
  };
  const std::vector<Case> cases = {
      {"no value", std::nullopt, true},      {"state 0", approval(0), true},
      {"state 2", approval(2), true},        {"state 6", approval(6), true},
      {"state 3", approval(3), false},       {"state 1", approval(1), false},
      {"state 7", approval(7), false},       {"11 bytes", approval(2, 11), false},
      {"13 bytes", approval(2, 13), false},  {"state 2 in byte 1", Bytes{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  // The store is built before the shortcut exists, so migration leaves it untouched. Each case
  // then swaps only the approval value.
  auto s = store();
  put_link("Tolv Service", std::string(kExe), "--startup-service");
  for (const Case& c : cases) {
    // Each case replaces the previous approval; nullopt deletes the value. The table pins which
    // first-byte states and which lengths still count, and that only byte 0 is looked at.
    ASSERT_TRUE(write_approval_value(registry(), "Tolv Service.lnk", c.value));
    EXPECT_EQ(s->get_startup_preferences().value(), prefs(c.launch, false)) << c.label;
  }
}

TEST_F(StartupPreferencesTest, ShortcutWithOtherArgumentsOrTargetIsNotTheRegistration) {
  auto s = store();
  // A value of the wrong type fails any read of it: the approval is not even read.
  put(kStartupFolderApprovalKey, "Tolv Service.lnk", platform::RegistryType::kString, utf16le("x"));
  for (auto [target, arguments] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kExe), "--startup-service --minimized"},
           {std::string(kExe), ""},
           {"/opt/Other/tolv-desktop", "--startup-service"}}) {
    // The same shortcut is rewritten each time. None of the three has exactly the expected target
    // and arguments, so launch stays false.
    put_link("Tolv Service", target, arguments);
    EXPECT_EQ(s->get_startup_preferences().value(), prefs(false, false)) << target << " " << arguments;
  }
}

TEST_F(StartupPreferencesTest, SetWritesShortcutClearsApprovalAndRemovesOlderRunValues) {
  // The first set clears even a switched-off approval. It also removes the Run value and the Run
  // approval, although that Run command points at a different path.
  auto s = store();
  put(kStartupFolderApprovalKey, "Tolv Service.lnk", platform::RegistryType::kBinary, approval(3));
  put(kRunKey, kAppId, platform::RegistryType::kString, utf16le("\"/old/path\" --startup-service"));
  put(kRunApprovalKey, kAppId, platform::RegistryType::kBinary, approval(2));

  auto on = s->set_startup_preferences(true, true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, prefs(true, true));
  EXPECT_EQ(read_startup_shortcut(link("Tolv Service")).value(), std::string(kExpected));
  EXPECT_FALSE(approval_of("Tolv Service.lnk"));
  EXPECT_FALSE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
  EXPECT_FALSE(get(kRunApprovalKey, kAppId, platform::RegistryTypes::kBinary));
  EXPECT_EQ(get("Software\\Tolv.Desktop\\Startup", "StartTunnel", platform::RegistryTypes::kDword), (Bytes{1, 0, 0, 0}));

  // The approval is put back before switching off, to show that turning launch off also deletes
  // it, not only turning it on.
  put(kStartupFolderApprovalKey, "Tolv Service.lnk", platform::RegistryType::kBinary, approval(3));
  auto off = s->set_startup_preferences(false, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, prefs(false, false));
  EXPECT_FALSE(fs::exists(link("Tolv Service")));
  EXPECT_FALSE(approval_of("Tolv Service.lnk"));
  EXPECT_EQ(get("Software\\Tolv.Desktop\\Startup", "StartTunnel", platform::RegistryTypes::kDword), (Bytes{0, 0, 0, 0}));

  // Off again with no shortcut at all still succeeds and clears the approval.
  put(kStartupFolderApprovalKey, "Tolv Service.lnk", platform::RegistryType::kBinary, approval(3));
  EXPECT_EQ(s->set_startup_preferences(false, std::nullopt).value(), prefs(false, false));
  EXPECT_FALSE(approval_of("Tolv Service.lnk"));
}

TEST_F(StartupPreferencesTest, LaunchOnAgainOverridesADisablingApproval) {
  // After a successful set, a switched-off approval written from outside makes the next read
  // report launch false. Setting launch true again deletes that approval, and the read-back
  // reports true.
  auto s = store();
  ASSERT_TRUE(s->set_startup_preferences(true, std::nullopt));
  put(kStartupFolderApprovalKey, "Tolv Service.lnk", platform::RegistryType::kBinary, approval(3));
  EXPECT_EQ(s->get_startup_preferences().value(), prefs(false, false));

  EXPECT_EQ(s->set_startup_preferences(true, std::nullopt).value(), prefs(true, false));
  EXPECT_FALSE(approval_of("Tolv Service.lnk"));
}

TEST_F(StartupPreferencesTest, SetWithNothingGivenWritesNothing) {
  // With both arguments absent, set only reads. No registry file is created and no autostart
  // folder is made.
  auto s = store();
  EXPECT_EQ(s->set_startup_preferences(std::nullopt, std::nullopt).value(), prefs(false, false));
  EXPECT_FALSE(fs::exists(registry().file()));
  EXPECT_FALSE(fs::exists(autostart()));
}

TEST_F(StartupPreferencesTest, StartTunnelFlagOfAnotherTypeFailsTheRead) {
  // A flag of the wrong type fails the whole read with the registry's error text. A DWORD of 2
  // reads back as not set rather than as an error.
  auto s = store();
  put("Software\\Tolv.Desktop\\Startup", "StartTunnel", platform::RegistryType::kString, utf16le("1"));
  EXPECT_EQ(s->get_startup_preferences().error(),
            "startup registry operation failed: Data of this type is not supported. (os error 1630)");
  put("Software\\Tolv.Desktop\\Startup", "StartTunnel", platform::RegistryType::kDword, Bytes{2, 0, 0, 0});
  EXPECT_EQ(s->get_startup_preferences().value(), prefs(false, false));
}

TEST_F(StartupPreferencesTest, HandEditedShortcutCannotBePutBackAfterAFailedSet) {
  // An app id too long for a key name: the flag's key is refused, the rest works.
  const std::string app_id(300, 'a');
  auto s = store(app_id);
  put_link("Tolv Service", std::string(kExe), "--minimized");

  auto failed = s->set_startup_preferences(true, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "startup registry operation failed: The parameter is incorrect. (os error 87); "
            "startup registration restore failed: invalid startup command");
}

// A registration whose steps fail on demand and which records what was written.
class FakeRegistration final : public StartupRegistration {
 public:
  // Shared between the test and the fake so the test can inspect writes after the store owns the
  // fake. Each write step logs to `writes` before it checks for a failure, so failed attempts show
  // up too.
  struct State {
    std::optional<std::string> command;
    std::optional<Bytes> approval;
    bool tunnel = false;
    std::vector<std::string> writes;
    // Failure texts by step name ("write_command", ...) and the index of the call of that
    // step that fails.
    std::map<std::pair<std::string, int>, std::string> failures;
    // Counts every call of each step, successful or not. `failures` keys on these counts.
    std::map<std::string, int> calls;
    bool throw_on_read = false;
  };
  explicit FakeRegistration(std::shared_ptr<State> state) : s_(std::move(state)) {}

  Outcome<std::optional<std::string>> read_command() override {
    // Checked before the failure lookup, so a throwing read does not advance read_command's call
    // count.
    if (s_->throw_on_read) throw std::runtime_error("registration broke");
    if (auto f = fail("read_command")) return std::unexpected(*f);
    return s_->command;
  }
  Outcome<void> write_command(const std::optional<std::string>& command) override {
    s_->writes.push_back("command=" + command.value_or("none"));
    if (auto f = fail("write_command")) return std::unexpected(*f);
    s_->command = command;
    return {};
  }
  Outcome<std::optional<Bytes>> read_approval() override {
    if (auto f = fail("read_approval")) return std::unexpected(*f);
    return s_->approval;
  }
  Outcome<void> write_approval(const std::optional<Bytes>& bytes) override {
    s_->writes.push_back(bytes ? "approval=" + std::to_string(bytes->size()) : "approval=none");
    if (auto f = fail("write_approval")) return std::unexpected(*f);
    s_->approval = bytes;
    return {};
  }
  // Never fails and never counts a call, so the flag read can't be made to fail here.
  Outcome<bool> read_start_tunnel() override { return s_->tunnel; }
  Outcome<void> write_start_tunnel(bool on) override {
    s_->writes.push_back(on ? "tunnel=1" : "tunnel=0");
    if (auto f = fail("write_start_tunnel")) return std::unexpected(*f);
    s_->tunnel = on;
    return {};
  }

 private:
  // The post-increment makes a step's first call index 0. For example {"write_command", 1} fails
  // only the second write_command, which in a failed set is the restore write.
  std::optional<std::string> fail(const std::string& step) {
    auto it = s_->failures.find({step, s_->calls[step]++});
    if (it == s_->failures.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<State> s_;
};

class StartupRestoreTest : public ::testing::Test {
 protected:
  // Every restore test starts from a registered command and the 12-byte approval(3). That is why
  // restore writes appear as "approval=12".
  void SetUp() override {
    state_->command = std::string(kExpected);
    state_->approval = approval(3);
  }
  StartupPreferencesStore store() {
    return StartupPreferencesStore(fs::path(kExe), std::make_unique<FakeRegistration>(state_));
  }
  std::shared_ptr<FakeRegistration::State> state_ = std::make_shared<FakeRegistration::State>();
};

TEST_F(StartupRestoreTest, FlagFailureAloneIsReturnedWithoutRestore) {
  // With only the flag given, nothing about the shortcut is saved or rewritten, so a flag failure
  // comes back as it is and the log holds only the flag write.
  state_->failures[{"write_start_tunnel", 0}] = "flag failed";
  auto s = store();
  EXPECT_EQ(s.set_startup_preferences(std::nullopt, true).error(), "flag failed");
  EXPECT_EQ(state_->writes, (std::vector<std::string>{"tunnel=1"}));
}

TEST_F(StartupRestoreTest, FailureAfterWritingPutsShortcutAndApprovalBack) {
  state_->failures[{"write_start_tunnel", 0}] = "flag failed";
  auto s = store();
  EXPECT_EQ(s.set_startup_preferences(false, true).error(), "flag failed");
  // The order is clear the command, clear the approval, write the flag, then restore the command
  // and the approval from the state saved before writing.
  EXPECT_EQ(state_->writes, (std::vector<std::string>{"command=none", "approval=none", "tunnel=1",
                                                      "command=" + std::string(kExpected), "approval=12"}));
  EXPECT_EQ(state_->command, std::string(kExpected));
  EXPECT_EQ(state_->approval, approval(3));
}

TEST_F(StartupRestoreTest, RestoreFailuresAreAppendedAndBothStepsAreTried) {
  struct Case {
    const char* label;
    std::map<std::pair<std::string, int>, std::string> failures;
    const char* message;
  };
  // Traces for the cases. In the first, the clearing write_approval (call 0) fails, but the
  // restore's approval write is call 1 and succeeds, so only E is returned. In the third,
  // write_command call 0 fails, so the approval is never cleared. The restore's approval write is
  // therefore call 0 and fails with R2, yet only R1 is named.
  const std::vector<Case> cases = {
      {"clearing the approval fails, the restore works", {{{"write_approval", 0}, "E"}}, "E"},
      {"the command restore fails",
       {{{"write_approval", 0}, "E"}, {{"write_command", 1}, "R1"}},
       "E; startup registration restore failed: R1"},
      {"both restore steps fail: the first is named",
       {{{"write_command", 0}, "E"}, {{"write_command", 1}, "R1"}, {{"write_approval", 0}, "R2"}},
       "E; startup registration restore failed: R1"},
      {"only the approval restore fails",
       {{{"write_start_tunnel", 0}, "E"}, {{"write_approval", 1}, "R2"}},
       "E; startup registration restore failed: R2"},
  };
  for (const Case& c : cases) {
    // The fixture's SetUp ran once for the whole test, so each case rebuilds the state and
    // reapplies the starting command and approval.
    state_ = std::make_shared<FakeRegistration::State>();
    SetUp();
    state_->failures = c.failures;
    auto s = store();
    auto result = s.set_startup_preferences(true, true);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.message) << c.label;
    // Both restore steps ran, in order, with the saved state.
    ASSERT_GE(state_->writes.size(), 2u) << c.label;
    // Whichever step failed, the last two writes are the restore pair, command first and then
    // approval.
    EXPECT_EQ(state_->writes[state_->writes.size() - 2], "command=" + std::string(kExpected)) << c.label;
    EXPECT_EQ(state_->writes.back(), "approval=12") << c.label;
  }
}

TEST_F(StartupRestoreTest, SavingTheCurrentStateFailsBeforeAnyWrite) {
  for (const char* step : {"read_command", "read_approval"}) {
    // The calls are cleared so that index 0 matches the new store's first read. A failed save
    // returns its own error before anything is written.
    state_->failures = {{{step, 0}, std::string(step) + " failed"}};
    state_->calls.clear();
    state_->writes.clear();
    auto s = store();
    EXPECT_EQ(s.set_startup_preferences(true, true).error(), std::string(step) + " failed");
    EXPECT_TRUE(state_->writes.empty()) << step;
  }
}

TEST_F(StartupRestoreTest, NoExecutableMeansNoLaunchButTheRestoreRuns) {
  // Without an executable no command can be built for launch true. The failure still triggers the
  // restore, so the only writes are the saved command and approval.
  StartupPreferencesStore s(std::nullopt, std::make_unique<FakeRegistration>(state_));
  EXPECT_EQ(s.set_startup_preferences(true, std::nullopt).error(), "desktop executable unavailable");
  EXPECT_EQ(state_->writes, (std::vector<std::string>{"command=" + std::string(kExpected), "approval=12"}));
}

TEST_F(StartupRestoreTest, AHolderThatThrowsPoisonsTheLock) {
  // The exception escapes get_startup_preferences while the lock is held. From then on get and set
  // both fail with the lock error, even once reads work again, and no write is attempted.
  auto s = store();
  state_->throw_on_read = true;
  EXPECT_THROW((void)s.get_startup_preferences(), std::runtime_error);
  state_->throw_on_read = false;
  EXPECT_EQ(s.get_startup_preferences().error(), "startup preferences lock failed");
  EXPECT_EQ(s.set_startup_preferences(true, true).error(), "startup preferences lock failed");
  EXPECT_TRUE(state_->writes.empty());
}

// ---- migration ----

TEST_F(StartupPreferencesTest, MatchingRunValueBecomesTheShortcutWithItsApproval) {
  // A Run value that matches the expected command, together with its Run approval, becomes the
  // current shortcut carrying that approval. Both Run values are removed, and since approval(3)
  // made the Run entry count as off, the read reports launch false.
  put(kRunKey, kAppId, platform::RegistryType::kString, utf16le(kExpected));
  put(kRunApprovalKey, kAppId, platform::RegistryType::kBinary, approval(3));

  logging::CaptureSink capture;
  auto s = store();
  EXPECT_FALSE(capture.contains(kMigrationFailed));
  EXPECT_EQ(read_startup_shortcut(link("Tolv Service")).value(), std::string(kExpected));
  EXPECT_EQ(approval_of("Tolv Service.lnk"), approval(3));
  EXPECT_FALSE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
  EXPECT_FALSE(get(kRunApprovalKey, kAppId, platform::RegistryTypes::kBinary));
  EXPECT_EQ(s->get_startup_preferences().value(), prefs(false, false));  // still switched off, as before

  // Running it again changes nothing.
  auto again = store();
  EXPECT_EQ(read_startup_shortcut(link("Tolv Service")).value(), std::string(kExpected));
  EXPECT_EQ(approval_of("Tolv Service.lnk"), approval(3));
}

TEST_F(StartupPreferencesTest, MatchingRunValueWithACurrentShortcutIsOnlyRemoved) {
  // When the current shortcut already exists, the matching Run entries are only deleted. The
  // shortcut's own approval(2) is kept, not replaced by the Run approval(3).
  put_link("Tolv Service", "/opt/Tolv/tolv-desktop", "--startup-service");
  put(kStartupFolderApprovalKey, "Tolv Service.lnk", platform::RegistryType::kBinary, approval(2));
  put(kRunKey, kAppId, platform::RegistryType::kString, utf16le(kExpected));
  put(kRunApprovalKey, kAppId, platform::RegistryType::kBinary, approval(3));

  auto s = store();
  EXPECT_EQ(approval_of("Tolv Service.lnk"), approval(2));
  EXPECT_FALSE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
  EXPECT_FALSE(get(kRunApprovalKey, kAppId, platform::RegistryTypes::kBinary));
  EXPECT_EQ(s->get_startup_preferences().value(), prefs(true, false));
}

TEST_F(StartupPreferencesTest, RunValueOfAnotherCommandOrBrokenTextIsLeftAlone) {
  // A Run value holding a different command is neither migrated nor reported as a failure.
  put(kRunKey, kAppId, platform::RegistryType::kString, utf16le("\"/elsewhere/tolv\" --startup-service"));
  {
    logging::CaptureSink capture;
    (void)store();
    EXPECT_FALSE(capture.contains(kMigrationFailed));
  }
  EXPECT_TRUE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
  EXPECT_FALSE(fs::exists(link("Tolv Service")));

  // Inserting {0x00, 0xd8} after the first code unit adds a UTF-16 high surrogate with no low
  // surrogate after it. Migration then warns about the encoding and leaves the Run value in place.
  Bytes lone_surrogate = utf16le(kExpected);
  lone_surrogate.insert(lone_surrogate.begin() + 2, {0x00, 0xd8});
  put(kRunKey, kAppId, platform::RegistryType::kString, lone_surrogate);
  logging::CaptureSink capture;
  (void)store();
  ASSERT_EQ(capture.find(kMigrationFailed).size(), 1u);
  EXPECT_EQ(capture.find(kMigrationFailed)[0].field("error"), "invalid startup command encoding");
  EXPECT_TRUE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
}

TEST_F(StartupPreferencesTest, RunValueTextEndsAtTheFirstNulAndIgnoresAnOddByte) {
  // After the terminating NUL come another code unit ('x' then NUL) and a single odd byte 7. The
  // text still ends at the first NUL and matches, so the Run value is migrated.
  Bytes value = utf16le(kExpected);
  value.insert(value.end(), {'x', 0, 0, 0, 7});
  put(kRunKey, kAppId, platform::RegistryType::kString, value);
  (void)store();
  EXPECT_FALSE(get(kRunKey, kAppId, platform::RegistryTypes::kString));
  EXPECT_TRUE(fs::exists(link("Tolv Service")));
}

TEST_F(StartupPreferencesTest, OlderProductShortcutMovesToTheServiceShortcut) {
  // A product-named shortcut with the expected command moves to the service name, and its approval
  // moves with it. approval(6) still counts as launch on.
  put_link("Tolv", "/opt/Tolv/tolv-desktop", "--startup-service");
  put(kStartupFolderApprovalKey, "Tolv.lnk", platform::RegistryType::kBinary, approval(6));

  auto s = store();
  EXPECT_FALSE(fs::exists(link("Tolv")));
  EXPECT_FALSE(approval_of("Tolv.lnk"));
  EXPECT_EQ(read_startup_shortcut(link("Tolv Service")).value(), std::string(kExpected));
  EXPECT_EQ(approval_of("Tolv Service.lnk"), approval(6));
  EXPECT_EQ(s->get_startup_preferences().value(), prefs(true, false));
}

TEST_F(StartupPreferencesTest, OlderShortcutOfAnotherCommandStays) {
  // Empty arguments don't match the expected command, so the older shortcut stays and no current
  // shortcut is created.
  put_link("Tolv", "/opt/Tolv/tolv-desktop", "");
  (void)store();
  EXPECT_TRUE(fs::exists(link("Tolv")));
  EXPECT_FALSE(fs::exists(link("Tolv Service")));
}

TEST_F(StartupPreferencesTest, ProductNamesThatMakeBadShortcutNames) {
  put(kRunKey, kAppId, platform::RegistryType::kString, utf16le(kExpected));
  struct Case {
    const char* label;
    std::string product;
    bool get_works;
  };
  // Each product name makes migration warn about the shortcut name and leaves the matching Run
  // value unmigrated. get_works marks which names still let reads of the current "<product>
  // Service" shortcut succeed; a colon fails them too.
  for (const Case& c : {Case{"empty", "", true}, Case{"trailing dot", "Tolv.", true},
                        Case{"colon", "Tolv:2", false}}) {
    logging::CaptureSink capture;
    auto s = store(std::string(kAppId), fs::path(kExe), c.product);
    ASSERT_EQ(capture.find(kMigrationFailed).size(), 1u) << c.label;
    EXPECT_EQ(capture.find(kMigrationFailed)[0].field("error"), "invalid startup shortcut name") << c.label;
    EXPECT_TRUE(get(kRunKey, kAppId, platform::RegistryTypes::kString)) << c.label;  // not migrated
    auto read = s->get_startup_preferences();
    EXPECT_EQ(read.has_value(), c.get_works) << c.label;
    if (!c.get_works) {
      EXPECT_EQ(read.error(), "invalid startup shortcut name");
    }
  }
  // The current shortcut of an empty product name is " Service".
  auto s = store(std::string(kAppId), fs::path(kExe), "");
  ASSERT_TRUE(s->set_startup_preferences(true, std::nullopt));
  EXPECT_TRUE(fs::exists(link(" Service")));
}

TEST_F(StartupPreferencesTest, ProductNameDefaultsToTheAppId) {
  // With no product name the app id takes its place, so the current shortcut is "Tolv.Desktop
  // Service".
  auto s = store(std::string(kAppId), fs::path(kExe), std::nullopt);
  ASSERT_TRUE(s->set_startup_preferences(true, std::nullopt));
  EXPECT_TRUE(fs::exists(link("Tolv.Desktop Service")));
}

}  // namespace
}  // namespace tolv::startup_preferences
