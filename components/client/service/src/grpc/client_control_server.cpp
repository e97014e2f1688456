/*
 * Builds the control API's routing from one method list: including client_control_methods.inc
 * twice, under different macro definitions, yields a table of method metadata and a table of
 * routes in the same order. Each route pairs a method path with a handler template bound to one
 * ClientControl member function. A handler decodes the request, awaits that operation on the
 * shared service, then answers with a status, a single reply or an item stream.
 * ClientControlServer hands every route one CallContext holding the service and call settings, and
 * exposes the router as a callable and as an HTTP/2 handler.
 */
#include "grpc/client_control_server.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include "corvan_client_control_v1.pb.h"

namespace tolv::grpc {

namespace asio = boost::asio;

namespace {

using h2::CallSettings;
using h2::HttpRequest;
using h2::HttpResponse;
using h2::MessageStream;
using CallContext = ClientControlServer::CallContext;
using Route = h2::Router<CallContext>::Route;

// A typed item stream as the streaming answer polls it.
template <class T>
class TypedMessageStream final : public MessageStream {
 public:
  // A null stream is allowed: poll then reports the end at once and ready returns immediately.
  explicit TypedMessageStream(std::unique_ptr<ItemStream<T>> stream) : stream_(std::move(stream)) {}

  Poll poll() override {
    Poll poll;
    if (!stream_) {
      poll.kind = Poll::Kind::kEnd;
      return poll;
    }
    // Each outcome of the underlying stream maps to one Poll kind: an item, the stream's end, or a
    // status that ends the call.
    StreamPoll<T> next = stream_->poll_next();
    if (auto* item = std::get_if<T>(&next)) {
      // The item is moved into the member so the pointer in poll.item outlives this call; the next
      // item overwrites it.
      current_ = std::move(*item);
      poll.kind = Poll::Kind::kItem;
      poll.item = &current_;
    } else if (std::holds_alternative<StreamEnd>(next)) {
      poll.kind = Poll::Kind::kEnd;
    } else if (auto* status = std::get_if<Status>(&next)) {
      poll.kind = Poll::Kind::kStatus;
      poll.status = std::move(*status);
    }
    return poll;
  }

  asio::awaitable<void> ready() override {
    if (stream_) co_await stream_->ready();
  }

 private:
  std::unique_ptr<ItemStream<T>> stream_;
  // Holds only the latest item, so T must be default-constructible.
  T current_;
};

// The handler of a unary method: request steps, one call of the operation, the answer.
template <class Req, class Resp, auto Operation>
asio::awaitable<HttpResponse> unary_method_handler(CallContext context, HttpRequest request) {
  Req message;
  auto metadata = co_await h2::read_call_request(request, context.settings, message);
  // A request that fails to read answers with its error status, and the operation is never called.
  if (!metadata) co_return h2::status_response(metadata.error());

  // The service-call step holds a reference of its own while the operation runs.
  // Passed as a named value: GCC 12 destroys a temporary argument of a coroutine twice.
  Request<Req> call_request{std::move(*metadata), std::move(message), std::move(request.extensions)};
  std::shared_ptr<ClientControl> call_ref = context.service;
  UnaryResult<Resp> outcome = co_await ((*call_ref).*Operation)(std::move(call_request));
  // Dropping the reference here means the service is not kept alive while the reply is sent.
  call_ref.reset();

  // An operation error becomes a status-only reply; a success is moved into a heap message owned
  // by the reply.
  if (!outcome) co_return h2::status_response(outcome.error());
  co_return h2::unary_response(std::move(outcome->metadata),
                               std::make_unique<Resp>(std::move(outcome->message)),
                               context.settings);
}

// The handler of a server-streaming method: as unary up to the operation, then its items.
template <class Req, class Item, auto Operation>
asio::awaitable<HttpResponse> streaming_method_handler(CallContext context, HttpRequest request) {
  Req message;
  auto metadata = co_await h2::read_call_request(request, context.settings, message);
  if (!metadata) co_return h2::status_response(metadata.error());

  // Passed as a named value: GCC 12 destroys a temporary argument of a coroutine twice.
  Request<Req> call_request{std::move(*metadata), std::move(message), std::move(request.extensions)};
  std::shared_ptr<ClientControl> call_ref = context.service;
  StreamResult<Item> outcome = co_await ((*call_ref).*Operation)(std::move(call_request));
  call_ref.reset();

  // Errors before any item end the call with a status only; otherwise the typed stream is wrapped
  // so the response can poll it.
  if (!outcome) co_return h2::status_response(outcome.error());
  co_return h2::streaming_response(
      std::move(outcome->metadata),
      std::make_unique<TypedMessageStream<Item>>(std::move(outcome->stream)), context.settings);
}

// Stringizes the method name onto the service prefix, so TOLV_CC_PATH(GetCoreInfo) gives
// "/corvan.client.control.v1.ClientControl/GetCoreInfo".
#define TOLV_CC_PATH(Method) "/corvan.client.control.v1.ClientControl/" #Method

// One row per entry of the method list, carrying the protobuf descriptors of the request and of
// the reply or item type.
constexpr MethodInfo kMethods[] = {
#define TOLV_CC_UNARY(Method, operation, RequestType, ReplyType) \
  {#Method, TOLV_CC_PATH(Method), MethodKind::kUnary, &RequestType::descriptor, \
   &ReplyType::descriptor},
#define TOLV_CC_STREAM(Method, operation, RequestType, ItemType) \
  {#Method, TOLV_CC_PATH(Method), MethodKind::kServerStreaming, &RequestType::descriptor, \
   &ItemType::descriptor},
#include "grpc/client_control_methods.inc"
};

// Built from the same list as kMethods, so row n of each names the same method.
constexpr Route kRoutes[] = {
#define TOLV_CC_UNARY(Method, operation, RequestType, ReplyType) \
  {TOLV_CC_PATH(Method), &unary_method_handler<RequestType, ReplyType, &ClientControl::operation>},
#define TOLV_CC_STREAM(Method, operation, RequestType, ItemType) \
  {TOLV_CC_PATH(Method), \
   &streaming_method_handler<RequestType, ItemType, &ClientControl::operation>},
#include "grpc/client_control_methods.inc"
};

// Fixes the method count: adding or removing an entry in the list breaks the build until this
// number is updated.
static_assert(std::size(kMethods) == 58);
static_assert(std::size(kRoutes) == std::size(kMethods));

#undef TOLV_CC_PATH

}  // namespace

// A view of the static table, valid for the whole program.
std::span<const MethodInfo> client_control_methods() { return kMethods; }

// Every route receives this one context, which holds the shared service and the settings used for
// reading requests and building replies.
ClientControlServer::ClientControlServer(std::shared_ptr<ClientControl> service,
                                         CallSettings settings)
    : router_(kRoutes, CallContext{std::move(service), settings}) {}

asio::awaitable<HttpResponse> ClientControlServer::call(HttpRequest request) const {
  return router_.call(std::move(request));
}

// The form Http2Server::mount takes, as the benchmarks mount it under kServicePrefix.
h2::Http2Handler ClientControlServer::handler() const { return router_.handler(); }

}  // namespace tolv::grpc
