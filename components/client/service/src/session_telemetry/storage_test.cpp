// The telemetry storage start-up against a scripted database start and the manual
// clock: its pauses, its time-out, cancellation, and what the watch shows meanwhile.

#include "session_telemetry/storage.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/clock.hpp"

namespace tolv::session_telemetry {
namespace {

using namespace std::chrono_literals;
using session_telemetry_db::TelemetryDbErrorKind;
using Phase = SessionTelemetryStorageState::Phase;
using StartResult = std::expected<SessionTelemetryDb, TelemetryDbError>;

// Polls `condition` every millisecond on the real steady clock. If it is still false after 60 s,
// it prints `what` to stderr and aborts the whole process, so a hung start-up cannot stall the
// suite.
void wait_until(const std::function<bool()>& condition, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "gave up waiting for: %s\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The database start as the test scripts it: attempt i fails at once, or succeeds
// after `takes` of manual time; the script's last entry repeats.
struct ScriptedStart {
  // With the defaults, an attempt fails at once. `throws` is checked after the `takes` wait and
  // before `succeeds`, so a throwing entry throws whatever `succeeds` says.
  struct Attempt {
    bool succeeds = false;
    std::chrono::seconds takes{0};
    bool throws = false;
  };
  // Must not be empty: run() indexes it with script.size() - 1.
  std::vector<Attempt> script;
  std::shared_ptr<state::ManualClock> clock;

  // Mutable so that the const attempts() can lock it. It guards started_at and threads, which
  // run() fills on runtime threads while the test thread reads them.
  mutable std::mutex mu;
  // The manual-clock time at which each attempt began. Its size is the attempt count and also the
  // index of the next script entry.
  std::vector<state::MonotonicInstant> started_at;
  // Keeps the request channels of handed-out handles open.
  std::vector<rt::mpsc::Receiver<session_telemetry_db::TelemetryDbRequest>> threads;

  std::size_t attempts() const {
    std::lock_guard lk(mu);
    return started_at.size();
  }

  // Picks the entry and records the start time under the lock before any wait, so attempts()
  // counts an attempt as soon as it begins. For a 3-entry script, the fifth call reads
  // script[min(4, 2)], which is the last entry.
  boost::asio::awaitable<StartResult> run() {
    Attempt attempt;
    {
      std::lock_guard lk(mu);
      attempt = script[std::min(started_at.size(), script.size() - 1)];
      started_at.push_back(clock->now());
    }
    // Sleeps on the manual clock, so the attempt ends only when the test advances the clock. While
    // it waits it counts as one of the clock's sleepers.
    if (attempt.takes.count() > 0) co_await clock->sleep_until(clock->now() + attempt.takes);
    if (attempt.throws) throw std::runtime_error("start broke");
    if (!attempt.succeeds) co_return std::unexpected(TelemetryDbError(TelemetryDbErrorKind::kOther, "disk gone"));
    // Keeps the request receiver in `threads`, so the handed-out handle's channel stays open for
    // the rest of the test.
    auto [db, requests] = session_telemetry_db::telemetry_db_channel();
    std::lock_guard lk(mu);
    threads.push_back(std::move(requests));
    co_return db;
  }
};

class StorageStartupTest : public ::testing::Test {
 protected:
  // The runtime is started here so that start() can spawn at once.
  StorageStartupTest() { runtime_.start(); }

  // The start function captures its own shared_ptr to the scripted start. It therefore outlives a
  // later reassignment of start_, as in the cancellation test.
  rt::JoinHandle<std::optional<SessionTelemetryDb>> start(std::vector<ScriptedStart::Attempt> script) {
    start_->script = std::move(script);
    start_->clock = clock_;
    // Moves the sender out of channel_, so each channel supports one start() call; the
    // cancellation test makes a fresh channel before each call.
    auto sender = std::make_shared<const StorageStateSender>(std::move(channel_.first));
    std::shared_ptr<ScriptedStart> scripted = start_;
    return rt::spawn(runtime_.executor(), "storage start-up",
                     init_session_telemetry_storage(token_.clone(), std::move(sender),
                                                    [scripted] { return scripted->run(); }, clock_));
  }

  Phase phase() const { return storage_.borrow().phase; }

  std::size_t warnings(std::string_view message) const { return capture_.find(message).size(); }

  logging::CaptureSink capture_;
  // Two worker threads: the start-up and a scripted attempt can run while the test thread reads
  // the watch.
  rt::Runtime runtime_{2};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  rt::CancellationToken token_;
  std::shared_ptr<ScriptedStart> start_ = std::make_shared<ScriptedStart>();
  std::pair<StorageStateSender, StorageStateReceiver> channel_ = rt::watch::channel(SessionTelemetryStorageState{});
  // A copy of the receiver that the test reads the phase from.
  StorageStateReceiver storage_ = channel_.second;
};

// Twelve failing attempts, then one success. The pause after failure i (counting from 0) is
// min(2^i, 300) s: 1, 2, 4, ..., 256, and then 512 is capped to 300 three times.
TEST_F(StorageStartupTest, FailedAttemptsPauseDoublingUpToFiveMinutes) {
  constexpr int kFailures = 12;
  std::vector<ScriptedStart::Attempt> script(kFailures);
  script.push_back({.succeeds = true});
  auto task = start(std::move(script));

  std::vector<std::chrono::seconds> pauses;
  for (int i = 0; i < kFailures; ++i) {
    wait_until([&] { return warnings("session telemetry storage unavailable") == std::size_t(i) + 1; },
               "a failed attempt");
    // A failing attempt waits on nothing, so once its outcome is published the pause is the
    // clock's only sleeper.
    wait_until([&] { return clock_->sleepers() == 1; }, "the pause");
    EXPECT_EQ(phase(), Phase::kUnavailable);
    const std::chrono::seconds pause = std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << i), 300s);
    pauses.push_back(pause);
    // One step short first: an attempt that comes early shows in its start time.
    clock_->advance(pause - 1ms);
    // The last millisecond ends the pause exactly at `pause`, which the start-time differences
    // checked at the end must equal.
    clock_->advance(1ms);
    // Attempt i + 1 (counting from 0) has started, so the count is i + 2.
    wait_until([&] { return start_->attempts() == std::size_t(i) + 2; }, "the next attempt");
  }

