/*
 * Drives the automatic diagnostics task through a clocked state fixture and compares the captured
 * diagnostics log lines with expected text. Sessions are finalized through the state, so they
 * reach the task through the real broadcast. Without a log folder, a selected session shows up as
 * a warning line, which marks it as accepted without any upload. The tests cover the skip checks
 * at their edges, the 32-entry memory of handed-over ids, and events lost while an upload waits on
 * the fake clock.
 */
#include "automatic_diagnostics/automatic_diagnostics.hpp"

#include <gtest/gtest.h>

#include "automatic_diagnostics/diagnostic_upload.hpp"
#include "automatic_diagnostics/diagnostics_test_support.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "state/state_test_support.hpp"

namespace tolv::automatic_diagnostics {
namespace {

using state::test::wait_until;
using test::shown;

constexpr std::string_view kSkipped = "DEBUG tolv_service::automatic_diagnostics: automatic diagnostic session skipped";

std::string skipped(std::string_view id, std::string_view reason) {
  return fmt::format("{} traffic_session_id={} reason={}\n", kSkipped, shown(id), reason);
}
std::string no_log_folder(std::string_view id) {
  return fmt::format(
      " WARN tolv_service::automatic_diagnostics: automatic diagnostic log directory unavailable traffic_session_id={}\n",
      id);
}

class AutomaticDiagnosticsTest : public state::test::ClockedStateFixture {
 protected:
  ~AutomaticDiagnosticsTest() override {
    // Cancelling first lets the task's loop return, so taking the handle does not wait on an
    // endless receive.
    cancel.cancel();
    if (task.valid()) state::test::take(task);
  }

  // Without a log folder: a selected session says so and uploads nothing.
  void start(std::optional<std::filesystem::path> log_dir = std::nullopt) {
    // Tests call this before finishing any session, because the subscription is made inside spawn
    // and earlier sessions would be missed.
    task = spawn_automatic_diagnostics(runtime.executor(), state, std::move(log_dir), cancel.clone());
  }
  void finish_session(std::string id, std::uint64_t started_at_ms, std::uint64_t ended_at_ms) {
    state::TrafficSessionSnapshot snapshot;
    snapshot.set_traffic_session_id(std::move(id));
    snapshot.set_started_at_ms(started_at_ms);
    snapshot.set_ended_at_ms(ended_at_ms);
    state->sessions().finalize_traffic_session(std::move(snapshot));
  }
  // A session that qualifies.
  void finish_session(std::string id) { finish_session(std::move(id), now() - 120'000, now() - 1'000); }
  std::uint64_t now() const { return state::unix_millis(*clock); }

  std::vector<std::string> lines() const { return test::diagnostics_lines(capture); }
  std::vector<std::string> lines_when(std::size_t count) {
    wait_until([&] { return lines().size() >= count; }, "diagnostics lines");
    return lines();
  }

  logging::CaptureSink capture{logging::Level::kDebug};
  rt::CancellationToken cancel;
  rt::JoinHandle<void> task;
};

TEST_F(AutomaticDiagnosticsTest, SkipReasonsInTableOrderAndTheirEdges) {
  start();
  const std::uint64_t n = now();
  struct Case {
    std::string id;
    std::uint64_t started;
    std::uint64_t ended;
    std::string line;
  };
  // Each pair sits 1 ms on either side of a limit. For example, n - 60 999 to n - 1 000 lasts 59
  // 999 ms and is short, while n - 61 000 lasts exactly 60 000 ms and passes. " \t" trims to
  // empty, so the id check wins over the zero window.
  const std::vector<Case> cases = {
      {"", n - 120'000, n - 1'000, skipped("", "missing_session_id")},
      {" \t", 0, 0, skipped("", "missing_session_id")},
      {"w1", 0, n - 1'000, skipped("w1", "missing_session_window")},
      {"w2", n - 120'000, 0, skipped("w2", "missing_session_window")},
      {"i1", n - 1'000, n - 2'000, skipped("i1", "invalid_session_window")},
      {"short", n - 60'999, n - 1'000, skipped("short", "short_session")},
      {"minute", n - 61'000, n - 1'000, no_log_folder("minute")},
      {"future-edge", n - 30'000, n + 30'000, no_log_folder("future-edge")},
      {"future", n - 29'999, n + 30'001, skipped("future", "future_session")},
      {"stale-edge", n - 360'000, n - 300'000, no_log_folder("stale-edge")},
      {"stale", n - 360'001, n - 300'001, skipped("stale", "stale_session")},
      {"  padded ", n - 120'000, n - 1'000, no_log_folder("padded")},
      {"padded", n - 120'000, n - 1'000, skipped("padded", "duplicate")},
      {"minute", n - 61'000, n - 1'000, skipped("minute", "duplicate")},
  };
  std::vector<std::string> expected;
  // All sessions are finalized before any line is awaited, so the expected order also shows that
  // the events are handled in arrival order.
  for (const Case& c : cases) {
    finish_session(c.id, c.started, c.ended);
    expected.push_back(c.line);
  }
  EXPECT_EQ(lines_when(expected.size()), expected);
}

TEST_F(AutomaticDiagnosticsTest, EachSessionOnceUntilThirtyTwoOthersFollowed) {
  start();
  std::vector<std::string> expected;
  auto finish_and_see = [&](const std::string& id, std::string line) {
    finish_session(id);
    expected.push_back(std::move(line));
    EXPECT_EQ(lines_when(expected.size()), expected);
  };
  finish_and_see("a", no_log_folder("a"));
  finish_and_see("a", skipped("a", "duplicate"));
  // After these 32 ids, "a" has been evicted by b31 as the 33rd distinct id.
  for (int i = 0; i < 32; ++i) finish_and_see("b" + std::to_string(i), no_log_folder("b" + std::to_string(i)));
  finish_and_see("a", no_log_folder("a"));  // forgotten for b31
  // Re-adding "a" evicted only b0, so b31 is still remembered.
  finish_and_see("b31", skipped("b31", "duplicate"));
  finish_and_see("b0", no_log_folder("b0"));  // forgotten for "a"
}

TEST_F(AutomaticDiagnosticsTest, SessionsLostWhileAnUploadRunsAreCounted) {
  test::LogFolder empty;
  start(empty.path());
  finish_session("busy");
  // One sleeper means the upload of "busy" is waiting out kUploadDelay, so the twenty events below
  // queue with no receive pending.
  wait_until([&] { return clock->sleepers() == 1; }, "upload delay");
  // These sessions last 1 s, so any that arrive are refused as short.
  for (int i = 0; i < 20; ++i) finish_session("s" + std::to_string(i), now() - 1'000, now());
  clock->advance(kUploadDelay);

  // The busy upload fails on the empty folder. The lag warning comes only after it, when the loop
  // receives again: four events were lost, and s4 to s19 arrive as short_session skips.
  std::vector<std::string> expected = {
      " INFO tolv_service::automatic_diagnostics: automatic diagnostic upload started traffic_session_id=busy\n",
      " WARN tolv_service::automatic_diagnostics: automatic diagnostic upload failed traffic_session_id=busy "
      "error=\"no log files are available to send\"\n",
      " WARN tolv_service::automatic_diagnostics: automatic diagnostic session events skipped skipped=4\n"};
  for (int i = 4; i < 20; ++i) expected.push_back(skipped("s" + std::to_string(i), "short_session"));
  EXPECT_EQ(lines_when(expected.size()), expected);
}

}  // namespace
}  // namespace tolv::automatic_diagnostics
