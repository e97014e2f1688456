// The session telemetry tree with a manual clock: what runs while the database cannot
// start, how it stops, the console capture's supervision, and the lookups the workers
// share.

#include "session_telemetry/service.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_auth/desktop_auth.hpp"
#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "session_telemetry/network_samples.hpp"
#include "session_telemetry/telemetry_test_support.hpp"
#include "session_telemetry/wire_stats_gate.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"
#include "util/temp_dir.hpp"

namespace tolv::session_telemetry {
namespace {

using namespace std::chrono_literals;
using Phase = SessionTelemetryStorageState::Phase;
using state::test::wait_until;

// telemetry_user_id trims surrounding white space, accepts up to 128 characters, and gives none
// for a '.', an empty or blank id, or a signed-out status.
TEST(TelemetryUserId, OnlyValidIdsOfASignedInStatus) {
  struct Case {
    DesktopAuthStatus status;
    std::optional<std::string> user;
  };
  // Exactly 128 characters passes; the next case adds one to show the limit.
  const std::string longest(128, 'a');
  const Case cases[] = {
      {{.user_id = " user-1_X\t", .signed_in = true}, "user-1_X"},
      {{.user_id = longest, .signed_in = true}, longest},
      {{.user_id = longest + "a", .signed_in = true}, std::nullopt},
      {{.user_id = "user.1", .signed_in = true}, std::nullopt},
      {{.user_id = "   ", .signed_in = true}, std::nullopt},
      {{.user_id = "", .signed_in = true}, std::nullopt},
      {{.user_id = "user-1", .signed_in = false}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(telemetry_user_id(c.status), c.user) << "'" << c.status.user_id << "'";
}

TEST(ActiveTrafficSession, OnlyARunningSessionNotListedAsEnded) {
  auto clock = std::make_shared<state::ManualClock>();
  auto state = state::new_client_core_state(1, clock);
  struct Case {
    const char* name;
    std::int32_t route_state;
    const char* session;
    std::uint64_t selected_at_ms;
    bool present;
  };
  // Only states 2 and 3 with a session id and a non-zero selection time yield a session; each
  // negative row changes one field of the first row.
  const Case cases[] = {
      {"overlay", 2, "s1", 5'000, true},   {"direct", 3, "s1", 5'000, true}, {"waiting", 1, "s1", 5'000, false},
      {"no session id", 2, "", 5'000, false}, {"never selected", 2, "s1", 0, false},
  };
  for (const Case& c : cases) {
    auto route = test::overlay_route(c.session);
    route.set_state(c.route_state);
    route.set_selected_at_ms(c.selected_at_ms);
    // Each case replaces the active route, so no lookup sees a previous row's route.
    state->sessions().active_route().store(route);
    const auto active = active_traffic_session(*state);
    ASSERT_EQ(active.has_value(), c.present) << c.name;
    if (active) {
      EXPECT_EQ(active->traffic_session_id, c.session);
      EXPECT_EQ(active->selected_at_ms, c.selected_at_ms);
    }
  }
  // Finalizing s1 at 9000 ms lists it as ended, while the overlay route stored next still carries
  // s1.
  state->sessions().finalize_traffic_session(state::test::ended_session("s1", 9'000));
  state->sessions().active_route().store(test::overlay_route("s1"));
  EXPECT_FALSE(active_traffic_session(*state)) << "ended, though the route still shows it";
}

// A batch holding a wire stats event is refused until the gate is enabled; a plain batch and an
// empty one pass either way.
TEST(WireStatsBatchAllowed, WireStatisticsWaitForTheFeature) {
  auto state = state::new_client_core_state(1, std::make_shared<state::ManualClock>());
  api::AnalyticsEvent wire_stats;
  wire_stats.mutable_cs2_gns_wire_stats();
  api::AnalyticsEvent started;
  started.mutable_session_started();
  const std::vector<api::AnalyticsEvent> mixed{started, wire_stats};
  const std::vector<api::AnalyticsEvent> plain{started};
  EXPECT_FALSE(wire_stats_batch_allowed(state->control(), mixed));
  EXPECT_TRUE(wire_stats_batch_allowed(state->control(), plain));
  EXPECT_TRUE(wire_stats_batch_allowed(state->control(), {}));
  state->control().set_gns_wire_stats_enabled(true);
  EXPECT_TRUE(wire_stats_batch_allowed(state->control(), mixed));
}

// A branch that notes that it ran and waits for the token.
struct RunningBranch {
  // Counters are shared pointers so the copies of the branch captured by seam lambdas report to
  // the fixture's own instance.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  boost::asio::awaitable<void> run(rt::CancellationToken token) const {
    // The destructor counts the end whether the coroutine finishes or its frame is destroyed on
    // cancellation.
    struct Ended {
      std::shared_ptr<std::atomic<int>> count;
      ~Ended() { ++*count; }
    } on_end{ended};
    ++*started;
    co_await token.cancelled();
  }
};

// Each test runs the real tree on a two-thread runtime with a manual clock, so sleeps and retry
// pauses move only when a test advances time.
class SessionTelemetryTree : public ::testing::Test {
 protected:
  SessionTelemetryTree() { runtime_.start(); }
  ~SessionTelemetryTree() override {
    // Cancelling before stopping the runtime lets branches still waiting on the token finish
    // before the join.
    token_.cancel();
    runtime_.stop();
    runtime_.join();
  }

  // The database on `data_dir` as the service finds it through CORVAN_SERVICE_DATA_DIR.
  SessionTelemetryTasks spawn(std::filesystem::path data_dir, SessionTelemetrySeams seams = {}) {
    seams.clock = clock_;
    if (!seams.start) {
      // The default start sees a fake environment in which only CORVAN_SERVICE_DATA_DIR is set,
      // pointing the database at data_dir.
      seams.start = [clock = clock_, data_dir] {
        return start_session_telemetry_db(
            [data_dir](std::string_view name) -> std::optional<std::string> {
              if (name == "CORVAN_SERVICE_DATA_DIR") return data_dir.string();
              return std::nullopt;
            },
            clock);
      };
    }
    // Location and access branches are always replaced so their counters can be read; console
    // capture is replaced only when the test gave none.
    seams.user_location_lookup = [location = location_](auto, auto, rt::CancellationToken token) {
      return location.run(std::move(token));
    };
    seams.access_network_detection = [access = access_](auto, rt::CancellationToken token) {
      return access.run(std::move(token));
    };
    if (!seams.console_capture) {
      seams.console_capture = [console = console_](auto, auto, rt::CancellationToken token, auto, auto) {
        return console.run(std::move(token));
      };
    }
    // The fresh channel's recorder is dropped at once, so only its receiver reaches the tree;
    // location lookup and match state are null.
    return spawn_session_telemetry(runtime_.executor(), state_, auth_, token_.clone(),
                                   route_analytics_channel().events, nullptr, nullptr, std::move(seams));
  }

  std::size_t logged(std::string_view message) const { return capture_.find(message).size(); }
  // Counts warnings under the service's log target, whatever their message.
  std::size_t telemetry_warnings() const {
    std::size_t count = 0;
    for (const auto& event : capture_.events()) {
      count += event.level == logging::Level::kWarn && event.target == "tolv_service::session_telemetry";
    }
    return count;
  }

  logging::CaptureSink capture_;
  rt::Runtime runtime_{2};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(1, clock_);
  std::shared_ptr<desktop_auth::DesktopAuth> auth_ = std::make_shared<desktop_auth::DesktopAuth>(desktop_auth::DesktopAuthParts{.state = state_});
  rt::CancellationToken token_;
  util::TempDir temp_{"tolv-session-telemetry"};
  RunningBranch location_;
  RunningBranch access_;
  RunningBranch console_;
};

// A file where the data directory should be makes the first start fail. The tree stays up, reports
// unavailable, still runs both lookups, and becomes ready once the directory exists and the clock
// passes the retry pause.
TEST_F(SessionTelemetryTree, AnUnusableDataDirectoryOnlyDelaysTelemetry) {
  const auto data_dir = temp_ / "data";
  std::ofstream(data_dir) << "a file where the data folder should be";
  auto telemetry = spawn(data_dir);

  wait_until([&] { return logged("session telemetry storage unavailable") == 1; }, "the failed start");
  wait_until([&] { return telemetry.storage.borrow().phase == Phase::kUnavailable; }, "unavailable");
  // Asks the storage for session history while it is unavailable; a failure yields its display
  // text and a success maps to nullopt.
  const auto history = rt::block_on(
      runtime_.executor(),
      [](StorageStateReceiver storage) -> boost::asio::awaitable<std::optional<std::string>> {
        auto answer = co_await session_history_request(std::move(storage));
        if (answer) co_return std::nullopt;
        co_return answer.error().display();
      }(telemetry.storage));
  EXPECT_EQ(history, "session history unavailable");
  wait_until([&] { return *location_.started == 1 && *access_.started == 1; }, "lookups without a database");
  // Console capture is one of the workers, so it must not start before the database is ready.
  EXPECT_EQ(*console_.started, 0) << "no worker without a database";
  EXPECT_FALSE(telemetry.task.is_finished());

  std::filesystem::remove(data_dir);
  std::filesystem::create_directory(data_dir);
  // The retry pause is a sleep on the manual clock; waiting for a sleeper first keeps the 1 s
  // advance from landing before the sleep begins.
  wait_until([&] { return clock_->sleepers() >= 1; }, "the pause");
  clock_->advance(1s);
  wait_until([&] { return telemetry.storage.borrow().phase == Phase::kReady; }, "ready on the next attempt");
  EXPECT_TRUE(std::filesystem::exists(data_dir / "analytics" / "session-network.sqlite3"));
  wait_until([&] { return *console_.started == 1; }, "the workers");

  token_.cancel();
  // After the retry succeeded, shutdown joins cleanly, both lookups count their end, and the
  // storage branch logged no failure.
  ASSERT_TRUE(telemetry.task.blocking_join());
  EXPECT_EQ(*location_.ended, 1);
  EXPECT_EQ(*access_.ended, 1);
  EXPECT_EQ(logged("session telemetry storage task failed"), 0u);
}

TEST_F(SessionTelemetryTree, ShutdownDuringStartUpEndsQuietly) {
  SessionTelemetrySeams seams;
  // The start-up sleeps an hour on the manual clock, so cancellation arrives before any database
  // exists.
  seams.start = [clock = clock_]() -> boost::asio::awaitable<std::expected<SessionTelemetryDb, TelemetryDbError>> {
    co_await clock->sleep_until(clock->now() + 3600s);
    co_return session_telemetry_db::telemetry_db_channel().first;
  };
  auto telemetry = spawn(temp_.path(), std::move(seams));
  wait_until([&] { return *location_.started == 1 && *access_.started == 1 && clock_->sleepers() >= 2; },
             "the start-up under way");
  token_.cancel();
  ASSERT_TRUE(telemetry.task.blocking_join());
  // The phase stays kStarting because cancellation ends the start-up without publishing a failure;
  // no warning is logged, and the storage branch's early exit closes packet analysis.
  EXPECT_EQ(telemetry.storage.borrow().phase, Phase::kStarting);
  EXPECT_EQ(*console_.started, 0);
  EXPECT_EQ(telemetry_warnings(), 0u);
  EXPECT_TRUE(state_->sessions().packet_analysis().lock()->closed) << "no storage: packet analysis is disabled";
}

TEST_F(SessionTelemetryTree, ConsoleCaptureIsSupervisedAlone) {
  struct Case {
    const char* name;
    bool fails;
    std::size_t warnings;
  };
  // A capture that throws logs one warning and leaves the tree running; one that sleeps past
  // shutdown logs none. In both cases the frame's destructor sets aborted once the capture is
  // gone.
  for (const Case c : {Case{"fails", true, 1}, Case{"runs until stopped", false, 0}}) {
    SCOPED_TRACE(c.name);
    // A new token per case, since the previous case cancelled the fixture's token.
    token_ = rt::CancellationToken();
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    SessionTelemetrySeams seams;
    // A capture that ignores the token: the supervision aborts it at shutdown.
    seams.console_capture = [fails = c.fails, clock = clock_, aborted](auto, auto, auto, auto,
                                                                       auto) -> boost::asio::awaitable<void> {
      struct Aborted {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Aborted() { *flag = true; }
      } on_end{aborted};
      if (fails) throw std::runtime_error("console log unreadable");
      co_await clock->sleep_until(clock->now() + 3600s);
    };
    // Counted relative to earlier cases, because the log capture keeps events across iterations.
    const std::size_t before = logged("cs2 console collector failed");
    auto telemetry = spawn(temp_.path() / c.name, std::move(seams));
    wait_until([&] { return telemetry.storage.borrow().phase == Phase::kReady; }, "ready");
    if (c.fails) {
      wait_until([&] { return logged("cs2 console collector failed") == before + 1; }, "the failure");
      const auto failed = capture_.find("cs2 console collector failed").back();
      EXPECT_EQ(failed.target, "tolv_service::session_telemetry");
      EXPECT_EQ(failed.field("error"), "console log unreadable");
      EXPECT_FALSE(telemetry.task.is_finished()) << "the other workers go on";
    } else {
      // Two sleepers, the capture's hour-long sleep and a storage worker's wait, show the capture
      // is parked before shutdown.
      wait_until([&] { return clock_->sleepers() >= 2; }, "the capture and the storage worker waiting");
    }
    token_.cancel();
    ASSERT_TRUE(telemetry.task.blocking_join());
    // The capture ignores the token, so only the supervision's abort destroys its frame and sets
    // the flag.
    wait_until([&] { return aborted->load(); }, "the capture task gone");
    EXPECT_EQ(logged("cs2 console collector failed"), before + c.warnings);
  }
}

}  // namespace
}  // namespace tolv::session_telemetry