  const auto handle = task.blocking_join().value();
  ASSERT_TRUE(handle);
  EXPECT_EQ(phase(), Phase::kReady);
  EXPECT_TRUE(storage_.borrow().db);

  std::vector<std::string> logged;
  for (const auto& event : capture_.find("session telemetry storage unavailable")) {
    EXPECT_EQ(event.level, logging::Level::kWarn);
    EXPECT_EQ(event.target, "tolv_service::session_telemetry");
    EXPECT_EQ(event.field("error"), "disk gone");
    logged.push_back(event.field("retry_seconds").value_or("-"));
  }
  // Each warning logs the pause that follows it. The tenth would be 2^9 = 512 s, logged as the 300
  // s cap.
  EXPECT_EQ(logged, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "64", "128", "256", "300", "300",
                                              "300"}));
  std::lock_guard lk(start_->mu);
  // Exact differences in manual time: a pause that ended early or late would show here.
  for (int i = 0; i < kFailures; ++i) {
    EXPECT_EQ(start_->started_at[i + 1] - start_->started_at[i], pauses[i]) << "pause after attempt " << i + 1;
  }
}

// The attempt takes 12 s, longer than the 10 s limit, and then succeeds.
TEST_F(StorageStartupTest, ASlowStartTimesOutOnceAndStillCounts) {
  auto task = start({{.succeeds = true, .takes = 12s}});
  // The start-up's deadline and the attempt's own wait.
  wait_until([&] { return clock_->sleepers() == 2; }, "the attempt");
  // The deadline has not fired yet, so the watch still shows the first attempt under way.
  EXPECT_EQ(phase(), Phase::kStarting);

  // Advancing 10 s reaches the deadline but not the attempt's 12 s.
  clock_->advance(10s);
  wait_until([&] { return warnings("session telemetry storage initialization timed out") == 1; }, "the time-out");
  const auto timed_out = capture_.find("session telemetry storage initialization timed out");
  EXPECT_EQ(timed_out[0].level, logging::Level::kWarn);
  EXPECT_EQ(timed_out[0].field("timeout_seconds"), "10");
  wait_until([&] { return phase() == Phase::kUnavailable; }, "unavailable after the time-out");

  // Two more seconds complete the 12 s attempt. Its late success is used instead of starting a
  // second attempt.
  clock_->advance(2s);
  EXPECT_TRUE(task.blocking_join().value());
  EXPECT_EQ(phase(), Phase::kReady);
  EXPECT_EQ(start_->attempts(), 1u) << "no second attempt";
  // The time-out is logged once, and it is not counted as a failed attempt.
  EXPECT_EQ(warnings("session telemetry storage unavailable"), 0u);
  EXPECT_EQ(warnings("session telemetry storage initialization timed out"), 1u);
}

