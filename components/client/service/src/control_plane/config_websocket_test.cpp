#include "control_plane/config_websocket.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

#include "control_plane/testing/fake_websocket_server.hpp"
#include "control_plane/testing/refresh_responder.hpp"
#include "logging/capture.hpp"
#include "rt/name_lookup.hpp"
#include "state/state_test_support.hpp"
#include "util/deployment_env.hpp"

namespace tolv::control_plane {
namespace {

using namespace std::chrono_literals;
using state::test::token_with_subject;
using state::test::take;
using state::test::wait_until;
using testing::FakeTls;
using testing::FakeWebSocketServer;
using testing::WsFrame;
using testing::WsScript;

constexpr std::string_view kSnapshot =
    R"({"protocolVersion":1,"configSnapshot":{"bypassCidrsRevision":"3","bypassCidrs":["10.0.0.0/8"]}})";

TEST(ConfigWebSocketUrl, SchemePathQueryAndFragment) {
  struct Case {
    std::string base;
    std::string expected;  // or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws?include_packet_analysis=true", true},
      {"https://api.example/prefix/v2?x=1#frag", "wss://api.example/v1/ws?include_packet_analysis=true", true},
      {"HTTPS://user:pw@api.example:8443/", "wss://user:pw@api.example:8443/v1/ws?include_packet_analysis=true", true},
      {"ftp://api.example", "unsupported TOLV API URL scheme ftp", false},
      {"not a url", "parse TOLV API base URL: ", false},
      {"", "parse TOLV API base URL: ", false},
  };
  for (const auto& c : cases) {
    const auto url = config_websocket_url(c.base);
    ASSERT_EQ(url.has_value(), c.ok) << c.base;
    if (c.ok) {
      EXPECT_EQ(*url, c.expected);
    } else {
      EXPECT_TRUE(url.error().starts_with(c.expected)) << url.error();
    }
  }
}

TEST(ConfigWebSocketHeaders, OrderValuesAndRefusals) {
  const auto basic = state::ApiSession::basic("https://a", "  c3VwZXI=\t");
  auto headers = config_websocket_headers(basic, 0xAB, "id-1", "1.2.3");
  ASSERT_TRUE(headers) << headers.error();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "Basic c3VwZXI="},
      {"X-Corvan-Client-Request-ID", "id-1"},
      {"X-Corvan-Client-Instance-ID", "00000000000000AB"},
      {"X-Corvan-Client-Source", "service"},
      {"X-Corvan-Client-Version", "1.2.3"},
  };
  EXPECT_EQ(*headers, expected);
  const auto bearer = state::ApiSession::bearer("https://a", " tok ", std::nullopt);
  EXPECT_EQ(config_websocket_headers(bearer, 1, "id", "v")->front().second, "Bearer  tok ") << "a token is unchanged";

  struct Refusal {
    state::ApiSession session;
    std::string version;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {state::ApiSession::basic("https://a", "cr\x01" "ed"), "v",
       "build TOLV API websocket authorization: invalid HTTP header value"},
      {state::ApiSession::bearer("https://a", "tok\n", std::nullopt), "v",
       "build TOLV API websocket authorization: invalid HTTP header value"},
      {basic, "1.0\r\nX-Evil: 1", "build TOLV API websocket client version: invalid HTTP header value"},
  };
  for (const auto& r : refusals) {
    const auto refused = config_websocket_headers(r.session, 1, "id", r.version);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.error);
    EXPECT_EQ(refused.error().find("cr\x01"), std::string::npos) << "no credential in the text";
  }
}

