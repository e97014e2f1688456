#include "routing/route_provider.hpp"

#include <gtest/gtest.h>

#include "control_plane/testing/fake_control_plane.hpp"
#include "control_plane/testing/refresh_responder.hpp"
#include "logging/capture.hpp"
#include "state/state_test_support.hpp"

namespace tolv::routing {
namespace {

using control_plane::testing::FakeControlPlane;
using control_plane::testing::RefreshResponder;
using control_plane::testing::ScriptedReply;
using state::test::token_with_subject;
using namespace std::chrono_literals;

constexpr std::string_view kAnswer =
    R"({"bundleCandidatesByDestinationPop":{"fra":{"destinationKind":"DESTINATION_KIND_SDR",)"
    R"("destinationIps":["10.0.0.5"],"bundleCandidates":[{"egress":{"nodeId":"edge","addr":"203.0.113.3:7000"},)"
    R"("cost":1.5,"routes":[{"routeId":"7","entry":{"nodeId":"in","addr":"198.51.100.2:7000"},"rttMs":20,)"
    R"("hopCount":3}]}]}},"routingSnapshot":{"corvanPopMatrixSeq":"4","destinationEndpointsSeq":"9"}})";

class RouteProviderTest : public state::test::ClockedStateFixture {
 protected:
  ~RouteProviderTest() override { client.reset(); }

  void basic_session() { state->api().set_basic_api_session(server.base_url(), "c3VwZXI="); }
  // The same server, its base URL carrying user information.
  void session_with_user_information() {
    state->api().set_basic_api_session("http://user:secret@127.0.0.1:" + std::to_string(server.port()), "c3VwZXI=");
  }

  RouteResult send(std::string_view path, const RouteRequest& request, std::string_view request_id) {
    return run(path == kByValveSdrPath       ? provider.route_by_valve_sdr(request, request_id)
               : path == kByDestinationPopPath ? provider.route_by_destination_pop(request, request_id)
                                               : provider.route_by_destination_addr(request, request_id));
  }

  RouteResult run(boost::asio::awaitable<RouteResult> task) {
    auto handle = spawn(std::move(task));
    return state::test::finish(handle);
  }

  static RouteRequest full_request() {
    RouteRequest r;
    r.client_id_hex = "00000000000000AB";
    r.candidate_ingress_pop_ids = {"fra", "ams"};
    r.candidate_entry_pop_ids = {"fra"};
    r.first_mile_metrics_by_pop_id["fra"] = {.rtt_ewma_ms = 12.5, .jitter_ewma_ms = std::nullopt, .loss_pct = 0.0,
                                             .sample_count = 3, .warmup_probes_sent = 256};
    r.proto_version = ProtoVersion{1, 0};
    r.exact_route_hops = 4;
    return r;
  }

