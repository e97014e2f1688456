// The ordered end of `core` mode: what is cancelled, joined and stopped in which order,
// and that no task can hold shutdown up for ever.

#include "main/core_shutdown.hpp"

#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "main/orchestrator.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "rt/broadcast.hpp"
#include "session_report/session_report_store.hpp"
#include "rt/test_support.hpp"
#include "state/sessions/session_report_drain.hpp"
#include "state/state_test_support.hpp"

namespace tolv::main {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the fakes saw, in order.
struct Journal {
  // Appends under the mutex, so the entries keep the order of the add calls and snapshot never
  // sees a vector that is still growing.
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so an assertion compares a stable list.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// A task body that waits for `token` and then throws `reason`. A join at shutdown then sees a
// failed task and logs its warning with `reason` as the error field, as the first test checks with
// "watch broke".
asio::awaitable<void> fail_when_cancelled(rt::CancellationToken token, std::string reason) {
  co_await token.cancelled();
  throw std::runtime_error(reason);
}

// A task body that ends cleanly once `token` is cancelled. Given a token nobody cancels, it never
// ends, which is how the deadline test makes tasks hang.
asio::awaitable<void> end_when_cancelled(rt::CancellationToken token) { co_await token.cancelled(); }

// Stands in for the control API server: it serves until the token fires, then ends with an I/O
// error. shut_down_core only joins a server that was still running and never reads its result, so
// this error leaves no warning and no report, as the fourth test checks.
asio::awaitable<ServeResult> serve_until_cancelled(rt::CancellationToken token) {
  co_await token.cancelled();
  co_return std::unexpected(grpc::ControlServerError::io(grpc::OsError::from_errno(EIO)));
}

// A runtime fake whose stop_runtime records, at the moment it is called, whether the listener has
// ended and whether the telemetry token is cancelled. This places the runtime stop after the
// listener join and before the telemetry token.
class RecordingRuntime final : public runtime::RuntimeControl {
 public:
  // Copies the token and listener handle out of `teardown` before the test moves it into
  // shut_down_core; the test relies on these copies seeing the same token and task.
  RecordingRuntime(Journal& journal, CoreTeardown& teardown, std::optional<std::string> stop_error)
      : journal_(journal),
        telemetry_(teardown.telemetry_token),
        listener_(teardown.listener),
        stop_error_(std::move(stop_error)) {}

  asio::awaitable<std::expected<void, std::string>> start_runtime() override { co_return std::expected<void, std::string>(); }
  // With `stop_error` set the stop fails, so shut_down_core logs "process runtime shutdown failed"
  // with this text and goes on with the rest.
  asio::awaitable<std::expected<void, std::string>> stop_runtime() override {
    journal_.add(std::string("stop: listener ") + (listener_.is_finished() ? "ended" : "running") + ", telemetry " +
                 (telemetry_.is_cancelled() ? "cancelled" : "live"));
    if (stop_error_) co_return std::unexpected(*stop_error_);
    co_return std::expected<void, std::string>();
  }
  // Not used at shutdown; it answers as a runtime that never started.
  asio::awaitable<std::string> runtime_route_test(runtime::RouteTestRequest) override {
    co_return std::string(runtime::kRuntimeNotStarted);
  }

 private:
  Journal& journal_;
  rt::CancellationToken telemetry_;
  rt::JoinHandle<void> listener_;
  std::optional<std::string> stop_error_;
};

// Keeps warning and error messages in capture order: levels at or below kWarn. Info events are
// also captured, and those are left out.
std::vector<std::string> warn_and_error_messages(const logging::CaptureSink& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level <= logging::Level::kWarn) out.push_back(e.message);
  }
  return out;
}

struct Reports {
  // Each reporter built here has its own flag; copies of one reporter share it, which the third
  // test uses by reporting before passing its copy in.
  FailureReporter reporter() {
    return FailureReporter([this](FailureStage stage, std::string_view text) {
      std::lock_guard lock(mutex);
      sent.emplace_back(stage, std::string(text));
    });
  }
  std::mutex mutex;
  std::vector<std::pair<FailureStage, std::string>> sent;
};

