/*
 * Tests the preflight against a scripted fake control plane and the scan loop against scripted
 * process answers. Reminder starts a runtime with a Ready lifecycle and an API session pointing at
 * the fake server, then runs one preflight to completion through block_on. ReminderLoop replaces
 * the scan and wait hooks so each test steps the loop one iteration at a time. After each step it
 * checks the notifier, the captured log lines and the server's requests. A final test drives the
 * default scan wait with a manual clock.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control_plane/api/api_request.hpp"
#include "control_plane/testing/fake_control_plane.hpp"
#include "game_launch_reminder/reminder_test_support.hpp"
#include "logging/capture.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"

namespace tolv::game_launch_reminder {
namespace {

using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using Preflight = LaunchReminderPreflight;
using PreflightResult = std::expected<LaunchReminderPreflight, std::string>;

class Reminder : public ::testing::Test, public test::ReminderFixture {
 public:
  // Every test starts from this ground: a Ready lifecycle and a session at the fake server with
  // token "tok"; PreflightAnswers restores it after each case.
  Reminder() {
    runtime_.start();
    state_->control().force_lifecycle_for_test(state::ClientLifecycle::Ready, true);
    state_->api().set_api_session(server_.base_url(), "tok", false, 0);
  }

  PreflightResult preflight() {
    // The optional from block_on is dereferenced unchecked, so the preflight coroutine must
    // finish.
    return *rt::block_on(runtime_.executor(),
                         [](LaunchReminderContext c) -> boost::asio::awaitable<std::optional<PreflightResult>> {
                           auto check = launch_reminder_preflight(std::move(c));
                           co_return co_await std::move(check);
                         }(context()));
  }

  FakeControlPlane server_;
  rt::Runtime runtime_{2};
};

TEST_F(Reminder, PreflightAnswers) {
  // requests is how many requests the fake server must see; expected lists, in order,
  // capture_inactive, lifecycle_ready, api_session_available, driver_running and action_allowed.
  struct Case {
    const char* label;
    std::function<void(Reminder&)> setup;
    Preflight expected;
    std::size_t requests;
    std::string bootstrap_error;  // the start of the DEBUG line's error; empty: none
  };
  // bootstrap(status, body) returns a setup that scripts the fake server's reply to GET
  // /v1/app-bootstrap.
  const auto bootstrap = [](std::uint16_t status, std::string body) {
    return [status, body](Reminder& r) { r.server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.status = status, .body = body}); };
  };
  const Preflight all{true, true, true, true, true};
  // Three cases make no request: "capture applied" expects all false; "no api session" clears
  // api_session_available and action_allowed; "plain http off this machine" is refused before
  // sending, leaving one DEBUG error that names kInsecureBaseUrl.
  const Case cases[] = {
      {"no maintenance", bootstrap(200, "{}"), all, 1, ""},
      {"maintenance enabled, not active", bootstrap(200, R"({"maintenance":{"enabled":true,"active":false}})"), all, 1, ""},
      {"maintenance active", bootstrap(200, R"({"maintenance":{"enabled":true,"active":true}})"),
       {true, true, true, true, false}, 1, ""},
      {"http 500", bootstrap(500, "{}"), {true, true, true, true, false}, 1, "app bootstrap rejected: api returned 500"},
      {"not json", bootstrap(200, "<html>"), {true, true, true, true, false}, 1, "decode app bootstrap: "},
      {"trailing slashes",
       [&](Reminder& r) {
         bootstrap(200, "{}")(r);
         // The base gains "///"; exactly one request still arrives, which shows the slashes were
         // stripped.
         r.state_->api().set_api_session(r.server_.base_url() + "///", "tok", false, 0);
       },
       all, 1, ""},
      {"no api session", [](Reminder& r) { r.state_->api().clear_api_session(); }, {true, true, false, true, false}, 0, ""},
      {"plain http off this machine",
       [](Reminder& r) { r.state_->api().set_api_session("http://192.0.2.1:9", "tok", false, 0); },
       {true, true, true, true, false}, 0, "request app bootstrap: " + std::string(control_plane::kInsecureBaseUrl)},
      {"capture applied", [](Reminder& r) { r.state_->control().set_target_capture_applied(true); }, {}, 0, ""},
      {"driver stopped", [&](Reminder& r) { bootstrap(200, "{}")(r); r.driver_running_ = false; },
       {true, true, true, false, true}, 1, ""},
      {"lifecycle configured",
       [&](Reminder& r) {
         bootstrap(200, "{}")(r);
         // Configured instead of Ready clears only lifecycle_ready; the bootstrap request is still
         // made.
         r.state_->control().force_lifecycle_for_test(state::ClientLifecycle::Configured, true);
       },
       {true, false, true, true, true}, 1, ""},
  };
  for (const Case& c : cases) {
    // A fresh capture sink and a cleared request list for each case, so the counts below belong to
    // this case alone.
    logging::CaptureSink capture;
    server_.clear_requests();
    c.setup(*this);
    const auto answer = preflight();
    ASSERT_TRUE(answer) << c.label << ": " << answer.error();
    EXPECT_EQ(*answer, c.expected) << c.label;
    EXPECT_EQ(server_.requests().size(), c.requests) << c.label;
    const auto debug = capture.find("launch reminder app bootstrap unavailable");
    // Exactly one DEBUG line when the case names an error prefix, and none otherwise.
    EXPECT_EQ(debug.size(), c.bootstrap_error.empty() ? 0u : 1u) << c.label;
    if (!debug.empty()) {
      EXPECT_TRUE(debug[0].field("error")->starts_with(c.bootstrap_error)) << *debug[0].field("error");
    }
    // Back to the common ground.
    state_->control().set_target_capture_applied(false);
    state_->control().force_lifecycle_for_test(state::ClientLifecycle::Ready, true);
    state_->api().set_api_session(server_.base_url(), "tok", false, 0);
    driver_running_ = true;
  }
}

// The GET carries the session's bearer token and the fixture's instance id 0x2A as sixteen hex
// digits, with no request id and no body.
TEST_F(Reminder, BootstrapRequestCarriesTheSessionsHeadersOnly) {
  server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.status = 200, .body = "{}"});
  ASSERT_TRUE(preflight());
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/app-bootstrap");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header(control_plane::kClientInstanceIdHeader), "000000000000002A");
  EXPECT_EQ(seen[0].header(control_plane::kClientRequestIdHeader), std::nullopt);
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(Reminder, AFailedDriverJobFailsThePreflight) {
  // The hook throws inside the blocking job, which surfaces as a failed job rather than as a
  // stopped driver.
  driver_throws_ = true;
  const auto answer = preflight();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("driver status task failed: ")) << answer.error();
}

// The task over scripted scans: each scan answers the next entry, and each wait ends
// when the test lets it.
class ReminderLoop : public Reminder {
 protected:
  ReminderLoop() {
    // The bootstrap allows the action, so any start that reaches the toast offers its button.
    server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.status = 200, .body = "{}"});
    auto c = context();
    // Runs on the blocking pool; if no answer arrives within 10 s it returns false, a stopped
    // game, instead of hanging the task.
    c.system.process_running = [this](std::string_view exe) -> std::expected<bool, std::string> {
      std::unique_lock lock(mu_);
      EXPECT_EQ(exe, "cs2.exe");
      // The first scan runs as the task starts: it waits for the test's first answer.
      if (!scanned_.wait_for(lock, std::chrono::seconds(10), [&] { return !scans_.empty(); })) return false;
      auto next = scans_.front();
      scans_.pop_front();
      return next;
    };
    // Counts each wait and wakes scan(), then blocks until a tick arrives or the token is
    // cancelled; index 1 is the tick, which gives true.
    c.system.wait_scan_interval = [this](rt::CancellationToken token) -> boost::asio::awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      {
        std::lock_guard lock(mu_);
        ++waits_;
      }
      waited_.notify_all();
      auto raced = co_await (token.cancelled() || ticks_.second.async_recv());
      co_return raced.index() == 1;
    };
    // The task starts here and runs its first scan at once, which blocks until the test's first
    // scan() call.
    task_.emplace(rt::spawn(runtime_.executor(), "reminder", run_game_launch_reminder("cs2.exe", std::move(c), token_)));
  }
  ~ReminderLoop() override {
    // Cancelling first releases any pending wait, so blocking_join can return.
    token_.cancel();
    (void)task_->blocking_join();
  }

  // One scan with this answer, up to the next wait.
  void scan(std::expected<bool, std::string> answer) {
    std::unique_lock lock(mu_);
    scans_.push_back(std::move(answer));
    scanned_.notify_all();
    const int before = waits_;
    // The first call sends no tick, because the task's first scan follows no wait; later calls
    // tick to release the previous wait. Each call returns once waits_ rises, meaning the loop has
    // handled this answer.
    if (started_) {
      ASSERT_TRUE(ticks_.first.try_send(1));
    }
    started_ = true;
    ASSERT_TRUE(waited_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ > before; }));
  }

  std::mutex mu_;
  std::condition_variable waited_;
  std::condition_variable scanned_;
  std::deque<std::expected<bool, std::string>> scans_;
  int waits_ = 0;
  bool started_ = false;
  // try_send is asserted, so the channel must never hold more than its four slots.
  std::pair<rt::mpsc::Sender<int>, rt::mpsc::Receiver<int>> ticks_ = rt::mpsc::channel<int>(4);
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(ReminderLoop, RemindsOnceOnAStartSeenAfterTheGameWasSeenStopped) {
  logging::CaptureSink capture;
  // Running at start-up, and a failed scan in between: no reminder.
  scan(true);
  scan(std::unexpected(std::string("create process snapshot: gone (os error 5)")));
  // The failed scan left last_running true, so this third scan is not an edge.
  scan(true);
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_EQ(capture.find("game process scan failed").at(0).field("error"), "create process snapshot: gone (os error 5)");

  // Stopped, then started with capture on: nothing, and the next start is eligible.
  scan(false);
  // With capture applied the preflight returns all false, which the loop reads as routing on, so
  // reminded stays false.
  state_->control().set_target_capture_applied(true);
  scan(true);
  EXPECT_TRUE(notifier_->shown().empty());
  state_->control().set_target_capture_applied(false);

  // The driver is off: suppressed, eligible again.
  scan(false);
  driver_running_ = false;
  scan(true);
  EXPECT_EQ(capture.find("game launch reminder suppressed").at(0).field("reason"), "driver_unavailable");
  EXPECT_TRUE(notifier_->shown().empty());
  driver_running_ = true;

  // Now the reminder, with its button.
  scan(false);
  scan(true);
  ASSERT_EQ(notifier_->shown().size(), 1u);
  // An <actions> element in the toast XML shows that the button was offered: Ready, session and
  // bootstrap all allowed it.
  EXPECT_NE(notifier_->shown()[0].toast_xml.find("<actions>"), std::string::npos);

  // Once per run.
  scan(false);
  // reminded stays true for the task's whole life.
  scan(true);
  EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(ReminderLoop, AFailedToastCountsAsTheRunsReminder) {
  logging::CaptureSink capture;
  // Without a session the preflight sends no request and offers no button; with hero.png removed,
  // showing the toast fails.
  state_->api().clear_api_session();
  std::filesystem::remove(ui_dir() / "notification" / "hero.png");
  scan(false);
  scan(true);
  EXPECT_EQ(capture.find("game launch reminder failed").at(0).field("error"),
            "notification hero is missing: " + (ui_dir() / "notification" / "hero.png").string());
  // Restoring the image does not help: reminded was set before the failed show.
  std::ofstream(ui_dir() / "notification" / "hero.png") << "png";
  scan(false);
  scan(true);
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_TRUE(server_.requests().empty()) << "no session, no request";
}

TEST_F(ReminderLoop, AStopEndsThePreflightsRequest) {
  // Debug level, so a time-out's DEBUG line would be caught.
  logging::CaptureSink capture(logging::Level::kDebug);
  // no_answer keeps the bootstrap request open.
  server_.script("GET", "/v1/app-bootstrap", ScriptedReply{.no_answer = true});
  scan(false);
  {
    // The game starts: the preflight asks a server that never answers.
    std::lock_guard lock(mu_);
    // scan() is not used for this start: it waits for the next wait, which never comes while the
    // preflight hangs.
    scans_.push_back(true);
    scanned_.notify_all();
    ASSERT_TRUE(ticks_.first.try_send(1));
  }
  ASSERT_TRUE(server_.wait_for_requests(1));
  token_.cancel();
  EXPECT_TRUE(rt::test::finishes_within(*task_, std::chrono::seconds(10)));  // only a hang
  EXPECT_TRUE(capture.find("launch reminder app bootstrap unavailable").empty()) << "ended by the stop, not its time-out";
  EXPECT_TRUE(notifier_->shown().empty());
}

// The manual clock moves only when advanced. The test spins until the wait has registered its
// sleep; 9 s leaves it pending and the tenth second ends it with true. A second wait on the
// cancelled token ends with false.
TEST(WaitReminderScanInterval, TenSecondsOrTheToken) {
  auto clock = std::make_shared<state::ManualClock>();
  auto state = state::new_client_core_state(1, clock);
  rt::Runtime runtime(1);
  runtime.start();
  rt::CancellationToken token;
  auto waiting = rt::spawn(runtime.executor(), "wait", wait_reminder_scan_interval(*state, token));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock->sleepers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(clock->sleepers(), 1u);
  clock->advance(std::chrono::seconds(9));
  EXPECT_FALSE(waiting.is_finished());
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(waiting.blocking_join(), true);
  auto cancelled = rt::spawn(runtime.executor(), "wait", wait_reminder_scan_interval(*state, token));
  token.cancel();
  EXPECT_EQ(cancelled.blocking_join(), false);
}

}  // namespace
}  // namespace tolv::game_launch_reminder
