/*
 * Checks the gRPC call glue against scripted inputs. MessageReader is fed BodyChunk scripts
 * through ScriptedBody, and read_call_request is checked for the encoding refusal, decoding,
 * draining of extra messages and trailer merging. The answer builders are read back through
 * read_answer and compared as headers, body, chunks and trailers. Streaming answers are driven by
 * ScriptedStream, which plays a fixed list of items, pauses, ends or statuses and counts any poll
 * made after the stream has finished.
 */
#include "grpc/h2/grpc_call.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "corvan_client_control_v1.pb.h"
#include "grpc/h2/tests/call_test_support.hpp"

namespace tolv::grpc::h2 {
namespace {

namespace pb = ::corvan::client::control::v1;

using testing::Answer;
using testing::chunks;
using testing::field;
using testing::frame;
using testing::read_answer;
using testing::run;
using testing::ScriptedBody;

// ---------------------------------------------------------------------------
// Message reader

struct ReaderOutcome {
  // Every message read, in order, copied out of the reader's buffer.
  std::vector<std::string> messages;
  // The status that ended reading, if any; messages read before it are still kept.
  std::optional<Status> failure;
};

// Copies each message as soon as it arrives, because the reader's span is only valid until its
// next call.
boost::asio::awaitable<ReaderOutcome> read_all(RequestBody& body, std::size_t limit) {
  MessageReader reader(body, limit);
  ReaderOutcome out;
  for (;;) {
    auto next = co_await reader.next();
    if (!next) {
      out.failure = next.error();
      co_return out;
    }
    if (!*next) co_return out;
    out.messages.emplace_back((*next)->begin(), (*next)->end());
  }
}

struct ReaderCase {
  const char* name;
  // The body's chunks in delivery order; the reader must produce `messages` and then `failure`.
  std::vector<BodyChunk> script;
  std::vector<std::string> messages;
  std::optional<Status> failure;
};

// Mirrors the source's helper, so the expected values read the same way.
Status internal(std::string text) { return Status(StatusCode::kInternal, std::move(text)); }

std::vector<BodyChunk> data_only(std::string bytes) {
  // No end: a reader that waits for more than this is wrong.
  return {BodyData{testing::bytes(bytes)}};
}

class MessageReaderCases : public ::testing::TestWithParam<ReaderCase> {};

// Every case uses the default limit of 4194304 bytes.
TEST_P(MessageReaderCases, GivesTheMessagesOrTheStatus) {
  const ReaderCase& c = GetParam();
  ScriptedBody body(c.script);
  const ReaderOutcome out = run(read_all(body, kDefaultMaxDecodingMessageSize));
  EXPECT_EQ(out.messages, c.messages);
  EXPECT_EQ(out.failure, c.failure);
}

// In prefix_split_over_chunks, the prefix 0 0 0 0 3 arrives partly in each of the first two
// chunks, and "abc" completes in the third.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageReaderCases,
    ::testing::Values(
        ReaderCase{"empty_body", chunks({}), {}, std::nullopt},
        ReaderCase{"zero_length_message", chunks({frame("")}), {""}, std::nullopt},
        ReaderCase{"prefix_split_over_chunks",
                   chunks({std::string("\0\0", 2), std::string("\0\0\3ab", 5), "c"}),
                   {"abc"},
                   std::nullopt},
        ReaderCase{"two_messages_in_one_chunk", chunks({frame("a") + frame("bc")}), {"a", "bc"},
                   std::nullopt},
        ReaderCase{"compressed_flag", chunks({frame("x", 1)}), {},
                   internal("protocol error: received message with compressed-flag but no "
                            "grpc-encoding was specified")},
        ReaderCase{"flag_two", chunks({frame("x", 2)}), {},
                   internal("protocol error: received message with invalid compression flag: 2 "
                            "(valid flags are 0 and 1), while sending request")},
        // Refused on the prefix alone: the script has no more to give.
        ReaderCase{"declared_length_one_over_the_limit",
                   data_only(std::string("\x00\x00\x40\x00\x01", 5)),
                   {},
                   Status(StatusCode::kOutOfRange,
                          "Error, decoded message length too large: found 4194305 bytes, the "
                          "limit is: 4194304 bytes")},
        ReaderCase{"end_inside_the_prefix", chunks({std::string("\0\0\0", 3)}), {},
                   internal("Unexpected EOF decoding stream.")},
        ReaderCase{"end_three_bytes_into_a_ten_byte_message",
                   chunks({std::string("\0\0\0\0\x0a", 5) + "abc"}),
                   {},
                   internal("Unexpected EOF decoding stream.")},
        ReaderCase{"end_after_a_message_and_a_partial_prefix",
                   chunks({frame("a") + std::string("\0", 1)}),
                   {"a"},
                   internal("Unexpected EOF decoding stream.")},
        ReaderCase{"cancelled_read_is_the_end",
                   {BodyData{testing::bytes(frame("a"))},
                    BodyFailure{Status(StatusCode::kCancelled, "gone")}},
                   {"a"},
                   std::nullopt},
        ReaderCase{"other_read_failure_ends_the_call",
                   {BodyFailure{Status(StatusCode::kUnavailable, "transport broke")}},
                   {},
                   Status(StatusCode::kUnavailable, "transport broke")}),
    [](const auto& info) { return std::string(info.param.name); });

// 4194304 payload bytes frame to 4194309 bytes, split into 257 parts: 256 of 16384 bytes and a
// final part of 5. The reader must assemble them all and accept a length equal to the limit.
TEST(MessageReader, AcceptsAMessageOfExactlyTheLimit) {
  const std::string payload(kDefaultMaxDecodingMessageSize, 'x');
  const std::string framed = frame(payload);
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < framed.size(); at += 16384) parts.push_back(framed.substr(at, 16384));
  ScriptedBody body(chunks(parts));
  const ReaderOutcome out = run(read_all(body, kDefaultMaxDecodingMessageSize));
  ASSERT_FALSE(out.failure) << out.failure->message;
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].size(), kDefaultMaxDecodingMessageSize);
}