// Each test gets a fresh runtime to run the coroutine, a capture of info-and-up log events, and
// empty journal and report lists.
class CoreShutdown : public ::testing::Test {
 protected:
  rt::test::TestRuntime runtime_;
  logging::CaptureSink capture_{logging::Level::kInfo};
  Journal journal_;
  Reports reports_;
};

// Every task fails when its token fires, the runtime refuses to stop and the server had failed to
// listen, so every step leaves a warning. The warnings come in the order shut_down_core works, and
// the server error comes last, as the result and as the only report.
TEST_F(CoreShutdown, StopsInTheFixedOrderAndReportsTheServerErrorLast) {
  CoreTeardown t;
  const auto ex = runtime_.ex();
  t.listener = rt::spawn(ex, "core shutdown event listener", fail_when_cancelled(t.shutdown_event_token, "watch broke"));
  t.session_telemetry = rt::spawn(ex, std::string(kSessionTelemetryTask), fail_when_cancelled(t.telemetry_token, "x"));
  // Six tasks pushed in this order; the warnings below show they are joined in the same order.
  for (std::string_view name : {kFeatureFlagTask, kDesktopMessagingTask, kPendraBridgeTask, kAutomaticDiagnosticsTask,
                                kLiveSessionReporterTask, kInteractionAnalyticsTask}) {
    t.tasks.push_back(rt::spawn(ex, std::string(name), fail_when_cancelled(t.main_token, std::string(name) + " broke")));
  }
  // The runtime copies the listener handle and telemetry token from `t` here, while `t` still
  // holds them.
  t.runtime = std::make_shared<RecordingRuntime>(journal_, t, "runtime refused to stop");
  auto telemetry_handle = *t.session_telemetry;
  // The drain records whether the telemetry token was cancelled and whether the telemetry task had
  // ended. "live, running" shows that the drain runs before the telemetry token is cancelled.
  t.drain_session_reports = [this, telemetry = t.telemetry_token, telemetry_handle]() -> asio::awaitable<void> {
    journal_.add(std::string("drain: telemetry ") + (telemetry.is_cancelled() ? "cancelled" : "live") + ", task " +
                 (telemetry_handle.is_finished() ? "ended" : "running"));
    co_return;
  };
  t.server_error = util::ErrorChain("failed to listen on local control endpoint tcp://127.0.0.1:1",
                                    util::ErrorChain("Address already in use (os error 98)"));
  t.control_endpoint = "tcp://127.0.0.1:1";

  // Each task ends at once on its token, so the 10 s deadline is never reached and nothing is
  // abandoned.
  auto result = runtime_.run(shut_down_core(std::move(t), reports_.reporter(), 10s));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "failed to listen on local control endpoint tcp://127.0.0.1:1");
  // The runtime stop sees the listener already joined and telemetry still live; the drain then
  // sees telemetry still live and its task still running.
  EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"stop: listener ended, telemetry live",
                                                           "drain: telemetry live, task running"}));
  // Listener, runtime stop, session telemetry, the six tasks in push order, then the listen
  // failure: the whole order of shut_down_core in one list.
  EXPECT_EQ(warn_and_error_messages(capture_),
            (std::vector<std::string>{"core shutdown event listener failed", "process runtime shutdown failed",
                                      "session telemetry task failed", "gns feature flag task failed",
                                      "desktop messaging task failed", "pendra bridge task failed",
                                      "automatic diagnostics task failed", "live session reporter task failed",
                                      "interaction analytics task failed", "client core grpc listen failed"}));
  const auto listener = capture_.find("core shutdown event listener failed");
  ASSERT_EQ(listener.size(), 1u);
  // The listener's failure is logged under the grpc target, not the service's own.
  EXPECT_EQ(listener[0].target, "tolv_service::grpc");
  EXPECT_EQ(listener[0].field("error"), "watch broke");
  EXPECT_EQ(capture_.find("pendra bridge task failed")[0].field("error"), "pendra bridge broke");
  EXPECT_EQ(capture_.find("process runtime shutdown failed")[0].field("error"), "runtime refused to stop");
  const auto listen = capture_.find("client core grpc listen failed");
  ASSERT_EQ(listen.size(), 1u);
  EXPECT_EQ(listen[0].level, logging::Level::kError);
  EXPECT_EQ(listen[0].target, "tolv_service");
  EXPECT_EQ(listen[0].field("control_endpoint"), "tcp://127.0.0.1:1");
  // The chain message joins the outer and the inner error with ": "; the same text goes to the log
  // field and to the single report.
  const std::string chain = "failed to listen on local control endpoint tcp://127.0.0.1:1: Address already in use (os error 98)";
  EXPECT_EQ(listen[0].field("error"), chain);
  ASSERT_EQ(reports_.sent.size(), 1u);
  EXPECT_EQ(reports_.sent[0], std::pair(FailureStage::kGrpcServe, chain));
}

