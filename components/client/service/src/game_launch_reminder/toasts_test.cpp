/*
 * Checks the exact XML of both toasts, then how showing and activating them behaves, through the
 * shared reminder fixture's fake notifier and recorder. ShowToasts starts a one-thread runtime, so
 * activations spawned on its executor run while a test polls for their outcome.
 */
#include <gtest/gtest.h>

#include "game_launch_reminder/reminder_test_support.hpp"
#include "logging/capture.hpp"
#include "main/routines/routines.hpp"
#include "rt/runtime.hpp"

namespace tolv::game_launch_reminder {
namespace {

using namespace test::interactions;

namespace fs = std::filesystem;

// Pins the full element order and escaping: actions follow visual inside toast, "&" in an
// attribute becomes "&amp;", and the recovery toast's apostrophe appears as its three UTF-8 bytes.
TEST(ReminderToasts, ElementTrees) {
  EXPECT_EQ(launch_reminder_toast("Tolv", "file:///opt/Tolv/notification/hero.png", true).to_xml(),
            "<toast duration=\"long\"><visual><binding template=\"ToastGeneric\">"
            "<image placement=\"hero\" src=\"file:///opt/Tolv/notification/hero.png\" alt=\"Tolv logo\"/>"
            "<text id=\"1\">Turn on Tolv tunneling for this CS2 session?</text>"
            "<text id=\"2\">Your CS2 session can be improved by enabling Tolv.</text>"
            "</binding></visual>"
            "<actions><action content=\"Turn on Tolv\" arguments=\"turn_on\"/></actions></toast>");
  const std::string without = launch_reminder_toast("A&B", "file:///x", false).to_xml();
  EXPECT_EQ(without.find("<actions>"), std::string::npos);
  EXPECT_NE(without.find("alt=\"A&amp;B logo\""), std::string::npos);
  EXPECT_EQ(capture_recovery_toast("Tolv").to_xml(),
            "<toast><visual><binding template=\"ToastGeneric\">"
            "<text id=\"1\">Tolv couldn\xE2\x80\x99t turn on</text>"
            "<text id=\"2\">Open Tolv to finish setup.</text>"
            "</binding></visual></toast>");
}

class ShowToasts : public ::testing::Test, protected test::ReminderFixture {
 protected:
  // Started before any test body runs, because the launch reminder's activation handler spawns
  // onto this runtime's executor.
  ShowToasts() { runtime_.start(); }
  rt::Runtime runtime_{1};
};

// Each case bends a fresh copy of the fixture's context, or the hero file, and expects the
// matching early return.
TEST_F(ShowToasts, ReminderFailures) {
  struct Case {
    const char* label;
    std::function<void(LaunchReminderContext&)> bend;
    std::string error;
  };
  const fs::path hero = ui_dir() / "notification" / "hero.png";
  // Case order matters. "hero a folder" leaves a directory at the hero's path, which "hero
  // missing" then removes (fs::remove takes an empty folder), so the hero is absent after the
  // loop.
  const Case cases[] = {
      {"no UI", [](LaunchReminderContext& c) { c.ui_executable.reset(); }, "notification UI executable is unavailable"},
      {"no folder", [](LaunchReminderContext& c) { c.ui_executable = "tolv.exe"; },
       "notification resource directory is unavailable"},
      {"hero a folder", [&](LaunchReminderContext&) { fs::remove(hero); fs::create_directory(hero); },
       "notification hero is missing: " + hero.string()},
      {"hero missing", [&](LaunchReminderContext&) { fs::remove(hero); }, "notification hero is missing: " + hero.string()},
  };
  for (const Case& c : cases) {
    auto context = this->context();
    c.bend(context);
    auto shown = show_launch_reminder_toast(context, true, runtime_.executor());
    ASSERT_FALSE(shown) << c.label;
    EXPECT_EQ(shown.error(), c.error) << c.label;
  }
  // None of the failures reached the notifier, as the order of checks promises.
  EXPECT_TRUE(notifier_->shown().empty());

  // The hero is written back so that every check passes and the notifier's refusal is what fails.
  std::ofstream(hero) << "png";
  notifier_->set_failure(platform::ToastOperation::Show, platform::ToastFailure{-2147467259, "Unspecified error"});
  auto refused = show_launch_reminder_toast(context(), true, runtime_.executor());
  ASSERT_FALSE(refused);
  // The notifier's failure appears through its display() text, under the "show launch reminder: "
  // prefix.
  EXPECT_EQ(refused.error(), "show launch reminder: Unspecified error (0x80004005)");
}

// Activates the shown toast in three ways, then waits for the spawned activations.
TEST_F(ShowToasts, ReminderActivations) {
  ASSERT_TRUE(show_launch_reminder_toast(context(), true, runtime_.executor()));
  const auto shown = notifier_->last_shown();
  ASSERT_TRUE(shown);
  // The app id and XML given to the notifier come from the fixture's context and the hero file URL
  // built from it.
  EXPECT_EQ(shown->app_id, "tolv.desktop");
  EXPECT_EQ(shown->toast_xml,
            launch_reminder_toast("Tolv", *main::file_url_of_path(ui_dir() / "notification" / "hero.png"), true).to_xml());

  // A click on the body: nothing.
  ASSERT_TRUE(notifier_->activate(0, std::string()));
  // Unreadable arguments: the desktop UI, no analytics.
  ASSERT_TRUE(notifier_->activate(0, std::unexpected(platform::ToastFailure{1, "gone"})));
  // The button: a silent activation (capture is on already here).
  state_->control().set_target_capture_applied(true);
  // Only this activation carries kTurnOnArguments. With capture already applied, the test expects
  // it to report "already_enabled".
  ASSERT_TRUE(notifier_->activate(0, std::string(kTurnOnArguments)));
  // Activations run on the runtime's thread, so the test polls every 2 ms, up to a 10 s deadline,
  // for two events and one UI open instead of sleeping a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((recorded_->take_events().size() < 2 || recorded_->opens() < 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One open only: the body click opens nothing, and the single open comes from the
  // unreadable-arguments activation.
  EXPECT_EQ(recorded_->opens(), 1u);
  EXPECT_EQ(recorded_->take_events(),
            (std::vector<InteractionOutcome>{
                Requested{},
                Succeeded{"already_enabled"}}));
}

// A recovery toast's click opens the UI whatever its arguments. A failed open and a failed show
// each produce one WARN carrying the error text.
TEST_F(ShowToasts, RecoveryToastOpensTheUi) {
  logging::CaptureSink capture;
  show_capture_recovery_toast(context());
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].toast_xml, capture_recovery_toast("Tolv").to_xml());
  // The recorder makes the next open fail, so the warning from open_ui_or_warn can be checked.
  recorded_->open_failure = "UI executable unavailable";
  ASSERT_TRUE(notifier_->activate(0, std::string()));
  EXPECT_EQ(recorded_->opens(), 1u);
  EXPECT_EQ(capture.find("notification ui open failed").at(0).field("error"), "UI executable unavailable");

  // With the notifier refusing, show_capture_recovery_toast returns normally and only logs.
  notifier_->set_failure(platform::ToastOperation::Show, platform::ToastFailure{-2147467259, "Unspecified error"});
  show_capture_recovery_toast(context());
  EXPECT_EQ(capture.find("capture enable recovery notification failed").at(0).field("error"),
            "show recovery notification: Unspecified error (0x80004005)");
}

}  // namespace
}  // namespace tolv::game_launch_reminder