// An exception from `start` is a failure: its message becomes the logged error, and the usual 1 s
// pause precedes the next attempt.
TEST_F(StorageStartupTest, AnAttemptThatThrowsIsAFailedAttempt) {
  auto task = start({{.throws = true}, {.succeeds = true}});
  wait_until([&] { return warnings("session telemetry storage unavailable") == 1; }, "the failed attempt");
  EXPECT_EQ(capture_.find("session telemetry storage unavailable")[0].field("error"), "start broke");
  wait_until([&] { return clock_->sleepers() == 1; }, "the pause");
  clock_->advance(1s);
  EXPECT_TRUE(task.blocking_join().value());
  EXPECT_EQ(phase(), Phase::kReady);
}

// Cancels once during an hour-long attempt (the watch is still starting) and once during the pause
// after a failure (the watch shows unavailable).
TEST_F(StorageStartupTest, CancellationEndsTheStartUpAtOnce) {
  struct Case {
    const char* name;
    ScriptedStart::Attempt attempt;
    Phase phase_after;
  };
  const Case cases[] = {
      {"during an attempt", {.succeeds = true, .takes = 3600s}, Phase::kStarting},
      {"during a pause", {.succeeds = false}, Phase::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh clock, token, scripted start and channel for each case: the previous case consumed the
    // sender and cancelled the token.
    clock_ = std::make_shared<state::ManualClock>();
    token_ = rt::CancellationToken();
    start_ = std::make_shared<ScriptedStart>();
    channel_ = rt::watch::channel(SessionTelemetryStorageState{});
    storage_ = channel_.second;
    auto task = start({c.attempt});
    // Waits until the start-up is actually sleeping in the expected phase, so cancellation is
    // tested at that point.
    wait_until([&] { return start_->attempts() == 1 && clock_->sleepers() >= 1 && phase() == c.phase_after; },
               "the start-up under way");
    token_.cancel();
    // Returns none without any clock advance, so cancellation does not wait for the sleep to run
    // out.
    EXPECT_FALSE(task.blocking_join().value());
    EXPECT_EQ(phase(), c.phase_after) << "the watch keeps its last value";
    EXPECT_EQ(start_->attempts(), 1u);
  }
}

// For each publication made while the request waits: ready yields the handle; unavailable or a
// dropped sender yields the not-connected error.
TEST(SessionHistoryRequest, AnswersOnceTheStorageLeftStarting) {
  rt::Runtime runtime(1);
  runtime.start();
  struct Case {
    const char* name;
    std::function<void(StorageStateSender&)> publish;  // after the request is waiting
    bool handle;
  };
  const Case cases[] = {
      {"ready",
       [](StorageStateSender& s) {
         s.send({.phase = Phase::kReady, .db = session_telemetry_db::telemetry_db_channel().first});
       },
       true},
      {"unavailable", [](StorageStateSender& s) { s.send({.phase = Phase::kUnavailable, .db = std::nullopt}); },
       false},
      {"the publisher gone", [](StorageStateSender& s) { auto gone = std::move(s); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = rt::watch::channel(SessionTelemetryStorageState{});
    auto asked = rt::spawn(runtime.executor(), "history request",
                           [](StorageStateReceiver storage) -> boost::asio::awaitable<std::optional<StartResult>> {
                             co_return co_await session_history_request(std::move(storage));
                           }(receiver));
    // Checked right after spawning and before anything is published: while the phase is starting,
    // the request must still be pending.
    EXPECT_FALSE(asked.is_finished()) << "waits while starting";
    c.publish(sender);
    const auto answer = asked.blocking_join().value();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->has_value(), c.handle);
    if (!c.handle) {
      EXPECT_EQ(answer->error().kind(), TelemetryDbErrorKind::kNotConnected);
      EXPECT_EQ(answer->error().display(), "session history unavailable");
    }
  }
}

// A set variable wins over HOME. An empty variable falls back to XDG_DATA_HOME joined with "TOLV".
// An empty environment yields no path.
TEST(SessionTelemetryDbPath, FollowsTheDataDirectory) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"the variable", {{"CORVAN_SERVICE_DATA_DIR", "/srv/data"}, {"HOME", "/home/u"}},
       "/srv/data/analytics/session-network.sqlite3"},
      {"the variable empty",
       {{"CORVAN_SERVICE_DATA_DIR", ""}, {"XDG_DATA_HOME", "/home/u/share"}},
       "/home/u/share/TOLV/analytics/session-network.sqlite3"},
      {"no data directory", {}, std::nullopt},
  };
  rt::Runtime runtime(1);
  runtime.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks names up in the case's map; an absent name yields none.
    const platform::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    const auto path = session_telemetry_db_path(env);
    ASSERT_EQ(path.has_value(), c.path.has_value());
    // Without a path, starting the database must fail as not found instead of opening anything.
    if (!path) {
      const auto started = rt::block_on(
          runtime.executor(), [](platform::EnvLookup lookup) -> boost::asio::awaitable<std::optional<StartResult>> {
            co_return co_await start_session_telemetry_db(lookup);
          }(env));
      ASSERT_TRUE(started);
      ASSERT_FALSE(started->has_value());
      EXPECT_EQ(started->error().kind(), TelemetryDbErrorKind::kNotFound);
      EXPECT_EQ(started->error().display(), "session telemetry data directory unavailable");
      continue;
    }
    EXPECT_EQ(path->string(), *c.path);
  }
}