// The drain, session telemetry and the first task wait on a token nobody cancels. Each is given up
// after 50 ms and logged as abandoned, and later joins still happen.
TEST_F(CoreShutdown, ATaskThatNeverEndsIsAbandonedAfterTheDeadline) {
  CoreTeardown t;
  const auto ex = runtime_.ex();
  rt::CancellationToken never;
  t.listener = rt::spawn(ex, "core shutdown event listener", end_when_cancelled(t.shutdown_event_token));
  t.session_telemetry = rt::spawn(ex, std::string(kSessionTelemetryTask), end_when_cancelled(never));
  t.tasks.push_back(rt::spawn(ex, std::string(kFeatureFlagTask), end_when_cancelled(never)));
  // This task does end with the main token, so it shows that an abandoned task before it does not
  // stop the later joins.
  t.tasks.push_back(rt::spawn(ex, std::string(kPendraBridgeTask), end_when_cancelled(t.main_token)));
  auto bridge = t.tasks.back();
  // A drain that never completes, so the timer in shut_down_core's race wins after 50 ms.
  t.drain_session_reports = [never]() -> asio::awaitable<void> { co_await never.cancelled(); };

  auto result = runtime_.run(shut_down_core(std::move(t), reports_.reporter(), 50ms));

  EXPECT_TRUE(result.has_value());
  std::vector<std::string> abandoned;
  for (const auto& e : capture_.find("task abandoned at shutdown")) {
    EXPECT_EQ(e.level, logging::Level::kError);
    EXPECT_EQ(e.field("waited_ms"), "50");
    abandoned.push_back(e.field("task").value_or(""));
  }
  // The drain is abandoned first, before telemetry and the tasks, in the order shut_down_core
  // works.
  EXPECT_EQ(abandoned, (std::vector<std::string>{"session report drain", "session telemetry", "gns feature flag"}));
  EXPECT_TRUE(bridge.is_finished());
  // An abandoned task is logged at error level, yet the result stays a success and nothing is
  // reported.
  EXPECT_TRUE(reports_.sent.empty());
}

// The reporter has already sent a runtime-start report, so report_once for the server error
// returns false. The error is still logged and returned, and the only report sent stays the first
// one.
TEST_F(CoreShutdown, ServerErrorIsLoggedButNotReportedAfterAnEarlierReport) {
  CoreTeardown t;
  t.listener = rt::spawn(runtime_.ex(), "core shutdown event listener", end_when_cancelled(t.shutdown_event_token));
  t.server_error = util::ErrorChain("failed to listen", util::ErrorChain("denied"));
  t.control_endpoint = "tcp://[::1]:7";
  FailureReporter reporter = reports_.reporter();
  // The first report on a fresh flag returns true.
  ASSERT_TRUE(reporter.report_once(FailureStage::kRuntimeStart, "runtime broke"));

  auto result = runtime_.run(shut_down_core(std::move(t), reporter, 10s));

  ASSERT_FALSE(result.has_value());
  // The returned error keeps the whole chain, outer and inner text.
  EXPECT_EQ(util::error_chain_message(result.error()), "failed to listen: denied");
  EXPECT_EQ(capture_.find("client core grpc listen failed").size(), 1u);
  ASSERT_EQ(reports_.sent.size(), 1u);
  EXPECT_EQ(reports_.sent[0].first, FailureStage::kRuntimeStart);
}

