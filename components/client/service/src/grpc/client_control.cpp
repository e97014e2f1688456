/*
 * Gives every ClientControl operation its default body. The methods include file expands each
 * entry through TOLV_CC_UNARY or TOLV_CC_STREAM into a coroutine that answers kUnimplemented, with
 * the stringized method name in "<Method> is not available yet"; overrides replace these defaults.
 */
#include "grpc/client_control.hpp"

#include <fmt/format.h>

#include "corvan_client_control_v1.pb.h"

namespace tolv::grpc {

namespace {

std::unexpected<Status> not_available(std::string_view method) {
  return status_error(StatusCode::kUnimplemented, fmt::format("{} is not available yet", method));
}

}  // namespace

ClientControl::~ClientControl() = default;

// The request parameter is left unnamed because the default body ignores it. The coroutine has no
// await, so it completes with the error on its first resume.
#define TOLV_CC_UNARY(Method, operation, RequestType, ReplyType)                        \
  boost::asio::awaitable<UnaryResult<ReplyType>> ClientControl::operation(             \
      Request<RequestType> /*request*/) {                                               \
    co_return not_available(#Method);                                                   \
  }
#define TOLV_CC_STREAM(Method, operation, RequestType, ItemType)                        \
  boost::asio::awaitable<StreamResult<ItemType>> ClientControl::operation(             \
      Request<RequestType> /*request*/) {                                               \
    co_return not_available(#Method);                                                   \
  }
#include "grpc/client_control_methods.inc"

}  // namespace tolv::grpc