TEST(ConfigWebSocketBackoff, DoublesToThirtyWithJitterThenSixtyAndResets) {
  std::mt19937_64 random(20240501);
  std::mt19937_64 replay(20240501);
  ConfigBackoff backoff;
  ConfigBackoff replayed;
  const std::int64_t bases[] = {1000, 2000, 4000, 8000, 16000, 30000};
  for (const std::int64_t base : bases) {
    const auto delay = next_reconnect_delay(backoff, random).count();
    EXPECT_GE(delay, base - base / 5) << base;
    EXPECT_LE(delay, base + base / 5) << base;
    EXPECT_EQ(next_reconnect_delay(replayed, replay).count(), delay) << "the same seed draws the same jitter";
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_reconnect_delay(backoff, random), 60s);
  EXPECT_EQ(backoff.attempts, 6u);
  EXPECT_EQ(backoff.current, 30s) << "left alone once flat";
  backoff.reset();
  const auto after_reset = next_reconnect_delay(backoff, random);
  EXPECT_GE(after_reset, 800ms);
  EXPECT_LE(after_reset, 1200ms);

  // The jitter covers the whole range: over many draws both ends appear.
  std::int64_t low = 10000, high = 0;
  for (int i = 0; i < 4000; ++i) {
    ConfigBackoff fresh;
    const auto d = next_reconnect_delay(fresh, random).count();
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_EQ(low, 800);
  EXPECT_EQ(high, 1200);
}

class ConfigWebSocket : public state::test::ClockedStateFixture {
 protected:
  ~ConfigWebSocket() override { stop(); }

  // The script is in place before the client can connect: a connection that came first would
  // find none and get no frames.
  void start(std::vector<WsScript> scripts = {}, FakeTls tls = FakeTls::None, std::string base_url = {}) {
    server = std::make_unique<FakeWebSocketServer>(tls);
    if (!scripts.empty()) server->script(std::move(scripts));
    if (base_url.empty()) base_url = server->base_url();
    if (!session_set) state->api().set_basic_api_session(base_url, "dXNlcjpwdw==");
    tls::HttpClientOptions options;
    if (tls == FakeTls::SelfSigned && trust_server) options.extra_trust_anchors_pem.push_back(server->certificate_pem());
    client = new_api_client(state, true, options);
    events = start_config_events(client, shutdown);
    subscribe();
  }
  void subscribe() {
    auto handle = spawn(events->subscribe_bypass_cidrs());
    stream.emplace(take(handle));
  }
  std::expected<BypassCidrs, std::string> next_item() {
    auto handle = spawn(stream->next());
    auto item = take(handle);
    if (!item) return std::unexpected(std::string("closed"));
    return std::move(*item);
  }
  void stop() {
    shutdown.cancel();
    if (events) wait_until([&] { return events->state()->serving_tasks.load() == 0; }, "task end");
    if (server) server->stop();
  }
  std::size_t count(std::string_view message) const { return capture.find(message).size(); }
  void wait_for(std::string_view message, std::size_t n = 1) {
    wait_until([&] { return count(message) >= n; }, message);
  }
  // The task sleeps in its back-off: let the delay pass.
  void pass_backoff() {
    wait_until([&] { return clock->sleepers() > 0; }, "back-off sleep");
    clock->advance(61s);
  }
  std::string last_error(std::string_view message) const {
    auto found = capture.find(message);
    return found.empty() ? std::string() : found.back().field("error").value_or("");
  }

  logging::CaptureSink capture;
  std::unique_ptr<FakeWebSocketServer> server;
  std::shared_ptr<const ApiClient> client;
  rt::CancellationToken shutdown;
  std::shared_ptr<ConfigEvents> events;
  std::optional<ConfigStream<BypassCidrs>> stream;
  bool session_set = false;
  bool trust_server = true;
};

TEST_F(ConfigWebSocket, UpgradeCarriesTargetAndHeaders) {
  server = std::make_unique<FakeWebSocketServer>();
  server->script({{.frames = {WsFrame::text(std::string(kSnapshot))}}});
  state->api().set_basic_api_session(server->base_url(), "  dXNlcjpwdw==  ");
  session_set = true;
  auto keep = std::move(server);
  server = std::move(keep);
  client = new_api_client(state, true);
  events = start_config_events(client, shutdown);
  subscribe();
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  const auto upgrades = server->upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/v1/ws?include_packet_analysis=true");
  std::vector<std::string> ours;
  for (const auto& [name, value] : upgrades[0].headers) {
    if (name == "Authorization" || name.starts_with("X-Corvan")) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Corvan-Client-Request-ID", "X-Corvan-Client-Instance-ID",
                                            "X-Corvan-Client-Source", "X-Corvan-Client-Version"}));
  EXPECT_EQ(upgrades[0].header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(upgrades[0].header("X-Corvan-Client-Instance-ID"), "0000000000000001");
  EXPECT_EQ(upgrades[0].header("X-Corvan-Client-Source"), "service");
  EXPECT_EQ(upgrades[0].header("X-Corvan-Client-Version"), util::desktop_version());
  EXPECT_EQ(upgrades[0].header("X-Corvan-Client-Request-ID").value_or("").size(), 36u);
  EXPECT_EQ(upgrades[0].header("Host"), server->base_url().substr(7));
  wait_for("tolv api websocket connected");
  EXPECT_EQ(capture.find("tolv api websocket connected")[0].field("server"), server->base_url());
  for (const auto& e : capture.events()) EXPECT_EQ(e.line.find("dXNlcjpwdw"), std::string::npos) << e.line;
}

