/*
 * Drives the capture task end to end against a real telemetry database behind a relay that records
 * store requests and can fail them. Around it sit a scripted log search, a watch channel holding
 * the signed-in identity and an upload-kick channel that the tests drain. Each test calls start
 * once, ends sessions through the core state, then polls with eventually until log lines, store
 * counts and kicks reach their expected values, because the work runs on the runtime's threads.
 * The fixture cancels the token and joins the task before its members are destroyed. The last two
 * suites call read_console_log_tail and ended_traffic_session directly.
 */
#include "cs2_console/console_capture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <future>
#include <thread>

#include "logging/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/watch.hpp"
#include "session_telemetry/db_relay_test_support.hpp"
#include "session_telemetry/storage.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"
#include "util/temp_dir.hpp"

namespace tolv::cs2_console {
namespace {

namespace fs = std::filesystem;
namespace db = session_telemetry_db;
namespace api = ::tolv::api::v1;
using namespace std::chrono_literals;
using session_telemetry::test::TelemetryDbRelay;
using session_telemetry::test::kind_index;

// The route's game server address for every ended session unless a test passes another one; it is
// also the address in the summary line of console_text.
constexpr std::string_view kServer = "192.0.2.1:27015";
// 2026-03-07 21:15:09 UTC.
constexpr std::uint64_t kEndedAtMs = 1'772'918'109'000;

// The console log of a session that ended at kEndedAtMs, in UTC.
std::string console_text() {
  // Each line starts with a 15-character month/day and time prefix that the captured text drops;
  // the final line is left out of the captured summary, as FoundLogGivesDiscoveryAndSummaryEvents
  // checks.
  return "03/07 21:14:59 [Client] Source2 engine networking summary.\n"
         "03/07 21:14:59 [Client]     ping 20 ms\n"
         "03/07 21:15:00 [Networking] Summary of connection [#1 'server'] @192.0.2.1:27015 rtt\n"
         "03/07 21:15:00 [Networking]   loss 0%\n"
         "03/07 21:15:01 after\n";
}

// Polls every 2 ms and returns false after 10 seconds, so a stuck task fails the assertion instead
// of hanging the test run.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // only a hang takes that long
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ConsoleCapture : public ::testing::Test {
 protected:
  // TZ is forced to UTC0 so the log's local times line up with kEndedAtMs; the destructor unsets
  // it again.
  ConsoleCapture() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    runtime_.start();
    using Started = std::expected<db::SessionTelemetryDb, db::TelemetryDbError>;
    // The looked-up environment points the database's data directory at the test's temporary
    // folder, so the database writes nothing outside it.
    auto started = rt::block_on(
        runtime_.executor(), [](std::string data_dir) -> boost::asio::awaitable<std::optional<Started>> {
          platform::EnvLookup env = [data_dir](std::string_view name) -> std::optional<std::string> {
            if (name == "CORVAN_SERVICE_DATA_DIR") return data_dir;
            return std::nullopt;
          };
          auto start = session_telemetry::start_session_telemetry_db(std::move(env));
          co_return co_await std::move(start);
        }(dir_.path().string()));
    EXPECT_TRUE(started && *started);
    real_db_.emplace(std::move(**started));
    // The relay sits between the task and the real database: the task stores through relay_->db(),
    // while stored() reads the real database directly.
    relay_.emplace(runtime_, clock_, *real_db_);
  }
  ~ConsoleCapture() override {
    // Cancelling and joining in the destructor body ends the task before the members it uses
    // (state, relay, channels) are destroyed.
    token_.cancel();
    if (task_) (void)task_->blocking_join();
    ::unsetenv("TZ");
    ::tzset();
  }

  // Sets what the search returns before spawning, because the task may search as soon as a session
  // ends; each test calls this once.
  void start(std::optional<fs::path> found) {
    located_ = std::move(found);
    task_.emplace(rt::spawn(runtime_.executor(), "capture",
                            run_cs2_console_capture(state_, identity_.second, token_, relay_->db(), kick_.first,
                                                    [this] { return locate(); })));
  }

  std::optional<fs::path> locate() {
    // Counted before the wait, so a held search already shows as one.
    ++searches_;
    if (hold_search_) hold_search_->wait();
    return located_;
  }

