/*
 * Serves gRPC calls over the HTTP/2 request and response types by framing each message with a
 * five-byte prefix. read_call_request runs check_request_encoding, then pulls framed messages
 * through MessageReader, whose next() relies on fill() to gather body chunks. It then merges the
 * body's trailers into the headers with merge_trailers. Answers are HttpResponse values whose
 * ResponseBody the facility pulls: UnaryBody frames one message on its first pull, and
 * StreamingBody polls a MessageStream and batches frames. Both end with trailers built from a
 * Status, and both keep their framed bytes in a member buffer_ that is reused from pull to pull.
 */
#include "grpc/h2/grpc_call.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "proto/codec/codec.hpp"
#include "util/utf8.hpp"

namespace tolv::grpc::h2 {

namespace {

// One flag byte (0 means uncompressed) followed by a four-byte big-endian length.
constexpr std::size_t kPrefixSize = 5;
// Initial reserve for both the reader's buffer and the streaming send buffer, so small traffic
// does not reallocate.
constexpr std::size_t kInitialBufferCapacity = 8192;

// The header value as text, or the list of its byte values when it is not UTF-8.
std::string value_text(std::string_view value) {
  // Valid UTF-8 is shown unchanged; otherwise each byte is printed as a number, so bytes 0xff 0x01
  // give "[255, 1]".
  if (util::is_valid_utf8(value)) return std::string(value);
  std::string out = "[";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast through unsigned char keeps a byte above 127 in 0..255 instead of sign-extending it
    // to a negative value.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(value[i])));
  }
  out += ']';
  return out;
}

Status internal(std::string text) { return Status(StatusCode::kInternal, std::move(text)); }

// Drops every field that is_reserved_header flags and appends the gRPC content-type last, so
// {x-meta, content-type text/plain, grpc-status 5} becomes {x-meta, content-type
// application/grpc}; the extra reserved slot is for that appended field.
Metadata answer_head(Metadata metadata) {
  Metadata head;
  head.reserve(metadata.size() + 1);
  for (auto& field : metadata) {
    if (!is_reserved_header(field.first)) head.push_back(std::move(field));
  }
  head.emplace_back("content-type", std::string(kGrpcContentType));
  return head;
}

// The configured limit clamped to what the prefix can carry: 2 stays 2, and an unset limit gives
// 0xFFFFFFFF.
std::uint64_t encoding_limit(const CallSettings& settings) {
  if (settings.max_encoding_message_size) {
    return std::min<std::uint64_t>(*settings.max_encoding_message_size, kMaxFramedMessageSize);
  }
  return kMaxFramedMessageSize;
}

// `length` is the message's encoded length, already known to the caller.
std::optional<Status> append_framed(std::vector<std::uint8_t>& out, const google::protobuf::Message& message,
                                    std::size_t length, std::uint64_t max_length) {
  // The limit is checked before anything is appended, so on failure `out` is left as it was.
  if (auto failure = framing_failure(length, max_length)) return failure;
  // Example: a length of 300 gives the prefix 00 00 00 01 2C.
  const std::uint8_t prefix[kPrefixSize] = {
      0,
      static_cast<std::uint8_t>(length >> 24),
      static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length),
  };
  out.insert(out.end(), prefix, prefix + kPrefixSize);
  // The prefix is written before the encoding, so `length` must equal the encoded length or the
  // frame is inconsistent.
  proto_codec::encode_append(message, out);
  return std::nullopt;
}

// One message, framed when first pulled, then the trailers of status 0.
class UnaryBody final : public ResponseBody {
 public:
  UnaryBody(std::unique_ptr<const google::protobuf::Message> message, std::uint64_t limit)
      : message_(std::move(message)), limit_(limit) {}

