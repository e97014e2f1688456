/*
 * Drives ClientControlServer through call() with scripted request bodies and fake ClientControl
 * operations, then reads back the answer's HTTP status, headers, body and trailers.
 * RecordingControl counts every operation it enters, so the tests of bad paths and bad bodies can
 * show that no operation ran. TwoCounts feeds a two-item stream. The method table is checked
 * against the protobuf service descriptor. The last test cancels a suspended call to show that
 * dropping it gives back the references to the service that the call held.
 */
#include "grpc/client_control_server.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "grpc/h2/tests/call_test_support.hpp"
#include "rt/notify.hpp"

namespace tolv::grpc {
namespace {

using h2::BodyChunk;
using h2::BodyData;
using h2::HttpRequest;
using h2::HttpResponse;
using h2::kDefaultMaxDecodingMessageSize;
using h2::trailers_only_fields;
using h2::testing::Answer;
using h2::testing::chunks;
using h2::testing::field;
using h2::testing::frame;
using h2::testing::read_answer;
using h2::testing::run;
using h2::testing::ScriptedBody;

constexpr std::string_view kPrefix = "/corvan.client.control.v1.ClientControl/";

// Appends the method name to the service prefix; an empty name gives the bare prefix, which the
// router must treat as naming no method.
std::string path_of(std::string_view method) { return std::string(kPrefix) + std::string(method); }

// Builds a POST request with the given path, headers and scripted body chunks. When reads is
// given, it is handed to ScriptedBody; the unknown-path test uses it to show that the body was
// never read.
HttpRequest make_request(std::string path, std::vector<BodyChunk> body, Metadata headers = {},
                         int* reads = nullptr) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body = std::make_unique<ScriptedBody>(std::move(body), reads);
  return request;
}

// Two items, then the end.
class TwoCounts final : public ItemStream<pb::WatchKvCountsResponse> {
 public:
  // The counter is incremented before it is set, so the two polls yield items carrying 1 and then
  // 2. Every poll after that yields StreamEnd.
  StreamPoll<pb::WatchKvCountsResponse> poll_next() override {
    if (sent_ == 2) return StreamEnd{};
    pb::WatchKvCountsResponse item;
    item.set_bypass_prefix_count(++sent_);
    return item;
  }
  // Completes at once, because poll_next always has either an item or the end ready.
  boost::asio::awaitable<void> ready() override { co_return; }

 private:
  std::uint32_t sent_ = 0;
};

// calls counts every entry into any of the five overridden operations, so the tests can assert
// that it is 0 when a request is refused before dispatch. metadata keeps the request metadata of
// the last get_core_info call.
class RecordingControl final : public ClientControl {
 public:
  boost::asio::awaitable<UnaryResult<pb::GetCoreInfoResponse>> get_core_info(
      Request<pb::GetCoreInfoRequest> request) override {
    ++calls;
    // Kept so the unary test can check how header and trailer metadata are merged before they
    // reach the operation.
    metadata = request.metadata;
    pb::GetCoreInfoResponse reply;
    reply.set_mode("core");
    reply.set_pid(42);
    co_return reply;
  }

  boost::asio::awaitable<UnaryResult<telemetry_pb::ClientPreferences>> set_enabled_game_modes_rpc(
      Request<pb::SetEnabledGameModesRequest> request) override {
    ++calls;
    telemetry_pb::ClientPreferences reply;
    *reply.mutable_enabled_game_modes() = request.message.enabled_game_modes();
    co_return reply;
  }

  boost::asio::awaitable<UnaryResult<pb::GetLossMitigationResponse>> set_loss_mitigation_rpc(
      Request<pb::LossMitigationPreferences> request) override {
    ++calls;
    // 30 ms is the highest delay accepted; 31 gets status 3 with the fixed text that the
    // trailers-only test compares against.
    if (request.message.manual_delay_ms() > 30) {
      co_return status_error(StatusCode::kInvalidArgument,
                             "loss mitigation delay must be between 0 and 30 ms");
    }
    co_return pb::GetLossMitigationResponse();
  }

