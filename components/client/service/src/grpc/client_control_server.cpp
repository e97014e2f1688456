#include "grpc/client_control_server.hpp"

#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvan_client_control_v1.pb.h"

namespace tolv::grpc {

namespace asio = boost::asio;

namespace {

using HandlerFn = asio::awaitable<HttpResponse> (*)(std::shared_ptr<ClientControl>, CallSettings,
                                                    HttpRequest);

// A typed item stream as the streaming answer polls it.
template <class T>
class TypedMessageStream final : public MessageStream {
 public:
  explicit TypedMessageStream(std::unique_ptr<ItemStream<T>> stream) : stream_(std::move(stream)) {}

  Poll poll() override {
    Poll poll;
    if (!stream_) {
      poll.kind = Poll::Kind::kEnd;
      return poll;
    }
    StreamPoll<T> next = stream_->poll_next();
    if (auto* item = std::get_if<T>(&next)) {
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
  T current_;
};

// The handler of a unary method: request steps, one call of the operation, the answer.
template <class Req, class Resp, auto Operation>
asio::awaitable<HttpResponse> unary_method_handler(std::shared_ptr<ClientControl> service,
                                                   CallSettings settings, HttpRequest request) {
  Req message;
  auto metadata = co_await read_call_request(request, settings, message);
  if (!metadata) co_return status_response(metadata.error());

  // The service-call step holds a reference of its own while the operation runs.
  // Passed as a named value: GCC 12 destroys a temporary argument of a coroutine twice.
  Request<Req> call_request{std::move(*metadata), std::move(message), std::move(request.extensions)};
  std::shared_ptr<ClientControl> call_ref = service;
  UnaryResult<Resp> outcome = co_await ((*call_ref).*Operation)(std::move(call_request));
  call_ref.reset();

  if (!outcome) co_return status_response(outcome.error());
  co_return unary_response(std::move(outcome->metadata),
                           std::make_unique<Resp>(std::move(outcome->message)), settings);
}

// The handler of a server-streaming method: as unary up to the operation, then its items.
template <class Req, class Item, auto Operation>
asio::awaitable<HttpResponse> streaming_method_handler(std::shared_ptr<ClientControl> service,
                                                       CallSettings settings,
                                                       HttpRequest request) {
  Req message;
  auto metadata = co_await read_call_request(request, settings, message);
  if (!metadata) co_return status_response(metadata.error());

  // Passed as a named value: GCC 12 destroys a temporary argument of a coroutine twice.
  Request<Req> call_request{std::move(*metadata), std::move(message), std::move(request.extensions)};
  std::shared_ptr<ClientControl> call_ref = service;
  StreamResult<Item> outcome = co_await ((*call_ref).*Operation)(std::move(call_request));
  call_ref.reset();

  if (!outcome) co_return status_response(outcome.error());
  co_return streaming_response(
      std::move(outcome->metadata),
      std::make_unique<TypedMessageStream<Item>>(std::move(outcome->stream)), settings);
}

#define TOLV_CC_PATH(Method) "/corvan.client.control.v1.ClientControl/" #Method

constexpr MethodInfo kMethods[] = {
#define TOLV_CC_UNARY(Method, operation, RequestType, ReplyType) \
  {#Method, TOLV_CC_PATH(Method), MethodKind::kUnary, &RequestType::descriptor, \
   &ReplyType::descriptor},
#define TOLV_CC_STREAM(Method, operation, RequestType, ItemType) \
  {#Method, TOLV_CC_PATH(Method), MethodKind::kServerStreaming, &RequestType::descriptor, \
   &ItemType::descriptor},
#include "grpc/client_control_methods.inc"
};

const HandlerFn kHandlers[] = {
#define TOLV_CC_UNARY(Method, operation, RequestType, ReplyType) \
  &unary_method_handler<RequestType, ReplyType, &ClientControl::operation>,
#define TOLV_CC_STREAM(Method, operation, RequestType, ItemType) \
  &streaming_method_handler<RequestType, ItemType, &ClientControl::operation>,
#include "grpc/client_control_methods.inc"
};

static_assert(std::size(kMethods) == 58);
static_assert(std::size(kHandlers) == std::size(kMethods));

#undef TOLV_CC_PATH

HandlerFn find_handler(std::string_view path) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, HandlerFn>();
    for (std::size_t i = 0; i < std::size(kMethods); ++i) map->emplace(kMethods[i].path, kHandlers[i]);
    return map;
  }();
  const auto it = index->find(path);
  return it == index->end() ? nullptr : it->second;
}

asio::awaitable<HttpResponse> unknown_method() { co_return unknown_method_response(); }

// Picks the handler; an unknown path releases the request (and its body) unread.
asio::awaitable<HttpResponse> route(const std::shared_ptr<ClientControl>& service,
                                    const CallSettings& settings, HttpRequest request) {
  const HandlerFn handler = find_handler(request.path);
  if (handler == nullptr) return unknown_method();
  return handler(service, settings, std::move(request));
}

}  // namespace

std::span<const MethodInfo> client_control_methods() { return kMethods; }

ClientControlServer::ClientControlServer(std::shared_ptr<ClientControl> service,
                                         CallSettings settings)
    : service_(std::move(service)), settings_(settings) {}

asio::awaitable<HttpResponse> ClientControlServer::call(HttpRequest request) const {
  return route(service_, settings_, std::move(request));
}

Http2Handler ClientControlServer::handler() const {
  return [service = service_, settings = settings_](HttpRequest request) {
    return route(service, settings, std::move(request));
  };
}

}  // namespace tolv::grpc