  // Three pulls in order: the framed message (or failure trailers), then status-0 trailers, then
  // PullEnd. A failure sets trailers_sent_, so the following pull is already PullEnd.
  BodyPull pull() override {
    if (message_) {
      std::unique_ptr<const google::protobuf::Message> message = std::move(message_);
      // Sized once: a large answer (a session history) is never copied while it grows.
      const std::size_t length = proto_codec::encoded_length(*message);
      // The reserve happens only when framing will succeed, so an over-limit length never triggers
      // a huge allocation.
      if (!framing_failure(length, limit_)) buffer_.reserve(kPrefixSize + length);
      if (auto failure = append_framed(buffer_, *message, length, limit_)) {
        trailers_sent_ = true;
        return PullTrailers{status_fields(*failure)};
      }
      return PullData{buffer_};
    }
    if (!trailers_sent_) {
      trailers_sent_ = true;
      return PullTrailers{status_fields(Status(StatusCode::kOk, {}))};
    }
    return PullEnd{};
  }

  // pull never returns pending, so there is nothing to wait for.
  boost::asio::awaitable<void> ready() override { co_return; }

 private:
  std::unique_ptr<const google::protobuf::Message> message_;
  std::uint64_t limit_;
  std::vector<std::uint8_t> buffer_;
  // Set once trailers have been handed out, whether from a framing failure or status 0.
  bool trailers_sent_ = false;
};

// The items of a stream, framed into one send buffer, then the closing status.
class StreamingBody final : public ResponseBody {
 public:
  StreamingBody(std::unique_ptr<MessageStream> stream, std::uint64_t limit)
      : stream_(std::move(stream)), limit_(limit) {
    buffer_.reserve(kInitialBufferCapacity);
  }

  // Gathers ready items into buffer_ until it reaches kStreamChunkSize or the stream pauses. An
  // end or a status is parked in closing_ by hold.
  BodyPull pull() override {
    // The previous pull's bytes are dropped here, so data handed out lasts only until the next
    // pull.
    buffer_.clear();
    // hold returned buffered data on the previous pull; this pull delivers the parked status as
    // trailers.
    if (closing_) return finish();
    // After the trailers, both stream_ and closing_ are empty, so every later pull is PullEnd.
    if (!stream_) return PullEnd{};
    for (;;) {
      MessageStream::Poll poll = stream_->poll();
      switch (poll.kind) {
        case MessageStream::Poll::Kind::kItem:
          // Frames gathered before the failing item still go out, ahead of the failure's trailers.
          if (auto failure = append_framed_message(buffer_, *poll.item, limit_)) {
            return hold(std::move(*failure));
          }
          // A chunk closes at or past the size, never before, so it can exceed it: items of 10008
          // framed bytes close after four, at 40032.
          if (buffer_.size() >= kStreamChunkSize) return PullData{buffer_};
          break;
        case MessageStream::Poll::Kind::kPending:
          // A pause flushes whatever was gathered; PullPending is returned only when nothing is
          // buffered.
          if (!buffer_.empty()) return PullData{buffer_};
          return PullPending{};
        case MessageStream::Poll::Kind::kEnd:
          return hold(Status(StatusCode::kOk, {}));
        case MessageStream::Poll::Kind::kStatus:
          return hold(std::move(poll.status));
      }
    }
  }

  // Waits on the stream only while it is still being polled; once a status is parked, pull no
  // longer touches the stream.
  boost::asio::awaitable<void> ready() override {
    if (stream_ && !closing_) co_await stream_->ready();
  }

 private:
  // The stream is done: what is buffered goes first, then the trailers.
  BodyPull hold(Status status) {
    // The stream is released at once, so it is never polled after its end or status.
    closing_ = std::move(status);
    stream_.reset();
    if (!buffer_.empty()) return PullData{buffer_};
    return finish();
  }

  BodyPull finish() {
    Metadata fields = status_fields(*closing_);
    // Clearing closing_ lets the next pull fall through to PullEnd, because stream_ is already
    // null.
    closing_.reset();
    return PullTrailers{std::move(fields)};
  }

  std::unique_ptr<MessageStream> stream_;
  std::uint64_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::optional<Status> closing_;
};

}  // namespace