  FakeControlPlane server;
  std::shared_ptr<const control_plane::ApiClient> client = control_plane::new_api_client(state, true);
  ApiRouteProvider provider{client};
};

TEST_F(RouteProviderTest, BodiesHeadersAndAnswersOfTheThreeRequests) {
  basic_session();
  for (std::string_view path : {kByValveSdrPath, kByDestinationPopPath, kByDestinationAddrPath}) {
    server.script("POST", std::string(path), ScriptedReply{.body = std::string(kAnswer) + "\n"});
  }
  RouteRequest request = full_request();
  logging::CaptureSink capture;

  auto valve = run(provider.route_by_valve_sdr(request, "req-1"));
  ASSERT_TRUE(valve) << valve.error().display();
  EXPECT_EQ(valve->routing_snapshot->corvan_pop_matrix_seq, 4u);
  EXPECT_EQ(valve->routing_snapshot->destination_endpoints_seq, 0u);
  ASSERT_TRUE(valve->destination_groups.contains("fra"));
  EXPECT_TRUE(pick_route_for_ip(*valve, 0x0A000005));

  request.payload = ByDestinationPop{"fra"};
  ASSERT_TRUE(run(provider.route_by_destination_pop(request, "req-2")));
  request.payload = ByDestinationAddr{"10.0.0.5", 27015};
  request.proto_version = ProtoVersion{0, 0};
  ASSERT_TRUE(run(provider.route_by_destination_addr(request, "req-3")));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string metrics = R"("firstMileMetricsByPopId":{"fra":{"rttEwmaMs":12.5,"lossPct":0.0,"sampleCount":3,)"
                              R"("warmupProbesSent":256}})";
  EXPECT_EQ(seen[0].body, R"({"clientIdHex":"00000000000000AB","candidateIngressPopIds":["fra","ams"],)"
                          R"("protoVersion":{"major":1},)" +
                              metrics + R"(,"candidateEntryPopIds":["fra"],"exactRouteHops":4})");
  EXPECT_EQ(seen[1].body, R"({"clientIdHex":"00000000000000AB","destinationPopId":"fra",)"
                          R"("candidateIngressPopIds":["fra","ams"],"protoVersion":{"major":1},)" +
                              metrics + R"(,"candidateEntryPopIds":["fra"],"exactRouteHops":4})");
  EXPECT_EQ(seen[2].body, R"({"clientIdHex":"00000000000000AB","destIp":"10.0.0.5","destPort":27015,)"
                          R"("candidateIngressPopIds":["fra","ams"],"protoVersion":{},)" +
                              metrics + R"(,"candidateEntryPopIds":["fra"],"exactRouteHops":4})");
  const std::vector<std::string> paths = {"/v1/routing/by-valve-sdr", "/v1/routing/by-destination-pop",
                                          "/v1/routing/by-destination-addr"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, paths[i]);
    EXPECT_EQ(seen[i].header("X-Corvan-Client-Instance-ID"), "00000000000000AB") << "the body's clientIdHex";
    EXPECT_EQ(seen[i].header("X-Corvan-Client-Request-ID"), "req-" + std::to_string(i + 1));
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].header("Authorization"), "Basic c3VwZXI=");
  }

  const auto started = capture.find("tolv api route request started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "tolv_service::routing::tolv_api");
  std::vector<std::string> names;
  for (const auto& f : started[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"url", "client_request_id", "client_instance_id", "candidate_count",
                                             "candidate_entry_pop_ids", "first_mile_metrics", "proto_version"}));
  EXPECT_EQ(started[0].field("url"), server.base_url() + "/v1/routing/by-valve-sdr");
  EXPECT_EQ(started[0].field("candidate_entry_pop_ids"), R"(["fra"])");
  EXPECT_EQ(started[0].field("first_mile_metrics"), R"(["fra:rtt=12.5 jitter=none loss=0 samples=3 warmup=256"])");
  EXPECT_EQ(started[0].field("proto_version"), "1.0");
  const auto summary = capture.find("tolv api route response summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].field("route_id_sample"), "[7]");
  EXPECT_EQ(summary[0].field("ingress_node_sample"), R"(["in"])");
  EXPECT_TRUE(summary[0].field("response_summary_json")->starts_with(R"({"destination_group_count":1,)"));

  const auto addr_started = capture.find("tolv api destination address route request started");
  ASSERT_EQ(addr_started.size(), 1u);
  names.clear();
  for (const auto& f : addr_started[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"url", "client_request_id", "client_instance_id", "dest_ip", "dest_port",
                                             "candidate_count", "candidate_entry_pop_ids", "first_mile_metrics",
                                             "proto_version"}));
  EXPECT_EQ(addr_started[0].field("proto_version"), "0.0");
  const auto pop_summary = capture.find("tolv api destination pop route response summary");
  ASSERT_EQ(pop_summary.size(), 1u);
  EXPECT_EQ(pop_summary[0].field("destination_pop_id"), "fra");
  EXPECT_EQ(pop_summary[0].field("destination_group_count"), "1");
  EXPECT_EQ(capture.find("tolv api destination address route response received")[0].field("status"), "200");
}