TEST_F(ConfigWebSocket, FrameTable) {
  struct Case {
    std::string name;
    std::vector<WsFrame> frames;
    std::string error;
    bool snapshot;
  };
  const std::string snap(kSnapshot);
  const std::vector<Case> cases = {
      {"not json", {WsFrame::text("hello")}, "decode TOLV API websocket message: ", false},
      {"wrong version",
       {WsFrame::text(R"({"protocolVersion":2,"bypassCidrsChanged":{"revision":"1"}})")},
       "unsupported TOLV API websocket protocol version 2", false},
      {"binary", {WsFrame::binary("abc")}, "TOLV API websocket sent an unexpected binary frame", false},
      {"close with status", {WsFrame::text(snap), WsFrame::close(1000, "bye")},
       "TOLV API websocket closed: Some(CloseFrame { code: 1000, reason: \"bye\" })", true},
      {"close without status", {WsFrame::close()}, "TOLV API websocket closed: None", false},
      {"unknown opcode", {WsFrame::raw(std::string("\x83\x00", 2))}, "TOLV API websocket sent an unexpected frame",
       false},
      {"stream ended", {WsFrame::text(snap), WsFrame::end_stream()}, "TOLV API websocket ended", true},
      {"ping answered at once, then silence", {WsFrame::ping("are-you-there"), WsFrame::text(snap)},
       "TOLV API websocket received no frame for 60s", true},
  };
  server = std::make_unique<FakeWebSocketServer>();
  state->api().set_basic_api_session(server->base_url(), "cred");
  client = new_api_client(state, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script({{.frames = c.frames}});
    const std::size_t before = count("tolv api websocket disconnected");
    shutdown = rt::CancellationToken();
    events = start_config_events(client, shutdown);
    subscribe();
    if (c.name.starts_with("ping")) {
      ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
      ASSERT_TRUE(server->wait_for_pongs(1));
      EXPECT_EQ(server->pongs().back(), "are-you-there");
      // Only the frame limit ends this connection; let it pass until it does.
      wait_until([&] {
        clock->advance(kWebSocketFrameLimit);
        std::this_thread::sleep_for(1ms);
        return count("tolv api websocket disconnected") > before;
      }, "frame limit");
    }
    wait_for("tolv api websocket disconnected", before + 1);
    const auto event = capture.find("tolv api websocket disconnected")[before];
    EXPECT_TRUE(event.field("error").value_or("").starts_with(c.error)) << event.field("error").value_or("");
    EXPECT_EQ(event.field("received_snapshot"), c.snapshot ? "true" : "false");
    wait_for("tolv api websocket reconnect scheduled", before + 1);
    shutdown.cancel();
    wait_until([&] { return events->state()->serving_tasks.load() == 0; }, "task end");
    stream.reset();
  }
}

