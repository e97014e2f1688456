/*
 * Drives TrayWindow through a headless tray platform, a manual clock, a real state store and a
 * registry hive in a temporary directory. The tests check the icon, timer, menu, UI opening, quit
 * prompt and teardown through the platform's recorded state and the captured log records. Most
 * tests call handle directly on the test thread through send, so an event's effects are visible as
 * soon as it returns. The few tests that exercise run or the spawned thread poll the platform
 * against a generous deadline. Each started() call builds a fresh window over the same host, state
 * and registry.
 */
#include "tray/tray_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "platform/atomic_file.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "tray/tray_prompt.hpp"
#include "util/temp_dir.hpp"

namespace tolv::tray {
namespace {

using namespace std::chrono_literals;
using platform::HeadlessTrayPlatform;
using platform::TrayEvent;
using platform::TrayMenuItem;
using tunnel_icon::TrayIconMode;
using Kind = TrayEvent::Kind;

class TrayWindowTest : public ::testing::Test {
 protected:
  // open_ui records every call, failing ones included, so tests can count attempts; it fails with
  // open_error while that is set.
  TrayWindowTest() {
    inputs.platform = host;
    inputs.ui_exe = std::filesystem::path("/opt/tolv/tolv-ui");
    inputs.state = state;
    // Reads the atomic at each call, so tests sign in and out by assigning it.
    inputs.signed_in = [this] { return signed_in.load(); };
    inputs.open_ui = [this](const std::optional<std::filesystem::path>& exe) -> std::expected<void, std::string> {
      opened.push_back(exe);
      if (open_error) return std::unexpected(*open_error);
      return {};
    };
    inputs.registry = registry;
    inputs.shutdown = shutdown;
    inputs.clock = clock;
    inputs.brand = "Acme";
  }

  // The earlier window, if any, is destroyed before the new one starts; both share the host
  // platform.
  TrayWindow& started() {
    window = std::make_unique<TrayWindow>(inputs);
    auto ok = window->start();
    EXPECT_TRUE(ok) << ok.error();
    return *window;
  }
  // Bypasses run: the event is handled synchronously on the test thread.
  void send(Kind kind, std::uint32_t value = 0) { window->handle(TrayEvent{kind, value}); }
  // Walks the lifecycle up to intercepting. Target capture stays unapplied, so the icon remains
  // grey until a test applies it.
  void intercepting() {
    state::ClientConfig config;
    config.target_exe = "cs2.exe";
    ASSERT_TRUE(state->control().configure(std::move(config)));
    ASSERT_TRUE(state->control().set_preparing());
    ASSERT_TRUE(state->control().set_ready());
    ASSERT_TRUE(state->control().set_intercepting());
  }
  // A non-empty traffic session is what the quit tests use to put a game in progress.
  void route(std::int32_t route_state, std::string traffic_session = "") {
    state::ActiveRoute record;
    record.set_state(route_state);
    record.set_traffic_session_id(std::move(traffic_session));
    record.set_selected_at_ms(1);  // a selected route always has its time
    state->sessions().active_route().store(std::move(record));
  }
  // Written as a little-endian DWORD from the low byte only: 7 becomes {7, 0, 0, 0}.
  void set_flag(std::string_view name, std::uint32_t value = 1) {
    auto key = registry.create_key(kTrayPromptKey);
    ASSERT_TRUE(key);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), 0, 0, 0};
    ASSERT_TRUE(key->set_value(name, platform::RegistryType::kDword, bytes));
  }
  // A failed read counts as unset.
  bool flag(std::string_view name) { return get_registry_dword(registry, kTrayPromptKey, name).value_or(false); }
  const tunnel_icon::TrayIconFrames& frames() { return *window->frames(); }

  logging::CaptureSink capture;
  util::TempDir dir{"tolv-tray-window"};
  platform::Registry registry{dir.path() / "HKEY_CURRENT_USER"};
  std::shared_ptr<HeadlessTrayPlatform> host = std::make_shared<HeadlessTrayPlatform>(false);
  std::shared_ptr<state::ClientCoreState> state = state::new_client_core_state(7);
  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::atomic<bool> signed_in{false};
  std::vector<std::optional<std::filesystem::path>> opened;
  std::optional<std::string> open_error;
  rt::CancellationToken shutdown;
  TrayWindowInputs inputs;
  std::unique_ptr<TrayWindow> window;
};

