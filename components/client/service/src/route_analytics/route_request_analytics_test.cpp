/*
 * Tests the route request analytics code in three groups. The first group builds payloads from
 * hand-made records and compares them as protobuf JSON. The second checks route_topology_complete
 * against a table of hop lists. The third records through a real recorder whose queue holds one
 * event, with log capture so queue-full and closed-queue warnings can be checked, and a manual
 * clock so the stamped time is exact.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "logging/capture.hpp"
#include "proto/json/message_json.hpp"
#include "route_analytics/route_request_analytics.hpp"
#include "route_analytics/route_topology.hpp"
#include "rt/mpsc.hpp"
#include "state/client_core_state.hpp"
#include "state/sessions/route_analytics.hpp"
#include "state/clock.hpp"
#include "tolv_api_v1.pb.h"

namespace tolv::route_analytics {
namespace {

namespace pb = tolv::api::v1;
using routing::RouteAnswer;
using state::RouteRequestRecord;

// Encodes a message to JSON and reports an encoding error as a test failure. In that case it
// returns an empty string, so the caller's comparison fails as well.
std::string json_of(const google::protobuf::Message& m) {
  auto json = proto_json::encode_message(m);
  EXPECT_TRUE(json.has_value()) << json.error().display();
  return json.value_or("");
}

// Parses a text-format BundleCandidates. A parse failure fails the test and prints the text that
// did not parse.
pb::BundleCandidates group_from(const char* text) {
  pb::BundleCandidates group;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &group)) << text;
  return group;
}

// Builds a record with the fixed request id req-1. Kind and outcome are raw numbers; for example,
// kind 2 encodes as BY_DESTINATION_POP in the expected JSON.
RouteRequestRecord record(std::uint32_t kind, std::uint32_t outcome, std::uint64_t elapsed_ms,
                          std::optional<RouteAnswer> answer = std::nullopt) {
  RouteRequestRecord r;
  r.context.route_request_id = "req-1";
  r.context.request_kind = kind;
  r.outcome = outcome;
  r.elapsed_ms = elapsed_ms;
  if (answer) r.answer = std::make_shared<const RouteAnswer>(std::move(*answer));
  return r;
}

// ---- The payload of a record ------------------------------------------------------------

TEST(RouteRequestPayload, TimedOutRequestCarriesOnlyItsOwnFacts) {
  // With no answer and no destination, only the four request facts appear.
  EXPECT_EQ(json_of(route_request_completed_payload(record(2, kRouteOutcomeTimedOut, 1500))),
            R"({"routeRequestId":"req-1","requestKind":"ROUTE_RESPONSE_REQUEST_KIND_BY_DESTINATION_POP",)"
            R"("outcome":"ROUTE_RESPONSE_OUTCOME_TIMED_OUT","responseElapsedMs":1500})");
}

TEST(RouteRequestPayload, ElapsedTimeSaturatesAt32Bits) {
  struct Row {
    std::uint64_t elapsed;
    std::uint32_t written;
  };
  // The rows sit on both sides of the 32-bit limit. Values above it, including the uint64 maximum,
  // clamp to 4294967295, while the limit itself and 0 pass unchanged.
  for (const Row row : {Row{5'000'000'000, 4294967295U}, Row{4294967295, 4294967295U},
                        Row{std::numeric_limits<std::uint64_t>::max(), 4294967295U}, Row{0, 0}}) {
    EXPECT_EQ(route_request_completed_payload(record(1, 2, row.elapsed)).response_elapsed_ms(), row.written)
        << row.elapsed;
  }
}

TEST(RouteRequestPayload, DestinationAndRoutingSnapshot) {
  RouteAnswer answer;
  // Every counter gets a distinct value so that a swapped field shows up.
  // destination_endpoints_seq is 9 and must not appear in the JSON.
  answer.routing_snapshot = routing::TolvApiRoutingSnapshotSummary{
      .corvan_pop_matrix_seq = 1, .terminal_pop_matrix_seq = 2, .corvan_node_registry_seq = 3,
      .destination_pops_seq = 5, .destination_nodes_seq = 4, .destination_endpoints_seq = 9,
      .node_cordon_seq = 6, .pop_cordon_seq = 7};
  // Reason 7 is expected to come out as RATE_LIMITED after analytics_fallback_reason.
  answer.fallback_reason = 7;
  auto r = record(3, kRouteOutcomeSucceeded, 12, std::move(answer));
  r.context.destination = util::SocketAddress::v4({10, 0, 0, 5}, 27015);
  EXPECT_EQ(json_of(route_request_completed_payload(r)),
            R"({"routeRequestId":"req-1","requestKind":"ROUTE_RESPONSE_REQUEST_KIND_BY_DESTINATION_ADDR",)"
            R"("routingSnapshot":{"corvanPopMatrixSeq":"1","terminalPopMatrixSeq":"2",)"
            R"("corvanNodeRegistrySeq":"3","destinationPopsSeq":"5","nodeCordonSeq":"6","popCordonSeq":"7",)"
            R"("destinationNodesSeq":"4"},"outcome":"ROUTE_RESPONSE_OUTCOME_SUCCEEDED",)"
            R"("fallbackReason":"ROUTE_FALLBACK_REASON_RATE_LIMITED","responseElapsedMs":12,)"
            R"("destinationAddr":"10.0.0.5:27015"})");
  // An empty answer still takes the answer branch, but without a snapshot summary it writes no
  // routing snapshot.
  auto without = record(1, kRouteOutcomeSucceeded, 0, RouteAnswer{});
  EXPECT_FALSE(route_request_completed_payload(without).has_routing_snapshot());
}

TEST(RouteRequestPayload, GroupsBundlesAndRoutes) {
  RouteAnswer answer;
  // The routes cover each case in add_route. Route 1 has both entry and ingress; entry wins, and
  // its infinite cost becomes 0 and is not written. Route 2 states 2 hops against 3 listed. Route
  // 3 repeats node A. Route 4 has only an ingress and a NaN rtt. Route 5 has no ends and a blank
  // hop. Bundle 1 has a NaN cost and no egress, so route 6's single hop A cannot match the empty
  // last id. Bundle 2 has no routes.
  answer.destination_groups.emplace("fra", group_from(R"(
      destination_kind: DESTINATION_KIND_SDR destination_ips: "1.2.3.4" destination_ips: ""
      bundle_candidates {
        egress { node_id: "C" addr: "9.9.9.9:1" city: "Frankfurt" datacenter: "fra1" } cost: 2.5
        routes { route_id: 1 entry { node_id: "A" } ingress { node_id: "I" } hop_count: 3 cost: inf rtt_ms: 10
                 hops { node_id: "A" pop_id: "p" city: "c" } hops { node_id: "B" } hops { node_id: "C" } }
        routes { route_id: 2 entry { node_id: "A" } hop_count: 2
                 hops { node_id: "A" } hops { node_id: "B" } hops { node_id: "C" } }
        routes { route_id: 3 entry { node_id: "A" }
                 hops { node_id: "A" } hops { node_id: "B" } hops { node_id: "A" } hops { node_id: "C" } }
        routes { route_id: 4 ingress { node_id: "I" addr: "8.8.8.8:2" } rtt_ms: nan
                 hops { node_id: "I" } hops { node_id: "C" } }
        routes { route_id: 5 hops { node_id: "" } } }
      bundle_candidates { cost: nan routes { route_id: 6 entry { node_id: "A" } hops { node_id: "A" } } }
      bundle_candidates { cost: -inf })"));
  // Reason 4 has an enum name, DEST_EXCLUDED, so this payload encodes.
  answer.non_routable_destination_ips.emplace("5.6.7.8", 4);
  const auto payload = route_request_completed_payload(record(1, kRouteOutcomeSucceeded, 3, std::move(answer)));
  EXPECT_EQ(json_of(payload),
            R"({"routeRequestId":"req-1","requestKind":"ROUTE_RESPONSE_REQUEST_KIND_BY_VALVE_SDR",)"
            R"("outcome":"ROUTE_RESPONSE_OUTCOME_SUCCEEDED","responseElapsedMs":3,"destinationGroups":[{)"
            R"("destinationPopId":"fra","destinationKind":"DESTINATION_KIND_SDR","destinationIps":["1.2.3.4",""],)"
            R"("bundles":[{"cost":2.5,"egress":{"nodeId":"C","addr":"9.9.9.9:1","city":"Frankfurt",)"
            R"("datacenter":"fra1"},"routes":[)"
            R"({"routeId":"1","rttMs":10.0,"ingress":{"nodeId":"A"},"hops":[{"nodeId":"A","popId":"p",)"
            R"("city":"c"},{"nodeId":"B"},{"nodeId":"C"}],"hopCount":3,"topologyComplete":true},)"
            R"({"routeId":"2","ingress":{"nodeId":"A"},"hops":[{"nodeId":"A"},{"nodeId":"B"},{"nodeId":"C"}],)"
            R"("hopCount":2,"topologyComplete":false},)"
            R"({"routeId":"3","ingress":{"nodeId":"A"},"hops":[{"nodeId":"A"},{"nodeId":"B"},{"nodeId":"A"},)"
            R"({"nodeId":"C"}],"topologyComplete":false},)"
            R"({"routeId":"4","ingress":{"nodeId":"I","addr":"8.8.8.8:2"},"hops":[{"nodeId":"I"},)"
            R"({"nodeId":"C"}],"topologyComplete":true},)"
            R"({"routeId":"5","hops":[{}],"topologyComplete":false}]},)"
            R"({"bundleIndex":1,"routes":[{"routeId":"6","ingress":{"nodeId":"A"},"hops":[{"nodeId":"A"}],)"
            R"("topologyComplete":false}]},{"bundleIndex":2}]}],)"
            R"("nonRoutableDestinations":[{"destinationIp":"5.6.7.8",)"
            R"("fallbackReason":"ROUTE_FALLBACK_REASON_DEST_EXCLUDED"}]})");
}

TEST(RouteRequestPayload, UnnamedFallbackReasonFailsItsEncoding) {
  RouteAnswer answer;
  // Reason 3 has no enum name and is cast without mapping. Building the payload therefore
  // succeeds, but JSON encoding reports an invalid variant.
  answer.non_routable_destination_ips.emplace("5.6.7.8", 3);
  const auto payload = route_request_completed_payload(record(1, 1, 0, std::move(answer)));
  auto json = proto_json::encode_message(payload);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().display(), "Invalid variant 3");
}

// ---- Topology check -----------------------------------------------------------------------

struct TopologyCase {
  const char* what;
  std::vector<std::string> hops;
  std::uint32_t expected_hops;
  const char* first;
  const char* last;
  bool complete;
};

// The template only needs node_id(), so a plain string holder can take the place of protobuf hops.
struct Hop {
  std::string id;
  const std::string& node_id() const { return id; }
};

// Each row either shows a rule holding or breaks exactly one rule: an empty list, a count
// mismatch, either end differing, a blank hop after Unicode trimming (a space, a no-break space,
// an ideographic space), a repeated id, or byte-exact ends with no case folding and no trimming. A
// single hop A with both ends A is complete.
const TopologyCase kTopology[] = {
    {"empty list", {}, 0, "", "", false},
    {"A B C, count 3", {"A", "B", "C"}, 3, "A", "C", true},
    {"A B C, no count", {"A", "B", "C"}, 0, "A", "C", true},
    {"A B C, count 4", {"A", "B", "C"}, 4, "A", "C", false},
    {"single hop", {"A"}, 1, "A", "A", true},
    {"single hop, other last id", {"A"}, 0, "A", "B", false},
    {"no first id", {"A", "C"}, 0, "", "C", false},
    {"no last id", {"A", "C"}, 0, "A", "", false},
    {"blank middle hop", {"A", " ", "C"}, 0, "A", "C", false},
    {"no-break space hop", {"A", "\u00a0", "C"}, 0, "A", "C", false},
    {"ideographic space hop", {"A", "\u3000", "C"}, 0, "A", "C", false},
    {"repeated node", {"A", "B", "A"}, 0, "A", "A", false},
    {"case differs", {"a", "B"}, 0, "A", "B", false},
    {"leading space is not trimmed for the ends", {" A", "B"}, 0, "A", "B", false},
};

TEST(RouteTopology, SixRules) {
  for (const TopologyCase& c : kTopology) {
    std::vector<Hop> hops;
    for (const auto& id : c.hops) hops.push_back({id});
    EXPECT_EQ(route_topology_complete(hops, c.expected_hops, c.first, c.last), c.complete) << c.what;
  }
}

TEST(RouteTopology, NodeSnapshotCopiesTheFourTexts) {
  pb::CorvanNodeEndpoint endpoint;
  endpoint.set_node_id("n");
  endpoint.set_addr("1.2.3.4:5");
  endpoint.set_city("c");
  endpoint.set_datacenter("d");
  const auto snapshot = node_snapshot_from_endpoint(endpoint);
  EXPECT_EQ(json_of(snapshot), R"({"nodeId":"n","addr":"1.2.3.4:5","city":"c","datacenter":"d"})");
  // A default endpoint has all four texts empty, and empty strings are not written, so the
  // snapshot encodes as {}.
  EXPECT_EQ(json_of(node_snapshot_from_endpoint(pb::CorvanNodeEndpoint{})), "{}");
}

// ---- Recording ------------------------------------------------------------------------------

class Recording : public testing::Test {
 protected:
  Recording() {
    // A channel capacity of 1 makes a test's second record find the queue full. The receiver goes
    // into an optional member because it only comes into being here, in the constructor body.
    auto [tx, rx] = rt::mpsc::channel<state::RouteEvent>(1);
    queue.emplace(std::move(rx));
    recorder = std::make_shared<state::RouteAnalyticsRecorder>(std::move(tx));
    recorder->set_route_analytics_user("user-1");
    context.route_request_id = "req-9";
    context.request_kind = 3;
    context.destination = util::SocketAddress::v4({10, 0, 0, 5}, 27015);
  }

  // The manual clock is set 1,700,000,000,123 ms after the wall-clock epoch, and the queued event
  // must carry exactly that value as recorded_at_ms.
  state::ManualClock clock{state::WallInstant{} + std::chrono::milliseconds(1'700'000'000'123)};
  std::optional<rt::mpsc::Receiver<state::RouteEvent>> queue;
  std::shared_ptr<state::RouteAnalyticsRecorder> recorder;
  state::RouteRequestAnalyticsContext context;
  logging::CaptureSink capture;
};

TEST_F(Recording, QueuesTheRecordStampedWithTimeAndUser) {
  RouteAnswer answer;
  answer.fallback_reason = 5;
  record_route_request_completed(*recorder, context, kRouteOutcomeSucceeded, std::move(answer), 42, clock);
  EXPECT_EQ(context.route_request_id, "req-9") << "the caller keeps its context";

  auto event = queue->try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->recorded_at_ms, 1'700'000'000'123U);
  EXPECT_EQ(event->user_id, "user-1");
  // The event body is a variant, and a route request record is one of its alternatives.
  const auto* r = std::get_if<RouteRequestRecord>(&event->body);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->context.route_request_id, "req-9");
  EXPECT_EQ(r->context.destination, context.destination);
  EXPECT_EQ(r->outcome, kRouteOutcomeSucceeded);
  EXPECT_EQ(r->elapsed_ms, 42U);
  ASSERT_NE(r->answer, nullptr);
  EXPECT_EQ(r->answer->fallback_reason, 5);
  // A successful enqueue writes no log event.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Recording, FullQueueDropsTheRecordWithAWarning) {
  // The first record fills the one-slot queue. The second is dropped with exactly one WARN, so
  // only the record with elapsed time 1 can be received.
  record_route_request_completed(*recorder, context, kRouteOutcomeTimedOut, std::nullopt, 1, clock);
  record_route_request_completed(*recorder, context, kRouteOutcomeTimedOut, std::nullopt, 2, clock);
  const auto warnings = capture.find("route analytics queue full");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tolv_service::route_analytics");
  auto first = queue->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<RouteRequestRecord>(first->body).elapsed_ms, 1U);
  EXPECT_FALSE(queue->try_recv().has_value());
}

TEST_F(Recording, RecorderWithoutQueueCountsAsClosed) {
  state::RouteAnalyticsRecorder unattached;
  // Uses the overload without a clock, so the system-clock path is exercised as well. A recorder
  // built without a sender reports its queue as closed.
  record_route_request_completed(unattached, context, kRouteOutcomeInvalidResponse, RouteAnswer{}, 0);
  EXPECT_TRUE(capture.contains("route analytics queue closed"));
}

}  // namespace
}  // namespace tolv::route_analytics