  boost::asio::awaitable<StreamResult<pb::WatchKvCountsResponse>> watch_kv_counts(
      Request<pb::WatchKvCountsRequest> /*request*/) override {
    ++calls;
    co_return StreamResponse<pb::WatchKvCountsResponse>{{}, std::make_unique<TwoCounts>()};
  }

  boost::asio::awaitable<StreamResult<pb::GetMeasurementResponse>> watch_measurement(
      Request<pb::WatchMeasurementRequest> request) override {
    ++calls;
    // An empty id answers status 3; any other id answers not found. The streaming status test
    // sends an empty message and therefore expects "3".
    if (request.message.destination_pop_id().empty()) {
      co_return status_error(StatusCode::kInvalidArgument, "destination_pop_id must not be empty");
    }
    co_return status_error(StatusCode::kNotFound, "measurement job not found");
  }

  // Atomic, so the count can be read from the test body after the coroutine has run.
  std::atomic<int> calls{0};
  Metadata metadata;
};

class Router : public ::testing::Test {
 protected:
  // Runs the call to completion and collects the whole answer.
  Answer call(HttpRequest request) { return read_answer(run(server_.call(std::move(request)))); }

  std::shared_ptr<RecordingControl> service_ = std::make_shared<RecordingControl>();
  // The server shares service_, so calls and metadata recorded by the operations are visible to
  // the test.
  ClientControlServer server_{service_};
};

TEST(MethodTable, MatchesTheServiceDefinition) {
  const auto* service = pb::GetCoreInfoRequest::descriptor()->file()->FindServiceByName(
      "ClientControl");
  ASSERT_NE(service, nullptr);
  const auto methods = client_control_methods();
  // The table and the descriptor must both hold 58 methods before they are compared index by
  // index.
  ASSERT_EQ(methods.size(), 58u);
  ASSERT_EQ(service->method_count(), 58);
  int streaming = 0;
  // Row i is compared with descriptor method i, so the table must list the methods in the same
  // order as the service definition.
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    const MethodInfo& row = methods[static_cast<std::size_t>(i)];
    EXPECT_EQ(row.name, m->name());
    EXPECT_EQ(row.path, path_of(m->name()));
    EXPECT_EQ(row.kind == MethodKind::kServerStreaming, m->server_streaming()) << m->name();
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(row.request_type(), m->input_type()) << m->name();
    EXPECT_EQ(row.reply_type(), m->output_type()) << m->name();
    // Exactly the Watch methods stream.
    EXPECT_EQ(m->server_streaming(), m->name().starts_with("Watch")) << m->name();
    streaming += m->server_streaming() ? 1 : 0;
  }
  // 13 of the 58 methods stream from the server; none stream from the client.
  EXPECT_EQ(streaming, 13);
}

// The base ClientControl answers each method with status 12 and "<Name> is not available yet".
// Because each text carries a different name, matching it shows that every path dispatches to its
// own operation and not to a neighbour's.
TEST(MethodTable, EveryPathReachesItsOwnOperation) {
  // Each default operation names its method.
  ClientControlServer server(std::make_shared<ClientControl>());
  for (const MethodInfo& method : client_control_methods()) {
    const Answer a = read_answer(run(server.call(make_request(std::string(method.path),
                                                              chunks({frame("")})))));
    EXPECT_EQ(a.headers, trailers_only_fields(Status(
                             StatusCode::kUnimplemented,
                             std::string(method.name) + " is not available yet")));
  }
}