// Reading the first message needs only the six bytes of frame("a"), so the end is not yet seen.
// The second next() reaches the body end and records its trailers.
TEST(MessageReader, KeepsTheTrailersOfTheEnd) {
  ScriptedBody body(chunks({frame("a")}, {{"x-trailer", "1"}}));
  MessageReader reader(body, 100);
  EXPECT_TRUE(run(reader.next()).value().has_value());
  EXPECT_FALSE(reader.ended());
  EXPECT_FALSE(run(reader.next()).value().has_value());
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.take_trailers(), (Metadata{{"x-trailer", "1"}}));
}

// ---------------------------------------------------------------------------
// Request steps

HttpRequest request_with(std::vector<BodyChunk> script, Metadata headers = {},
                         int* reads = nullptr) {
  HttpRequest request;
  request.path = "/corvan.client.control.v1.ClientControl/SetEnabledGameModes";
  request.headers = std::move(headers);
  request.body = std::make_unique<ScriptedBody>(std::move(script), reads);
  return request;
}

template <class M>
std::expected<Metadata, Status> read_request(HttpRequest request, M& message) {
  return run(read_call_request(request, CallSettings{}, message));
}

// A case-sensitive match means "Identity" is refused like gzip. The non-UTF-8 value is shown as
// its list of byte values, and `reads` staying 0 shows the body was never touched.
TEST(ReadCallRequest, RefusesCompressionWithoutReadingTheBody) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {{"gzip", "gzip"},
                        {"deflate", "deflate"},
                        {"Identity", "Identity"},
                        {"\xff\x01", "[255, 1]"}};
  for (const auto& c : cases) {
    int reads = 0;
    pb::SetEnabledGameModesRequest message;
    auto out = read_request(request_with(chunks({frame("")}), {{"grpc-encoding", c.value}}, &reads),
                            message);
    ASSERT_FALSE(out.has_value()) << c.value;
    Status expected(StatusCode::kUnimplemented,
                    "Content is compressed with `" + c.shown + "` which isn't supported");
    expected.metadata = {{"grpc-accept-encoding", "identity"}};
    EXPECT_EQ(out.error(), expected);
    EXPECT_EQ(reads, 0);
  }
}