// The main token, which shut_down_core cancels first, ends the server within its drain grace. A
// server still running at the stop is only joined, so its I/O error is neither logged nor
// reported.
TEST_F(CoreShutdown, AServerStillRunningAfterTheShutdownEventCountsAsSuccess) {
  CoreTeardown t;
  t.listener = rt::spawn(runtime_.ex(), "core shutdown event listener", end_when_cancelled(t.shutdown_event_token));
  t.running_server = rt::spawn(runtime_.ex(), "local control api", serve_until_cancelled(t.main_token));
  // A handle kept outside `t`, to check after the run that the server task really ended.
  auto server = *t.running_server;

  auto result = runtime_.run(shut_down_core(std::move(t), reports_.reporter(), 10s));

  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(server.is_finished());
  EXPECT_TRUE(warn_and_error_messages(capture_).empty());
  EXPECT_TRUE(reports_.sent.empty());
}

// The session reports still waiting out their grace period when the runtime
// has stopped are completed and queued before the telemetry pipeline stops.
TEST_F(CoreShutdown, TheDrainQueuesEveryClosedReportBeforeTheTelemetryTokenFires) {
  // A manual clock, so the reports' grace periods pass only when the helper thread advances it.
  auto clock = std::make_shared<state::ManualClock>();
  auto core = state::new_client_core_state(1, clock);
  // A run-time that stopped before the reports' 210 ms tasks were due.
  core->sessions().attach_runtime([](auto&&...) {});
  core->api().set_api_session("https://api.example", state::test::token_with_subject("user-1"), false, 0);
  core->sessions().set_desktop_user_id("user-1");
  auto ended = core->sessions().subscribe_traffic_session_ended();
  // Two sessions end 50 ms apart on the clock; both stay closed in the registry while they wait
  // out their grace period, as the assertion below checks.
  for (const std::string id : {"a", "b"}) {
    core->sessions().publish_active_route_state(state::test::route_record(id, state::kActiveRouteOverlay),
                                                state::test::kServer);
    core->sessions().record_path_state(id, 3, true, true);
    core->sessions().finalize_traffic_session(state::test::ended_session(id, id == "a" ? 5'000 : 6'000));
    clock->advance(50ms);
  }
  ASSERT_EQ(core->sessions().session_registry().lock()->closed_count(), 2u);

  CoreTeardown t;
  const auto ex = runtime_.ex();
  t.listener = rt::spawn(ex, "core shutdown event listener", end_when_cancelled(t.shutdown_event_token));
  t.session_telemetry = rt::spawn(ex, std::string(kSessionTelemetryTask),
                                  [](rt::CancellationToken token, std::shared_ptr<state::ClientCoreState> core,
                                     Journal& journal) -> asio::awaitable<void> {
                                    co_await token.cancelled();
                                    std::size_t queued = 0;
                                    while (auto entry = core->sessions().peek_pending_session_report()) {
                                      core->sessions().forget_persisted_report(entry->snapshot);
                                      ++queued;
                                    }
                                    journal.add("telemetry cancelled with " + std::to_string(queued) + " queued");
                                  }(t.telemetry_token, core, journal_));
  // The real drain, on the same state and clock, so the test checks what shut_down_core runs.
  t.drain_session_reports = [core] { return state::drain_session_reports(core->sessions(), core->shared_clock()); };
  // The drain sleeps on the store's clock until each report is due.
  std::thread time([&] {
    // Two rounds, one for each report: each waits until the drain sleeps on the clock, then moves
    // time 110 ms so that the next report becomes due.
    for (int due = 0; due < 2; ++due) {
      state::test::wait_until([&] { return clock->sleepers() == 1; }, "the drain asleep");
      clock->advance(110ms);
    }
  });
  auto result = runtime_.run(shut_down_core(std::move(t), reports_.reporter(), 10s));
  // The thread ends only after both advances, so it is joined after the run returns.
  time.join();

  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(journal_.snapshot(), std::vector<std::string>{"telemetry cancelled with 2 queued"});
  // The drain took both reports out of the registry, leaving no closed session behind.
  EXPECT_EQ(core->sessions().session_registry().lock()->closed_count(), 0u);
  EXPECT_EQ(core->sessions().last_ended_traffic_session()->traffic_session_id(), "b");
  std::vector<std::string> published;
  while (auto snapshot = ended.try_recv()) published.push_back((*snapshot)->traffic_session_id());
  // Both sessions were published as ended, in the order they were finalized.
  EXPECT_EQ(published, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tolv::main