// Only the first grpc-encoding field counts, and the comparison is exact, so "Identity" is
// refused.
std::optional<Status> check_request_encoding(const Metadata& headers) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [](const auto& field) { return field.first == "grpc-encoding"; });
  if (it == headers.end() || it->second == "identity") return std::nullopt;
  Status status(StatusCode::kUnimplemented,
                fmt::format("Content is compressed with `{}` which isn't supported",
                            value_text(it->second)));
  // Tells the client which encoding it may use instead.
  status.metadata.emplace_back("grpc-accept-encoding", "identity");
  return status;
}

MessageReader::MessageReader(RequestBody& body, std::size_t max_message_size)
    : body_(body), max_message_size_(max_message_size) {
  buffer_.reserve(kInitialBufferCapacity);
}

// Buffered bytes are compacted only when new data arrives and some have been consumed, which
// invalidates spans from earlier next() calls. Once the end is seen, every call that needs more
// returns false without reading the body again.
boost::asio::awaitable<std::expected<bool, Status>> MessageReader::fill(std::size_t n) {
  while (buffer_.size() - read_pos_ < n) {
    if (ended_) co_return false;
    BodyChunk chunk = co_await body_.next();
    if (auto* data = std::get_if<BodyData>(&chunk)) {
      if (read_pos_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_));
        read_pos_ = 0;
      }
      buffer_.insert(buffer_.end(), data->bytes.begin(), data->bytes.end());
    } else if (auto* end = std::get_if<BodyEnd>(&chunk)) {
      ended_ = true;
      // Kept for take_trailers; a body ending through a cancelled read leaves them empty.
      trailers_ = std::move(end->trailers);
    } else {
      auto& failure = std::get<BodyFailure>(chunk);
      // A cancelled read is the end of the body; any other failure ends the call.
      if (failure.status.code != StatusCode::kCancelled) {
        co_return std::unexpected(std::move(failure.status));
      }
      ended_ = true;
    }
  }
  co_return true;
}

boost::asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, Status>>
MessageReader::next() {
  auto prefix = co_await fill(kPrefixSize);
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  if (!*prefix) {
    // A clean end requires that no unread byte remains; leftover bytes, such as a partial prefix,
    // are an unexpected EOF.
    if (buffer_.size() == read_pos_) co_return std::nullopt;
    co_return std::unexpected(internal("Unexpected EOF decoding stream."));
  }
  const std::uint8_t* p = buffer_.data() + read_pos_;
  // Flag 1 is refused because check_request_encoding only lets identity through.
  if (p[0] == 1) {
    co_return std::unexpected(internal(
        "protocol error: received message with compressed-flag but no grpc-encoding was "
        "specified"));
  }
  if (p[0] != 0) {
    co_return std::unexpected(internal(fmt::format(
        "protocol error: received message with invalid compression flag: {} (valid flags are "
        "0 and 1), while sending request",
        p[0])));
  }
  // Big-endian: bytes 00 40 00 01 give 4194305, which exceeds the default 4194304 and is refused
  // before the payload is read.
  const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                             (std::size_t{p[3]} << 8) | std::size_t{p[4]};
  // Checked before the second fill, so an oversized payload is never buffered.
  if (length > max_message_size_) {
    co_return std::unexpected(Status(
        StatusCode::kOutOfRange,
        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    length, max_message_size_)));
  }
  auto whole = co_await fill(kPrefixSize + length);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  if (!*whole) co_return std::unexpected(internal("Unexpected EOF decoding stream."));
  // Points into buffer_ and stays valid only until a later fill moves or grows it.
  const std::span<const std::uint8_t> message(buffer_.data() + read_pos_ + kPrefixSize, length);
  read_pos_ += kPrefixSize + length;
  co_return message;
}

// Example: headers {x-a 1, x-b h1, x-b h2} with trailers {x-b t1, x-c 3, x-b t2} give {x-a 1, x-b
// t1, x-c 3, x-b t2}. All erasing is done before any trailer is appended, so repeated trailer
// names all survive.
void merge_trailers(Metadata& headers, Metadata trailers) {
  for (std::size_t i = 0; i < trailers.size(); ++i) {
    const std::string& name = trailers[i].first;
    // Only the first trailer field of a name clears the header fields of that name.
    const bool first_of_name =
        std::none_of(trailers.begin(), trailers.begin() + static_cast<std::ptrdiff_t>(i),
                     [&](const auto& field) { return field.first == name; });
    if (first_of_name) {
      std::erase_if(headers, [&](const auto& field) { return field.first == name; });
    }
  }
  for (auto& field : trailers) headers.push_back(std::move(field));
}