  // Builds a finished session that ends at kEndedAtMs; the process is given as a full Windows
  // path, so the capture has to take its file name.
  void end_session(std::string id, std::string process = "cs2.exe", std::string server = std::string(kServer)) {
    auto snapshot = state::test::ended_session(std::move(id), kEndedAtMs);
    snapshot.mutable_route()->set_target_process("C:\\Games\\" + process);
    snapshot.mutable_route()->set_game_server_addr(server);
    state_->sessions().finalize_traffic_session(std::move(snapshot));
  }

  fs::path write_log(std::string_view text) {
    const fs::path path = dir_.path() / "console.log";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The identity watch starts signed in as user-1; sending signed_in false makes every later
  // session store nothing.
  void sign_in(bool in) {
    desktop_auth::DesktopIdentity identity;
    identity.user_id = "user-1";
    identity.signed_in = in;
    identity_.first.send(identity);
  }

  std::vector<api::AnalyticsEvent> stored() {
    using Read = db::TelemetryDbResult<std::vector<db::OutboxClientEvent>>;
    auto read = rt::block_on(runtime_.executor(),
                             [](db::SessionTelemetryDb handle) -> boost::asio::awaitable<std::optional<Read>> {
                               // Everything stored for user-1: no time cutoff and a limit far
                               // above the two events any test produces.
                               db::ReadClientEvents request{.user_id = "user-1", .cutoff_ms = INT64_MAX, .limit = 100};
                               auto call = db::telemetry_db_call(handle, std::move(request));
                               co_return co_await std::move(call);
                             }(*real_db_));
    std::vector<api::AnalyticsEvent> out;
    EXPECT_TRUE(read && *read);
    if (read && *read) {
      for (auto& e : **read) out.push_back(std::move(e.event));
    }
    return out;
  }

  // Drains the kick channel, so each call counts only the kicks since the previous call; callers
  // add up the results.
  std::size_t kicks() {
    std::size_t n = 0;
    while (kick_.second.try_recv()) ++n;
    return n;
  }

  // Session-event store requests that reached the relay, counted whether the relay answered them
  // with success or failure.
  std::size_t stores() { return relay_->seen(kind_index<db::SessionEvent>()).size(); }

  util::TempDir dir_{"cs2-console"};
  rt::Runtime runtime_{2};
  std::shared_ptr<state::ManualClock> clock_ = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> state_ = state::new_client_core_state(1, clock_);
  std::optional<db::SessionTelemetryDb> real_db_;
  std::optional<TelemetryDbRelay> relay_;
  std::pair<rt::watch::Sender<desktop_auth::DesktopIdentity>, rt::watch::Receiver<desktop_auth::DesktopIdentity>>
      identity_ = rt::watch::channel(desktop_auth::DesktopIdentity{.user_id = "user-1", .signed_in = true});
  std::pair<session_telemetry::UploadKickSender, session_telemetry::UploadKickReceiver> kick_ =
      rt::mpsc::channel<session_telemetry::UploadSignal>(8);
  rt::CancellationToken token_;
  std::optional<rt::JoinHandle<void>> task_;
  std::optional<fs::path> located_;
  std::atomic<int> searches_{0};
  const std::shared_future<void>* hold_search_ = nullptr;  // set: each search waits for it
};

TEST_F(ConsoleCapture, FoundLogGivesDiscoveryAndSummaryEvents) {
  logging::CaptureSink capture;
  start(write_log(console_text()));
  // Upper-case name: the process check ignores case.
  end_session("s-1", "CS2.EXE");
  // Each store kicks the upload after it is done, the summary's after its log line.
  std::size_t kicked = 0;
  ASSERT_TRUE(eventually([&] {
    kicked += kicks();
    return capture.contains("cs2 network summary saved") && stores() == 2 && kicked >= 2;
  }));
  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  bool discovery = false;
  bool summary = false;
  for (const auto& e : events) {
    EXPECT_EQ(e.event_id().size(), 36u);
    EXPECT_EQ(e.occurred_at().seconds(), 1'700'000'000);
    EXPECT_EQ(e.occurred_at().nanos(), 0);
    if (e.has_cs2_console_log_discovery()) {
      discovery = true;
      EXPECT_EQ(e.cs2_console_log_discovery().traffic_session_id(), "s-1");
      EXPECT_TRUE(e.cs2_console_log_discovery().found());
    }
    if (e.has_cs2_connection_network_summary()) {
      summary = true;
      EXPECT_EQ(e.cs2_connection_network_summary().traffic_session_id(), "s-1");
      // The summary keeps the four lines from the engine summary header through the loss line,
      // each without its date and time, and drops the final line.
      EXPECT_EQ(e.cs2_connection_network_summary().raw_network_text(),
                "[Client] Source2 engine networking summary.\n[Client]     ping 20 ms\n"
                "[Networking] Summary of connection [#1 'server'] @192.0.2.1:27015 rtt\n[Networking]   loss 0%\n");
    }
  }
  EXPECT_TRUE(discovery && summary);
  // One last drain proves that no third kick came after the wait.
  EXPECT_EQ(kicked + kicks(), 2u);
  EXPECT_EQ(capture.find("cs2 console log found").at(0).field("path"), (dir_.path() / "console.log").string());
  // 161 is the byte length of raw_network_text above: 44 + 24 + 70 + 23 for its four lines.
  EXPECT_EQ(capture.find("cs2 network summary captured").at(0).field("report_bytes"), "161");
}

TEST_F(ConsoleCapture, NotFoundWithAUserStoresADiscoveryOfNothing) {
  logging::CaptureSink capture;
  start(std::nullopt);
  end_session("s-1");
  // The discovery is stored by a task of its own, beside the search's log line.
  std::size_t kicked = 0;
  ASSERT_TRUE(eventually([&] {
    kicked += kicks();
    return stores() == 1 && kicked == 1 && capture.contains("cs2 console log not found");
  }));
  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].cs2_console_log_discovery().found());
  EXPECT_EQ(events[0].cs2_console_log_discovery().SerializeAsString(), std::string("\x0a\x03s-1", 5));
}

TEST_F(ConsoleCapture, FilteredSessionsAndSignedOutUsersStoreNothing) {
  logging::CaptureSink capture;
  start(write_log(console_text()));
  // Not the game, no id, no server: not even searched.
  end_session("s-0", "cs2.exe ");
  end_session("s-0", "cs2.exee");
  end_session("", "cs2.exe");
  end_session("s-0", "cs2.exe", "");
  end_session("s-0", "cs2.exe", "not an address");
  // Signed out: located and read, nothing stored.
  sign_in(false);
  end_session("s-2");
  // Sessions are handled in order, so once the summary of s-2 is captured, every filtered end
  // before it has already been passed over.
  ASSERT_TRUE(eventually([&] { return capture.contains("cs2 network summary captured"); }));
  // Only s-2 reached the locator; none of the five filtered ends was searched.
  EXPECT_EQ(searches_.load(), 1);
  EXPECT_EQ(capture.find("cs2 console log found").size(), 1u);
  EXPECT_FALSE(capture.contains("cs2 network summary saved"));
  EXPECT_EQ(stores(), 0u);
  EXPECT_TRUE(stored().empty());
}

TEST_F(ConsoleCapture, StoreFailuresAreWarnedAndNothingIsKicked) {
  logging::CaptureSink capture;
  // Every session-event store answers with failure; the error text checked below is the one the
  // relay returns.
  relay_->answer(TelemetryDbRelay::Answer::kFail, kind_index<db::SessionEvent>());
  start(write_log(console_text()));
  end_session("s-1");
  ASSERT_TRUE(eventually([&] {
    return capture.contains("cs2 network summary write failed") &&
           capture.contains("cs2 console log discovery write failed");
  }));
  EXPECT_EQ(capture.find("cs2 network summary write failed").at(0).field("error"), "disk I/O error");
  // Kicks follow only successful stores, so none are sent.
  EXPECT_EQ(kicks(), 0u);
}

TEST_F(ConsoleCapture, LostNoticesAreCountedOnce) {
  logging::CaptureSink capture;
  std::promise<void> release;
  // Every search waits on this future until release is set, which keeps the task busy with s-0.
  std::shared_future<void> held = release.get_future().share();
  hold_search_ = &held;
  start(std::nullopt);
  end_session("s-0");
  // Waits until the task is inside the first search before ending more sessions, so all 20 arrive
  // while it is blocked.
  ASSERT_TRUE(eventually([&] { return searches_.load() == 1; }));
  for (int i = 1; i <= 20; ++i) end_session("s-" + std::to_string(i));
  release.set_value();
  // 17 is the held s-0 search plus 16 of the 20 later ends; the other 4 are lost.
  ASSERT_TRUE(eventually([&] { return searches_.load() == 17; }));
  const auto skipped = capture.find("cs2 session end events skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // The four lost ends are reported in one warning that carries their count, not one line each.
  EXPECT_EQ(skipped[0].field("skipped"), "4");
  EXPECT_EQ(skipped[0].level, logging::Level::kWarn);
}

TEST(ReadConsoleLogTail, LastBytesFromALineStart) {
  util::TempDir dir("console-tail");
  rt::Runtime runtime(1);
  runtime.start();
  using Tail = std::expected<std::string, std::string>;
  // Blocks on the runtime for one read and unwraps the optional that block_on returns.
  auto read = [&](const fs::path& path) {
    return *rt::block_on(runtime.executor(), [](fs::path p) -> boost::asio::awaitable<std::optional<Tail>> {
      auto tail = read_console_log_tail(std::move(p));
      co_return co_await std::move(tail);
    }(path));
  };
  const fs::path small = dir.path() / "small.log";
  std::ofstream(small, std::ios::binary) << std::string(99, 'a') << "\n";
  // A file smaller than the tail size comes back whole, first line included.
  EXPECT_EQ(read(small), std::string(99, 'a') + "\n");

  // 200000 bytes: from offset 68928, after the first line feed there.
  const fs::path large = dir.path() / "large.log";
  std::string text(200'000, 'b');
  // The only line feed is at offset 68938, so the result starts at 68939 and is 200000 - 68939 =
  // 131061 bytes long.
  text[68'928 + 10] = '\n';
  std::ofstream(large, std::ios::binary) << text;
  EXPECT_EQ(read(large), text.substr(68'928 + 11));
  // Without a line feed in the tail nothing is left.
  std::ofstream(large, std::ios::binary | std::ios::trunc) << std::string(200'000, 'c');
  EXPECT_EQ(read(large), "");
  // Exactly the tail's size: nothing is cut.
  std::ofstream(large, std::ios::binary | std::ios::trunc) << std::string(131'072, 'd');
  // At 131072 bytes with no line feed nothing is dropped, unlike the 200000-byte case, so the
  // partial first line is cut only when the file is longer than the tail.
  EXPECT_EQ(read(large)->size(), 131'072u);

  // A missing file is an error, not an empty tail.
  EXPECT_FALSE(read(dir.path() / "missing.log"));
  const auto folder = read(dir.path());
  ASSERT_FALSE(folder);
  // Reading a directory is an error whose text carries the system's message and code.
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(EndedTrafficSessionView, FromTheSnapshot) {
  auto snapshot = state::test::ended_session("s-9", 5);
  snapshot.mutable_route()->set_target_process("C:\\Program Files\\Game\\cs2.exe");
  snapshot.mutable_route()->set_game_server_addr("[2001:db8::1]:27015");
  const EndedTrafficSession view = ended_traffic_session(snapshot);
  // Only the file name of the Windows path is kept, even with spaces in the folder names.
  EXPECT_EQ(view.process_name, "cs2.exe");
  EXPECT_EQ(view.destination_text, "[2001:db8::1]:27015");
  // A bracketed IPv6 address with a port parses, and the text is kept as given.
  ASSERT_TRUE(view.destination);
  EXPECT_EQ(view.traffic_session_id, "s-9");
  EXPECT_EQ(view.ended_at_ms, 5u);
  snapshot.mutable_route()->set_game_server_addr("");
  // An empty address leaves the destination unset, and such sessions are never searched.
  EXPECT_FALSE(ended_traffic_session(snapshot).destination);
}

}  // namespace
}  // namespace tolv::cs2_console
