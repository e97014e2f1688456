/*
 * Tests the prompt flags against a file-backed registry hive under a temporary directory, using a
 * fake notifier that records each toast or fails on demand. Each fixture instance gets its own
 * hive, and cases that loop reset it by removing the home directory. The poisoned-lock test runs
 * in a child process because the prompt lock is shared by the whole process. The current-user
 * tests save and restore the environment variables they change, since those variables locate the
 * data directory.
 */
#include "tray/tray_prompt.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/atomic_file.hpp"
#include "platform/toast_notifier.hpp"
#include "tray/tray_texts.hpp"
#include "util/temp_dir.hpp"

namespace tolv::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr std::string_view kShown = "CloseToTrayNotificationShown";
constexpr std::string_view kSkip = "SkipCloseToTrayNotification";

// Records what it shows, or fails with `error`.
class FakeNotifier final : public platform::ToastNotifier {
 public:
  std::expected<platform::ToastSetting, platform::ToastFailure> setting(std::string_view) override {
    return platform::ToastSetting::Enabled;
  }
  std::expected<void, platform::ToastFailure> show_toast(std::string_view app_id, std::string_view toast_xml,
                                                         platform::ToastOptions) override {
    // The failure returns before anything is recorded, so a failed show leaves `shown` unchanged.
    if (error) return std::unexpected(*error);
    shown.push_back({std::string(app_id), std::string(toast_xml)});
    return {};
  }
  std::expected<void, platform::ToastFailure> remove_group(std::string_view, std::string_view) override {
    return {};
  }
  std::optional<platform::ToastFailure> error;
  std::vector<platform::ShownToast> shown;
};

// Lays the value out little-endian, matching the bytes set_registry_dword writes: dword(1) is 01
// 00 00 00 and dword(0x100) is 00 01 00 00.
std::vector<std::uint8_t> dword(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

class TrayPromptTest : public ::testing::Test {
 protected:
  // An ASSERT inside a void helper only returns from the helper, so the test body keeps running
  // after a failed write.
  void put(std::string_view name, platform::RegistryType type, const std::vector<std::uint8_t>& data) {
    auto key = registry_.create_key(kTrayPromptKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_value(name, type, data));
  }
  std::optional<platform::RegistryValue> stored(std::string_view name) const {
    // Accepting string values too lets a test inspect a flag that get_registry_dword would reject;
    // an absent value gives nullopt.
    auto value = registry_.get_value(kTrayPromptKey, name,
                                     platform::RegistryTypes::kDword | platform::RegistryTypes::kString);
    if (!value) return std::nullopt;
    return *value;
  }
  std::expected<bool, std::string> close_window() { return prompts_.update_tray_prompt_state(kTrayPromptKey, identity_); }

  // Members initialise in declaration order: the temporary directory first, then the paths under
  // it, then the hive, and then prompts_, which is built from the hive and the fake notifier. The
  // tests rely on values written through registry_ being seen by prompts_.
  util::TempDir temp_{"tolv-tray-prompt"};
  fs::path dir_ = temp_ / "home";
  platform::Registry registry_{dir_ / "registry" / "HKEY_CURRENT_USER"};
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  TrayPrompts prompts_{registry_, notifier_};
  NotificationIdentity identity_{"Corvan.Desktop", "Acme"};
};

TEST_F(TrayPromptTest, FirstCloseShowsTheToastOnce) {
  // The first close shows the toast and stores the flag as DWORD 1; the second close finds the
  // flag and shows nothing more.
  EXPECT_EQ(close_window().value(), true);
  ASSERT_EQ(notifier_->shown.size(), 1u);
  EXPECT_EQ(notifier_->shown[0].app_id, "Corvan.Desktop");
  EXPECT_EQ(notifier_->shown[0].toast_xml, show_close_to_tray_toast("Acme").value());
  const auto flag = stored(kShown);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->type, platform::RegistryType::kDword);
  EXPECT_EQ(flag->data, dword(1));

  EXPECT_EQ(close_window().value(), false);
  EXPECT_EQ(notifier_->shown.size(), 1u);
}