TEST_F(RouteProviderTest, DefaultMembersAreLeftOutAndTheValveRequestIgnoresThePayload) {
  basic_session();
  server.script("POST", std::string(kByValveSdrPath), ScriptedReply{.body = "{}"});
  RouteRequest request;
  request.client_id_hex = "0000000000000001";
  request.payload = ByDestinationAddr{"10.0.0.5", 27015};
  logging::CaptureSink capture;
  const auto result = run(provider.route_by_valve_sdr(request, "r"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(server.requests().at(0).body, R"({"clientIdHex":"0000000000000001"})");
  const auto started = capture.find("tolv api route request started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("proto_version"), "<unset>");
  EXPECT_EQ(started[0].field("candidate_count"), "0");
  EXPECT_EQ(started[0].field("candidate_entry_pop_ids"), "[]");
  EXPECT_EQ(started[0].field("first_mile_metrics"), "[]");
}

TEST_F(RouteProviderTest, NaNCostsInAnAnswerNeverWinTheChoice) {
  basic_session();
  server.script(
      "POST", std::string(kByDestinationAddrPath),
      ScriptedReply{.body = R"({"bundleCandidatesByDestinationPop":{"fra":{"destinationKind":"DESTINATION_KIND_SDR",)"
                            R"("destinationIps":["10.0.0.5"],"bundleCandidates":[)"
                            R"({"egress":{"nodeId":"nan","addr":"203.0.113.3:7000"},"cost":"NaN","routes":[)"
                            R"({"routeId":"1","entry":{"nodeId":"in","addr":"198.51.100.2:7000"},"rttMs":20}]},)"
                            R"({"egress":{"nodeId":"two","addr":"203.0.113.4:7000"},"cost":2,"routes":[)"
                            R"({"routeId":"2","entry":{"nodeId":"in","addr":"198.51.100.2:7000"},"rttMs":20}]}]}}})"});
  RouteRequest request = full_request();
  request.payload = ByDestinationAddr{"10.0.0.5", 27015};
  const auto answer = run(provider.route_by_destination_addr(request, "r"));
  ASSERT_TRUE(answer) << answer.error().display();
  const auto picked = provider.pick_route_for_ip(*answer, 0x0A000005);
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->set.bundles.size(), 2u);
  EXPECT_EQ(picked->set.bundles[0].egress_node_id, "nan") << "nothing moves past a NaN";
  const auto selection = select_best_bundle(picked->set, {});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->bundle->egress_node_id, "two");
}

TEST_F(RouteProviderTest, FailureRows) {
  basic_session();
  const std::string long_body(700, 'x');
  struct Case {
    std::string name;
    std::string_view path;
    ScriptedReply reply;
    RouteProviderError::Kind kind;
    std::string text;  // the carried text; "{url}" stands for the request URL
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"empty 200 body", kByDestinationAddrPath, {.body = ""}, RouteProviderError::Kind::InvalidResponse,
       "decode TOLV API RouteByDestinationAddrResponse: EOF while parsing a value at line 1 column 0",
       {"tolv api destination address route response received"}},
      {"second JSON value", kByValveSdrPath, {.body = "{} {}"}, RouteProviderError::Kind::InvalidResponse,
       "decode TOLV API RouteByValveSdrResponse: trailing characters at line 1 column 4",
       {"tolv api route response received", "tolv api route response decode failed"}},
      {"401 left after recovery", kByDestinationPopPath, {.status = 401, .body = "no"},
       RouteProviderError::Kind::Transport, "TOLV API destination pop route request failed: url={url} http 401 body=no",
       {"tolv api destination pop route response received", "tolv api destination pop route request failed"}},
      {"5xx with a long body", kByValveSdrPath, {.status = 503, .body = long_body},
       RouteProviderError::Kind::Transport,
       "TOLV API route request failed: url={url} http 503 body=" + std::string(512, 'x') + "...",
       {"tolv api route response received", "tolv api route request failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("POST", std::string(c.path), c.reply);
    RouteRequest request = full_request();
    request.payload = c.path == kByDestinationPopPath   ? decltype(request.payload){ByDestinationPop{"fra"}}
                      : c.path == kByDestinationAddrPath ? decltype(request.payload){ByDestinationAddr{"10.0.0.5", 1}}
                                                         : decltype(request.payload){};
    logging::CaptureSink capture;
    const RouteResult result = send(c.path, request, "r");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    std::string text = c.text;
    if (const auto at = text.find("{url}"); at != std::string::npos) {
      text.replace(at, 5, server.base_url() + std::string(c.path));
    }
    EXPECT_EQ(result.error().text(), text);
    for (const std::string& event : c.events) EXPECT_EQ(capture.find(event).size(), 1u) << event;
    EXPECT_FALSE(capture.contains("tolv api destination address route response summary"));
  }
}

TEST_F(RouteProviderTest, BaseUrlUserInformationStaysOutOfLogsAndErrors) {
  session_with_user_information();
  struct Case {
    std::string name;
    std::string_view path;
    ScriptedReply reply;
    bool answered;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"valve answered", kByValveSdrPath, {.body = std::string(kAnswer)}, true,
       {"tolv api route request started", "tolv api route request body", "tolv api route response received",
        "tolv api route response summary"}},
      {"pop answered", kByDestinationPopPath, {.body = std::string(kAnswer)}, true,
       {"tolv api destination pop route request started", "tolv api destination pop route request body",
        "tolv api destination pop route response received", "tolv api destination pop route response summary"}},
      {"address answered", kByDestinationAddrPath, {.body = std::string(kAnswer)}, true,
       {"tolv api destination address route request started", "tolv api destination address route request body",
        "tolv api destination address route response received",
        "tolv api destination address route response summary"}},
      {"valve 5xx", kByValveSdrPath, {.status = 503, .body = "busy"}, false,
       {"tolv api route response received", "tolv api route request failed"}},
      {"pop 401", kByDestinationPopPath, {.status = 401, .body = "no"}, false,
       {"tolv api destination pop route request failed"}},
      {"address 5xx", kByDestinationAddrPath, {.status = 500, .body = "down"}, false,
       {"tolv api destination address route request failed"}},
      {"valve answer not decoded", kByValveSdrPath, {.body = "{} {}"}, false,
       {"tolv api route response decode failed"}},
      {"valve body cut", kByValveSdrPath, {.body = std::string(kAnswer), .close_after_body_bytes = 5}, false, {}},
      {"pop body cut", kByDestinationPopPath, {.body = std::string(kAnswer), .close_after_body_bytes = 5}, false, {}},
      {"address body cut", kByDestinationAddrPath, {.body = std::string(kAnswer), .close_after_body_bytes = 5}, false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.script("POST", std::string(c.path), c.reply);
    RouteRequest request = full_request();
    if (c.path == kByDestinationPopPath) request.payload = ByDestinationPop{"fra"};
    if (c.path == kByDestinationAddrPath) request.payload = ByDestinationAddr{"10.0.0.5", 27015};
    logging::CaptureSink capture;
    const RouteResult result = send(c.path, request, "r");

    const std::string shown = server.base_url() + std::string(c.path);
    ASSERT_EQ(result.has_value(), c.answered) << (result ? "" : result.error().display());
    if (!result) {
      EXPECT_EQ(result.error().display().find("secret"), std::string::npos) << result.error().display();
      if (result.error().kind() == RouteProviderError::Kind::Transport) {
        EXPECT_NE(result.error().text().find("url=" + shown), std::string::npos) << "still names the server";
      }
    }
    for (const std::string& event : c.events) EXPECT_EQ(capture.find(event).size(), 1u) << event;
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.line.find("secret"), std::string::npos) << event.line;
      if (const auto url = event.field("url")) {
        EXPECT_EQ(*url, shown);
      }
    }
    // The request itself is unchanged: it reaches the server with the session's credential.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Basic c3VwZXI=");
  }
}

