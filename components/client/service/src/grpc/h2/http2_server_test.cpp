// The facility's life cycle as the listener drives it: graceful shutdown and close.

#include "grpc/h2/http2_server.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "grpc/h2/asio_byte_stream.hpp"
#include "grpc/h2/grpc_call.hpp"
#include "grpc/h2/tests/h2_bench_client.hpp"
#include "rt/cancellation.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace tolv::grpc::h2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "/test.Held/";
const std::string kStart = "/test.Held/Start";
const std::string kEmptyFrame(5, '\0');

// Unary calls that answer only once `release` is cancelled; a stream that goes away drops
// its call at that wait.
struct HeldCalls {
  rt::CancellationToken release;
  std::atomic<std::int32_t> waiting{0};
};

asio::awaitable<HttpResponse> held_call(std::shared_ptr<HeldCalls> held, HttpRequest request) {
  google::protobuf::Empty message;
  auto metadata = co_await read_call_request(request, CallSettings{}, message);
  if (!metadata) co_return status_response(metadata.error());
  struct Waiting {
    explicit Waiting(std::atomic<std::int32_t>& n) : count(n) { ++count; }
    ~Waiting() { --count; }
    std::atomic<std::int32_t>& count;
  } waiting(held->waiting);
  co_await held->release.cancelled();
  co_return unary_response({}, std::make_unique<google::protobuf::Empty>(), CallSettings{});
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Http2Server& server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    server.serve(make_tcp_byte_stream(std::move(socket)));
  }
}

class Http2ServerLife : public ::testing::Test {
 protected:
  Http2ServerLife()
      : server_(runtime_.executor()),
        acceptor_(accept_strand_,
                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    server_.mount(std::string(kPrefix), [held = held_](HttpRequest request) {
      return held_call(held, std::move(request));
    });
    asio::co_spawn(accept_strand_, accept_loop(acceptor_, server_), asio::detached);
    runtime_.start();
  }

  ~Http2ServerLife() override {
    asio::post(accept_strand_, [this] { acceptor_.close(); });
    server_.close();
    rt::block_on(runtime_.executor(), server_.wait_idle());
    runtime_.stop();
    runtime_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // A call that only the release (or a dropped connection) ends.
  std::int32_t start_waiting_call(testing::H2BenchClient& client) {
    const std::int32_t id = client.open(kStart, kEmptyFrame);
    for (int i = 0; i < 1000 && held_->waiting == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(held_->waiting, 1);
    return id;
  }

  rt::Runtime runtime_{2};
  std::shared_ptr<HeldCalls> held_ = std::make_shared<HeldCalls>();
  Http2Server server_;
  // The acceptor is used from this strand only.
  asio::any_io_executor accept_strand_ = asio::make_strand(runtime_.executor());
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(Http2ServerLife, ShutdownLetsTheCallInProgressAnswerThenCloses) {
  testing::H2BenchClient client(port());
  const std::int32_t id = start_waiting_call(client);
  EXPECT_EQ(server_.connection_count(), 1u);

  server_.shutdown();
  held_->release.cancel();  // the waiting call may now answer
  std::string status;
  ASSERT_TRUE(client.wait_closed(id, 10s, &status));
  EXPECT_EQ(status, "0");

  rt::block_on(runtime_.executor(), server_.wait_idle());
  EXPECT_EQ(server_.connection_count(), 0u);
  client.read_for(2s);  // the server has closed its end
  EXPECT_TRUE(client.connection_closed());
}

TEST_F(Http2ServerLife, CloseDropsConnectionsAndTheirCallsAtOnce) {
  testing::H2BenchClient client(port());
  const std::int32_t id = start_waiting_call(client);

  server_.close();
  rt::block_on(runtime_.executor(), server_.wait_idle());
  EXPECT_FALSE(client.wait_closed(id, 5s));
  EXPECT_TRUE(client.connection_closed());
  for (int i = 0; i < 1000 && held_->waiting != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held_->waiting, 0);

  // Nothing is served after close: the connection ends at once (the client may see
  // that already when it sends its preface).
  bool closed = false;
  try {
    testing::H2BenchClient late(port());
    late.read_for(2s);
    closed = late.connection_closed();
  } catch (const std::runtime_error&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tolv::grpc::h2