// The start-up calls it as spawn_session_telemetry does: made from a temporary lookup,
// run once the call's temporaries are gone.
TEST(SessionTelemetryDbStart, KeepsATemporaryLookupUntilItRuns) {
  // The lookup lambda captures `token`. The weak_ptr shows when the last copy of that lambda is
  // destroyed.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> lookup_alive = token;
  int asked = 0;
  // The lambda is a temporary of this full expression. The returned awaitable has not started
  // running yet.
  auto start = start_session_telemetry_db(
      [token = std::move(token), &asked](std::string_view) -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
      });
  // `env` is taken by value, so the coroutine frame holds its own copy after the temporary is
  // gone.
  ASSERT_FALSE(lookup_alive.expired()) << "the lookup went with the caller's temporaries";
  rt::Runtime runtime(1);
  runtime.start();
  const auto started = rt::block_on(
      runtime.executor(),
      [](boost::asio::awaitable<StartResult> later) -> boost::asio::awaitable<std::optional<StartResult>> {
        co_return co_await std::move(later);
      }(std::move(start)));
  ASSERT_TRUE(started);
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(started->error().display(), "session telemetry data directory unavailable");
  EXPECT_GT(asked, 0);
  // Once the awaited start-up finishes, its frame and the copy of the lookup are destroyed.
  EXPECT_TRUE(lookup_alive.expired()) << "the finished start-up keeps nothing";
}

}  // namespace
}  // namespace tolv::session_telemetry