TEST_F(TrayWindowTest, IconFollowsModesWithTheirPeriodsAndAnimationSteps) {
  started();
  // Before any tick: grey, the slow period, and the brand as the tool tip.
  EXPECT_EQ(window->mode(), TrayIconMode::Greyscale);
  EXPECT_EQ(host->shown_icon(), frames().greyscale.handle());
  EXPECT_EQ(host->timer_period(), 250ms);
  EXPECT_EQ(host->tool_tip(), u"Acme");
  EXPECT_EQ(capture.find("service tray ready").at(0).field("ui_exe"), "/opt/tolv/tolv-ui");

  intercepting();
  route(state::kActiveRouteDirect);
  send(Kind::Timer);
  EXPECT_EQ(host->shown_icon(), frames().greyscale.handle()) << "capture not applied: grey";
  state->control().set_target_capture_applied(true);
  // The 500 ms advance has no effect on the frame: the mode change in this tick restarts the
  // animation.
  clock->advance(500ms);
  send(Kind::Timer);
  EXPECT_EQ(window->mode(), TrayIconMode::AmberRunning);
  EXPECT_EQ(host->timer_period(), 60ms);
  EXPECT_EQ(host->shown_icon(), frames().amber[0].handle()) << "a mode change starts at step 0";
  // Elapsed time since the mode change: 59 ms is step 0, 60 ms is step 1, and 180 ms is step 3.
  // 1920 ms is 32 periods, which the test expects to wrap back to step 0; 1980 ms is step 1 again.
  for (const auto& [advance, step] : {std::pair{59ms, 0U}, {1ms, 1U}, {120ms, 3U}, {1740ms, 0U}, {60ms, 1U}}) {
    clock->advance(advance);
    send(Kind::Timer);
    EXPECT_EQ(host->shown_icon(), frames().amber[step].handle()) << step;
  }

  clock->advance(130ms);
  // Another mode change restarts at step 0, whatever time has passed.
  route(state::kActiveRouteOverlay);
  send(Kind::Timer);
  EXPECT_EQ(host->shown_icon(), frames().blue[0].handle());
  EXPECT_EQ(host->timer_period(), 60ms);
  // Route state 0 gives Unchanged: the source icon and the slow period.
  route(0);
  send(Kind::Timer);
  EXPECT_EQ(host->shown_icon(), window->source_icon()) << "waiting: the plain icon";
  EXPECT_EQ(host->timer_period(), 250ms);
  // A failed change is warned once until one succeeds.
  route(state::kActiveRouteDirect);
  host->set_failure(HeadlessTrayPlatform::Operation::ModifyIcon, "icon host gone");
  // The first of these ticks changes the mode and sets the animation start. Every modify fails, so
  // the shown icon stays the source icon and only one warning is logged.
  for (int i = 0; i < 3; ++i) {
    clock->advance(60ms);
    send(Kind::Timer);
  }
  EXPECT_EQ(host->shown_icon(), window->source_icon());
  EXPECT_EQ(capture.find("tray icon update failed").size(), 1U);
  host->set_failure(HeadlessTrayPlatform::Operation::ModifyIcon, std::nullopt);
  // 180 ms after the mode change, so the first successful modify shows step 3.
  clock->advance(60ms);
  send(Kind::Timer);
  EXPECT_EQ(host->shown_icon(), frames().amber[3].handle());

  // A stopping lifecycle is not live, so the icon turns grey again.
  ASSERT_TRUE(state->control().set_stopping());
  send(Kind::Timer);
  EXPECT_EQ(host->shown_icon(), frames().greyscale.handle());
}

