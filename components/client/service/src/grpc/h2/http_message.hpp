#pragma once
// One HTTP/2 exchange as the server facility hands it to a handler and takes the answer
// back: request head and a body read as it arrives, answer head and a body pulled as the
// connection can send it.
//
// Everything here lives on the task of the connection that carries the exchange: a
// handler, its request body and its answer body are used from that task only.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grpc/h2/grpc_status.hpp"

namespace tolv::grpc::h2 {

// What the facility attaches to each request.
struct RequestExtensions {
  // Numbered from 1 per server.
  std::uint64_t connection_id = 0;
  // The peer as the byte stream names it ("127.0.0.1:50412"); may be empty.
  std::string peer;
};

// One step of a request body.
struct BodyData {
  std::vector<std::uint8_t> bytes;
};
struct BodyEnd {
  // Trailer fields, empty when the body ended without them.
  Metadata trailers;
};
// A read failure of the transport.
struct BodyFailure {
  Status status;
};
using BodyChunk = std::variant<BodyData, BodyEnd, BodyFailure>;

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next data, the end (with the trailers) or a failure; waits while nothing has
  // arrived. After the end or a failure it keeps answering the same. Cancellable.
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
};

struct HttpRequest {
  std::string method;
  // The request target's path without its query; "/" when empty.
  std::string path;
  std::string authority;
  std::string scheme;
  // Regular header fields (lower-case names) in arrival order; no pseudo-headers.
  Metadata headers;
  RequestExtensions extensions;
  // Null when the request has no body to read.
  std::unique_ptr<RequestBody> body;
};

// One step of an answer body, as the facility pulls it.
struct PullPending {};  // nothing now: await ready(), then pull again
struct PullData {
  // Valid until the next pull or the body's destruction.
  std::span<const std::uint8_t> bytes;
};
struct PullTrailers {
  Metadata fields;  // the last step: the answer ends with these trailer fields
};
struct PullEnd {};  // the last step: the answer ends without trailer fields
using BodyPull = std::variant<PullPending, PullData, PullTrailers, PullEnd>;

class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Never waits. Called only when the connection can send more.
  virtual BodyPull pull() = 0;
  // Completes once pull() may give more than PullPending (early completion is allowed).
  // Must honour asio cancellation: the facility cancels it when the stream goes away.
  virtual boost::asio::awaitable<void> ready() = 0;
};

struct HttpResponse {
  int status = 200;
  Metadata headers;
  // Null: the head ends the exchange (no body, no trailers).
  std::unique_ptr<ResponseBody> body;
};

}  // namespace tolv::grpc::h2
