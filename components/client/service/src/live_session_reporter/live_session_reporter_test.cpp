/*
 * Tests the live-session reporter against a scripted fake control plane, on a fixture whose clock
 * moves only when a test advances it, so heartbeats, the session wait and the shutdown limit fire
 * exactly when a test says. Each test publishes active routes or finalized traffic-session records
 * into the shared state and starts the reporter task. It then waits for the captured HTTP requests
 * and checks their method, target, headers and JSON bodies, and finally stops the task by
 * cancelling the token. A CaptureSink records log events, so tests can check which failures are
 * warned and at what level. A second fixture seeds the packet-analysis recorder with an enabled
 * policy and an undecided capture, to test how upsert answers settle it.
 */
#include "live_session_reporter/live_session_reporter.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "control_plane/testing/fake_control_plane.hpp"
#include "corvan_client_session_telemetry_v1.pb.h"
#include "logging/capture.hpp"
#include "packet_analysis/packet_analysis_recorder.hpp"
#include "state/state_test_support.hpp"
#include "state/watch_channel.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::live_session_reporter {
namespace {

using control_plane::testing::CapturedRequest;
using control_plane::testing::FakeControlPlane;
using control_plane::testing::ScriptedReply;
using state::test::token_with_subject;
using state::test::wait_until;
using namespace std::chrono_literals;

// The server scripts are keyed by method and target: the upsert and delete go to the path itself,
// and the finalization to the same path with ":finalize" appended.
const std::string kPut = std::string(kLiveSessionPath);
const std::string kFinalize = kPut + ":finalize";

// Builds an overlay route for traffic session `id` with one route entry. The route id is the field
// tests change to force an immediate report (7 against 8 below), unlike fields such as the egress
// label.
state::ActiveRoute live_route(std::string id, std::uint64_t route_id = 7) {
  state::ActiveRoute r = state::test::route_record(std::move(id), state::kActiveRouteOverlay);
  r.set_selected_at_ms(1'700'000'000'000);
  r.set_egress_node_id("egress-1");
  auto* entry = r.add_route_entries();
  entry->set_route_id(route_id);
  entry->set_entry_node_id("entry-1");
  return r;
}

// Throws unless the body parses to a JSON object, so use it only on requests that carry JSON
// bodies, never on the DELETE, whose body is empty.
boost::json::object json_of(const CapturedRequest& r) { return boost::json::parse(r.body).as_object(); }

class LiveSessionReporterTest : public state::test::ClockedStateFixture {
 protected:
  // The base URL ends in "/" so the first test can check that the slash is dropped. The default
  // PUT reply "{}" is what tests replace with their own scripts.
  LiveSessionReporterTest() {
    state->api().set_basic_api_session(server.base_url() + "/", "Y3JlZA==");
    server.script("PUT", kPut, ScriptedReply{.body = "{}"});
  }
  // Stopping here keeps the reporter task from outliving the server and state it uses.
  ~LiveSessionReporterTest() override { stop(); }

  void start(ReporterTimings timings = {}) {
    // Uses the fixture's shared `token`: a test that starts a second time must assign a fresh
    // token first, or the already cancelled one would end the new task at once.
    task = spawn_live_session_reporter(runtime.executor(), state, token, timings);
  }
  void stop() {
    // A default or already joined handle is invalid, so stop() does nothing after join().
    if (!task.valid()) return;
    token.cancel();
    join();
  }
  void join() {
    // Polling until the task ends, before the blocking join, makes a hung reporter fail with a
    // message instead of blocking the test. Resetting the handle afterwards keeps stop() from
    // joining twice.
    wait_until([&] { return task.is_finished(); }, "reporter ended");
    auto ended = task.blocking_join();
    EXPECT_TRUE(ended) << ended.error().reason;
    task = {};
  }
  // The publication as readers see it (stored, then signalled), without the session
  // registry's own rules on which traffic session may follow which.
  void publish(const state::ActiveRoute& route) {
    // Store first, then bump: a reader woken by the generation counter must already find the new
    // route.
    state->sessions().active_route().store(route);
    state::bump_watch_counter(state->sessions().active_route_generation());
  }
  // Waits for the n-th request and gives the requests so far.
  std::vector<CapturedRequest> requests(std::size_t n) {
    // On a time-out only an expectation fails, and the returned list can then be shorter than n.
    EXPECT_TRUE(server.wait_for_requests(n)) << "request " << n << " never came";
    return server.requests();
  }
  // The reporter is back in its wait for the next event, asleep on the heartbeat.
  void wait_asleep() {
    // A sleeper on the manual clock is a pending timer. Advancing before it exists would move time
    // before the wait is armed, and the heartbeat would never fire.
    wait_until([&] { return clock->sleepers() >= 1; }, "reporter asleep");
  }
  std::size_t count(std::string_view message) { return capture.find(message).size(); }