TEST_F(TrayWindowTest, ShutdownTokenEndsTheLoopAtTheNextTick) {
  // run on another thread. A timer period appears only once start has set the timer, so the loop
  // below waits for start to finish.
  auto ran = std::async(std::launch::async, [&] { return TrayWindow(inputs).run(); });
  while (!host->timer_period()) std::this_thread::yield();
  shutdown.cancel();
  // The tick sees the cancelled token and destroys the window. Destroyed then clears the icon and
  // menu and ends run.
  host->post(TrayEvent{Kind::Timer, 0});
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  EXPECT_EQ(host->shown_icon(), nullptr) << "the icon is removed";
  EXPECT_TRUE(host->menu().empty());
  EXPECT_FALSE(host->window_exists());
}

// A still icon holds the timer; a change of what the mode is computed from, or of the
// shutdown token, lets it go. An animation or a failed change keeps it running.
TEST_F(TrayWindowTest, TimerIsHeldWhileTheIconIsSettledAndReleasedByAChange) {
  started();
  // start sets the timer but never holds it; only a tick can.
  EXPECT_FALSE(host->timer_held()) << "the first tick comes a period after the start";
  send(Kind::Timer);
  EXPECT_TRUE(host->timer_held()) << "grey and nothing changed";
  intercepting();
  // Moving the lifecycle triggers the hook, which releases the held timer.
  EXPECT_FALSE(host->timer_held()) << "the lifecycle moved";
  send(Kind::Timer);
  EXPECT_TRUE(host->timer_held()) << "still grey: capture not applied";
  state->control().set_target_capture_applied(true);
  EXPECT_FALSE(host->timer_held());
  send(Kind::Timer);
  // Unchanged is a still mode, so the tick holds the timer again.
  EXPECT_EQ(window->mode(), TrayIconMode::Unchanged);
  EXPECT_TRUE(host->timer_held());
  // A route publication alone, with the mode unchanged, still releases.
  state->sessions().publish_waiting_active_route();
  EXPECT_FALSE(host->timer_held()) << "an active route publication";

  route(state::kActiveRouteDirect);
  send(Kind::Timer);
  EXPECT_EQ(window->mode(), TrayIconMode::AmberRunning);
  EXPECT_FALSE(host->timer_held()) << "an animation ticks";
  // The switch to Unchanged needs a modify, and it fails. tick reports busy, so the timer stays
  // free.
  route(0);
  host->set_failure(HeadlessTrayPlatform::Operation::ModifyIcon, "icon host gone");
  send(Kind::Timer);
  EXPECT_FALSE(host->timer_held()) << "a failed change is tried again at the next tick";
  host->set_failure(HeadlessTrayPlatform::Operation::ModifyIcon, std::nullopt);
  send(Kind::Timer);
  EXPECT_EQ(host->shown_icon(), window->source_icon());
  EXPECT_TRUE(host->timer_held());
  // Cancelling the token goes through the same hook.
  shutdown.cancel();
  EXPECT_FALSE(host->timer_held()) << "the shutdown token";
}

