#include <gtest/gtest.h>

#include <thread>

#include "control_plane/testing/fake_control_plane.hpp"
#include "game_launch_reminder/reminder_test_support.hpp"
#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace tolv::game_launch_reminder {
namespace {

using namespace test::interactions;

using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using Events = std::vector<InteractionOutcome>;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // only a hang
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SilentActivation : public ::testing::Test, public test::ReminderFixture {
 public:
  SilentActivation() {
    runtime_.start();
    server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.status = 200, .body = "{}"});
    state_->control().force_lifecycle_for_test(state::ClientLifecycle::Ready, true);
    state_->api().set_api_session(server_.base_url(), "tok", false, 0);
  }

  // Runs one press; `after_request` acts once capture has been requested.
  void press(bool explicit_press, std::function<void()> after_request = {}) {
    std::thread helper;
    if (after_request) {
      helper = std::thread([this, after_request] {
        ASSERT_TRUE(eventually([this] { return state_->capture().current_target_capture() == state::TargetProcessCapture::Enabled; }));
        after_request();
      });
    }
    auto task = rt::spawn(runtime_.executor(), "activation", run_silent_capture_activation(context(), explicit_press));
    (void)task.blocking_join();
    if (helper.joinable()) helper.join();
  }

  FakeControlPlane server_;
  rt::Runtime runtime_{2};
};

const InteractionOutcome kRequested{Requested{}};

TEST_F(SilentActivation, Outcomes) {
  struct Case {
    const char* label;
    std::function<void(SilentActivation&)> before;
    std::function<void(SilentActivation&)> after_request;  // empty: nothing is requested
    Events events;
    std::string warning;  // "silent capture enable failed" error; empty: none
    std::size_t recovery_toasts;
  };
  const auto errored = [](std::optional<std::string> message) {
    return [message](SilentActivation& a) {
      a.state_->control().force_lifecycle_for_test(state::ClientLifecycle::Errored, true);
      if (message) a.state_->control().set_error_message(*message);
      a.state_->control().publish_lifecycle();
    };
  };
  const Events not_actionable{kRequested, Failed{.error_name = "ACTIVATION_NOT_ACTIONABLE",
                                           .failure_stage = "preflight"}};
  const Events command_failed{kRequested, Failed{.error_name = "ACTIVATION_COMMAND_FAILED",
                                           .failure_stage = "command"}};
  const Case cases[] = {
      {"capture already on", [](SilentActivation& a) { a.state_->control().set_target_capture_applied(true); }, {},
       {kRequested, Succeeded{"already_enabled"}}, "", 0},
      {"runtime not started",
       [](SilentActivation& a) { a.state_->control().force_lifecycle_for_test(state::ClientLifecycle::Configured, true); },
       {}, not_actionable, "", 1},
      {"maintenance",
       [](SilentActivation& a) {
         a.server_.script("GET", "/v1/app-bootstrap",
                          ScriptedReply{.status = 200, .body = R"({"maintenance":{"enabled":true,"active":true}})"});
       },
       {}, not_actionable, "", 1},
      {"driver stopped", [](SilentActivation& a) { a.driver_running_ = false; }, {}, not_actionable, "", 1},
      {"driver check failed", [](SilentActivation& a) { a.driver_throws_ = true; }, {},
       {kRequested, Failed{.error_name = "ACTIVATION_PREFLIGHT_FAILED", .failure_stage = "preflight"}},
       "", 1},
      {"capture applied", {}, [](SilentActivation& a) { a.state_->control().set_target_capture_applied(true); },
       {kRequested, Succeeded{"enabled"}}, "", 0},
      {"errored with a message", {}, errored("driver refused"), command_failed, "driver refused", 1},
      {"errored without a message", {}, errored(std::nullopt), command_failed, "client lifecycle entered an error state",
       1},
      {"error message while ready", {}, [](SilentActivation& a) { a.state_->control().set_error_message("no route"); },
       command_failed, "no route", 1},
      {"nothing for 30 seconds", {},
       [](SilentActivation& a) {
         ASSERT_TRUE(eventually([&] { return a.clock_->sleepers() > 0; }));
         a.clock_->advance(kSilentActivationLimit);
       },
       command_failed, "target process capture toggle timed out", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logging::CaptureSink capture;
    // A fresh state for each press.
    state_ = state::new_client_core_state(0x2A, clock_);
    state_->control().force_lifecycle_for_test(state::ClientLifecycle::Ready, true);
    state_->api().set_api_session(server_.base_url(), "tok", false, 0);
    // Capture off, so that a request shows as the switch to enabled.
    state_->capture().request_target_capture(state::TargetProcessCapture::Disabled);
    server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.status = 200, .body = "{}"});
    recorded_->events.clear();
    driver_running_ = true;
    driver_throws_ = false;
    const std::size_t toasts_before = notifier_->shown().size();
    if (c.before) c.before(*this);
    press(true, c.after_request ? std::function<void()>([&] { c.after_request(*this); }) : std::function<void()>());
    EXPECT_EQ(recorded_->take_events(), c.events);
    const auto warned = capture.find("silent capture enable failed");
    ASSERT_EQ(warned.size(), c.warning.empty() ? 0u : 1u);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].field("error"), c.warning);
    }
    EXPECT_EQ(notifier_->shown().size() - toasts_before, c.recovery_toasts);
    if (c.recovery_toasts != 0) {
      EXPECT_EQ(notifier_->last_shown()->toast_xml, capture_recovery_toast("Tolv").to_xml());
    }
    // Requested only when the preflight let it; a timed-out request stays in force.
    EXPECT_EQ(state_->capture().current_target_capture(),
              c.after_request ? state::TargetProcessCapture::Enabled : state::TargetProcessCapture::Disabled);
  }
}

TEST_F(SilentActivation, AStopEndsThePreflightQuietly) {
  server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.no_answer = true});
  state_->capture().request_target_capture(state::TargetProcessCapture::Disabled);
  auto c = context();
  rt::CancellationToken stop;
  c.shutdown = stop;
  auto task = rt::spawn(runtime_.executor(), "activation", run_silent_capture_activation(std::move(c), true));
  ASSERT_TRUE(server_.wait_for_requests(1));
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(recorded_->take_events(), Events{kRequested}) << "no outcome: the press was cut short";
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_EQ(state_->capture().current_target_capture(), state::TargetProcessCapture::Disabled);
}

TEST_F(SilentActivation, UnreadableArgumentsOnlyOpenTheUi) {
  press(false);
  EXPECT_TRUE(recorded_->take_events().empty());
  EXPECT_EQ(recorded_->opens(), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tolv::game_launch_reminder