TEST_F(ConfigWebSocket, UnauthorizedUpgradeRenewsOnceWithTheSameRequestId) {
  testing::RefreshResponder responder(state, runtime.executor());
  server = std::make_unique<FakeWebSocketServer>();
  const std::string url = server->base_url();
  state->api().set_api_session(url, token_with_subject("u1", "old"), false, 0);
  session_set = true;
  responder.queue([url](state::ClientCoreState& s) { s.api().set_api_session(url, token_with_subject("u1", "new"), false, 0); });
  server->script({{.upgrade_status = 401}, {.frames = {WsFrame::text(std::string(kSnapshot))}}});
  client = new_api_client(state, true);
  events = start_config_events(client, shutdown);
  subscribe();
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  auto upgrades = server->upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].header("X-Corvan-Client-Request-ID"), upgrades[1].header("X-Corvan-Client-Request-ID"));
  EXPECT_EQ(upgrades[1].header("Authorization"), "Bearer " + token_with_subject("u1", "new"));
  EXPECT_EQ(count("tolv api websocket connection failed"), 0u);
}

TEST_F(ConfigWebSocket, RefusedUpgrades) {
  struct Case {
    std::string name;
    bool bearer;
    std::vector<WsScript> scripts;
    std::size_t upgrades;  // in the failed attempt
    std::string error;
  };
  const std::vector<Case> cases = {
      {"401 twice", true, {{.upgrade_status = 401}}, 2, "TOLV API websocket connect failed: HTTP error: 401 Unauthorized"},
      {"403", true, {{.upgrade_status = 403}}, 1, "TOLV API websocket connect failed: HTTP error: 403 Forbidden"},
      {"401 on an API-token session", false, {{.upgrade_status = 401}}, 1,
       "TOLV API websocket connect failed: HTTP error: 401 Unauthorized"},
  };
  testing::RefreshResponder responder(state, runtime.executor());
  server = std::make_unique<FakeWebSocketServer>();
  const std::string url = server->base_url();
  client = new_api_client(state, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script(c.scripts);
    const std::size_t seen = server->upgrades().size();
    const std::size_t failed = count("tolv api websocket connection failed");
    if (c.bearer) {
      state->api().set_api_session(url, token_with_subject("u1", c.name), false, 0);
      responder.queue(
          [url](state::ClientCoreState& s) { s.api().set_api_session(url, token_with_subject("u1", "renewed"), false, 0); });
    } else {
      state->api().set_basic_api_session(url, "cred");
    }
    shutdown = rt::CancellationToken();
    events = start_config_events(client, shutdown);
    subscribe();
    wait_for("tolv api websocket connection failed", failed + 1);
    EXPECT_EQ(last_error("tolv api websocket connection failed"), c.error);
    const auto upgrades = server->upgrades();
    ASSERT_EQ(upgrades.size() - seen, c.upgrades);
    if (c.upgrades == 2) {
      EXPECT_EQ(upgrades[seen].header("X-Corvan-Client-Request-ID"), upgrades[seen + 1].header("X-Corvan-Client-Request-ID"));
      // The next attempt, after its back-off, has a request id of its own.
      pass_backoff();
      ASSERT_TRUE(server->wait_for_upgrades(seen + 3));
      EXPECT_NE(server->upgrades()[seen + 2].header("X-Corvan-Client-Request-ID"),
                upgrades[seen].header("X-Corvan-Client-Request-ID"));
    }
    shutdown.cancel();
    wait_until([&] { return events->state()->serving_tasks.load() == 0; }, "task end");
    stream.reset();
  }
}