TEST(ReadCallRequest, ServesIdentityOrNoEncodingAndOnlyTheFirstFieldCounts) {
  // The third entry passes because only the first grpc-encoding field is looked at;
  // grpc-accept-encoding is never checked.
  const Metadata accepted[] = {
      {},
      {{"grpc-encoding", "identity"}},
      {{"grpc-encoding", "identity"}, {"grpc-encoding", "gzip"}},
      {{"grpc-accept-encoding", "gzip"}},
  };
  for (const auto& headers : accepted) {
    pb::SetEnabledGameModesRequest message;
    EXPECT_TRUE(read_request(request_with(chunks({frame("")}), headers), message).has_value());
  }
}

// An empty body and an absent body give the same status 13.
TEST(ReadCallRequest, BodyWithoutMessageIsMissingRequestMessage) {
  pb::GetCoreInfoRequest message;
  EXPECT_EQ(read_request(request_with(chunks({})), message).error(),
            internal("Missing request message."));
  HttpRequest no_body;
  EXPECT_EQ(read_request(std::move(no_body), message).error(),
            internal("Missing request message."));
}

TEST(ReadCallRequest, DecodeFailuresCarryTheCodecText) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The third case fails only while the extra messages are drained, after the first message has
  // decoded.
  const Case cases[] = {
      // enabled_game_modes sent as a varint
      {frame("\x08\x01"),
       "failed to decode Protobuf message: SetEnabledGameModesRequest.enabled_game_modes: invalid "
       "wire type: Varint (expected LengthDelimited)"},
      // a key cut off
      {frame("\x80"), "failed to decode Protobuf message: invalid varint"},
      // a good first message, a malformed second one
      {frame(std::string("\x0a\x03" "cs2", 5)) + frame("\x0a\x05" "ab"),
       "failed to decode Protobuf message: SetEnabledGameModesRequest.enabled_game_modes: buffer "
       "underflow"},
  };
  for (const auto& c : cases) {
    pb::SetEnabledGameModesRequest message;
    auto out = read_request(request_with(chunks({c.body})), message);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), internal(c.text));
  }
}

// The second message is decoded into a scratch object only, so `message` keeps the first message's
// content.
TEST(ReadCallRequest, TakesTheFirstOfTwoMessages) {
  pb::SetEnabledGameModesRequest message;
  auto out = read_request(
      request_with(chunks({frame("\x0a\x03" "cs2") + frame("\x0a\x03" "xyz")})), message);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(message.enabled_game_modes_size(), 1);
  EXPECT_EQ(message.enabled_game_modes(0), "cs2");
}

// The fields present in the frame are unknown to StartRequest; decoding still succeeds.
TEST(ReadCallRequest, FieldLessRequestSkipsWellFormedFields) {
  pb::StartRequest message;
  EXPECT_TRUE(read_request(request_with(chunks({frame("\x08\x01\x12\x01x")})), message).has_value());
}

// Both header x-b fields are replaced by both trailer x-b fields, which keep their trailer order.
TEST(ReadCallRequest, MergesTrailersIntoTheMetadata) {
  pb::GetCoreInfoRequest message;
  auto out = read_request(
      request_with(chunks({frame("")}, {{"x-b", "t1"}, {"x-c", "3"}, {"x-b", "t2"}}),
                   {{"x-a", "1"}, {"x-b", "h1"}, {"x-b", "h2"}}),
      message);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (Metadata{{"x-a", "1"}, {"x-b", "t1"}, {"x-c", "3"}, {"x-b", "t2"}}));
}

// ---------------------------------------------------------------------------
// Answers

TEST(Answers, StatusIsTrailersOnly) {
  const Answer a = read_answer(
      status_response(Status(StatusCode::kInvalidArgument,
                             "loss mitigation delay must be between 0 and 30 ms")));
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.has_body);
  EXPECT_EQ(a.headers,
            (Metadata{{"content-type", "application/grpc"},
                      {"grpc-status", "3"},
                      {"grpc-message",
                       "loss%20mitigation%20delay%20must%20be%20between%200%20and%2030%20ms"}}));
}

TEST(Answers, UnknownMethodIsStatusTwelveAlone) {
  const Answer a = read_answer(unknown_method_response());
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.has_body);
  EXPECT_EQ(a.headers, (Metadata{{"grpc-status", "12"}, {"content-type", "application/grpc"}}));
}