TEST_F(TrayPromptTest, StoredFlagsDecide) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> shown_flag;
    std::optional<std::uint32_t> skip_flag;
    bool shows;
  };
  // "skip any non-zero" sets only the second byte, so that flag counts as set even though its low
  // byte is 0. "already shown" uses 2 to prove the stored flag is left as it is rather than
  // rewritten to 1.
  const Case cases[] = {
      {"no flags", std::nullopt, std::nullopt, true},
      {"both zero", 0, 0, true},
      {"skip set", std::nullopt, 1, false},
      {"skip any non-zero", 0, 0x100, false},
      {"already shown", 2, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the home directory wipes the hive, so each case starts with no flags.
    fs::remove_all(dir_);
    notifier_->shown.clear();
    if (c.shown_flag) put(kShown, platform::RegistryType::kDword, dword(*c.shown_flag));
    if (c.skip_flag) put(kSkip, platform::RegistryType::kDword, dword(*c.skip_flag));

    EXPECT_EQ(close_window().value(), c.shows);
    EXPECT_EQ(notifier_->shown.size(), c.shows ? 1u : 0u);
    const auto flag = stored(kShown);
    // A case that shows must have written the flag as 1, and a case that doesn't show never writes
    // it.
    if (c.shows) {
      EXPECT_EQ(flag->data, dword(1));
    } else if (c.shown_flag) {
      EXPECT_EQ(flag->data, dword(*c.shown_flag));  // left as it was
    } else {
      EXPECT_FALSE(flag);
    }
  }
}

TEST_F(TrayPromptTest, UnreadableFlagIsAnError) {
  struct Case {
    std::string_view name;
    platform::RegistryType type;
    std::vector<std::uint8_t> data;
  };
  // String-typed flags of either name and a three-byte DWORD are all refused, and any one
  // unreadable flag blocks the toast.
  const Case cases[] = {
      {kShown, platform::RegistryType::kString, {'1', 0, 0, 0}},
      {kSkip, platform::RegistryType::kString, {'1', 0, 0, 0}},
      {kShown, platform::RegistryType::kDword, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    put(c.name, c.type, c.data);
    auto result = close_window();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("read prompt state: "));
    // The error text ends with the system error's parenthesised number.
    EXPECT_THAT(result.error(), ::testing::EndsWith(")"));
    EXPECT_TRUE(notifier_->shown.empty());
  }
  // Runs against the hive left by the last case, whose three-byte value gives the size-mismatch
  // error.
  EXPECT_EQ(get_registry_dword(registry_, kTrayPromptKey, kShown).error(),
            "read prompt state: The registry value's size does not match its type. (os error 1629)");
}

TEST_F(TrayPromptTest, FailedShowLeavesTheFlagUnset) {
  // A notifier failure carries its code and message into the error text, after the step's prefix.
  notifier_->error = platform::ToastFailure{static_cast<std::int32_t>(0x803E0105u), "The notification platform is unavailable."};
  EXPECT_EQ(close_window().error(),
            "show close notification: The notification platform is unavailable. (0x803E0105)");
  // Because the show failed, the flag stays unset and the next close shows the toast again.
  EXPECT_FALSE(stored(kShown));

  notifier_->error.reset();
  EXPECT_EQ(close_window().value(), true);
  EXPECT_EQ(notifier_->shown.size(), 1u);
}

TEST_F(TrayPromptTest, FailedSaveAfterShowIsReportedAndShownAgainNextTime) {
  // A value is written first so the hive exists and stays readable once writes are blocked.
  put("Other", platform::RegistryType::kDword, dword(0));
  // The hive stays readable, but no change can be written: a folder holds the name of the
  // file a change is written to first.
  const fs::path temp = platform::atomic_temp_path(registry_.file());
  fs::create_directories(temp / "inner");

  auto result = close_window();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("save prompt state: "));
  EXPECT_THAT(result.error(), ::testing::HasSubstr("(os error 21)"));
  // The toast went out before the save failed, so it was recorded but the flag was not stored.
  EXPECT_EQ(notifier_->shown.size(), 1u);
  EXPECT_FALSE(stored(kShown));

  fs::remove_all(temp);
  // With writes working again, the unsaved flag means the toast is shown a second time.
  EXPECT_EQ(close_window().value(), true);
  EXPECT_EQ(notifier_->shown.size(), 2u);
}

