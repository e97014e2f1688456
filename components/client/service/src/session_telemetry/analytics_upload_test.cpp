// Analytics upload requests: batch planning and its limits, the gzip encoding and its
// limits, the POST against a fake control plane on loopback, and the classification of
// answers.

#include "session_telemetry/analytics_upload.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "control_plane/api/api_request.hpp"
#include "control_plane/testing/fake_control_plane.hpp"
#include "proto/json/tolv_api_json.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "session_telemetry/gzip_test_support.hpp"
#include "util/deployment_env.hpp"

namespace tolv::session_telemetry {
namespace {

namespace api = ::tolv::api::v1;
using Kind = UploadOutcome::Kind;
using control_plane::testing::ScriptedReply;
using test::gunzip;

// Every size the tests compare is the length of this JSON text. A failed serialization records a
// test failure and still returns whatever text was written.
std::string request_json(const api::AnalyticsBatchRequest& request) {
  std::string json;
  EXPECT_TRUE(proto_json::serialize_analytics_batch_request(request, json));
  return json;
}

// A packet-sequence event of `producer` whose single-event request is `json_bytes` long.
api::AnalyticsEvent packet_event(const std::string& producer, std::size_t json_bytes) {
  api::AnalyticsEvent event;
  event.set_event_id("e");
  event.mutable_game_session_packet_sequence_batch()->set_producer_id(producer);
  api::AnalyticsBatchRequest single;
  // The request is shaped like the one the planner builds for a lone packet event of this
  // producer: the producer as client id, plus the desktop version. That makes its measured size
  // the size the boundary cases rely on.
  single.set_client_id_hex(producer);
  single.set_client_version(util::desktop_version());
  *single.add_events() = event;
  // `base` is the request's length with an empty `"batchId":""` already counted. Padding the batch
  // id with `json_bytes - base` 'x' characters then lands exactly on `json_bytes`: with a base of
  // 150 and a target of 1000, the id gets 850 'x'. Targets at or below `base` leave the id unset,
  // so the event stays at its minimal size.
  const std::size_t base = request_json(single).size() + std::string(R"(,"batchId":"")").size();
  if (json_bytes > base) event.mutable_game_session_packet_sequence_batch()->set_batch_id(std::string(json_bytes - base, 'x'));
  return event;
}

// A session-started event stands in for any non-packet event. The planner gives each such event
// its own batch under the numeric client id.
api::AnalyticsEvent other_event() {
  api::AnalyticsEvent event;
  event.set_event_id("o");
  event.mutable_session_started()->set_reason("active_route");
  return event;
}

// Ids follow input position ("id-0", "id-1", …), so a test can tell which event ended up in which
// batch.
std::vector<PendingAnalyticsEvent> pending(const std::vector<api::AnalyticsEvent>& events) {
  std::vector<PendingAnalyticsEvent> out;
  for (std::size_t i = 0; i < events.size(); ++i) out.push_back({"id-" + std::to_string(i), events[i]});
  return out;
}

// Returns the event count of each batch in plan order. It also checks that each batch's request
// events and its id list have the same length, since the two lists must stay parallel.
std::vector<std::size_t> batch_sizes(const BatchPlan& plan) {
  std::vector<std::size_t> out;
  for (const auto& batch : plan.batches) {
    EXPECT_EQ(static_cast<std::size_t>(batch.request.events_size()), batch.event_ids.size());
    out.push_back(batch.event_ids.size());
  }
  return out;
}

TEST(PlanAnalyticsBatches, GroupsPacketSequencesWithinTheLimits) {
  const api::AnalyticsEvent exact = packet_event("P", kMaxPacketEventJsonBytes);
  {
    api::AnalyticsBatchRequest single;
    single.set_client_id_hex("P");
    single.set_client_version(util::desktop_version());
    *single.add_events() = exact;
    // This guards the padding arithmetic: if the serializer's layout changed, the boundary cases
    // below would quietly test the wrong sizes.
    ASSERT_EQ(request_json(single).size(), kMaxPacketEventJsonBytes) << "the fixture's sizes are exact";
  }
  struct Case {
    const char* name;
    std::vector<api::AnalyticsEvent> events;
    std::vector<std::size_t> batches;
    std::size_t rejected;
  };
  std::vector<Case> cases;
  cases.push_back({"two other events, one batch each", {other_event(), other_event()}, {1, 1}, 0});
  // 600 equal events split into 512 and 88, because 512 is the most events one request may carry
  // (the encoder rejects 513).
  cases.push_back({"600 x 1000 B", std::vector(600, packet_event("P", 1000)), {512, 88}, 0});
  // Only consecutive events of one producer share a batch. Q breaks the run of P, so the last P
  // starts a third batch.
  cases.push_back({"P P Q P", {packet_event("P", 900), packet_event("P", 900), packet_event("Q", 900), packet_event("P", 900)},
                   {2, 1, 1}, 0});
  // An event of exactly the per-event limit is planned. One byte more is rejected rather than
  // batched.
  cases.push_back({"262,144 B planned, 262,145 B rejected",
                   {exact, packet_event("P", kMaxPacketEventJsonBytes + 1)}, {1}, 1});
  // 36 × 200,000 B is about 7.2 MB, which fits under kMaxPacketBatchJsonBytes (7,340,032). A 37th
  // event would reach about 7.4 MB, so it starts a new batch.
  cases.push_back({"37 x 200,000 B", std::vector(37, packet_event("P", 200'000)), {36, 1}, 0});
  // A rejected event does not break the run: the two 900 B events around it still share one batch.
  cases.push_back({"a rejected event between two of the producer",
                   {packet_event("P", 900), packet_event("P", kMaxPacketEventJsonBytes + 1), packet_event("P", 900)},
                   {2}, 1});
  // The producer's text equals the client id of the other event before it.
  const std::string own = control_plane::client_instance_id_text(7);
  // The result is three batches, even though all three requests carry the same client id text.
  // Equal text alone does not merge a packet event with a non-packet one.
  cases.push_back({"a packet event never joins another event's batch",
                   {packet_event(own, 900), other_event(), packet_event(own, 900)}, {1, 1, 1}, 0});
  for (Case& c : cases) {
    // Client instance 7 is the numeric id that non-packet batches are sent under.
    const BatchPlan plan = plan_analytics_batches(pending(c.events), 7);
    EXPECT_EQ(batch_sizes(plan), c.batches) << c.name;
    EXPECT_EQ(plan.rejected.size(), c.rejected) << c.name;
    for (const auto& rejected : plan.rejected) {
      // Every rejection carries the same reason text, whichever limit the event broke.
      EXPECT_EQ(rejected.reason, "analytics event exceeds upload limit") << c.name;
    }
  }

  // Client instance 255 is written as 16 uppercase hex digits for the non-packet batch. The packet
  // batch uses its producer id as client id, and its event ids are still the pending ids ("id-1").
  const BatchPlan mixed = plan_analytics_batches(pending({other_event(), packet_event("P", 900)}), 255);
  ASSERT_EQ(mixed.batches.size(), 2u);
  EXPECT_EQ(mixed.batches[0].request.client_id_hex(), "00000000000000FF");
  EXPECT_EQ(mixed.batches[1].request.client_id_hex(), "P");
  EXPECT_EQ(mixed.batches[1].event_ids, std::vector<std::string>{"id-1"});
}

// The gzip header's XFL byte: 2 for the slowest level, 0 for the default ones.
int level_flag(const std::string& body) { return static_cast<unsigned char>(body.at(8)); }

// A request made only of packet events is compressed at the slowest level with a 35 s timeout. The
// body must gunzip back to the exact JSON, and `uncompressed_bytes` must equal that JSON's length.
TEST(EncodeAnalyticsRequest, LimitsApplyToPacketOnlyRequests) {
  api::AnalyticsBatchRequest packets;
  packets.set_client_id_hex("P");
  for (int i = 0; i < 4; ++i) *packets.add_events() = packet_event("P", 1000);
  auto encoded = encode_analytics_request(packets);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(gunzip(*encoded->body), request_json(packets));
  EXPECT_EQ(encoded->uncompressed_bytes, request_json(packets).size());
  EXPECT_EQ(encoded->event_count, 4u);
  EXPECT_EQ(encoded->timeout, std::chrono::seconds(35));
  EXPECT_EQ(level_flag(*encoded->body), 2);

  // A single non-packet event is enough to switch to the default compression level and the 5 s
  // timeout.
  api::AnalyticsBatchRequest mixed = packets;
  *mixed.add_events() = other_event();
  encoded = encode_analytics_request(mixed);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->timeout, std::chrono::seconds(5));
  EXPECT_EQ(level_flag(*encoded->body), 0);

  // An empty request serializes as "{}". It has no packet events, so it takes the 5 s path.
  encoded = encode_analytics_request(api::AnalyticsBatchRequest());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(gunzip(*encoded->body), "{}");
  EXPECT_EQ(encoded->timeout, std::chrono::seconds(5));

  // The 512-event cap holds even for a request with no client id and tiny events.
  api::AnalyticsBatchRequest many;
  for (int i = 0; i < 513; ++i) *many.add_events() = packet_event("P", 10);
  EXPECT_EQ(encode_analytics_request(many).error().text, "analytics request exceeds event limit");
  many.mutable_events()->RemoveLast();
  EXPECT_TRUE(encode_analytics_request(many));

  // 512 events adding up to exactly 7,340,032 bytes of JSON, then one byte more.
  api::AnalyticsBatchRequest large;
  large.set_client_id_hex("P");
  // 512 events of 14,000 B come to about 7.17 MB. That is below the limit and leaves room to pad
  // up to it exactly.
  for (int i = 0; i < 512; ++i) *large.add_events() = packet_event("P", 14'000);
  const std::size_t size = request_json(large).size();
  ASSERT_LT(size, kMaxPacketBatchJsonBytes);
  auto& padded = *large.mutable_events(0)->mutable_game_session_packet_sequence_batch();
  // Padding by exactly the shortfall works because each plain ASCII 'y' adds one byte of JSON with
  // no escaping.
  padded.set_batch_id(padded.batch_id() + std::string(kMaxPacketBatchJsonBytes - size, 'y'));
  ASSERT_EQ(request_json(large).size(), kMaxPacketBatchJsonBytes);
  EXPECT_TRUE(encode_analytics_request(large));
  padded.set_batch_id(padded.batch_id() + "y");
  EXPECT_EQ(encode_analytics_request(large).error().text, "analytics request exceeds JSON limit");

  // A NaN number cannot be written as JSON, so encoding fails. The error carries the zero-based
  // index of the offending event, here the second one.
  api::AnalyticsBatchRequest unwritable;
  *unwritable.add_events() = other_event();
  *unwritable.add_events() = other_event();
  (*unwritable.mutable_events(1)->mutable_session_started()->mutable_session()->mutable_attributes()->mutable_fields())["x"]
      .set_number_value(std::numeric_limits<double>::quiet_NaN());
  const auto failed = encode_analytics_request(unwritable);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("encode analytics request: ")) << failed.error().text;
  EXPECT_EQ(failed.error().event_index, 1u) << "the error names the event";
}

// Status codes 200 and 204 count as delivered with an empty reason. 401, 408, 425, 429, 500 and
// 503 are retried. 301, 400, 403, 404, 410 and 600 are rejected. Codes without a standard phrase
// show "<unknown status code>". A transport error is retried, and its own text is the reason.
TEST(ClassifyUploadStatus, StatusesAndErrors) {
  struct Case {
    PostResult result;
    Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {204, Kind::kDelivered, ""},
      {200, Kind::kDelivered, ""},
      {301, Kind::kReject, "analytics API returned 301 Moved Permanently"},
      {400, Kind::kReject, "analytics API returned 400 Bad Request"},
      {403, Kind::kReject, "analytics API returned 403 Forbidden"},
      {404, Kind::kReject, "analytics API returned 404 Not Found"},
      {410, Kind::kReject, "analytics API returned 410 Gone"},
      {600, Kind::kReject, "analytics API returned 600 <unknown status code>"},
      {401, Kind::kRetry, "analytics API returned 401 Unauthorized"},
      {408, Kind::kRetry, "analytics API returned 408 Request Timeout"},
      {425, Kind::kRetry, "analytics API returned 425 <unknown status code>"},
      {429, Kind::kRetry, "analytics API returned 429 Too Many Requests"},
      {500, Kind::kRetry, "analytics API returned 500 Internal Server Error"},
      {503, Kind::kRetry, "analytics API returned 503 Service Unavailable"},
      {std::unexpected(std::string("send analytics request: timed out")), Kind::kRetry,
       "send analytics request: timed out"},
  };
  // The reason doubles as the failure label, so a wrong kind names the case it came from.
  for (const Case& c : cases) {
    const UploadOutcome outcome = classify_upload_status(c.result);
    EXPECT_EQ(outcome.kind, c.kind) << c.reason;
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

// Five events split into 2 and 3, so the first half is the count divided by two, rounded down.
// Events and ids are cut at the same index, and both halves keep the client id and version.
TEST(SplitAnalyticsBatch, FirstHalfIsTheShorter) {
  AnalyticsUploadBatch batch;
  batch.request.set_client_id_hex("C");
  batch.request.set_client_version("1.2.3");
  for (int i = 0; i < 5; ++i) {
    *batch.request.add_events() = other_event();
    batch.event_ids.push_back("id-" + std::to_string(i));
  }
  const auto [first, second] = split_analytics_batch(batch);
  EXPECT_EQ(first.event_ids, (std::vector<std::string>{"id-0", "id-1"}));
  EXPECT_EQ(second.event_ids, (std::vector<std::string>{"id-2", "id-3", "id-4"}));
  EXPECT_EQ(second.request.events_size(), 3);
  EXPECT_EQ(first.request.client_id_hex(), "C");
  EXPECT_EQ(second.request.client_version(), "1.2.3");
}

// The fixture posts one pre-encoded empty request to a fake control plane on loopback. `post`
// blocks until the coroutine finishes and passes client instance 0x1F, which the headers test
// expects as "000000000000001F".
class PostAnalyticsBatch : public ::testing::Test {
 protected:
  // The runtime is started before any test body, so `post` can block on work run by its single
  // thread.
  PostAnalyticsBatch() { runtime_.start(); }
  PostResult post(const DesktopAccessToken& token) {
    return rt::block_on(runtime_.executor(), post_analytics_batch(*http_, token, encoded_, 0x1F));
  }

  rt::Runtime runtime_{1};
  control_plane::testing::FakeControlPlane server_;
  std::shared_ptr<const tls::HttpClient> http_ = tls::new_http_client();
  // Encoding an empty request succeeds, as the encoding test checks, so the unchecked dereference
  // holds here.
  EncodedAnalyticsRequest encoded_ = *encode_analytics_request(api::AnalyticsBatchRequest());
};

TEST_F(PostAnalyticsBatch, HeadersPathAndBody) {
  // The two scripted replies are served in order, 204 and then 503. `post` returns the raw
  // statuses without classifying them.
  server_.script("POST", std::string(kAnalyticsBatchPath), {{.status = 204}, {.status = 503, .body = "busy"}});
  EXPECT_EQ(post({.access_token = "tok", .api_base_url = server_.base_url() + "/some/base/", .user_id = "u"}), 204);
  EXPECT_EQ(post({.access_token = "tok", .api_base_url = server_.base_url(), .user_id = "u"}), 503);
  // Both posts are counted at kAnalyticsBatchPath, the first one despite the path in its base URL.
  const auto seen = server_.requests_to("POST", kAnalyticsBatchPath);
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> expected_prefix = {
      {"authorization", "Bearer tok"},
      {"content-type", "application/json"},
      {"content-encoding", "gzip"},
  };
  std::vector<std::pair<std::string, std::string>> ours;
  // Header names are lowercased because HTTP names are case-insensitive. Only the headers set by
  // the upload are kept, in the order they were sent.
  for (const auto& [name, value] : seen[0].headers) {
    const std::string lower = [&] {
      std::string out = name;
      for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return out;
    }();
    if (lower == "authorization" || lower == "content-type" || lower == "content-encoding" ||
        lower.starts_with("x-corvan-")) {
      ours.emplace_back(lower, value);
    }
  }
  // There are three fixed headers and four x-corvan ones, and their order is checked as well as
  // their values.
  ASSERT_EQ(ours.size(), 7u);
  EXPECT_EQ(std::vector(ours.begin(), ours.begin() + 3), expected_prefix);
  EXPECT_EQ(ours[3].first, "x-corvan-client-request-id");
  // 36 characters is the length of a canonical hyphenated UUID.
  EXPECT_EQ(ours[3].second.size(), 36u);
  EXPECT_EQ(ours[4], (std::pair<std::string, std::string>{"x-corvan-client-instance-id", "000000000000001F"}));
  EXPECT_EQ(ours[5], (std::pair<std::string, std::string>{"x-corvan-client-source", "service"}));
  EXPECT_EQ(ours[6], (std::pair<std::string, std::string>{"x-corvan-client-version", util::desktop_version()}));
  EXPECT_EQ(seen[0].body, *encoded_.body);
  // Each post gets a new request id, even when the token and body are the same.
  EXPECT_NE(seen[1].header("X-Corvan-Client-Request-ID"), seen[0].header("X-Corvan-Client-Request-ID"));
}

// Bad URLs fail with the "analytics URL: " prefix before any connection is made. Control
// characters in the token fail when the request is sent. A server that is gone fails the same way.
TEST_F(PostAnalyticsBatch, FailuresBeforeAndWithoutAnAnswer) {
  server_.script("POST", std::string(kAnalyticsBatchPath), ScriptedReply{.status = 204});
  struct Case {
    const char* name;
    DesktopAccessToken token;
    const char* prefix;
  };
  const Case cases[] = {
      {"insecure", {"tok", "http://api.example.com", "u"},
       "analytics URL: insecure TOLV API base URL: plain http is allowed only for loopback hosts"},
      {"no URL", {"tok", "not a url", "u"}, "analytics URL: "},
      {"no host", {"tok", "https://", "u"}, "analytics URL: "},
      {"line feed in the token", {"to\nk", server_.base_url(), "u"}, "send analytics request: "},
      {"DEL in the token", {"to\x7fk", server_.base_url(), "u"}, "send analytics request: "},
  };
  // `post` reuses the fixture's encoded body for every case, so only the token and URL vary.
  for (const Case& c : cases) {
    const PostResult result = post(c.token);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.name << ": " << result.error();
    // The raw token, line feed included, must never appear in an error text.
    EXPECT_EQ(result.error().find("to\nk"), std::string::npos);
  }
  // All five cases failed before any request reached the fake server.
  EXPECT_TRUE(server_.requests().empty()) << "nothing was sent";

  // The fake server is destroyed when the lambda returns, so its loopback URL is no longer served.
  const std::string gone = [] {
    control_plane::testing::FakeControlPlane stopped;
    return stopped.base_url();
  }();
  // The send prefix shows that the URL checks passed, since plain http to loopback is allowed, and
  // that the failure came from the connection.
  const PostResult closed = post({"tok", gone, "u"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("send analytics request: ")) << closed.error();
}

}  // namespace
}  // namespace tolv::session_telemetry