TEST_F(ConfigWebSocket, ConnectLimitAndSilenceEndTheirConnections) {
  start({{.never_answer = true}, {.frames = {WsFrame::text(std::string(kSnapshot))}}});
  ASSERT_TRUE(server->wait_for_upgrades(1));
  wait_until([&] { return clock->sleepers() > 0; }, "connect limit");
  clock->advance(9s);
  EXPECT_EQ(count("tolv api websocket connection failed"), 0u);
  clock->advance(1s);
  wait_for("tolv api websocket connection failed");
  EXPECT_EQ(last_error("tolv api websocket connection failed"), "TOLV API websocket connect timed out after 10s");

  pass_backoff();
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  // Silence: the connection ends once 60 s of the clock passed after the snapshot, not before.
  int seconds = 0;
  wait_until([&] {
    clock->advance(1s);
    ++seconds;
    std::this_thread::yield();
    return count("tolv api websocket disconnected") > 0;
  }, "frame limit");
  EXPECT_GE(seconds, 60);
  EXPECT_EQ(capture.find("tolv api websocket disconnected")[0].field("error"),
            "TOLV API websocket received no frame for 60s");
  wait_for("tolv api websocket reconnect scheduled", 2);
  const auto delay = capture.find("tolv api websocket reconnect scheduled")[1].field("reconnect_delay_secs");
  EXPECT_TRUE(delay == "0" || delay == "1") << "a snapshot resets the back-off: " << delay.value_or("");
}

