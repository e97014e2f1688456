/*
 * Builds LaunchReminderContext values whose hooks report into fields the test can set and read.
 * driver_running_ and driver_throws_ steer the driver check, Recorded collects UI opens and
 * interaction events, and notifier_ keeps the shown toasts. The constructor writes a placeholder
 * hero.png so toasts can show; a test deletes it to make showing fail.
 */
#pragma once
// A reminder context over a headless notifier, a desktop UI folder with its hero image,
// recorded UI starts and interactions, and a state store on a manual clock.

#include <fstream>
#include <mutex>
#include <vector>

#include "game_launch_reminder/game_launch_reminder.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "util/temp_dir.hpp"

namespace tolv::game_launch_reminder::test {

// Short names for the recorded outcomes.
namespace interactions {
using interaction_analytics::InteractionOutcome;
using Requested = interaction_analytics::InteractionRequested;
using Succeeded = interaction_analytics::InteractionSucceeded;
using Failed = interaction_analytics::InteractionFailed;
}  // namespace interactions

// Shared through a shared_ptr captured by each context's lambdas, so the records outlive any
// context copy; every read and write goes through mu.
struct Recorded {
  std::mutex mu;
  std::vector<interaction_analytics::InteractionOutcome> events;
  std::vector<std::optional<std::filesystem::path>> ui_opens;
  std::optional<std::string> open_failure;  // set: opening the UI fails with it

  // Returns a copy under the lock and leaves the events in place.
  std::vector<interaction_analytics::InteractionOutcome> take_events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::size_t opens() {
    std::lock_guard lock(mu);
    return ui_opens.size();
  }
};

class ReminderFixture {
 public:
  ReminderFixture() {
    std::filesystem::create_directories(ui_dir() / "notification");
    std::ofstream(ui_dir() / "notification" / "hero.png") << "png";
  }

  std::filesystem::path ui_dir() const { return dir_.path() / "ui"; }
  std::filesystem::path ui_exe() const { return ui_dir() / "tolv.exe"; }

  LaunchReminderContext context() {
    LaunchReminderContext c;
    c.product_name = "Tolv";
    c.app_id = "tolv.desktop";
    c.ui_executable = ui_exe();
    c.state = state_;
    c.enqueue_interaction_event = [r = recorded_](interaction_analytics::InteractionOutcome e) {
      std::lock_guard lock(r->mu);
      r->events.push_back(e);
    };
    c.system.notifier = notifier_;
    // Captures this, so the fixture must outlive every context it hands out; throwing takes
    // precedence over the running flag.
    c.system.driver_running = [this]() -> std::expected<void, std::string> {
      if (driver_throws_) throw std::runtime_error("service manager gone");
      if (driver_running_) return {};
      return std::unexpected(std::string("NetFilter driver service `ravizuv` is not running"));
    };
    // Records every open, then fails with open_failure when it is set.
    c.system.open_ui = [r = recorded_](const std::optional<std::filesystem::path>& path) -> std::expected<void, std::string> {
      std::lock_guard lock(r->mu);
      r->ui_opens.push_back(path);
      if (r->open_failure) return std::unexpected(*r->open_failure);
      return {};
    };
    return c;
  }

  util::TempDir dir_{"launch-reminder"};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  // The state uses client instance id 0x2A, which the bootstrap header test expects, and the
  // manual clock above.
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(0x2A, clock_);
  std::shared_ptr<platform::HeadlessToastNotifier> notifier_ = std::make_shared<platform::HeadlessToastNotifier>();
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  bool driver_running_ = true;
  bool driver_throws_ = false;
};

}  // namespace tolv::game_launch_reminder::test
