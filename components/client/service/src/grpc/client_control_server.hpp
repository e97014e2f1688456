#pragma once
// `ClientControlServer`: the router of the local control API. It matches a request's
// path against the 58 method paths "/corvan.client.control.v1.ClientControl/<Method>"
// (exactly, case-sensitively) and returns that method's handler, which reads and decodes
// the request, calls the method's operation on the shared `ClientControl` once and
// answers its reply, its item stream or its status. Any other path gets the
// unknown-method answer ("grpc-status" "12", no body) with the body unread.
//
//   ClientControlServer router(service);
//   http2.mount(std::string(ClientControlServer::kServicePrefix), router.handler());

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "grpc/client_control.hpp"
#include "grpc/h2/grpc_call.hpp"
#include "grpc/h2/http2_server.hpp"
#include "grpc/h2/http_message.hpp"
#include "grpc/h2/router.hpp"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace tolv::grpc {

enum class MethodKind : std::uint8_t { kUnary, kServerStreaming };

struct MethodInfo {
  std::string_view name;  // "GetCoreInfo"
  std::string_view path;  // "/corvan.client.control.v1.ClientControl/GetCoreInfo"
  MethodKind kind;
  // The request message and the reply (or stream item) message.
  const google::protobuf::Descriptor* (*request_type)();
  const google::protobuf::Descriptor* (*reply_type)();
};

// The 58 methods in the order of the service definition.
std::span<const MethodInfo> client_control_methods();

class ClientControlServer {
 public:
  static constexpr std::string_view kServicePrefix = "/corvan.client.control.v1.ClientControl/";

  // What each call of a method gets: the shared service and the size limits.
  struct CallContext {
    std::shared_ptr<ClientControl> service;
    h2::CallSettings settings;
  };

  // Both size limits unset: requests of at most 4194304 bytes, answers bounded only by the
  // length prefix.
  explicit ClientControlServer(std::shared_ptr<ClientControl> service,
                               h2::CallSettings settings = {});

  // The computation that answers `request` (not started yet); it never fails.
  boost::asio::awaitable<h2::HttpResponse> call(h2::HttpRequest request) const;

  // call() as a handler to mount on the HTTP/2 facility; shares the service.
  h2::Http2Handler handler() const;

  const std::shared_ptr<ClientControl>& service() const { return router_.context().service; }

 private:
  h2::Router<CallContext> router_;
};

}  // namespace tolv::grpc
