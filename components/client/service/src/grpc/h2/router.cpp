/*
 * Defines the coroutine that Router's dispatch returns for a path with no route.
 */
#include "grpc/h2/router.hpp"

#include "grpc/h2/grpc_call.hpp"

namespace tolv::grpc::h2 {

// The coroutine body runs only when the facility awaits it.
boost::asio::awaitable<HttpResponse> answer_unknown_method() { co_return unknown_method_response(); }

}  // namespace tolv::grpc::h2