TEST_F(TrayPromptTest, RegistryDwordHelpers) {
  // A missing key reads as not set; the first write creates it.
  EXPECT_EQ(get_registry_dword(registry_, kTrayPromptKey, "QuitPromptShown").value(), false);
  ASSERT_TRUE(set_registry_dword(registry_, kTrayPromptKey, "QuitPromptShown"));
  EXPECT_EQ(get_registry_dword(registry_, kTrayPromptKey, "QuitPromptShown").value(), true);
  EXPECT_EQ(stored("QuitPromptShown")->data, dword(1));

  // A ".." component in the key is refused when the key is opened, before any value is written.
  EXPECT_EQ(set_registry_dword(registry_, "Software\\..\\Tray", "QuitPromptShown").error(),
            "open prompt state: The parameter is incorrect. (os error 87)");
  // The explicit length keeps the embedded NUL; the key itself opens, so the name is refused only
  // at the save step.
  EXPECT_EQ(set_registry_dword(registry_, kTrayPromptKey, std::string_view("Bad\0Name", 8)).error(),
            "save prompt state: The parameter is incorrect. (os error 87)");
}

TEST_F(TrayPromptTest, PoisonedLockRefusesEveryPrompt) {
  // The threadsafe style re-runs the test binary for the child, so the child builds its own
  // fixture and hive before the block runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lock is process-wide: poison it in a child process only.
  EXPECT_EXIT(
      {
        try {
          // The guard is left by a throw while it is held, which the test expects to poison the
          // lock for every later prompt.
          auto guard = prompt_state_lock().lock();
          throw std::runtime_error("prompt holder failed");
        } catch (const std::runtime_error&) {
        }
        auto result = close_window();
        const bool refused = !result && result.error() == "prompt state lock poisoned";
        std::exit(refused && notifier_->shown.empty() && !stored(kShown) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The current user's hive, found through the data directory.
class CurrentUserTrayPromptsTest : public ::testing::Test {
 protected:
  // These are the variables this fixture changes; SetUp saves each one and TearDown puts it back.
  static constexpr const char* kVariables[] = {"CORVAN_SERVICE_DATA_DIR", "XDG_DATA_HOME", "HOME"};

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // An absent variable is recorded as nullopt, so TearDown unsets it rather than setting it to
      // an empty value.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  util::TempDir temp_{"tolv-tray-user"};
  fs::path dir_ = temp_ / "home";
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(CurrentUserTrayPromptsTest, ShowsThroughTheDesktopNotifier) {
  ::setenv("CORVAN_SERVICE_DATA_DIR", dir_.c_str(), 1);
  // With the data-directory variable pointed at the temporary home, the hive lands at
  // dir_/registry/HKEY_CURRENT_USER, which the test reopens below.
  auto prompts = current_user_tray_prompts();
  ASSERT_TRUE(prompts);
  // The capture is created before the show so that the notifier's log line falls within it.
  logging::CaptureSink capture;
  EXPECT_EQ(prompts->update_tray_prompt_state(kTrayPromptKey, {"Corvan.Desktop", "Acme"}).value(), true);
  auto events = capture.find("desktop notification shown");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::kInfo);
  EXPECT_EQ(events[0].field("app_id"), "Corvan.Desktop");

  platform::Registry hive(dir_ / "registry" / "HKEY_CURRENT_USER");
  EXPECT_EQ(get_registry_dword(hive, kTrayPromptKey, kShown).value(), true);
}

TEST_F(CurrentUserTrayPromptsTest, NoneWithoutADataDirectory) {
  // With none of the variables set, no hive can be located and the factory gives null instead of a
  // TrayPrompts.
  for (const char* name : kVariables) ::unsetenv(name);
  EXPECT_EQ(current_user_tray_prompts(), nullptr);
}

}  // namespace
}  // namespace tolv::tray