  logging::CaptureSink capture;
  FakeControlPlane server;
  rt::CancellationToken token;
  rt::JoinHandle<void> task;
};

TEST_F(LiveSessionReporterTest, ReportsAtStartThenHeartbeatsEveryThirtySeconds) {
  publish(live_route("s1"));
  start();
  auto seen = requests(1);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, kPut) << "the base's trailing slash is dropped";
  auto body = json_of(seen[0]);
  EXPECT_EQ(body.at("trafficSessionId").as_string(), "s1");
  EXPECT_TRUE(body.at("updateTerminalPacketAccountingBinding").as_bool());
  EXPECT_TRUE(body.at("supportsSessionHeartbeat").as_bool());
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic Y3JlZA==");
  EXPECT_EQ(seen[0].header("X-Corvan-Client-Instance-ID"), "0000000000000001");

  wait_asleep();
  // 29 s and then 1 s pins the heartbeat to exactly the default 30 s after the first report.
  clock->advance(29s);
  EXPECT_EQ(server.requests().size(), 1u);
  clock->advance(1s);
  seen = requests(2);
  body = json_of(seen[1]);
  EXPECT_FALSE(body.contains("updateTerminalPacketAccountingBinding")) << "false is left out";
  EXPECT_NE(seen[1].header("X-Corvan-Client-Request-ID"), seen[0].header("X-Corvan-Client-Request-ID"));
  EXPECT_EQ(count("live session report failed"), 0u);
}

TEST_F(LiveSessionReporterTest, FailedHeartbeatIsOwedAtOnceWithANewIdAndWarnedOnce) {
  // Replies in order: the first report succeeds, the heartbeat gets 503, the owed report gets 503,
  // and the next attempt succeeds. So request 2 fails, request 3 follows at once with the binding
  // flag and a new id, it fails too, and request 4 comes on the next heartbeat with request 3's
  // id.
  server.script("PUT", kPut,
                {ScriptedReply{.body = "{}"}, ScriptedReply{.status = 503}, ScriptedReply{.status = 503},
                 ScriptedReply{.body = "{}"}});
  publish(live_route("s1"));
  start();
  requests(1);
  wait_asleep();
  clock->advance(30s);
  auto seen = requests(3);
  const auto heartbeat_id = seen[1].header("X-Corvan-Client-Request-ID");
  const auto owed_id = seen[2].header("X-Corvan-Client-Request-ID");
  EXPECT_FALSE(json_of(seen[1]).contains("updateTerminalPacketAccountingBinding"));
  EXPECT_TRUE(json_of(seen[2]).at("updateTerminalPacketAccountingBinding").as_bool());
  EXPECT_NE(heartbeat_id, owed_id);

  wait_asleep();
  clock->advance(30s);
  seen = requests(4);
  EXPECT_EQ(seen[3].header("X-Corvan-Client-Request-ID"), owed_id) << "the owed report keeps its id";
  wait_until([&] { return count("live session reporting recovered") == 1; }, "recovered");
  const auto warnings = capture.find("live session report failed");
  // Two failures in a row log a single warning, and the success logs the recovery once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(warnings[0].field("error"), "api returned 503 Service Unavailable");
  EXPECT_EQ(warnings[0].field("traffic_session_id"), "s1");
}

