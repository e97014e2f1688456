// The route test and session history bodies against fakes of what they ask: the
// runtime controller, the desktop sign-in, the telemetry storage state and the
// database thread (a task that answers the requests as the test says).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "desktop_auth/desktop_auth.hpp"
#include "grpc/client_control_service.hpp"
#include "logging/capture.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "runtime/controller/runtime_control_async.hpp"
#include "session_telemetry_db/telemetry_db_request.hpp"
#include "state/client_core_state.hpp"

namespace tolv::grpc {
namespace {

using namespace std::chrono_literals;
using Service = ClientControlService;
namespace db = session_telemetry_db;
namespace st = session_telemetry;
using Phase = st::SessionTelemetryStorageState::Phase;

// Upper bound for any wait in these tests; past it the process aborts rather than hanging the run.
constexpr auto kHang = std::chrono::seconds(60);

// Polls the condition every millisecond. After kHang it prints what was awaited to stderr and
// aborts, so a stuck coroutine fails loudly instead of blocking.
void wait_until(const std::function<bool()>& condition, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "gave up waiting for: %s\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The controller's rule over its runtime slot, under its lock as the real one answers.
class FakeController final : public runtime::RuntimeControl {
 public:
  // kNone answers "runtime not started"; the other two both answer that route tests are disabled.
  enum class Held { kNone, kStarted, kStartedTaskEnded };

  explicit FakeController(Held held) : held_(held) {}

  boost::asio::awaitable<std::expected<void, std::string>> start_runtime() override {
    co_return std::expected<void, std::string>();
  }
  boost::asio::awaitable<std::expected<void, std::string>> stop_runtime() override {
    co_return std::expected<void, std::string>();
  }
  // Records the request under the lock, then answers by the held state. The record lets a test
  // check that the service passed values through unchanged, or never called at all.
  boost::asio::awaitable<std::string> runtime_route_test(runtime::RouteTestRequest request) override {
    auto guard = co_await lock_.lock();
    last_request = request;
    co_return std::string(held_ == Held::kNone ? runtime::kRuntimeNotStarted : runtime::kRouteTestDisabled);
  }

  std::optional<runtime::RouteTestRequest> last_request;

 private:
  rt::Mutex lock_;
  Held held_;
};

// A stored session with a fixed access token for the given user, so a test can sign in without
// going through install.
desktop_auth::StoredSession session_of(std::string user) {
  return desktop_auth::StoredSession{.access_token = "tok", .user_id = std::move(user), .session_id = {}};
}

// A snapshot carrying only an id, enough to check the order and content of a listed history.
telemetry_pb::TrafficSessionSnapshot snapshot(std::string id) {
  telemetry_pb::TrafficSessionSnapshot s;
  s.set_traffic_session_id(std::move(id));
  return s;
}

// Out of line: GCC 12 sees an uninitialized vector in the inlined send's failure path.
template <class T>
[[gnu::noinline]] void answer(db::TelemetryDbReply<T>& reply, std::type_identity_t<T> value) {
  (void)reply.send(db::TelemetryDbResult<T>(std::move(value)));
}

// Wires the service parts to a fresh core state, a desktop authentication over it and a watch
// channel for the telemetry storage state. The parts are public, so a case can copy or edit them
// before service() builds the service.
class HistoryTest : public ::testing::Test {
 public:
  using Answer = std::function<boost::asio::awaitable<void>(db::TelemetryDbRequest&)>;

  HistoryTest() {
    // Started first, so calls and the fake database task can be spawned from any point after
    // construction.
    runtime_.start();
    parts.state = store;
    parts.desktop_auth = auth;
    parts.telemetry_storage = storage_rx;
  }
  // The default state removes the database sender from the watch. The fake task is joined only if
  // ready_with_database started one.
  ~HistoryTest() override {
    // Ends the fake thread: it stops once no handle is left.
    storage_tx.send(st::SessionTelemetryStorageState{});
    if (thread_.valid()) (void)thread_.blocking_join();
  }

  // Built from the parts as they are at first use; a test that changes the parts afterwards must
  // reset service_.
  Service& service() {
    if (!service_) service_ = std::make_unique<Service>(parts);
    return *service_;
  }

  // Starts the call as its own task and returns at once, so a test can act while the call is still
  // suspended.
  template <class Reply, class Req>
  rt::JoinHandle<UnaryResult<Reply>> spawn_call(
      boost::asio::awaitable<UnaryResult<Reply>> (Service::*operation)(Request<Req>), Req message = Req{}) {
    Request<Req> request;
    request.message = std::move(message);
    return rt::spawn(runtime_.executor(), "service call", (service().*operation)(std::move(request)));
  }

  // Waits under the wait_until deadline before the blocking join, so a hung call aborts instead of
  // blocking forever.
  template <class Reply, class Req>
  UnaryResult<Reply> call(boost::asio::awaitable<UnaryResult<Reply>> (Service::*operation)(Request<Req>),
                          Req message = Req{}) {
    auto task = spawn_call(operation, std::move(message));
    wait_until([&] { return task.is_finished(); }, "service call");
    return task.blocking_join().value();
  }

  // The outcome call with the given expected user id, which the service trims and compares with
  // the signed-in user.
  UnaryResult<pb::GetLatestSessionOutcomeResponse> latest(std::string expected_user) {
    pb::GetLatestSessionOutcomeRequest request;
    request.set_expected_user_id(std::move(expected_user));
    return call(&Service::get_latest_session_outcome, std::move(request));
  }

  template <class Reply>
  static void expect_status(const UnaryResult<Reply>& result, StatusCode code, std::string_view text) {
    ASSERT_FALSE(result) << "expected status " << static_cast<int>(code) << " " << text;
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, text);
  }

  void sign_in(std::optional<std::string> user, bool refresh_token_held = true) {
    // Blocks until the session change has been written.
    rt::block_on(runtime_.executor(), set_session(auth, std::move(user), refresh_token_held));
  }
  // Clears the session, installs one only when a user is given, and sets signed_in on its own.
  // This lets a test build "refresh token held, no session" as well as a session without the flag.
  static boost::asio::awaitable<void> set_session(std::shared_ptr<desktop_auth::DesktopAuth> auth,
                                                  std::optional<std::string> user, bool refresh_token_held) {
    auto access = co_await auth->write_auth_state();
    access.state().session.reset();
    if (user) access.state().session = session_of(std::move(*user));
    access.state().signed_in = refresh_token_held;
  }

  // The database thread stands in as a task that hands each request to `answer`.
  void ready_with_database(Answer answer) {
    // The service is handed the sending end through the storage state, and the fake task serves
    // the receiving end. Calls waiting on storage proceed once kReady is sent.
    auto channel = db::telemetry_db_channel();
    thread_ = rt::spawn(runtime_.executor(), "fake telemetry db", serve(std::move(channel.second), std::move(answer)));
    storage_tx.send(st::SessionTelemetryStorageState{.phase = Phase::kReady, .db = std::move(channel.first)});
  }
  // Stops once async_recv yields nothing, which happens when no sender is left.
  static boost::asio::awaitable<void> serve(rt::mpsc::Receiver<db::TelemetryDbRequest> requests, Answer answer) {
    while (auto request = co_await requests.async_recv()) co_await answer(*request);
  }

  // Answers every request of either kind with these values and remembers what was asked.
  void ready_answering(db::SessionHistory::Value sessions, db::LatestOutcome::Value outcome) {
    // History requests are recorded as "user/limit" and outcome requests as the user alone;
    // "user-1/30" is what the trimmed user and the service's limit produce.
    ready_with_database([this, sessions, outcome](db::TelemetryDbRequest& request) -> boost::asio::awaitable<void> {
      if (auto* history = std::get_if<db::WithReply<db::SessionHistory>>(&request)) {
        asked.push_back(history->request.user_id + "/" + std::to_string(history->request.limit));
        answer(history->reply, sessions);
      } else if (auto* latest = std::get_if<db::WithReply<db::LatestOutcome>>(&request)) {
        asked.push_back(latest->request.user_id);
        answer(latest->reply, outcome);
      }
      co_return;
    });
  }

  logging::CaptureSink capture;
  rt::Runtime runtime_{2};
  // The client instance id; session info must report this same value back.
  std::shared_ptr<state::ClientCoreState> store = state::new_client_core_state(0x1122334455667788);
  std::shared_ptr<desktop_auth::DesktopAuth> auth =
      std::make_shared<desktop_auth::DesktopAuth>(desktop_auth::DesktopAuthParts{.state = store});
  // Starts from a default storage state, in which calls wait for storage to become ready, as the
  // waiting tests show.
  std::pair<st::StorageStateSender, st::StorageStateReceiver> storage_channel =
      rt::watch::channel(st::SessionTelemetryStorageState{});
  st::StorageStateSender& storage_tx = storage_channel.first;
  st::StorageStateReceiver& storage_rx = storage_channel.second;
  std::vector<std::string> asked;
  ClientControlServiceParts parts;
  std::unique_ptr<Service> service_;

 private:
  rt::JoinHandle<void> thread_;
};

// True if any captured event used the service's log target; the bodies under test must leave none.
bool grpc_logged(const logging::CaptureSink& capture) {
  for (const auto& event : capture.events()) {
    if (event.target == "tolv_service::grpc") return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// RunRouteTest

TEST_F(HistoryTest, RouteTestAnswersWhyNoTestRuns) {
  using Held = FakeController::Held;
  struct Case {
    // An empty controller builds the service without one, so the not-started text comes from the
    // service itself.
    std::optional<Held> controller;  // none: the program has no controller
    std::uint32_t profile_id;
    std::optional<std::string_view> message;  // none: refused
  };
  // 255 is the largest profile id accepted. 256 and the largest 32-bit value are refused before
  // any controller is asked, with or without one.
  const Case cases[] = {
      {Held::kNone, 0, runtime::kRuntimeNotStarted},
      {Held::kStarted, 255, runtime::kRouteTestDisabled},
      {Held::kStartedTaskEnded, 7, runtime::kRouteTestDisabled},
      {std::nullopt, 255, runtime::kRuntimeNotStarted},
      {Held::kStarted, 256, std::nullopt},
      {Held::kStarted, 4'294'967'295u, std::nullopt},
      {std::nullopt, 256, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "profile_id " << c.profile_id);
    std::shared_ptr<FakeController> controller;
    if (c.controller) controller = std::make_shared<FakeController>(*c.controller);
    // A copy of the fixture parts with only the runtime changed, built into a service for this
    // case alone.
    ClientControlServiceParts with = parts;
    with.runtime = controller;
    Service routed(with);
    Request<pb::RunRouteTestRequest> request;
    // An invalid address and a port above 65535 show that the body passes them on unchecked.
    request.message.set_dest_ip("not an address");
    request.message.set_dest_port(70'000);
    request.message.set_profile_id(c.profile_id);
    const auto reply = rt::block_on(runtime_.executor(), routed.run_route_test(std::move(request)));
    if (!c.message) {
      expect_status(reply, StatusCode::kInvalidArgument, "profile_id out of range");
      if (controller) {
        EXPECT_FALSE(controller->last_request) << "refused before the controller is asked";
      }
      continue;
    }
    ASSERT_TRUE(reply);
    pb::RunRouteTestResponse only_message;
    only_message.set_message(std::string(*c.message));
    // Comparing serialized bytes shows the reply sets no field other than the message.
    EXPECT_EQ(reply->message.SerializeAsString(), only_message.SerializeAsString());
    if (controller) {
      ASSERT_TRUE(controller->last_request);
      EXPECT_EQ(controller->last_request->dest_ip, "not an address") << "passed on unchecked";
      EXPECT_EQ(controller->last_request->dest_port, 70'000u);
    }
  }
  EXPECT_FALSE(grpc_logged(capture)) << "the bodies never log";
}

// ---------------------------------------------------------------------------
// GetSessionInfo

TEST_F(HistoryTest, SessionInfoFromTheStoredConfiguration) {
  struct Case {
    const char* name;
    std::optional<state::ClientConfig> config;
    int session_kind;
    std::uint32_t profile_id;
    std::string target_executable;
    std::uint32_t target_process_id;
  };
  state::ClientConfig target;
  // The padded target_exe and a capture without a name give "cs2.exe" trimmed, kind 3 and profile
  // 7. The process id stays 0 because run_marker is unset.
  target.target_exe = " cs2.exe\t";
  target.capture = state::ClientConfig::TargetProcess{};
  target.profile_id = 7;
  state::ClientConfig own_name = target;
  // The capture's own name wins over target_exe and is trimmed to "game.exe"; run_marker 4242
  // becomes the process id.
  own_name.capture = state::ClientConfig::TargetProcess{" game.exe "};
  own_name.run_marker = 4242;
  state::ClientConfig proxy;
  proxy.target_exe = "cs2.exe";
  // A local proxy gives kind 0 and profile 0 because none is set, but the executable is still
  // reported.
  proxy.capture = state::ClientConfig::LocalProxy{};
  const Case cases[] = {
      {"before the core is configured", std::nullopt, 0, 0, "", 0},
      {"target process", target, 3, 7, "cs2.exe", 0},
      {"the capture's own name and a process id", own_name, 3, 7, "game.exe", 4242},
      {"local proxy", proxy, 0, 0, "cs2.exe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core state per case, with the same id so the id check holds in every row.
    auto fresh = state::new_client_core_state(0x1122334455667788);
    if (c.config) {
      ASSERT_TRUE(fresh->control().configure(*c.config));
    }
    ClientControlServiceParts with = parts;
    with.state = fresh;
    Service info_of(with);
    Request<pb::GetSessionInfoRequest> request;
    const auto reply = rt::block_on(runtime_.executor(), info_of.get_session_info(std::move(request)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message.client_instance_id(), 0x1122334455667788u);
    EXPECT_EQ(reply->message.session_kind(), c.session_kind);
    EXPECT_EQ(reply->message.profile_id(), c.profile_id);
    EXPECT_EQ(reply->message.target_executable(), c.target_executable);
    EXPECT_EQ(reply->message.target_process_id(), c.target_process_id);
  }
}

// ---------------------------------------------------------------------------
// The two history methods: who may read, and what fails

TEST_F(HistoryTest, HistoryFailuresRowByRow) {
  // Separate list and outcome expectations: the list needs no expected user, so some rows pass for
  // the list and fail only for the outcome.
  struct Case {
    const char* name;
    std::function<void(HistoryTest&)> arrange;
    std::string expected_user;
    StatusCode list_code;
    std::string list_text;
    StatusCode latest_code;
    std::string latest_text;
  };
  const std::string kListSignIn = "recent session history requires a signed-in user";
  const std::string kLatestSignIn = "session outcome requires a signed-in user";
  // Builds an arrange step that signs in user-1 and fails every database request with the given
  // error.
  const auto ready_failing = [](db::TelemetryDbError error) {
    return [error](HistoryTest& t) {
      t.sign_in("user-1");
      t.ready_with_database([error](db::TelemetryDbRequest& request) -> boost::asio::awaitable<void> {
        db::fail_telemetry_db_request(std::move(request), error);
        co_return;
      });
    };
  };
  const Case cases[] = {
      {"signed out", [](HistoryTest& t) { t.ready_answering({}, {}); }, "user-1", StatusCode::kUnauthenticated,
       kListSignIn, StatusCode::kUnauthenticated, kLatestSignIn},
      {"refresh token held, no session yet",
       [](HistoryTest& t) {
         // A refresh token without a session is not a signed-in user, so both calls are refused
         // before the database.
         t.sign_in(std::nullopt, true);
         t.ready_answering({}, {});
       },
       "", StatusCode::kUnauthenticated, kListSignIn, StatusCode::kUnauthenticated, kLatestSignIn},
      {"a session with a blank user id",
       [](HistoryTest& t) {
         // The blank user id trims to empty, which also counts as signed out.
         t.sign_in(" \t ");
         t.ready_answering({}, {});
       },
       " \t ", StatusCode::kUnauthenticated, kListSignIn, StatusCode::kUnauthenticated, kLatestSignIn},
      {"expected_user_id empty",
       [](HistoryTest& t) {
         // The list succeeds, but the outcome is refused because "" is not "user-1".
         t.sign_in("user-1");
         t.ready_answering({}, {});
       },
       "", StatusCode::kOk, "", StatusCode::kUnauthenticated, kLatestSignIn},
      {"expected_user_id of another user",
       [](HistoryTest& t) {
         t.sign_in("user-1");
         t.ready_answering({}, {});
       },
       "user-2", StatusCode::kOk, "", StatusCode::kUnauthenticated, kLatestSignIn},
      {"storage unavailable",
       [](HistoryTest& t) {
         t.sign_in("user-1");
         // Storage that has failed to start answers unavailable with the same text as having no
         // storage at all.
         t.storage_tx.send(st::SessionTelemetryStorageState{.phase = Phase::kUnavailable, .db = std::nullopt});
       },
       "user-1", StatusCode::kUnavailable, "session history unavailable", StatusCode::kUnavailable,
       "session history unavailable"},
      {"no telemetry storage at all",
       [](HistoryTest& t) {
         t.sign_in("user-1");
         // With no receiver, the service's own not-connected error answers both calls.
         t.parts.telemetry_storage.reset();
       },
       "user-1", StatusCode::kUnavailable, "session history unavailable", StatusCode::kUnavailable,
       "session history unavailable"},
      {"database thread gone",
       [](HistoryTest& t) {
         t.sign_in("user-1");
         // The receiving end is dropped when this lambda returns, so a request sent over the
         // channel finds the thread stopped.
         auto channel = db::telemetry_db_channel();
         t.storage_tx.send(st::SessionTelemetryStorageState{.phase = Phase::kReady, .db = std::move(channel.first)});
       },
       "user-1", StatusCode::kUnavailable, "telemetry database thread stopped", StatusCode::kUnavailable,
       "telemetry database thread stopped"},
      {"database reply dropped",
       [](HistoryTest& t) {
         t.sign_in("user-1");
         t.ready_with_database([](db::TelemetryDbRequest& request) -> boost::asio::awaitable<void> {
           // Moving the request out and dropping it drops its reply unanswered.
           auto dropped = std::move(request);
           co_return;
         });
       },
       "user-1", StatusCode::kUnavailable, "telemetry database response dropped", StatusCode::kUnavailable,
       "telemetry database response dropped"},
      {"database recovering",
       ready_failing(db::TelemetryDbError(db::TelemetryDbErrorKind::kNotConnected,
                                          "telemetry database recovery pending")),
       "user-1", StatusCode::kUnavailable, "telemetry database recovery pending", StatusCode::kUnavailable,
       "telemetry database recovery pending"},
      {"the database's own error",
       ready_failing(db::TelemetryDbError(db::TelemetryDbErrorKind::kInvalidData, "session outcome identity mismatch")),
       "user-1", StatusCode::kUnavailable, "session outcome identity mismatch", StatusCode::kUnavailable,
       "session outcome identity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryTest& t = *this;
    // Resets to signed out with default storage, restores the receiver and drops the service, so
    // each case's arrange step works from the same start.
    t.sign_in(std::nullopt, false);
    t.storage_tx.send(st::SessionTelemetryStorageState{});
    t.parts.telemetry_storage = t.storage_rx;
    t.service_.reset();
    c.arrange(t);

    const auto list = call(&Service::list_recent_traffic_sessions);
    if (c.list_code == StatusCode::kOk) {
      EXPECT_TRUE(list);
    } else {
      expect_status(list, c.list_code, c.list_text);
    }
    const auto outcome = latest(c.expected_user);
    expect_status(outcome, c.latest_code, c.latest_text);
  }
  EXPECT_FALSE(grpc_logged(capture)) << "the bodies never log";
}

TEST_F(HistoryTest, SignedInUserReadsTheDatabaseAnswerUnchanged) {
  // The padded user is trimmed; the database is asked for "user-1".
  sign_in(" user-1 ");
  telemetry_pb::CompletedSessionOutcome outcome;
  outcome.set_traffic_session_id("s2");
  outcome.set_game("cs2");
  ready_answering({snapshot("s2"), snapshot("s9"), snapshot("s1")}, outcome);

  const auto list = call(&Service::list_recent_traffic_sessions);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->message.sessions_size(), 3);
  EXPECT_EQ(list->message.sessions(0).traffic_session_id(), "s2");
  EXPECT_EQ(list->message.sessions(1).traffic_session_id(), "s9") << "the database's order, unchanged";
  EXPECT_EQ(list->message.sessions(2).traffic_session_id(), "s1");

  // A leading U+3000 ideographic space and a trailing space are trimmed before the expected user
  // is compared.
  const auto padded = latest("\u3000user-1 ");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->message.outcome().game(), "cs2");
  EXPECT_EQ(asked, (std::vector<std::string>{"user-1/30", "user-1"})) << "trimmed user, limit 30";
}

TEST_F(HistoryTest, NoOutcomeAndNoSessionsAreEmptyAnswers) {
  sign_in("user-1");
  // An empty list and no outcome.
  ready_answering({}, std::nullopt);
  const auto list = call(&Service::list_recent_traffic_sessions);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->message.ByteSizeLong(), 0u);
  const auto outcome = latest("user-1");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->message.has_outcome());
  // No outcome means the field stays unset, not an empty outcome.
  EXPECT_EQ(outcome->message.ByteSizeLong(), 0u) << "a message of length 0";
}

TEST_F(HistoryTest, CallsWaitWhileTheStorageStarts) {
  sign_in("user-1");
  // Both calls are spawned while storage is still in its default state, so they wait.
  auto list = spawn_call(&Service::list_recent_traffic_sessions);
  pb::GetLatestSessionOutcomeRequest request;
  request.set_expected_user_id("user-1");
  auto outcome = spawn_call(&Service::get_latest_session_outcome, std::move(request));
  EXPECT_FALSE(list.is_finished());
  EXPECT_FALSE(outcome.is_finished());

  // Publishing the ready database releases both waiting calls.
  ready_answering({snapshot("s1")}, std::nullopt);
  const auto listed = list.blocking_join().value();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->message.sessions_size(), 1);
  EXPECT_TRUE(outcome.blocking_join().value());
}

TEST_F(HistoryTest, AStartThatFailsWhileACallWaitsAnswersUnavailable) {
  sign_in("user-1");
  auto list = spawn_call(&Service::list_recent_traffic_sessions);
  EXPECT_FALSE(list.is_finished());
  // A failure published while a call waits answers it with unavailable.
  storage_tx.send(st::SessionTelemetryStorageState{.phase = Phase::kUnavailable, .db = std::nullopt});
  expect_status(list.blocking_join().value(), StatusCode::kUnavailable, "session history unavailable");
}

// The identity is read again once the database has answered: a sign-out or a switch of
// user in between gets no data.
TEST_F(HistoryTest, AnIdentityChangeDuringTheReadWithholdsTheAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> user_after;
  };
  const Case cases[] = {{"sign-out", std::nullopt}, {"user switch", "user-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("user-1");
    auto signed_in = auth;
    const std::optional<std::string> after = c.user_after;
    ready_with_database([signed_in, after](db::TelemetryDbRequest& request) -> boost::asio::awaitable<void> {
      // The change lands while the database holds the request, before it answers.
      co_await set_session(signed_in, after, after.has_value());
      if (auto* history = std::get_if<db::WithReply<db::SessionHistory>>(&request)) {
        answer(history->reply, db::SessionHistory::Value{snapshot("secret")});
      } else if (auto* latest = std::get_if<db::WithReply<db::LatestOutcome>>(&request)) {
        telemetry_pb::CompletedSessionOutcome outcome;
        outcome.set_traffic_session_id("secret");
        answer(latest->reply, outcome);
      }
    });

    expect_status(call(&Service::list_recent_traffic_sessions), StatusCode::kUnauthenticated,
                  "session history owner changed");
    // Signs in again because the previous request's change is still in effect, so the outcome call
    // passes its first check and only the second identity read refuses it.
    sign_in("user-1");
    expect_status(latest("user-1"), StatusCode::kUnauthenticated, "session outcome owner changed");
  }
}

}  // namespace
}  // namespace tolv::grpc