TEST_F(Router, PathsThatNameNoMethodGetStatusTwelveWithTheBodyUnread) {
  // Covers a case change in the method, a trailing slash, a truncated name, an extended name, an
  // empty name, a lower-cased service, another service and the root path. All of them must miss,
  // because matching is exact and case-sensitive.
  const std::string paths[] = {
      path_of("getCoreInfo"),
      path_of("GetCoreInfo/"),
      path_of("GetCoreInf"),
      path_of("GetCoreInfoX"),
      path_of(""),
      "/corvan.client.control.v1.clientcontrol/GetCoreInfo",
      "/other.Service/Method",
      "/",
  };
  for (const auto& path : paths) {
    int reads = 0;
    const Answer a = call(make_request(path, chunks({frame("")}), {}, &reads));
    // A path that names no method still gets HTTP 200; the gRPC status 12 travels in the headers
    // of a trailers-only answer.
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.headers, (Metadata{{"grpc-status", "12"}, {"content-type", "application/grpc"}}))
        << path;
    EXPECT_FALSE(a.has_body) << path;
    // Zero reads shows that the router answers before it touches the body.
    EXPECT_EQ(reads, 0) << path;
  }
  EXPECT_EQ(service_->calls, 0);
}

TEST_F(Router, BadRequestsNeverReachTheOperation) {
  struct Case {
    const char* what;
    std::string method;
    std::vector<BodyChunk> body;
    Metadata headers;
    StatusCode code;
  };
  // A gRPC length prefix with flag 0 and a big-endian length of 0x00400001 = 4194305, one byte
  // over the 4194304 default. It is refused with status 11 on the prefix alone.
  const std::string too_long("\x00\x00\x40\x00\x01", 5);
  // gzip encoding gets 12. An empty body, a compressed flag of 1 or 2, a frame cut inside its
  // payload (frame("abc") is 8 bytes and is cut to 6), an undecodable message, and a unary body
  // whose second frame is malformed all get 13.
  const std::vector<Case> cases = {
      {"gzip", "GetCoreInfo", chunks({frame("")}), {{"grpc-encoding", "gzip"}},
       StatusCode::kUnimplemented},
      {"empty body", "GetCoreInfo", chunks({}), {}, StatusCode::kInternal},
      {"compressed flag", "GetCoreInfo", chunks({frame("", 1)}), {}, StatusCode::kInternal},
      {"flag 2", "WatchKvCounts", chunks({frame("", 2)}), {}, StatusCode::kInternal},
      {"too long", "GetCoreInfo", {BodyData{h2::testing::bytes(too_long)}}, {},
       StatusCode::kOutOfRange},
      {"end inside a message", "WatchKvCounts", chunks({frame("abc").substr(0, 6)}), {},
       StatusCode::kInternal},
      {"malformed", "SetEnabledGameModes", chunks({frame("\x08\x01")}), {},
       StatusCode::kInternal},
      {"second message malformed", "SetEnabledGameModes",
       chunks({frame("\x0a\x01x"), frame("\x80")}), {}, StatusCode::kInternal},
  };
  for (const auto& c : cases) {
    const Answer a = call(make_request(path_of(c.method), c.body, c.headers));
    EXPECT_FALSE(a.has_body) << c.what;
    EXPECT_EQ(field(a.headers, "grpc-status"), std::to_string(static_cast<int>(c.code))) << c.what;
    EXPECT_EQ(field(a.headers, "content-type"), "application/grpc") << c.what;
  }
  EXPECT_EQ(service_->calls, 0);
}

TEST_F(Router, UnaryCallAnswersTheOperationsReply) {
  // The header x-t=1 is overridden by the trailer x-t=2, while x-h=1 passes through. So the
  // operation sees headers and trailers merged, with the trailer winning when a key appears in
  // both.
  const Answer a = call(make_request(path_of("GetCoreInfo"), chunks({frame("")}, {{"x-t", "2"}}),
                                     {{"x-h", "1"}, {"x-t", "1"}}));
  EXPECT_EQ(a.headers, (Metadata{{"content-type", "application/grpc"}}));
  // The serialized reply for mode "core" and pid 42 (0x2a), in a single frame, with the status
  // given separately in the trailers.
  EXPECT_EQ(a.body, frame("\x0a\x04" "core" "\x10\x2a"));
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
  EXPECT_EQ(service_->calls, 1);
  EXPECT_EQ(service_->metadata, (Metadata{{"x-h", "1"}, {"x-t", "2"}}));
}