TEST_F(LiveSessionReporterTest, NextSessionIsFinalizedFirstAndNumberedAfresh) {
  // Packet metrics published for s1 before the start give its finalization a packetAccounting
  // block. reportSequence restarts at "1" for each traffic session, as s2's finalization shows.
  server.script("POST", kFinalize, ScriptedReply{});
  publish(live_route("s1"));
  state::PacketMetrics metrics;
  metrics.set_traffic_session_id("s1");
  metrics.mutable_packet_accounting()->set_game_packets_observed(5);
  state->sessions().publish_packet_metrics(metrics);
  start();
  requests(1);

  publish(live_route("s2", 9));
  auto seen = requests(3);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, kFinalize);
  auto finalized = json_of(seen[1]);
  EXPECT_EQ(finalized.at("trafficSessionId").as_string(), "s1");
  EXPECT_EQ(finalized.at("packetAccounting").as_object().at("reportSequence").as_string(), "1");
  // The finalization of s1 comes before s2's upsert, in the same reaction to the route change.
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(json_of(seen[2]).at("trafficSessionId").as_string(), "s2");

  // A finalization of another traffic session changes nothing; its own finalizes it.
  state->sessions().finalize_traffic_session(state::test::ended_session("other", 5'000));
  auto ended = state::test::ended_session("s2", 6'000);
  ended.mutable_packet_accounting()->set_game_packets_observed(8);
  state->sessions().finalize_traffic_session(ended);
  seen = requests(4);
  EXPECT_EQ(seen[3].target, kFinalize);
  finalized = json_of(seen[3]);
  EXPECT_EQ(finalized.at("trafficSessionId").as_string(), "s2");
  EXPECT_EQ(finalized.at("packetAccounting").as_object().at("reportSequence").as_string(), "1");

  // The next session's report shows the ended one handled (a stop during its finalization
  // would send it again): shutdown finalizes only the live one.
  publish(live_route("s3", 11));
  // Waiting for s3's upsert proves s2's finalization was answered; the stop then adds exactly one
  // request, the finalization of s3, for six in all.
  requests(5);
  stop();
  seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].target, kFinalize);
  EXPECT_EQ(json_of(seen[5]).at("trafficSessionId").as_string(), "s3");
}

TEST_F(LiveSessionReporterTest, UncountedChangesWaitForTheHeartbeat) {
  publish(live_route("s1"));
  start();
  requests(1);
  wait_asleep();
  // The relabelled route keeps route id 7, so publishing it sends nothing. Only the publication
  // with route id 8 produces request 2, as its routeId shows.
  state::ActiveRoute relabelled = live_route("s1");
  relabelled.set_egress_label("new label");
  publish(relabelled);
  publish(live_route("s1", 8));  // another route id: reported at once
  auto seen = requests(2);
  // routeId, reportSequence and revision are compared as strings, because the bodies carry these
  // 64-bit numbers as JSON strings.
  EXPECT_EQ(json_of(seen[1]).at("route").as_object().at("routes").as_array().at(0).as_object().at("routeId").as_string(), "8");
  EXPECT_TRUE(json_of(seen[1]).at("updateTerminalPacketAccountingBinding").as_bool());
}

TEST_F(LiveSessionReporterTest, FinalizeUnknownSessionThenDelete) {
  // A waiting route with an empty id ends the live session. The finalization's 404 means the
  // control plane no longer knows it, so the reporter deletes the live session with an empty body.
  server.script("POST", kFinalize, ScriptedReply{.status = 404});
  server.script("DELETE", kPut, ScriptedReply{.status = 404});
  publish(live_route("s1"));
  start();
  requests(1);
  publish(state::test::route_record("", state::kActiveRouteWaiting));
  auto seen = requests(3);
  EXPECT_EQ(seen[1].target, kFinalize);
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].target, kPut);
  EXPECT_EQ(seen[2].body, "");
  stop();
  EXPECT_EQ(count("live session delete failed"), 0u) << "404 to the delete counts as done";
}

TEST_F(LiveSessionReporterTest, IdentityChangeBeforeTheDeleteStopsIt) {
  state->api().set_api_session(server.base_url(), token_with_subject("user-1"), false, 0);
  // Holding the finalization's answer leaves time to switch the token's subject from user-1 to
  // user-2 before the delete. The reporter then sends no DELETE and logs
  // kAuthChangedDuringFinalization at debug level.
  server.script("POST", kFinalize, ScriptedReply{.status = 404, .held = true});
  publish(live_route("s1"));
  start();
  requests(1);
  publish(state::test::route_record("", state::kActiveRouteWaiting));
  requests(2);
  state->api().set_api_session(server.base_url(), token_with_subject("user-2"), false, 0);
  server.release_held();
  wait_until([&] { return count("live session delete failed") == 1; }, "delete refused");
  const auto failed = capture.find("live session delete failed");
  EXPECT_EQ(failed[0].level, logging::Level::kDebug);
  EXPECT_EQ(failed[0].field("error"), "api authentication changed during finalization");
  EXPECT_TRUE(server.requests_to("DELETE", kPut).empty());
}

