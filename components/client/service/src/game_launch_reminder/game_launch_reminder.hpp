#pragma once

// The game-launch reminder: every 10 seconds the service looks for the game's process;
// when it sees the game start while routing is off it shows, once per run, a toast that
// offers to turn routing on for this session. The button turns capture on without the
// desktop app when nothing stands in the way; otherwise a recovery toast sends the
// player to the desktop app.
//
//   spawn_game_launch_reminder(ex, "cs2.exe", context, main_token);   // never awaited
//
// The blocking platform calls (process scan, driver check) run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/toast_notifier.hpp"
#include "platform/toast_xml.hpp"
#include "rt/cancellation.hpp"
#include "interaction_analytics/interaction_events.hpp"

namespace tolv::state {
class ClientCoreState;
}  // namespace tolv::state

namespace tolv::game_launch_reminder {

inline constexpr std::chrono::seconds kReminderScanInterval{10};
inline constexpr std::chrono::seconds kSilentActivationLimit{30};
inline constexpr std::string_view kTurnOnArguments = "turn_on";

// The machine as the reminder sees it; every member has a default for the real one.
struct ReminderSystem {
  // Blocking: whether a process of that executable name runs.
  std::function<std::expected<bool, std::string>(std::string_view exe_name)> process_running;
  // Blocking: success when the packet-filter driver service runs, else why not.
  std::function<std::expected<void, std::string>()> driver_running;
  std::shared_ptr<platform::ToastNotifier> notifier;
  std::function<std::expected<void, std::string>(const std::optional<std::filesystem::path>&)> open_ui;
  // The wait between two scans; false when the token was cancelled first.
  std::function<boost::asio::awaitable<bool>(rt::CancellationToken)> wait_scan_interval;
};

struct LaunchReminderContext {
  std::string product_name;
  std::string app_id;
  std::optional<std::filesystem::path> ui_executable;  // its folder holds the toast images
  std::shared_ptr<state::ClientCoreState> state;
  // Records one interaction of the reminder's button; empty: nothing is recorded.
  std::function<void(interaction_analytics::InteractionOutcome)> enqueue_interaction_event;
  ReminderSystem system;
  // The stop: the preflight's request of the reminder and of its activations ends with it
  // (run_game_launch_reminder sets its own token here).
  rt::CancellationToken shutdown{};
};

// Fills the members of `system` left empty with the real machine's.
[[nodiscard]] ReminderSystem with_system_defaults(ReminderSystem system, const state::ClientCoreState& state);

struct LaunchReminderPreflight {
  bool capture_inactive = false;
  bool lifecycle_ready = false;
  bool api_session_available = false;
  bool driver_running = false;
  bool action_allowed = false;
  friend bool operator==(const LaunchReminderPreflight&, const LaunchReminderPreflight&) = default;
};

// Whether the toast may offer its button; an error only when the driver check could
// not run at all.
[[nodiscard]] boost::asio::awaitable<std::expected<LaunchReminderPreflight, std::string>> launch_reminder_preflight(
    LaunchReminderContext context);

// 10 seconds on the state's clock; false when `token` was cancelled first.
[[nodiscard]] boost::asio::awaitable<bool> wait_reminder_scan_interval(const state::ClientCoreState& state,
                                                                       rt::CancellationToken token);

[[nodiscard]] boost::asio::awaitable<void> run_game_launch_reminder(std::string target_exe,
                                                                    LaunchReminderContext context,
                                                                    rt::CancellationToken token);

void spawn_game_launch_reminder(const boost::asio::any_io_executor& ex, std::string target_exe,
                                LaunchReminderContext context, rt::CancellationToken token);

// ---- toasts ---------------------------------------------------------------------------

[[nodiscard]] platform::XmlElement launch_reminder_toast(std::string_view product_name, std::string_view hero_url,
                                                         bool offer_button);
[[nodiscard]] platform::XmlElement capture_recovery_toast(std::string_view product_name);

// Shows the reminder on the calling thread; its activation starts the silent activation
// on `ex`.
[[nodiscard]] std::expected<void, std::string> show_launch_reminder_toast(const LaunchReminderContext& context,
                                                                          bool offer_button,
                                                                          const boost::asio::any_io_executor& ex);
// Logs its own failure.
void show_capture_recovery_toast(const LaunchReminderContext& context);
void open_notification_ui(const LaunchReminderContext& context);

// ---- silent activation ------------------------------------------------------------------

// Turns capture on as the local API's enable does and waits until it is applied, the
// lifecycle errs, or an error message is stored.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> enable_target_capture_and_wait(
    std::shared_ptr<state::ClientCoreState> state);

[[nodiscard]] boost::asio::awaitable<void> run_silent_capture_activation(LaunchReminderContext context, bool explicit_press);

}  // namespace tolv::game_launch_reminder