TEST_F(RouteProviderTest, BearerSessionRecoversOnceAfter401) {
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    std::string replacement_subject;
    std::string error;  // empty: answered; "{url}" stands for the request URL
    std::size_t requests;
    std::size_t failed_events;
  };
  const std::vector<Case> cases = {
      {"replayed with the new token", {{.status = 401, .body = "expired"}, {.body = std::string(kAnswer)}}, "user-1",
       "", 2, 0},
      {"401 left after the recovery", {{.status = 401, .body = "expired"}, {.status = 401, .body = "again"}}, "user-1",
       "TOLV API destination address route request failed: url={url} http 401 body=again", 2, 1},
      {"replacement of another user", {{.status = 401, .body = "expired"}}, "user-2",
       "TOLV API destination address route request failed: url={url}: api authentication identity changed", 1, 0},
  };
  const std::string url = server.base_url() + std::string(kByDestinationAddrPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.script("POST", std::string(kByDestinationAddrPath), c.replies);
    const std::string used = token_with_subject("user-1", "a");
    const std::string fresh = token_with_subject(c.replacement_subject, "b");
    state->api().install_desktop_api_session(
        std::make_shared<const state::ApiSession>(state::ApiSession::bearer(server.base_url(), used, std::nullopt)));
    RefreshResponder responder(state, runtime.executor());
    responder.queue([&](state::ClientCoreState& s) {
      s.api().install_desktop_api_session(
          std::make_shared<const state::ApiSession>(state::ApiSession::bearer(server.base_url(), fresh, std::nullopt)));
    });
    RouteRequest request = full_request();
    request.payload = ByDestinationAddr{"10.0.0.5", 27015};
    logging::CaptureSink capture;

    const RouteResult result = run(provider.route_by_destination_addr(request, "req-401"));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(result->destination_groups.contains("fra"));
    } else {
      ASSERT_FALSE(result);
      std::string text = c.error;
      text.replace(text.find("{url}"), 5, url);
      EXPECT_EQ(result.error(), RouteProviderError::transport(text));
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + used);
    if (seen.size() == 2) {
      EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + fresh);
      EXPECT_EQ(seen[1].body, seen[0].body);
      EXPECT_EQ(seen[1].header("X-Corvan-Client-Request-ID"), "req-401");
      EXPECT_EQ(seen[1].header("X-Corvan-Client-Instance-ID"), "00000000000000AB");
    }
    EXPECT_EQ(responder.requests_seen(), 1u) << "one wait, whatever the replay gets";
    // Only the final answer is reported; a failed recovery reports nothing.
    EXPECT_EQ(capture.find("tolv api destination address route response received").size(), c.requests - 1);
    EXPECT_EQ(capture.find("tolv api destination address route request failed").size(), c.failed_events);
  }
}