TEST_F(LiveSessionReporterTest, ShutdownFinalizesWithinItsLimit) {
  // The held finalization keeps the task running after cancel until the manual clock moves by the
  // shutdown limit. Releasing the reply only afterwards lets the server finish its held request.
  server.script("POST", kFinalize, ScriptedReply{.held = true});
  publish(live_route("s1"));
  start();
  requests(1);
  token.cancel();
  requests(2);
  EXPECT_FALSE(task.is_finished());
  wait_asleep();
  clock->advance(ReporterTimings{}.shutdown_limit);
  join();
  EXPECT_EQ(count("live session delete failed"), 0u) << "nothing is logged at shutdown";
  server.release_held();
}

TEST_F(LiveSessionReporterTest, ShutdownEndsTheRequestInFlightThenFinalizes) {
  // Requests the server never answers, with a time-out longer than any wait here: only the
  // stop can end them. The finalization it then sends gets no answer either.
  const ScriptedReply ok{.body = "{}"};
  const ScriptedReply silent{.no_answer = true};
  // in_flight is the number of requests sent before the stop, the last of them being the one left
  // unanswered. The stop must add exactly one finalization after them.
  const struct {
    const char* name;
    std::vector<ScriptedReply> puts;
    bool heartbeat;    // the heartbeat is the request in flight
    bool session_end;  // the finalization of the ended session is
    std::size_t in_flight;
  } cases[] = {
      {"the first report", {silent}, false, false, 1},
      {"the heartbeat", {ok, silent}, true, false, 2},
      {"the finalization of an ended session", {ok}, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.script("PUT", kPut, c.puts);
    server.script("POST", kFinalize, silent);
    publish(live_route("s1"));
    // A fresh token for each case, because the previous case cancelled its own.
    token = rt::CancellationToken();
    start(ReporterTimings{.request_timeout = 60s});
    if (c.heartbeat) {
      requests(1);
      wait_asleep();
      clock->advance(30s);
    }
    if (c.session_end) {
      requests(1);
      publish(state::test::route_record("", state::kActiveRouteWaiting));
    }
    requests(c.in_flight);
    // The 60 s request time-out runs on real time, not on the manual clock, so only wall time can
    // show that the stop did not wait for it.
    const auto began = std::chrono::steady_clock::now();
    token.cancel();
    const auto seen = requests(c.in_flight + 1);
    EXPECT_EQ(seen.back().target, kFinalize);
    wait_asleep();
    clock->advance(ReporterTimings{}.shutdown_limit);
    join();
    // Wide: a stop that waited for the request would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(count("live session report failed"), 0u) << "a stop is no failure";
  }
}

TEST_F(LiveSessionReporterTest, AFinalizationCutByTheStopIsSentOnceMoreAsItWas) {
  const ScriptedReply silent{.no_answer = true};
  // In the cut cases the first finalization gets no answer and the stop cuts it. Shutdown must
  // then send a body identical to the cut one, still numbered "1", and no further one.
  const struct {
    const char* name;
    bool by_record;  // the traffic session's finalized record ends it, else a route change
    bool cut;        // the stop comes while the finalization waits for its answer
  } cases[] = {
      {"route change, cut", false, true},
      {"finalized record, cut", true, true},
      {"route change, answered", false, false},
      {"finalized record, answered", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // The silent reply is used up by the cut finalization, and `{}` answers the one sent again.
    server.script("POST", kFinalize, c.cut ? std::vector<ScriptedReply>{silent, {}} : std::vector<ScriptedReply>{{}});
    // Filtering by trafficSessionId below leaves out the shutdown finalization of the "-next"
    // session in the answered cases.
    const std::string id = "s" + std::to_string(++n);
    state::PacketMetrics metrics;
    metrics.set_traffic_session_id(id);
    metrics.mutable_packet_accounting()->set_game_packets_observed(5);
    state->sessions().publish_packet_metrics(metrics);
    publish(live_route(id));
    token = rt::CancellationToken();
    start(ReporterTimings{.request_timeout = 60s});
    requests(1);
    if (c.by_record) {
      auto ended = state::test::ended_session(id, 5'000);
      ended.mutable_packet_accounting()->set_game_packets_observed(5);
      state->sessions().finalize_traffic_session(ended);
    } else {
      publish(state::test::route_record("", state::kActiveRouteWaiting));
    }
    requests(2);
    if (!c.cut) {
      // The next session's report shows the finalization answered before the stop.
      publish(live_route(id + "-next", 9));
      requests(3);
    }
    token.cancel();
    join();

    std::vector<std::string> bodies;
    for (const auto& r : server.requests_to("POST", kFinalize)) {
      if (json_of(r).at("trafficSessionId").as_string() == id) bodies.push_back(r.body);
    }
    ASSERT_EQ(bodies.size(), c.cut ? 2u : 1u);
    for (const auto& body : bodies) {
      EXPECT_EQ(boost::json::parse(body).at("packetAccounting").at("reportSequence").as_string(), "1");
    }
    EXPECT_EQ(bodies.back(), bodies.front()) << "sent again as it was";
    EXPECT_EQ(count("live session delete failed"), 0u) << "a stop is no failure";
  }
}

// With no live session there is nothing to finalize, so the stop sends no request.
TEST_F(LiveSessionReporterTest, ShutdownWithoutLiveSessionSendsNothing) {
  start();
  stop();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LiveSessionReporterTest, FailuresBeforeAnAnswer) {
  // With no answer, the 200 ms time-out is the only way the request ends, and its error names the
  // time-out.
  server.script("PUT", kPut, ScriptedReply{.no_answer = true});
  publish(live_route("s1"));
  start(ReporterTimings{.request_timeout = 200ms});
  wait_until([&] { return count("live session report failed") == 1; }, "time-out reported");
  EXPECT_NE(capture.find("live session report failed")[0].field("error")->find("timed out"), std::string::npos);
  stop();

  // No session within the 5-second wait.
  capture.clear();
  // Without an API session the reporter sleeps for the 5-second session wait on the manual clock,
  // then reports kSessionUnavailable.
  state->api().clear_api_session();
  token = rt::CancellationToken();
  start();
  wait_until([&] { return clock->sleepers() >= 1; }, "session wait");
  clock->advance(5s);
  wait_until([&] { return count("live session report failed") == 1; }, "no session reported");
  EXPECT_EQ(capture.find("live session report failed")[0].field("error"), "api session unavailable");
  state->api().set_basic_api_session(server.base_url(), "Y3JlZA==");  // lets the shutdown finalization run
}

class CaptureConfirmation : public LiveSessionReporterTest {
 protected:
  CaptureConfirmation() {
    // A token session: the basic session set by the base fixture owns no capture, as the test
    // below checks.
    state->api().set_api_session(server.base_url(), token_with_subject("user-1"), false, 0);
    auto recorder = state->sessions().packet_analysis().lock();
    recorder->mode = packet_analysis::kModeEnabled;
    recorder->policy_revision = 3;
    recorder->global_revision = 1;
    recorder->current_session = packet_analysis::CurrentSessionCapture{
        .traffic_session_id = "s1", .identity = recorder->identity, .policy = {3, 1, packet_analysis::kModeEnabled}};
    // Members are built before the constructor body, so the `capture` used here already exists.
    recorder->current_session->capture = capture;
  }
  // A new capture for the current session.
  std::shared_ptr<packet_analysis::PacketCapture> fresh(bool closed = false) {
    // Replacing the current session's capture gives each case an undecided capture; `closed` marks
    // it as shut, to show that a closed capture is left alone.
    auto c = packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{}, nullptr);
    c->closed = closed ? 1 : 0;
    state->sessions().packet_analysis().lock()->current_session->capture = c;
    return c;
  }
  // Inside this fixture the name hides the base's log sink; count() still reads the sink.
  std::shared_ptr<packet_analysis::PacketCapture> capture =
      packet_analysis::new_packet_capture(packet_analysis::CaptureOrigin{}, nullptr);
};

// Recording means undecided, export means confirmed, and discarded means refused.
constexpr std::uint8_t kUndecided = packet_analysis::kCaptureRecording;
constexpr std::uint8_t kConfirmed = packet_analysis::kCaptureExport;
constexpr std::uint8_t kRefused = packet_analysis::kCaptureDiscarded;

TEST_F(CaptureConfirmation, UpsertAnswersSettleTheCaptureOnce) {
  const auto session = state->api().current_api_session();
  auto answer = [](bool enabled, std::uint64_t revision) {
    api::v1::PacketAnalysisSession a;
    a.set_enabled(enabled);
    a.set_policy_revision(revision);
    return a;
  };
  struct Case {
    std::string name;
    std::optional<api::v1::PacketAnalysisSession> answer;
    std::string session_id = "s1";
    bool closed = false;
    std::uint8_t expected;
  };
  // Only a missing, disabled or differently revised answer refuses; another traffic session or a
  // closed capture leaves it undecided.
  const Case cases[] = {
      {"confirmed", answer(true, 3), "s1", false, kConfirmed},
      {"no packet analysis in the answer", std::nullopt, "s1", false, kRefused},
      {"disabled", answer(false, 3), "s1", false, kRefused},
      {"another revision", answer(true, 2), "s1", false, kRefused},
      {"another traffic session", answer(true, 3), "s2", false, kUndecided},
      {"closed capture", answer(true, 3), "s1", true, kUndecided},
  };
  for (const Case& c : cases) {
    auto target = fresh(c.closed);
    confirm_packet_analysis_capture(*state, *session, c.session_id, c.answer ? &*c.answer : nullptr);
    EXPECT_EQ(target->state.load(), c.expected) << c.name;
    // After a decision, a second call with the opposite kind of answer (confirming after a
    // refusal, none after a confirmation) must change nothing: the capture is settled once.
    if (c.expected != kUndecided) {
      const auto other = answer(true, 3);
      confirm_packet_analysis_capture(*state, *session, "s1", c.expected == kRefused ? &other : nullptr);
      EXPECT_EQ(target->state.load(), c.expected) << c.name << ": a second answer changes nothing";
    }
  }
  const auto basic = state::ApiSession::basic(server.base_url(), "c");
  auto target = fresh();
  const auto confirming = answer(true, 3);
  confirm_packet_analysis_capture(*state, basic, "s1", &confirming);
  EXPECT_EQ(target->state.load(), kUndecided) << "API-token sessions own no capture";

  // The stored policy decides: disabled since the session started, a confirming answer refuses.
  state->sessions().packet_analysis().lock()->mode = packet_analysis::kModeDisabled;
  confirm_packet_analysis_capture(*state, *session, "s1", &confirming);
  EXPECT_EQ(target->state.load(), kRefused);
}

TEST_F(CaptureConfirmation, UndecodableUpsertAnswerIsASuccessThatRefuses) {
  // An undecodable body still counts as a successful upsert, with no failure logged, but it
  // refuses the capture as an answer without packet analysis would. The request carries the
  // recorder's revision 3 and its enabled flag.
  server.script("PUT", kPut, ScriptedReply{.body = "not json"});
  publish(live_route("s1"));
  start();
  auto seen = requests(1);
  auto policy = json_of(seen[0]).at("packetAnalysis").as_object();
  EXPECT_EQ(policy.at("revision").as_string(), "3");
  EXPECT_TRUE(policy.at("enabled").as_bool());
  wait_until([&] { return capture->state.load() != kUndecided; }, "settled");
  EXPECT_EQ(capture->state.load(), kRefused);
  EXPECT_EQ(count("live session report failed"), 0u);
}

TEST(LiveSessionText, UrlAndStatus) {
  // Every trailing slash is stripped, not just one, and 599 has no reason phrase.
  EXPECT_EQ(live_session_url("https://api.example.com///"), "https://api.example.com/v1/client/live-sessions/current");
  EXPECT_EQ(api_returned(503), "api returned 503 Service Unavailable");
  EXPECT_EQ(api_returned(599), "api returned 599 <unknown status code>");
}

}  // namespace
}  // namespace tolv::live_session_reporter
