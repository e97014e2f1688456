/*
 * Runs the service's notification-area icon, its menu and the quit confirmation on one thread
 * against a TrayPlatform. start builds the window, menu, icon frames and timer in order, undoing
 * earlier steps when a later one fails. run then passes each platform event to handle, which
 * dispatches timer ticks, mouse notifications and menu commands. Each tick recomputes the icon
 * mode from the state store, picks an animation frame from the clock, and holds the timer when
 * nothing could change until Wakeups sees a watched generation or the shutdown token move. A
 * cancelled token or a state that is gone makes the next tick destroy the window, whose Destroyed
 * event removes the icon and menu and ends the loop.
 */
#include "tray/tray_window.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/log.hpp"
#include "rt/change_hook.hpp"
#include "rt/thread.hpp"
#include "state/sessions/active_traffic_session.hpp"
#include "state/client_core_state.hpp"
#include "state/watch_channel.hpp"
#include "tray/tray_prompt.hpp"
#include "tray/tray_texts.hpp"
#include "util/utf8.hpp"

namespace tolv::tray {
namespace {

using tunnel_icon::TrayIconMode;
using namespace std::chrono_literals;

// Log targets: window events use the first; run_service_tray and the thread spawn use the second.
constexpr std::string_view kWindows = "tolv_service::service_tray::windows";
constexpr std::string_view kTray = "tolv_service::service_tray";
// Registry value names under kTrayPromptKey; ask_quit quits without a dialog as soon as any one of
// the three reads as set.
constexpr std::string_view kQuitPromptShown = "QuitPromptShown";
constexpr std::string_view kSkipQuit = "SkipQuitConfirmation";
constexpr std::string_view kSkipActiveGameQuit = "SkipActiveGameQuitConfirmation";
// One animation step, and also the period that marks a mode as animated, which tick compares
// against.
constexpr auto kFramePeriod = 60ms;
// The most UTF-16 code units tool_tip keeps.
constexpr std::size_t kToolTipUnits = 127;

// Animated modes tick once per frame; the still modes only need to notice a mode change, so they
// tick every 250 ms.
std::chrono::milliseconds timer_period(TrayIconMode mode) {
  return mode == TrayIconMode::AmberRunning || mode == TrayIconMode::BluePulse ? kFramePeriod : 250ms;
}

// The lifecycles in which the icon may leave grey and the Resume or Pause item is enabled.
bool lifecycle_live(const state::ClientCoreState& state) {
  const state::ClientLifecycle lifecycle = state.control().lifecycle();
  return lifecycle == state::ClientLifecycle::Running || lifecycle == state::ClientLifecycle::Ready ||
         lifecycle == state::ClientLifecycle::Intercepting;
}

// The brand in UTF-16, cut to 127 code units without splitting a character.
std::u16string tool_tip(std::string_view brand) {
  std::u16string out;
  // A brand that fails to decode yields an empty tool tip rather than an error.
  for (const char32_t c : util::decode_utf8(util::utf8_lossy(brand)).value_or(std::u32string{})) {
    // Code points from U+10000 up need a surrogate pair. The size check runs before appending, so
    // a pair is never split at the limit: with 126 units used, a two-unit character ends the loop.
    const std::size_t units = c >= 0x10000 ? 2 : 1;
    if (out.size() + units > kToolTipUnits) break;
    if (units == 2) {
      // UTF-16 surrogate split: c = 0x10000 gives 0xD800 then 0xDC00; c = 0x10400 gives 0xD801
      // then 0xDC00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace

TrayIconMode tray_icon_mode(const state::ClientCoreState& state) {
  if (!state.control().target_capture_applied() || !lifecycle_live(state)) return TrayIconMode::Greyscale;
  // The loaded route is dereferenced without a null check, so this relies on the store always
  // holding a route.
  const auto route = state.sessions().active_route().load();
  if (route->state() == state::kActiveRouteDirect) return TrayIconMode::AmberRunning;
  if (route->state() == state::kActiveRouteOverlay) return TrayIconMode::BluePulse;
  return TrayIconMode::Unchanged;
}

bool game_in_progress(const state::ClientCoreState& state) { return state::active_traffic_session(state).has_value(); }

// What the icon's mode is computed from, and the shutdown token: a change of any wakes a
// timer held while the ticks would find nothing to do.
struct TrayWindow::Wakeups {
  // Every source is registered with one hook whose callback is on_change. The receivers are
  // declared before the hook, so the hook is destroyed first and never outlives them.
  Wakeups(platform::TrayPlatform& tray, state::ClientCoreState& state, const rt::CancellationToken& shutdown)
      : platform(tray),
        lifecycle(state.control().lifecycle_generation().subscribe()),
        active_route(state.sessions().active_route_generation().subscribe()),
        hook([this] { on_change(); }) {
    hook.add(shutdown);
    hook.add(lifecycle);
    hook.add(active_route);
  }

  // Runs on whichever thread changes the store or cancels the token. changed is set first so a
  // hold racing with it sees the change. The exchange lets only one side release a given hold,
  // whether this one or hold_timer_while_settled.
  void on_change() {
    changed.store(true);
    if (holding.exchange(false)) platform.release_timer();
  }

  platform::TrayPlatform& platform;
  std::atomic<bool> changed{false};
  // True only between a hold in hold_timer_while_settled and the first release that clears it.
  std::atomic<bool> holding{false};
  // Kept: the store counts these changes only while someone receives them.
  state::WatchReceiver<std::uint64_t> lifecycle;
  state::WatchReceiver<std::uint64_t> active_route;
  rt::ChangeHook hook;
};

TrayWindow::TrayWindow(TrayWindowInputs inputs) : in_(std::move(inputs)) {}

// Defined here, where Wakeups is complete, because destroying a unique_ptr needs the full type.
TrayWindow::~TrayWindow() = default;

// A failure undoes every step already done, in reverse order: menu and window through
// fail_with_menu, and the icon as well once it was added. A failed start therefore leaves no
// window or icon behind.
std::expected<void, std::string> TrayWindow::start() {
  platform::TrayPlatform& p = *in_.platform;
  if (auto created = p.create_window(); !created) return std::unexpected("create tray window: " + created.error());
  if (auto menu = p.create_menu(); !menu) {
    p.destroy_window();
    return std::unexpected("create tray menu: " + menu.error());
  }
  auto fail_with_menu = [&](std::string text) {
    p.destroy_menu();
    p.destroy_window();
    return std::unexpected(std::move(text));
  };
  // Loaded before the items because the Quit label comes from these texts.
  auto labels = load_tray_texts();
  if (!labels) return fail_with_menu(std::move(labels.error()));
  // Open, separator, Quit; update_tray_menu then places the capture item at position 1, between
  // Open and the separator.
  for (auto item : {platform::TrayMenuItem{kMenuOpen, "Open " + in_.brand}, platform::TrayMenuItem{},
                    platform::TrayMenuItem{kMenuQuit, labels->quit_menu}}) {
    if (auto appended = p.append_menu_item(std::move(item)); !appended) {
      return fail_with_menu("append tray menu: " + appended.error());
    }
  }
  if (auto updated = update_tray_menu(); !updated) return fail_with_menu(std::move(updated.error()));

  // A reported size of 8 becomes 16; a reported size of 300 becomes 256.
  const std::uint32_t size = std::clamp(p.small_icon_size(), 16U, 256U);
  if (in_.icon_path) {
    // A missing or unreadable icon file is not an error: loaded_ stays empty and the stock icon is
    // used.
    if (auto loaded = tunnel_icon::load_ico_file(*in_.icon_path, size)) loaded_ = std::move(*loaded);
  }
  // source_ only borrows. loaded_ is declared before source_, so it is destroyed after source_ and
  // outlives it.
  source_ = loaded_ ? tunnel_icon::TrayIcon::borrowed(loaded_.get())
                    : tunnel_icon::TrayIcon::borrowed(tunnel_icon::stock_application_icon());
  if (auto frames = tunnel_icon::render_tray_icon_frames(*source_.handle(), size)) {
    frames_ = std::move(*frames);
  } else {
    // Without frames, shown_ stays the source icon and tick returns before choosing any frame.
    TOLV_WARN(kWindows, "tray icon frames unavailable", {{"error", frames.error()}});
  }

  // Locked only for setup. The pointer is dropped when start returns, so the window keeps no
  // reference of its own.
  const auto state = in_.state.lock();
  if (!state) return fail_with_menu("service state is gone");
  wakeups_ = std::make_unique<Wakeups>(*in_.platform, *state, in_.shutdown);
  mode_ = tray_icon_mode(*state);
  // Step 0 of the current mode's frames.
  shown_ = frames_ ? tunnel_icon::select_tray_icon_frame(*frames_, source_.handle(), mode_, 0) : source_.handle();
  animation_start_ = in_.clock->now();
  if (auto added = p.add_icon(shown_, tool_tip(in_.brand)); !added) {
    return fail_with_menu("add tray icon: " + added.error());
  }
  // If the timer cannot start, the icon is deleted too, so nothing is left shown.
  if (auto timer = p.set_timer(timer_period(mode_)); !timer) {
    p.delete_icon();
    return fail_with_menu("start tray timer: " + timer.error());
  }
  // Until this is set, handle ignores every event.
  started_ = true;
  TOLV_INFO(kWindows, "service tray ready", {{"ui_exe", in_.ui_exe ? in_.ui_exe->string() : std::string("none")}});
  return {};
}

std::expected<void, std::string> TrayWindow::run() {
  // A failed start returns its error without entering the loop.
  if (auto started = start(); !started) return started;
  while (auto event = in_.platform->next_event()) handle(*event);
  // Cleared after the loop, so any later handle call does nothing.
  started_ = false;
  return {};
}

void TrayWindow::handle(const platform::TrayEvent& event) {
  if (!started_) return;
  // Once the service is stopping only the timer (which ends the window) and the
  // window's own end are handled.
  if (in_.shutdown.is_cancelled() && (event.kind == platform::TrayEvent::Kind::Notify ||
                                      event.kind == platform::TrayEvent::Kind::Command)) {
    return;
  }
  switch (event.kind) {
    case platform::TrayEvent::Kind::Timer:
      // Cleared before the tick reads anything: a change from here on wakes the timer.
      wakeups_->changed.store(false);
      hold_timer_while_settled(tick());
      break;
    case platform::TrayEvent::Kind::Notify:
      on_notify(event.value);
      break;
    case platform::TrayEvent::Kind::Command:
      // Only the low 16 bits are matched against the menu ids. For example, 0x100003EB becomes
      // 0x03EB, which is kMenuResume (1003).
      on_command(event.value & 0xFFFFU);
      break;
    case platform::TrayEvent::Kind::Destroyed:
      // Reached after tick's destroy_window, or after the window is destroyed any other way. It
      // removes the icon and menu and posts the quit that ends run's loop.
      in_.platform->delete_icon();
      in_.platform->destroy_menu();
      in_.platform->post_quit();
      break;
  }
}

bool TrayWindow::tick() {
  // A cancelled token is treated like a state that is gone: both destroy the window.
  const auto state = in_.shutdown.is_cancelled() ? nullptr : in_.state.lock();
  if (!state) {
    in_.platform->destroy_window();
    // true keeps hold_timer_while_settled from holding the timer.
    return true;
  }
  const auto now = in_.clock->now();
  // A mode change restarts the animation at step 0 and switches the period. set_timer's result is
  // discarded, and the tick carries on with the new mode either way.
  if (const TrayIconMode mode = tray_icon_mode(*state); mode != mode_) {
    mode_ = mode;
    animation_start_ = now;
    (void)in_.platform->set_timer(timer_period(mode));
  }
  const bool animated = timer_period(mode_) == kFramePeriod;
  if (!frames_) return animated;
  // Clamped at zero, so a clock reading earlier than animation_start_ gives step 0.
  const auto elapsed = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(now - animation_start_), 0ms);
  // Elapsed 130 ms gives 130 / 60 = 2, so step 2. The count wraps at kTrayIconSteps, so the frames
  // cycle.
  const auto step = static_cast<std::uint32_t>((elapsed / kFramePeriod) % tunnel_icon::kTrayIconSteps);
  const tunnel_icon::IconHandle next = tunnel_icon::select_tray_icon_frame(*frames_, source_.handle(), mode_, step);
  // The same frame needs no platform call; for a still mode this is where the icon settles.
  if (next == shown_) return animated;
  const auto changed = in_.platform->modify_icon(next);
  if (changed) {
    shown_ = next;
    update_failure_logged_ = false;
    return animated;
  }
  // Warned once per run of failures; a successful change resets the flag.
  if (!update_failure_logged_) {
    update_failure_logged_ = true;
    TOLV_WARN(kWindows, "tray icon update failed", {{"error", changed.error()}});
  }
  return true;  // the next tick tries again
}

// A still icon with nothing left to retry: ticks would only recompute the same mode, so the
// timer waits for a change of what the mode is computed from or of the shutdown token.
void TrayWindow::hold_timer_while_settled(bool busy) {
  // A busy tick leaves the timer running.
  if (busy) return;
  in_.platform->hold_timer();
  // holding is set only after the hold, so on_change can never release a hold that has not
  // happened yet.
  wakeups_->holding.store(true);
  // A change the hook saw before `holding` was set releases the timer here.
  if (wakeups_->changed.load() && wakeups_->holding.exchange(false)) in_.platform->release_timer();
}

void TrayWindow::on_notify(std::uint32_t mouse) {
  // Left click and double click open the UI, right click shows the menu, and every other code is
  // ignored.
  if (mouse == kMouseLeftUp || mouse == kMouseLeftDoubleClick) {
    request_tray_ui_open();
  } else if (mouse == kMouseRightUp) {
    // The menu is rebuilt on each right click, so the capture item matches sign-in and lifecycle
    // at that moment. If the update fails, the stale menu is not shown.
    if (auto updated = update_tray_menu(); updated) {
      in_.platform->show_menu();
    } else {
      TOLV_WARN(kWindows, "tray menu update failed", {{"error", updated.error()}});
    }
  }
}

bool TrayWindow::capture_controls_live(const state::ClientCoreState& state) const {
  return signed_in() && lifecycle_live(state);
}

// An empty signed_in function reads as signed out.
bool TrayWindow::signed_in() const { return in_.signed_in && in_.signed_in(); }

void TrayWindow::on_command(std::uint32_t id) {
  switch (id) {
    case kMenuResume:
    case kMenuPause: {
      const auto held = in_.state.lock();
      // Ignored when the state is gone or the controls aren't live, matching the greyed item.
      if (!held || !capture_controls_live(*held)) return;
      const bool turn_on = id == kMenuResume;
      state::ClientCoreState& state = *held;
      const bool changed = state.capture().request_target_capture(turn_on ? state::TargetProcessCapture::Enabled
                                                                          : state::TargetProcessCapture::Disabled);
      // request_target_capture reports no change when the request already matches. If the applied
      // state still differs, capture is applied again. For example, Resume with the request
      // already Enabled but capture not applied triggers a reapply.
      if (!changed && state.control().target_capture_applied() != turn_on) state.capture().reapply_target_capture();
      return;
    }
    case kMenuOpen:
      request_tray_ui_open();
      return;
    case kMenuQuit:
      confirm_tray_quit();
      return;
    default:
      return;
  }
}

std::expected<void, std::string> TrayWindow::update_tray_menu() {
  platform::TrayPlatform& p = *in_.platform;
  // The id at position 1 tells whether the capture item is present; the fixed items never use the
  // Resume or Pause ids.
  const std::optional<std::uint32_t> at_one = p.menu_item_id(1);
  const bool has_capture_item = at_one == kMenuResume || at_one == kMenuPause;
  if (!signed_in()) {
    // Signed out: the capture item is removed if present, and the rest stays as it is.
    if (!has_capture_item) return {};
    if (auto removed = p.remove_menu_item(1); !removed) return std::unexpected("remove capture menu: " + removed.error());
    return {};
  }
  auto labels = load_tray_texts();
  if (!labels) return std::unexpected(std::move(labels.error()));
  const auto state = in_.state.lock();
  if (!state) return std::unexpected(std::string("update capture menu: service state is gone"));
  const bool applied = state->control().target_capture_applied();
  // The third field is set, greying the item, when the controls aren't live. The item offers Pause
  // while capture is applied and Resume otherwise.
  platform::TrayMenuItem item{applied ? kMenuPause : kMenuResume, applied ? labels->turn_off : labels->turn_on,
                              !capture_controls_live(*state)};
  // Modified in place when present, so repeated updates never add a second capture item.
  auto placed = has_capture_item ? p.modify_menu_item(1, std::move(item)) : p.insert_menu_item(1, std::move(item));
  if (!placed) return std::unexpected("update capture menu: " + placed.error());
  return {};
}

void TrayWindow::request_tray_ui_open() {
  const auto now = in_.clock->now();
  // Every click moves last_ui_open_, even a held-back one. Clicks at 0, 0.45 and 0.9 s open the UI
  // once; a click at 1.9 s is exactly 1 s after the last, so it opens.
  const bool held_back = last_ui_open_ && now - *last_ui_open_ < 1s;
  last_ui_open_ = now;
  if (held_back) return;
  // Without an open_ui function the open fails like any other failed open, which also clears the
  // throttle.
  auto opened = in_.open_ui ? in_.open_ui(in_.ui_exe) : std::expected<void, std::string>(std::unexpected(std::string("UI executable unavailable")));
  if (!opened) {
    // The next click tries at once.
    last_ui_open_.reset();
    TOLV_WARN(kWindows, "tray ui open failed", {{"error", opened.error()}});
  }
}

void TrayWindow::confirm_tray_quit() {
  // The dialog of an earlier Quit is open on this thread and holds the prompt lock.
  if (quit_dialog_open_) return;
  auto quit = ask_quit();
  if (!quit) {
    TOLV_WARN(kWindows, "tray quit confirmation failed", {{"error", quit.error()}});
    return;
  }
  // Only a confirmed answer cancels the token; the next tick then tears the window down.
  if (*quit) in_.shutdown.cancel();
}

std::expected<bool, std::string> TrayWindow::ask_quit() {
  // The guard is held through the dialog, so a second Quit on this thread would wait on itself;
  // quit_dialog_open_ stops it first.
  auto guard = prompt_state_lock().lock();
  if (guard.poisoned()) return std::unexpected(std::string("prompt state lock poisoned"));
  if (!in_.registry) return std::unexpected(std::string("read prompt state: registry unavailable"));
  // Any flag set means the service quits at once with no dialog. A failed read of any flag stops
  // the quit with that error.
  for (const std::string_view flag : {kQuitPromptShown, kSkipQuit, kSkipActiveGameQuit}) {
    auto set = get_registry_dword(*in_.registry, kTrayPromptKey, flag);
    if (!set) return std::unexpected(std::move(set.error()));
    if (*set) return true;
  }
  const auto state = in_.state.lock();
  // A state that is gone counts as no game, giving the plain dialog.
  const bool in_game = state && game_in_progress(*state);
  auto labels = load_tray_texts();
  if (!labels) return std::unexpected(std::move(labels.error()));
  const platform::TrayQuitDialog dialog{
      .window_title = in_.brand,
      .title = fill_product_placeholder(in_game ? labels->active_game_quit_title : labels->quit_title, in_.brand),
      .body = fill_product_placeholder(in_game ? labels->active_game_quit_body : labels->quit_body, in_.brand),
      .button = fill_product_placeholder(labels->quit_product, in_.brand),
      .button_id = kQuitButton,
      .icon = in_game ? platform::TrayDialogIcon::Warning : platform::TrayDialogIcon::Information,
  };
  // Brackets the dialog, during which handle can run again on this thread.
  quit_dialog_open_ = true;
  auto pressed = in_.platform->show_quit_dialog(dialog);
  quit_dialog_open_ = false;
  if (!pressed) return std::unexpected("show tray quit dialog: " + pressed.error());
  // Asked once, whatever the answer; without the flag saved the service stays.
  if (auto saved = set_registry_dword(*in_.registry, kTrayPromptKey, kQuitPromptShown); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Any other answer, including a closed dialog, keeps the service running.
  return *pressed == kQuitButton;
}

void run_service_tray(TrayWindowInputs inputs) {
  TrayWindow window(std::move(inputs));
  if (auto ran = window.run(); !ran) TOLV_WARN(kTray, "service tray failed", {{"error", ran.error()}});
}

// The thread is detached. If it cannot be created, the failure is only logged and the service runs
// without a tray.
void spawn_service_tray_thread(TrayWindowInputs inputs) {
  try {
    rt::start_thread("tolv-service-tray", [inputs = std::move(inputs)]() mutable {
      run_service_tray(std::move(inputs));
    }).detach();
  } catch (const std::system_error& e) {
    TOLV_WARN(kTray, "service tray thread failed", {{"error", e.what()}});
  }
}

}  // namespace tolv::tray