boost::asio::awaitable<std::expected<Metadata, Status>> read_call_request(
    HttpRequest& request, const CallSettings& settings, google::protobuf::Message& message) {
  // Runs before the body is touched, so a refused encoding never reads the body.
  if (auto refused = check_request_encoding(request.headers)) {
    co_return std::unexpected(std::move(*refused));
  }
  if (!request.body) co_return std::unexpected(internal("Missing request message."));

  MessageReader reader(*request.body,
                       settings.max_decoding_message_size.value_or(kDefaultMaxDecodingMessageSize));
  auto first = co_await reader.next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return std::unexpected(internal("Missing request message."));
  // The first message goes into the caller's object; a codec failure becomes status 13 carrying
  // the codec's text.
  if (auto decoded = proto_codec::decode_into(**first, message); !decoded) {
    co_return std::unexpected(internal(decoded.error().display()));
  }

  // The rest of the body is read and checked; further messages are dropped.
  if (!reader.ended()) {
    // Created only when a second message exists, with the same type as `message`. Each later
    // message must still decode, but its content is discarded.
    std::unique_ptr<google::protobuf::Message> scratch;
    for (;;) {
      auto more = co_await reader.next();
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!scratch) scratch.reset(message.New());
      if (auto decoded = proto_codec::decode_into(**more, *scratch); !decoded) {
        co_return std::unexpected(internal(decoded.error().display()));
      }
    }
  }

  // The headers are moved out, so the request's headers are left in a moved-from state after a
  // successful read.
  Metadata metadata = std::move(request.headers);
  merge_trailers(metadata, reader.take_trailers());
  request.body.reset();
  co_return metadata;
}

std::optional<Status> framing_failure(std::uint64_t length, std::uint64_t limit) {
  // The prefix bound is checked first, so a length above 4294967295 gives status 8 whatever the
  // configured limit.
  if (length > kMaxFramedMessageSize) {
    return Status(StatusCode::kResourceExhausted,
                  fmt::format("Cannot return body with more than 4GB of data but got {} bytes",
                              length));
  }
  if (length > limit) {
    return Status(StatusCode::kOutOfRange,
                  fmt::format("Error, encoded message length too large: found {} bytes, the "
                              "limit is: {} bytes",
                              length, limit));
  }
  return std::nullopt;
}

std::optional<Status> append_framed_message(std::vector<std::uint8_t>& out,
                                            const google::protobuf::Message& message,
                                            std::uint64_t max_length) {
  return append_framed(out, message, proto_codec::encoded_length(message), max_length);
}


HttpResponse status_response(const Status& status) {
  HttpResponse response;
  response.headers = trailers_only_fields(status);
  return response;
}

// Headers in this order: grpc-status first, then content-type.
HttpResponse unknown_method_response() {
  HttpResponse response;
  response.headers.emplace_back("grpc-status", "12");
  response.headers.emplace_back("content-type", std::string(kGrpcContentType));
  return response;
}

HttpResponse unary_response(Metadata metadata,
                            std::unique_ptr<const google::protobuf::Message> message,
                            const CallSettings& settings) {
  HttpResponse response;
  response.headers = answer_head(std::move(metadata));
  // The message is kept whole and encoded only when UnaryBody is first pulled.
  response.body = std::make_unique<UnaryBody>(std::move(message), encoding_limit(settings));
  return response;
}

HttpResponse streaming_response(Metadata metadata, std::unique_ptr<MessageStream> stream,
                                const CallSettings& settings) {
  HttpResponse response;
  response.headers = answer_head(std::move(metadata));
  response.body = std::make_unique<StreamingBody>(std::move(stream), encoding_limit(settings));
  return response;
}

}  // namespace tolv::grpc::h2
