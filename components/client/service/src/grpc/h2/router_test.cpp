/*
 * Tests that a Router built from a route table hands a request to a method only when its path
 * matches a route byte for byte, and answers anything else with grpc-status 12. In both cases the
 * request body is never read. Each method answers a not-found status whose message names the
 * method and the Service it was given, so the grpc-message shows which method ran with which
 * context. A second test checks that a handler taken from a router keeps working after the router
 * is gone.
 */
#include "grpc/h2/router.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc/h2/grpc_call.hpp"
#include "grpc/h2/tests/call_test_support.hpp"

namespace tolv::grpc::h2 {
namespace {

using testing::chunks;
using testing::field;
using testing::frame;
using testing::read_answer;
using testing::run;

struct Service {
  std::string name;
};

// Each method answers a status that names the method and the context it ran with.
boost::asio::awaitable<HttpResponse> first(Service service, HttpRequest /*request*/) {
  co_return status_response(Status(StatusCode::kNotFound, service.name + ":first"));
}
boost::asio::awaitable<HttpResponse> second(Service service, HttpRequest /*request*/) {
  co_return status_response(Status(StatusCode::kNotFound, service.name + ":second"));
}
boost::asio::awaitable<HttpResponse> shadowed(Service service, HttpRequest /*request*/) {
  co_return status_response(Status(StatusCode::kNotFound, service.name + ":shadowed"));
}

// The third entry repeats the first path, and the test expects "svc:first" for it, so the earlier
// entry wins on a duplicate path.
constexpr Router<Service>::Route kRoutes[] = {
    {"/pkg.Svc/First", &first},
    {"/pkg.Svc/Second", &second},
    {"/pkg.Svc/First", &shadowed},
};

// The body holds one empty framed message and its end. `reads` counts each next() call, so the
// test can prove the body was never pulled.
HttpRequest make_request(std::string path, int* reads) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = std::make_unique<testing::ScriptedBody>(chunks({frame("")}), reads);
  return request;
}

TEST(Router, ExactPathsReachTheirMethodAndOthersGetStatusTwelveUnread) {
  struct Case {
    std::string path;
    std::optional<std::string> message;  // nullopt: the unknown-method answer
  };
  // The misses differ from a route only by letter case, a trailing slash, one letter fewer or one
  // letter more, or a missing method part.
  const std::vector<Case> cases = {
      {"/pkg.Svc/First", "svc:first"},
      {"/pkg.Svc/Second", "svc:second"},
      {"/pkg.Svc/first", std::nullopt},
      {"/pkg.svc/First", std::nullopt},
      {"/pkg.Svc/First/", std::nullopt},
      {"/pkg.Svc/Firs", std::nullopt},
      {"/pkg.Svc/FirstX", std::nullopt},
      {"/pkg.Svc/", std::nullopt},
      {"/", std::nullopt},
  };
  const Router<Service> router(kRoutes, Service{"svc"});
  for (const Case& c : cases) {
    int reads = 0;
    const testing::Answer a = read_answer(run(router.call(make_request(c.path, &reads))));
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_FALSE(a.has_body) << c.path;
    // Zero reads is expected for routed paths too, because the methods ignore their request.
    EXPECT_EQ(reads, 0) << c.path;
    if (c.message) {
      EXPECT_EQ(field(a.headers, "grpc-status"), "5") << c.path;
      EXPECT_EQ(field(a.headers, "grpc-message"), c.message) << c.path;
    } else {
      // The unknown-method answer must carry exactly these two headers, in this order, with no
      // body.
      EXPECT_EQ(a.headers, (Metadata{{"grpc-status", "12"}, {"content-type", "application/grpc"}}))
          << c.path;
    }
  }
}

TEST(Router, MountedHandlerOutlivesTheRouter) {
  Http2Handler handler;
  {
    const Router<Service> router(kRoutes, Service{"kept"});
    // The handler is copied out of the scope, so it must not depend on the router object staying
    // alive.
    handler = router.handler();
  }
  int reads = 0;
  const testing::Answer a = read_answer(run(handler(make_request("/pkg.Svc/Second", &reads))));
  EXPECT_EQ(field(a.headers, "grpc-message"), "kept:second");
}

}  // namespace
}  // namespace tolv::grpc::h2