TEST_F(RouteProviderTest, NoAnswerTimesOutPerRequest) {
  session_with_user_information();
  for (std::string_view path : {kByValveSdrPath, kByDestinationPopPath, kByDestinationAddrPath}) {
    server.script("POST", std::string(path), ScriptedReply{.no_answer = true});
  }
  RouteRequest request = full_request();
  request.payload = ByDestinationPop{"fra"};
  logging::CaptureSink capture;
  // The three time-outs run at once: 5 s, 3 s and 3 s of the HTTP client's own clock.
  auto valve = spawn(provider.route_by_valve_sdr(request, "a"));
  auto pop = spawn(provider.route_by_destination_pop(request, "b"));
  RouteRequest by_addr = full_request();
  by_addr.payload = ByDestinationAddr{"10.0.0.5", 1};
  auto addr = spawn(provider.route_by_destination_addr(by_addr, "c"));
  const std::string base = server.base_url();  // as the texts show the session's URL
  EXPECT_EQ(state::test::finish(valve).error(),
            RouteProviderError::transport("TOLV API route request timed out (5s): url=" + base + "/v1/routing/by-valve-sdr"));
  EXPECT_EQ(state::test::finish(pop).error(),
            RouteProviderError::transport("TOLV API destination pop route request timed out (3s): url=" + base +
                                          "/v1/routing/by-destination-pop"));
  EXPECT_EQ(state::test::finish(addr).error(), RouteProviderError::timeout());
  for (std::string_view event : {"tolv api route response received", "tolv api route request failed",
                                 "tolv api destination pop route response received",
                                 "tolv api destination address route response received"}) {
    EXPECT_FALSE(capture.contains(event)) << event;
  }
  for (const auto& event : capture.events()) EXPECT_EQ(event.line.find("secret"), std::string::npos) << event.line;
}

TEST_F(RouteProviderTest, MissingPayloadAfterTheSessionWaitWithoutTraffic) {
  RouteRequest request = full_request();
  request.payload = ByDestinationAddr{"10.0.0.5", 1};
  // Without a session the session failure wins.
  auto waiting = spawn(provider.route_by_destination_pop(request, "r"));
  state::test::wait_until([&] { return clock->sleepers() > 0; }, "session wait");
  clock->advance(31s);
  EXPECT_EQ(state::test::finish(waiting).error(), RouteProviderError::transport("tolv api session not configured"));

  basic_session();
  logging::CaptureSink capture;
  EXPECT_EQ(run(provider.route_by_destination_pop(request, "r")).error(),
            RouteProviderError::invalid_response("RouteRequest missing by_destination_pop payload"));
  request.payload = ByDestinationPop{"fra"};
  EXPECT_EQ(run(provider.route_by_destination_addr(request, "r")).error(),
            RouteProviderError::invalid_response("RouteRequest missing by_destination_addr payload"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(RouteProviderTest, BaseUrlWithTrailingSlashIsConcatenated) {
  state->api().set_basic_api_session(server.base_url() + "/", "c3VwZXI=");
  server.script("POST", "//v1/routing/by-valve-sdr", ScriptedReply{.body = "{}"});
  const auto result = run(provider.route_by_valve_sdr(full_request(), "r"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(server.requests().at(0).target, "//v1/routing/by-valve-sdr");
}

}  // namespace
}  // namespace tolv::routing