// The reserved content-type and grpc-status fields passed in are dropped, the gRPC content-type is
// added, and no grpc-encoding header is sent.
TEST(Answers, UnaryIsOneFramedMessageThenStatusZero) {
  auto reply = std::make_unique<pb::ForwardJitterBufferSettings>();
  reply->set_enabled(true);
  reply->set_delay_ms(300);
  const Answer a = read_answer(unary_response(
      {{"x-meta", "1"}, {"content-type", "text/plain"}, {"grpc-status", "5"}}, std::move(reply),
      CallSettings{}));
  EXPECT_EQ(a.headers, (Metadata{{"x-meta", "1"}, {"content-type", "application/grpc"}}));
  EXPECT_FALSE(field(a.headers, "grpc-encoding"));
  EXPECT_EQ(a.body, frame("\x08\x01\x10\xac\x02"));
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
}

// A message that encodes to zero bytes is still sent as a frame: a flag byte and a zero length,
// five bytes in all.
TEST(Answers, EmptyReplyIsAFrameOfLengthZero) {
  const Answer a = read_answer(
      unary_response({}, std::make_unique<pb::ShutdownResponse>(), CallSettings{}));
  EXPECT_EQ(a.body, std::string("\0\0\0\0\0", 5));
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
}

// The head is already committed, so the three-byte reply over the limit of 2 leaves the body empty
// and reports status 11 in the trailers.
TEST(Answers, ReplyOverAConfiguredLimitEndsWithTheStatusInTheTrailers) {
  auto reply = std::make_unique<pb::ForwardJitterBufferSettings>();
  reply->set_delay_ms(300);  // three bytes
  CallSettings settings;
  settings.max_encoding_message_size = 2;
  const Answer a = read_answer(unary_response({}, std::move(reply), settings));
  EXPECT_EQ(a.headers, (Metadata{{"content-type", "application/grpc"}}));
  EXPECT_EQ(a.body, "");
  ASSERT_TRUE(a.trailers);
  EXPECT_EQ(field(*a.trailers, "grpc-status"), "11");
}

// The boundary sits exactly at 0xFFFFFFFF: one byte more gives status 8.
TEST(FramingFailure, OnlyTheLengthPrefixBoundsAnAnswer) {
  EXPECT_EQ(framing_failure(4294967295u, kMaxFramedMessageSize), std::nullopt);
  EXPECT_EQ(framing_failure(4294967296u, kMaxFramedMessageSize),
            Status(StatusCode::kResourceExhausted,
                   "Cannot return body with more than 4GB of data but got 4294967296 bytes"));
}

// ---------------------------------------------------------------------------
// Streaming answers

struct Pending {};
struct End {};
using Step = std::variant<std::shared_ptr<google::protobuf::Message>, Pending, End, Status>;

// Plays steps in order and reports pending forever once they run out. After End or a Status, each
// further poll is counted in *polls_after_end, which must not be null.
class ScriptedStream final : public MessageStream {
 public:
  explicit ScriptedStream(std::vector<Step> steps, int* polls_after_end)
      : steps_(std::move(steps)), polls_after_end_(polls_after_end) {}

  Poll poll() override {
    Poll p;
    if (finished_) {
      ++*polls_after_end_;
      p.kind = Poll::Kind::kEnd;
      return p;
    }
    if (next_ >= steps_.size()) {
      p.kind = Poll::Kind::kPending;
      return p;
    }
    Step& step = steps_[next_++];
    if (auto* m = std::get_if<std::shared_ptr<google::protobuf::Message>>(&step)) {
      p.kind = Poll::Kind::kItem;
      // The item stays alive in steps_ through its shared_ptr, beyond the next poll.
      p.item = m->get();
    } else if (std::holds_alternative<Pending>(step)) {
      p.kind = Poll::Kind::kPending;
    } else if (std::holds_alternative<End>(step)) {
      p.kind = Poll::Kind::kEnd;
      finished_ = true;
    } else {
      p.kind = Poll::Kind::kStatus;
      p.status = std::get<Status>(step);
      finished_ = true;
    }
    return p;
  }