TEST_F(TrayWindowTest, ShutdownEndsALoopWhoseTimerIsHeld) {
  // Replaces both the fixture's host and the window's platform, so the checks below read the
  // running window's platform.
  inputs.platform = host = std::make_shared<HeadlessTrayPlatform>(true);
  auto ran = std::async(std::launch::async, [&] { return TrayWindow(inputs).run(); });
  // Fault net only: the first tick holds the timer after 250 ms.
  for (int i = 0; i < 3000 && !host->timer_held(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(host->timer_held());
  // The hook releases the held timer, and the next tick sees the token and ends the window.
  shutdown.cancel();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  EXPECT_FALSE(host->window_exists());
}

TEST_F(TrayWindowTest, NeverHoldsTheStateAliveAndEndsOnceItIsGone) {
  started();
  const std::weak_ptr<state::ClientCoreState> watched = state;
  // Drops the only owning reference; the window held a weak one.
  state.reset();
  EXPECT_TRUE(watched.expired()) << "the tray keeps no reference of its own";
  // The tick finds the state gone and destroys the window.
  send(Kind::Timer);
  EXPECT_FALSE(host->window_exists());
}

TEST_F(TrayWindowTest, MenuFollowsSignInCaptureAndLifecycle) {
  started();
  const TrayMenuItem open{kMenuOpen, "Open Acme"};
  const TrayMenuItem separator{};
  const TrayMenuItem quit{kMenuQuit, "Quit"};
  // Signed out, so there is no capture item.
  EXPECT_EQ(host->menu(), (std::vector<TrayMenuItem>{open, separator, quit}));

  signed_in = true;
  // The right click rebuilds the menu before showing it. The capture item appears at position 1,
  // greyed because the lifecycle is not live.
  send(Kind::Notify, kMouseRightUp);
  EXPECT_EQ(host->menus_shown(), 1U);
  EXPECT_EQ(host->menu(), (std::vector<TrayMenuItem>{open, {kMenuResume, "Resume", true}, separator, quit}))
      << "greyed outside running, ready and intercepting";
  send(Kind::Command, kMenuResume);
  EXPECT_EQ(state->capture().current_target_capture(), state::TargetProcessCapture::Enabled) << "ignored while greyed";

  intercepting();
  state->control().set_target_capture_applied(true);
  // Live and applied: Pause, enabled.
  send(Kind::Notify, kMouseRightUp);
  EXPECT_EQ(host->menu(), (std::vector<TrayMenuItem>{open, {kMenuPause, "Pause", false}, separator, quit}));
  send(Kind::Command, kMenuPause);
  EXPECT_EQ(state->capture().current_target_capture(), state::TargetProcessCapture::Disabled);

  // Resume while the request is already enabled but capture is not applied: applied again.
  ASSERT_TRUE(state->capture().request_target_capture(state::TargetProcessCapture::Enabled));
  state->control().set_target_capture_applied(false);
  auto capture_watch = state->capture().subscribe_target_capture();
  // Clears the watch, so only the Resume below can mark it changed.
  capture_watch.mark_seen();
  send(Kind::Command, kMenuResume);
  EXPECT_TRUE(capture_watch.has_changed()) << "reapplied";

  signed_in = false;
  // Signed out again: the capture item is removed.
  send(Kind::Notify, kMouseRightUp);
  EXPECT_EQ(host->menu(), (std::vector<TrayMenuItem>{open, separator, quit}));

  signed_in = true;
  host->set_failure(HeadlessTrayPlatform::Operation::UpdateMenu, "menu gone (os error 1401)");
  send(Kind::Notify, kMouseRightUp);
  // Menus were shown by the right clicks at 755, 764 and 778; this failed update adds none, so the
  // count stays 3.
  EXPECT_EQ(host->menus_shown(), 3U) << "no menu shown after a failed update";
  EXPECT_EQ(capture.find("tray menu update failed").at(0).field("error"), "update capture menu: menu gone (os error 1401)");
}

TEST_F(TrayWindowTest, ClicksOpenTheUiAtMostOnceASecond) {
  started();
  send(Kind::Notify, kMouseLeftUp);
  clock->advance(450ms);
  // 0.45 s after the first click: held back, and the hold-back time moves to now.
  send(Kind::Notify, kMouseLeftDoubleClick);
  clock->advance(450ms);
  // Again 0.45 s after the last click, so this is held back too.
  send(Kind::Command, kMenuOpen);
  EXPECT_EQ(opened.size(), 1U) << "three clicks in 0.9 s";
  // Exactly 1 s after the last click, which is not under the hold-back window, so this opens.
  clock->advance(1s);
  send(Kind::Notify, kMouseLeftUp);
  EXPECT_EQ(opened.size(), 2U);
  EXPECT_EQ(opened.back(), std::filesystem::path("/opt/tolv/tolv-ui"));

  open_error = "spawn UI executable /opt/tolv/tolv-ui: No such file or directory (os error 2)";
  clock->advance(1s);
  send(Kind::Notify, kMouseLeftUp);
  // The failure cleared the throttle, so this second immediate click tries again.
  send(Kind::Notify, kMouseLeftUp);
  EXPECT_EQ(opened.size(), 4U) << "after a failed open the next click tries at once";
  EXPECT_EQ(capture.find("tray ui open failed").at(0).field("error"), *open_error);
  clock->advance(1s);
  send(Kind::Notify, 0x200);  // a mouse move opens nothing
  EXPECT_EQ(opened.size(), 4U);
}

TEST_F(TrayWindowTest, QuitAsksOnceAndAConfirmedQuitCancelsTheShutdownToken) {
  started();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::int32_t answer;
    std::size_t dialogs;  // shown by this case
    bool quits;
  };
  // The cases run in order and share one registry. Each arranges its flags on top of what the case
  // before it left.
  const Case cases[] = {
      {"closed", [] {}, platform::kTrayDialogCancelled, 1, false},
      {"already asked", [] {}, kQuitButton, 0, true},
      {"reset, button", [&] { set_flag("QuitPromptShown", 0); }, kQuitButton, 1, true},
      {"skip", [&] { set_flag("QuitPromptShown", 0); set_flag("SkipQuitConfirmation", 7); }, 0, 0, true},
      {"skip active game", [&] { set_flag("SkipQuitConfirmation", 0); set_flag("SkipActiveGameQuitConfirmation"); }, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // A fresh token for each case, since a confirmed quit cancels the one before.
    shutdown = rt::CancellationToken{};
    inputs.shutdown = shutdown;
    started();
    host->set_dialog_answer([&](const platform::TrayQuitDialog&) { return c.answer; });
    const std::size_t before = host->dialogs().size();
    send(Kind::Command, kMenuQuit);
    EXPECT_EQ(host->dialogs().size() - before, c.dialogs);
    EXPECT_EQ(shutdown.is_cancelled(), c.quits);
    // A shown dialog always saves the flag, whatever the answer.
    EXPECT_TRUE(flag("QuitPromptShown") || c.dialogs == 0);
  }
  // The first recorded dialog comes from the "closed" case, shown with no game in progress.
  const platform::TrayQuitDialog first = host->dialogs().front();
  EXPECT_EQ(first.window_title, "Acme");
  EXPECT_EQ(first.title, "Quit Acme completely?");
  EXPECT_EQ(first.button, "Quit Acme");
  EXPECT_EQ(first.button_id, 101U);
  EXPECT_EQ(first.icon, platform::TrayDialogIcon::Information);
  EXPECT_TRUE(capture.find("tray quit confirmation failed").empty());
}

TEST_F(TrayWindowTest, QuitDuringAGameWarnsAndFailuresKeepTheServiceRunning) {
  started();
  // An overlay route with a traffic session puts a game in progress.
  route(state::kActiveRouteOverlay, "ts-1");
  send(Kind::Command, kMenuQuit);
  ASSERT_EQ(host->dialogs().size(), 1U);
  EXPECT_EQ(host->dialogs()[0].title, "Quit Acme during your game?");
  EXPECT_EQ(host->dialogs()[0].icon, platform::TrayDialogIcon::Warning);

  // A Quit chosen while the dialog is open is ignored, never waiting on the lock this thread holds.
  set_flag("QuitPromptShown", 0);
  // The nested Quit arrives while the dialog is open. quit_dialog_open_ makes it return without a
  // second dialog, and the outer answer still quits.
  host->set_dialog_answer([&](const platform::TrayQuitDialog&) {
    send(Kind::Command, kMenuQuit);
    return kQuitButton;
  });
  send(Kind::Command, kMenuQuit);
  EXPECT_EQ(host->dialogs().size(), 2U);
  EXPECT_TRUE(shutdown.is_cancelled());

  struct Failure {
    const char* what;
    std::function<void()> arrange;
    std::string error_start;
  };
  // Stored as a string, so the flag read fails.
  const std::uint8_t text[] = {'1', 0, 0, 0};
  const Failure failures[] = {
      {"string flag",
       [&] {
         ASSERT_TRUE(registry.create_key(kTrayPromptKey)->set_value("QuitPromptShown", platform::RegistryType::kString, text));
       },
       "read prompt state: "},
      {"dialog", [&] {
         set_flag("QuitPromptShown", 0);
         host->set_failure(HeadlessTrayPlatform::Operation::Dialog, "HRESULT 0x80070005");
       },
       "show tray quit dialog: HRESULT 0x80070005"},
      {"flag not saved after the button",
       [&] {
         host->set_failure(HeadlessTrayPlatform::Operation::Dialog, std::nullopt);
         host->set_dialog_answer([](const platform::TrayQuitDialog&) { return kQuitButton; });
         // The hive stays readable, but no change can be written: a folder holds the name of
         // the file a change is written to first.
         std::filesystem::create_directories(platform::atomic_temp_path(registry.file()) / "inner");
       },
       "save prompt state: "},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    shutdown = rt::CancellationToken{};
    inputs.shutdown = shutdown;
    // Built before arrange, so these failures hit a window that has already started.
    started();
    f.arrange();
    capture.clear();
    send(Kind::Command, kMenuQuit);
    // Each failure keeps the service running and logs one warning under the window's target.
    EXPECT_FALSE(shutdown.is_cancelled());
    const auto warned = capture.find("tray quit confirmation failed");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_TRUE(warned[0].field("error")->starts_with(f.error_start)) << *warned[0].field("error");
    EXPECT_EQ(warned[0].target, "tolv_service::service_tray::windows");
  }
}

TEST_F(TrayWindowTest, StartFailuresNameTheirStepAndAMissingIconFallsBack) {
  inputs.icon_path = dir.path() / "missing.ico";
  // 130 single-unit characters already exceed 127 units, so the cut lands at 127 whatever follows
  // them.
  inputs.brand = std::string(130, 'x') + "\xF0\x9F\x98\x80";
  started();
  // The missing icon file falls back to the stock icon, from which frames are still rendered.
  EXPECT_EQ(window->source_icon(), tunnel_icon::stock_application_icon());
  EXPECT_NE(window->frames(), nullptr);
  EXPECT_EQ(host->tool_tip().size(), 127U);

  struct Case {
    HeadlessTrayPlatform::Operation operation;
    std::string error;
  };
  for (const Case& c : {Case{HeadlessTrayPlatform::Operation::CreateWindow, "create tray window: e"},
                        Case{HeadlessTrayPlatform::Operation::CreateMenu, "create tray menu: e"},
                        Case{HeadlessTrayPlatform::Operation::AppendMenu, "append tray menu: e"},
                        Case{HeadlessTrayPlatform::Operation::AddIcon, "add tray icon: e"},
                        Case{HeadlessTrayPlatform::Operation::SetTimer, "start tray timer: e"}}) {
    // A fresh platform for each case, failing only the named step.
    auto failing = std::make_shared<HeadlessTrayPlatform>(false);
    failing->set_failure(c.operation, "e");
    inputs.platform = failing;
    TrayWindow broken(inputs);
    auto result = broken.start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Whichever step fails, nothing is left behind: no window and no icon.
    EXPECT_FALSE(failing->window_exists());
    EXPECT_EQ(failing->shown_icon(), nullptr);
  }
  // The thread's body logs the failure under the tray's own target.
  capture.clear();
  // inputs still points at the last case's platform, whose SetTimer fails.
  run_service_tray(inputs);
  const auto failed = capture.find("service tray failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].target, "tolv_service::service_tray");
  EXPECT_EQ(failed[0].field("error"), "start tray timer: e");
}

TEST_F(TrayWindowTest, ConfirmedQuitOnTheTrayThreadCancelsTheShutdownToken) {
  auto threaded = std::make_shared<HeadlessTrayPlatform>(true);
  threaded->set_dialog_answer([](const platform::TrayQuitDialog&) { return kQuitButton; });
  inputs.platform = threaded;
  inputs.clock = state::system_state_clock();
  // The dialog runs on the spawned thread; the platform answers it with the quit button.
  spawn_service_tray_thread(inputs);
  threaded->post(TrayEvent{Kind::Command, kMenuQuit});
  const auto give_up = std::chrono::steady_clock::now() + 30s;  // fault net only
  // Waits until the window and icon are gone and the token is cancelled, then checks that one
  // dialog was shown.
  while (threaded->window_exists() || threaded->shown_icon() != nullptr || !shutdown.is_cancelled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threaded->dialogs().size(), 1U);
}

}  // namespace
}  // namespace tolv::tray
