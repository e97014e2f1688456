#pragma once
// Routing by exact path for a service mounted on the HTTP/2 facility. Each path has a
// method that runs with its own copy of the router's context (the service object and the
// call settings, say); any other path gets the unknown-method answer ("grpc-status" "12",
// no body) with the request body unread.
//
//   constexpr Router<Context>::Route kRoutes[] = {{"/pkg.Service/Get", &get}, ...};
//   Router<Context> router(kRoutes, Context{service, settings});
//   http2.mount("/pkg.Service/", router.handler());

#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "grpc/h2/http2_server.hpp"
#include "grpc/h2/http_message.hpp"

namespace tolv::grpc::h2 {

// The unknown-method answer as a computation that has not started.
boost::asio::awaitable<HttpResponse> answer_unknown_method();

template <class Context>
class Router {
 public:
  using Method = boost::asio::awaitable<HttpResponse> (*)(Context, HttpRequest);
  struct Route {
    std::string_view path;
    Method method;
  };

  // Paths match exactly and case-sensitively; the first route of a path wins. The paths'
  // text must outlive the router and its handlers (a static table).
  Router(std::span<const Route> routes, Context context) : context_(std::move(context)) {
    auto index = std::make_shared<Index>();
    for (const Route& route : routes) index->emplace(route.path, route.method);
    index_ = std::move(index);
  }

  // The computation that answers `request` (not started yet); it never fails.
  boost::asio::awaitable<HttpResponse> call(HttpRequest request) const {
    return dispatch(*index_, context_, std::move(request));
  }

  // call() as a handler to mount on the facility; it holds a copy of the context.
  Http2Handler handler() const {
    return [index = index_, context = context_](HttpRequest request) {
      return dispatch(*index, context, std::move(request));
    };
  }

  const Context& context() const { return context_; }

 private:
  using Index = std::unordered_map<std::string_view, Method>;

  // An unknown path releases the request (and its body) unread.
  static boost::asio::awaitable<HttpResponse> dispatch(const Index& index, const Context& context,
                                                       HttpRequest request) {
    const auto it = index.find(request.path);
    if (it == index.end()) return answer_unknown_method();
    return it->second(context, std::move(request));
  }

  std::shared_ptr<const Index> index_;
  Context context_;
};

}  // namespace tolv::grpc::h2