  boost::asio::awaitable<void> ready() override { co_return; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool finished_ = false;
  int* polls_after_end_;
};

std::shared_ptr<google::protobuf::Message> counts(std::uint32_t chaos) {
  auto m = std::make_shared<pb::WatchKvCountsResponse>();
  m->set_chaos_entry_count(chaos);
  return m;
}

std::shared_ptr<google::protobuf::Message> big_item(std::size_t bytes) {
  auto m = std::make_shared<pb::RunRouteTestResponse>();
  m->set_message(std::string(bytes, 'x'));
  return m;
}

// Streams from empty metadata with default limits.
Answer stream_answer(std::vector<Step> steps, int* polls_after_end) {
  return read_answer(streaming_response(
      {}, std::make_unique<ScriptedStream>(std::move(steps), polls_after_end), CallSettings{}));
}

// Items 1 and 2 are flushed together by the Pending step. Item 3 is flushed when the exhausted
// script reports pending, and the next pull, with nothing buffered, leaves the answer pending
// without trailers.
TEST(StreamingAnswer, ReadyItemsTravelTogetherAndPendingFlushesThem) {
  int after_end = 0;
  const Answer a = stream_answer({counts(1), counts(2), Pending{}, counts(3)}, &after_end);
  EXPECT_EQ(a.headers, (Metadata{{"content-type", "application/grpc"}}));
  ASSERT_EQ(a.chunks.size(), 2u);
  EXPECT_EQ(a.chunks[0], frame("\x08\x01") + frame("\x08\x02"));
  EXPECT_EQ(a.chunks[1], frame("\x08\x03"));
  EXPECT_TRUE(a.ended_pending);
  EXPECT_FALSE(a.trailers);
}

TEST(StreamingAnswer, ChunksCloseOnceTheyReachTheChunkSize) {
  int after_end = 0;
  // Each item frames to 5 + 3 + 10000 bytes; four of them pass 32768.
  std::vector<Step> steps;
  for (int i = 0; i < 5; ++i) steps.emplace_back(big_item(10000));
  steps.emplace_back(End{});
  const Answer a = stream_answer(steps, &after_end);
  // The fifth item is still buffered when End arrives, so hold sends it as its own chunk before
  // the status-0 trailers.
  ASSERT_EQ(a.chunks.size(), 2u);
  EXPECT_EQ(a.chunks[0].size(), 4u * 10008u);
  EXPECT_EQ(a.chunks[1].size(), 10008u);
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
  EXPECT_EQ(after_end, 0);
}

TEST(StreamingAnswer, ItemsGoBeforeTheClosingStatus) {
  int after_end = 0;
  // hold returns the two buffered frames first; the status follows as trailers on the next pull.
  const Answer a = stream_answer(
      {counts(1), counts(2), Status(StatusCode::kFailedPrecondition, "runtime stopped")},
      &after_end);
  EXPECT_EQ(a.body, frame("\x08\x01") + frame("\x08\x02"));
  EXPECT_EQ(a.trailers,
            (Metadata{{"grpc-status", "9"}, {"grpc-message", "runtime%20stopped"}}));
  EXPECT_EQ(after_end, 0);
}

// Unlike status_response, a streaming answer always has a body, even when its first element is a
// status and no chunk is sent.
TEST(StreamingAnswer, StatusAsFirstElementFollowsTheHead) {
  int after_end = 0;
  const Answer a = stream_answer({Status(StatusCode::kUnavailable, "gone")}, &after_end);
  EXPECT_EQ(a.headers, (Metadata{{"content-type", "application/grpc"}}));
  EXPECT_TRUE(a.has_body);
  EXPECT_TRUE(a.chunks.empty());
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "14"}, {"grpc-message", "gone"}}));
}

// End with nothing buffered goes straight to the status-0 trailers.
TEST(StreamingAnswer, EndBeforeAnyItemGivesStatusZeroAlone) {
  int after_end = 0;
  const Answer a = stream_answer({End{}}, &after_end);
  EXPECT_TRUE(a.chunks.empty());
  EXPECT_EQ(a.trailers, (Metadata{{"grpc-status", "0"}}));
}

// A default message still produces a frame, with length zero.
TEST(StreamingAnswer, EmptyItemsAreFramesOfLengthZero) {
  int after_end = 0;
  auto alive = std::make_shared<pb::WatchCoreLifetimeResponse>();
  alive->set_alive(true);
  const Answer a =
      stream_answer({alive, std::make_shared<pb::WatchCoreLifetimeResponse>(), End{}}, &after_end);
  EXPECT_EQ(a.body, frame("\x08\x01") + frame(""));
}

}  // namespace
}  // namespace tolv::grpc::h2
