#pragma once
// The tray window: the notification icon that follows the routing state, its menu (open
// the desktop UI, Resume or Pause, Quit) and the quit confirmation. It runs on its own
// thread, "tolv-service-tray", against a `platform::TrayPlatform`, reads the state store
// directly and never uses the asynchronous run-time.
//
// Log target tolv_service::service_tray::windows; the thread's two events use
// tolv_service::service_tray.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/registry.hpp"
#include "platform/tray_platform.hpp"
#include "rt/cancellation.hpp"
#include "rt/clock.hpp"
#include "ui/tunnel-icon/tray_icon.hpp"

namespace tolv::state {
class ClientCoreState;
}

namespace tolv::tray {

inline constexpr std::uint32_t kMenuOpen = 1001;
inline constexpr std::uint32_t kMenuQuit = 1002;
inline constexpr std::uint32_t kMenuResume = 1003;
inline constexpr std::uint32_t kMenuPause = 1004;
inline constexpr std::uint32_t kMouseLeftUp = 0x202;
inline constexpr std::uint32_t kMouseLeftDoubleClick = 0x203;
inline constexpr std::uint32_t kMouseRightUp = 0x205;
inline constexpr std::int32_t kQuitButton = 101;

using OpenUi = std::function<std::expected<void, std::string>(const std::optional<std::filesystem::path>&)>;

struct TrayWindowInputs {
  std::shared_ptr<platform::TrayPlatform> platform;
  std::optional<std::filesystem::path> ui_exe;     // the desktop UI, resolved
  std::optional<std::filesystem::path> icon_path;  // the icon file, resolved
  // Weak: the thread is not waited for, so it must never hold the state's last reference
  // (whose parts belong to the run-time); a state that is gone ends the tray.
  std::weak_ptr<state::ClientCoreState> state;
  // The desktop sign-in's signed-in flag, read without marking the status seen; none
  // reads as signed out.
  std::function<bool()> signed_in;
  OpenUi open_ui;
  // The prompt flags' hive; none reads as a failing registry.
  std::optional<platform::Registry> registry;
  rt::CancellationToken shutdown;
  std::shared_ptr<const rt::Clock> clock;
  std::string brand;
};

// Grey without applied capture or outside running, ready and intercepting; then amber
// for a direct route, blue for overlay, the plain icon otherwise.
[[nodiscard]] tunnel_icon::TrayIconMode tray_icon_mode(const state::ClientCoreState& state);
// A game traffic session is live on a direct or overlay route.
[[nodiscard]] bool game_in_progress(const state::ClientCoreState& state);

class TrayWindow {
 public:
  explicit TrayWindow(TrayWindowInputs inputs);
  ~TrayWindow();
  TrayWindow(const TrayWindow&) = delete;
  TrayWindow& operator=(const TrayWindow&) = delete;

  // Builds the window, menu, icon and timer; an error names the step that failed.
  std::expected<void, std::string> start();
  // The window procedure.
  void handle(const platform::TrayEvent& event);
  // start(), then the message loop until the window is destroyed.
  std::expected<void, std::string> run();

  [[nodiscard]] tunnel_icon::TrayIconMode mode() const { return mode_; }
  [[nodiscard]] const tunnel_icon::TrayIconFrames* frames() const { return frames_ ? &*frames_ : nullptr; }
  [[nodiscard]] tunnel_icon::IconHandle source_icon() const { return source_.handle(); }

 private:
  // Whether a later tick could find something to do with nothing watched changed.
  bool tick();
  void hold_timer_while_settled(bool busy);
  void on_notify(std::uint32_t mouse);
  void on_command(std::uint32_t id);
  std::expected<void, std::string> update_tray_menu();
  void request_tray_ui_open();
  void confirm_tray_quit();
  std::expected<bool, std::string> ask_quit();
  [[nodiscard]] bool capture_controls_live(const state::ClientCoreState& state) const;
  [[nodiscard]] bool signed_in() const;

  struct Wakeups;

  TrayWindowInputs in_;
  std::unique_ptr<Wakeups> wakeups_;
  std::optional<tunnel_icon::TrayIconFrames> frames_;
  std::unique_ptr<tunnel_icon::IconImage> loaded_;
  tunnel_icon::TrayIcon source_;
  rt::Clock::Instant animation_start_{};
  std::optional<rt::Clock::Instant> last_ui_open_;
  tunnel_icon::IconHandle shown_ = nullptr;
  bool update_failure_logged_ = false;
  bool quit_dialog_open_ = false;
  bool started_ = false;
  tunnel_icon::TrayIconMode mode_ = tunnel_icon::TrayIconMode::Greyscale;
};

// The thread's body: runs the window and logs "service tray failed" when it could not.
void run_service_tray(TrayWindowInputs inputs);
// Starts "tolv-service-tray" and returns at once; nobody waits for it.
void spawn_service_tray_thread(TrayWindowInputs inputs);

}  // namespace tolv::tray