// A resolver that does not answer: a lookup hangs as long as the test wants, then ends
// after the attempt is gone.
struct SilentResolver {
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  SilentResolver() {
    rt::name_lookup_pool().set_resolver([release = release](const rt::NameQuery& query) {
      release->wait();
      return rt::look_up_tcp(query);
    });
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  ~SilentResolver() { free(); }
  void free() {
    if (release->try_wait()) return;
    rt::name_lookup_pool().set_resolver([](const rt::NameQuery& query) { return rt::look_up_tcp(query); });
    release->count_down();
  }
};

TEST_F(ConfigWebSocket, NameLookupThatDoesNotAnswerEndsAtTheConnectLimit) {
  SilentResolver silent;
  start({{.frames = {WsFrame::text(std::string(kSnapshot))}}});
  wait_until([] { return rt::name_lookup_pool().counts().running > 0; }, "hung lookup");
  clock->advance(10s);
  wait_for("tolv api websocket connection failed");
  EXPECT_EQ(last_error("tolv api websocket connection failed"), "TOLV API websocket connect timed out after 10s");
  EXPECT_TRUE(server->upgrades().empty());

  silent.free();
  pass_backoff();
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  EXPECT_EQ(server->upgrades().size(), 1u);
}

TEST_F(ConfigWebSocket, ShutdownEndsAnAttemptNobodyAnswers) {
  // The connect limit runs on the manual clock, which stays still: only the shutdown can
  // end these attempts.
  const struct {
    const char* name;
    FakeTls tls;
    bool lookup_hangs;
  } cases[] = {
      {"upgrade never answered", FakeTls::None, false},
      {"upgrade never answered over TLS", FakeTls::SelfSigned, false},
      {"name lookup never answers", FakeTls::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown = rt::CancellationToken();
    std::optional<SilentResolver> silent;
    if (c.lookup_hangs) silent.emplace();
    start({{.never_answer = true}}, c.tls, c.lookup_hangs ? "http://localhost:9" : std::string());
    if (c.lookup_hangs) {
      wait_until([] { return rt::name_lookup_pool().counts().running > 0; }, "hung lookup");
    } else {
      ASSERT_TRUE(server->wait_for_upgrades(1));
    }
    const auto began = std::chrono::steady_clock::now();
    stop();
    // Wide: only a wait for the connect limit would take longer.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(count("tolv api websocket connection failed"), 0u) << "a stop is no failure";
    capture.clear();
    stream.reset();
    events.reset();
  }
}

TEST_F(ConfigWebSocket, FailingAttemptsBackOffUntilFlat) {
  server = std::make_unique<FakeWebSocketServer>();
  state->api().set_basic_api_session("ftp://api.example", "cred");
  session_set = true;
  client = new_api_client(state, true);
  events = start_config_events(client, shutdown);
  subscribe();
  const std::vector<std::vector<std::string>> allowed = {{"0", "1"}, {"1", "2"}, {"3", "4"}, {"6", "7", "8", "9"},
                                                         {"12", "13", "14", "15", "16", "17", "18", "19"},
                                                         {"24", "25", "26", "27", "28", "29", "30", "31", "32", "33",
                                                          "34", "35", "36"},
                                                         {"60"}, {"60"}};
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    wait_for("tolv api websocket reconnect scheduled", i + 1);
    const auto secs = capture.find("tolv api websocket reconnect scheduled")[i].field("reconnect_delay_secs").value();
    EXPECT_NE(std::find(allowed[i].begin(), allowed[i].end(), secs), allowed[i].end()) << i << ": " << secs;
    pass_backoff();
  }
  EXPECT_EQ(last_error("tolv api websocket connection failed"), "unsupported TOLV API URL scheme ftp");
  EXPECT_TRUE(server->upgrades().empty());
}

TEST_F(ConfigWebSocket, PlainWebSocketOnlyToThisMachine) {
  server = std::make_unique<FakeWebSocketServer>();
  state->api().set_basic_api_session("http://user:secret@10.20.30.40:9/", "cred");
  session_set = true;
  client = new_api_client(state, true);
  events = start_config_events(client, shutdown);
  subscribe();
  wait_for("tolv api websocket connection failed");
  EXPECT_EQ(last_error("tolv api websocket connection failed"),
            "insecure TOLV API base URL: plain http is allowed only for loopback hosts");
  for (const auto& e : capture.events()) EXPECT_EQ(e.line.find("secret"), std::string::npos) << e.line;
}

TEST_F(ConfigWebSocket, TlsChecksTheCertificate) {
  start({{.frames = {WsFrame::text(std::string(kSnapshot))}}}, FakeTls::SelfSigned);
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  stop();

  // By name (SNI and host name check) as well.
  auto by_ip = server->base_url();
  session_set = true;
  shutdown = rt::CancellationToken();
  server = std::make_unique<FakeWebSocketServer>(FakeTls::SelfSigned);
  server->script({{.frames = {WsFrame::text(std::string(kSnapshot))}}});
  state->api().set_basic_api_session("https://localhost:" + server->base_url().substr(server->base_url().rfind(':') + 1),
                                     "cred");
  tls::HttpClientOptions options;
  options.extra_trust_anchors_pem.push_back(server->certificate_pem());
  client = new_api_client(state, true, options);
  events = start_config_events(client, shutdown);
  subscribe();
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  stop();

  // An untrusted certificate fails the attempt.
  shutdown = rt::CancellationToken();
  session_set = false;
  trust_server = false;
  start({}, FakeTls::SelfSigned);
  wait_for("tolv api websocket connection failed");
  EXPECT_TRUE(last_error("tolv api websocket connection failed").starts_with("TOLV API websocket connect failed: "));
  (void)by_ip;
}

TEST_F(ConfigWebSocket, LastSubscriberGoneEndsTheTaskWithoutReconnecting) {
  start({{.frames = {WsFrame::text(std::string(kSnapshot)), WsFrame::hold(),
                     WsFrame::text(R"({"protocolVersion":1,"bypassCidrsChanged":{"revision":"9"}})")}}});
  ASSERT_EQ(next_item(), BypassCidrs{"10.0.0.0/8"});
  stream.reset();
  server->release();
  // The task leaves the serving count before it lowers the flag.
  wait_until([&] { return events->state()->serving_tasks.load() == 0 && !events->state()->task_running; },
             "task end");
  EXPECT_EQ(count("tolv api websocket disconnected"), 0u);
  EXPECT_EQ(count("tolv api websocket reconnect scheduled"), 0u);
  ASSERT_TRUE(server->wait_for_closed(1));
  EXPECT_EQ(server->upgrades().size(), 1u);
}

}  // namespace
}  // namespace tolv::control_plane
