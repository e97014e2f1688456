#pragma once
// The gRPC glue between the HTTP/2 facility and a method's operation: the request's
// compression check, the length-prefixed message reader, the call request, and the
// answers (one framed message, a stream of them, or a status).
//
// Message-type agnostic: it works on google::protobuf::Message and leaves the typed parts
// (which message to decode, which operation to call) to the method table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grpc/h2/grpc_status.hpp"
#include "grpc/h2/http_message.hpp"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tolv::grpc::h2 {

// Size limits copied into every call.
struct CallSettings {
  // Largest request message; unset means kDefaultMaxDecodingMessageSize.
  std::optional<std::size_t> max_decoding_message_size;
  // Largest answer message; unset means no limit of our own (the 4-byte length prefix
  // still bounds a message to 4294967295 bytes).
  std::optional<std::size_t> max_encoding_message_size;
};

inline constexpr std::size_t kDefaultMaxDecodingMessageSize = 4194304;
// Largest message the length prefix can carry.
inline constexpr std::uint64_t kMaxFramedMessageSize = 0xFFFFFFFFu;

// The compression check of a request: status 12 with "grpc-accept-encoding" "identity"
// unless the first "grpc-encoding" field is absent or exactly "identity".
std::optional<Status> check_request_encoding(const Metadata& headers);

// Reads a request body as a sequence of length-prefixed messages.
class MessageReader {
 public:
  MessageReader(RequestBody& body, std::size_t max_message_size);

  // The next message (valid until the next call), nullopt at the body's end, or the
  // status that ends the call.
  boost::asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, Status>>
  next();

  // Whether the body's end has been seen, and the trailer fields that came with it.
  bool ended() const { return ended_; }
  Metadata take_trailers() { return std::move(trailers_); }

 private:
  // Makes at least `n` unread bytes available; false when the body ends first.
  boost::asio::awaitable<std::expected<bool, Status>> fill(std::size_t n);

  RequestBody& body_;
  std::size_t max_message_size_;
  std::vector<std::uint8_t> buffer_;
  std::size_t read_pos_ = 0;
  bool ended_ = false;
  Metadata trailers_;
};

// Trailer fields replace every header field of the same name.
void merge_trailers(Metadata& headers, Metadata trailers);

// Steps shared by every method before its operation runs: the compression check, the
// first message decoded into `message`, the rest of the body read and checked, and the
// metadata with the trailers merged in. The request's body is released.
boost::asio::awaitable<std::expected<Metadata, Status>> read_call_request(
    HttpRequest& request, const CallSettings& settings, google::protobuf::Message& message);

// Why a message of `length` bytes cannot be sent under `limit`: status 8 past what the
// length prefix can carry, status 11 past a smaller configured limit; nullopt when it can.
std::optional<Status> framing_failure(std::uint64_t length, std::uint64_t limit);

// Appends one framed message (flag 0, big-endian length, encoding). A message longer
// than `max_length` is not written; the status that ends the call is returned instead.
std::optional<Status> append_framed_message(std::vector<std::uint8_t>& out,
                                            const google::protobuf::Message& message,
                                            std::uint64_t max_length);

// The trailers-only answer of a status.
HttpResponse status_response(const Status& status);
// The answer to a path that names no method: "grpc-status" "12", no message, no body.
HttpResponse unknown_method_response();
// The answer of a unary call: head, one framed message encoded when the facility first
// pulls the body, then "grpc-status" "0".
HttpResponse unary_response(Metadata metadata,
                            std::unique_ptr<const google::protobuf::Message> message,
                            const CallSettings& settings);

// A typed item stream seen by the streaming answer.
class MessageStream {
 public:
  struct Poll {
    enum class Kind : std::uint8_t { kPending, kItem, kEnd, kStatus };
    Kind kind = Kind::kPending;
    const google::protobuf::Message* item = nullptr;  // valid until the next poll
    Status status;
  };
  virtual ~MessageStream() = default;
  virtual Poll poll() = 0;
  virtual boost::asio::awaitable<void> ready() = 0;
};

// The answer of a streaming call: the head at once, then the items as the facility pulls
// them (gathered into chunks of up to 32768 bytes while they are ready back to back),
// then the trailer fields of the status that ends the stream.
HttpResponse streaming_response(Metadata metadata, std::unique_ptr<MessageStream> stream,
                                const CallSettings& settings);

// Data chunks are handed over once they reach this size.
inline constexpr std::size_t kStreamChunkSize = 32768;

}  // namespace tolv::grpc::h2