TEST_F(Router, LargestRequestReachesTheOperation) {
  pb::SetEnabledGameModesRequest request;
  // The field's key and its four-byte length take 5 of the 4194304 bytes.
  request.add_enabled_game_modes(std::string(kDefaultMaxDecodingMessageSize - 5, 'm'));
  std::string payload;
  ASSERT_TRUE(request.SerializeToString(&payload));
  // The payload is exactly at the limit and is accepted. Together with the too-long case, this
  // shows that the limit is inclusive.
  ASSERT_EQ(payload.size(), kDefaultMaxDecodingMessageSize);
  const Answer a = call(make_request(path_of("SetEnabledGameModes"), chunks({frame(payload)})));
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
  // A single answer frame: the 5-byte prefix followed by the echoed payload.
  EXPECT_EQ(a.body.size(), 5 + payload.size());
}

TEST_F(Router, OperationStatusIsAnsweredTrailersOnly) {
  // The request carries a delay of 31 (0x1f), one above the 30 ms bound, so the operation's status
  // 3 is answered trailers-only with no body.
  const Answer a = call(make_request(path_of("SetLossMitigation"), chunks({frame("\x10\x1f")})));
  EXPECT_FALSE(a.has_body);
  EXPECT_EQ(a.headers, trailers_only_fields(Status(
                           StatusCode::kInvalidArgument,
                           "loss mitigation delay must be between 0 and 30 ms")));
  // A streaming method whose operation fails before it returns a stream is also answered
  // trailers-only.
  const Answer missing = call(make_request(path_of("WatchMeasurement"), chunks({frame("")})));
  EXPECT_FALSE(missing.has_body);
  EXPECT_EQ(field(missing.headers, "grpc-status"), "3");
}

TEST_F(Router, StreamingCallSendsItsItemsThenStatusZero) {
  const Answer a = call(make_request(path_of("WatchKvCounts"), chunks({frame("\x08\x01")})));
  EXPECT_EQ(a.headers, (Metadata{{"content-type", "application/grpc"}}));
  // Each stream item is sent as its own frame, in order, and status 0 follows in the trailers.
  EXPECT_EQ(a.body, frame("\x10\x01") + frame("\x10\x02"));
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
  EXPECT_EQ(service_->calls, 1);
}

// An operation that waits until it is dropped.
class WaitingControl final : public ClientControl {
 public:
  // Marks itself started and then waits on a notification that is never sent, so the call stays
  // suspended until it is cancelled.
  boost::asio::awaitable<UnaryResult<pb::StartResponse>> start(
      Request<pb::StartRequest> /*request*/) override {
    started = true;
    co_await never.notified();
    co_return pb::StartResponse();
  }
  rt::Notify never;
  bool started = false;
};

TEST(RouterLifetime, DroppedCallReleasesItsServiceReferences) {
  auto service = std::make_shared<WaitingControl>();
  ClientControlServer server(service);
  // Two owners: the test and the router's call context.
  ASSERT_EQ(service.use_count(), 2);

  boost::asio::io_context ctx;
  boost::asio::cancellation_signal drop;
  bool completed = false;
  boost::asio::co_spawn(ctx, server.call(make_request(path_of("Start"), chunks({frame("")}))),
                        boost::asio::bind_cancellation_slot(
                            drop.slot(), [&](std::exception_ptr, HttpResponse) { completed = true; }));
  while (!service->started) ctx.run_one();
  // Drains the handlers that are already ready, so the reference count has settled before it is
  // read.
  ctx.poll();
  EXPECT_EQ(service.use_count(), 4);  // ours, the router's, the handler's, the call step's
  // Terminal cancellation ends the suspended call. The completion handler still runs, and the
  // count falls back to the test's and the router's two references.
  drop.emit(boost::asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(completed);
  EXPECT_EQ(service.use_count(), 2);
}

}  // namespace
}  // namespace tolv::grpc
