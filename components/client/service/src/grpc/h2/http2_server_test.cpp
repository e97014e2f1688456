// The facility's life cycle as the listener drives it (graceful shutdown and close), and
// the limits that bound what one peer can make it hold.

#include "grpc/h2/http2_server.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <google/protobuf/empty.pb.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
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

class Http2ServerFixture : public ::testing::Test {
 protected:
  explicit Http2ServerFixture(Http2Limits limits = {})
      : server_(runtime_.executor(), limits),
        acceptor_(accept_strand_,
                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    server_.mount(std::string(kPrefix), [held = held_](HttpRequest request) {
      return held_call(held, std::move(request));
    });
    asio::co_spawn(accept_strand_, accept_loop(acceptor_, server_), asio::detached);
    runtime_.start();
  }

  ~Http2ServerFixture() override {
    asio::post(accept_strand_, [this] { acceptor_.close(); });
    server_.close();
    rt::block_on(runtime_.executor(), server_.wait_idle());
    runtime_.stop();
    runtime_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // A call that only the release (or a dropped connection) ends.
  std::int32_t start_waiting_call(testing::H2BenchClient& client) {
    const std::int32_t before = held_->waiting;
    const std::int32_t id = client.open(kStart, kEmptyFrame);
    for (int i = 0; i < 1000 && held_->waiting == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(held_->waiting, before + 1);
    return id;
  }

  rt::Runtime runtime_{2};
  std::shared_ptr<HeldCalls> held_ = std::make_shared<HeldCalls>();
  Http2Server server_;
  // The acceptor is used from this strand only.
  asio::any_io_executor accept_strand_ = asio::make_strand(runtime_.executor());
  asio::ip::tcp::acceptor acceptor_;
};

using Http2ServerLife = Http2ServerFixture;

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

// Small limits, so that a test reaches them with a few calls.
class Http2ServerLimits : public Http2ServerFixture {
 protected:
  static constexpr Http2Limits kLimits{
      .max_concurrent_streams = 3, .max_header_list_size = 1024, .handshake_timeout = 300ms};
  Http2ServerLimits() : Http2ServerFixture(kLimits) {}
};

TEST_F(Http2ServerLimits, AnnouncesItsLimits) {
  testing::H2BenchClient client(port());
  client.read_for(500ms);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 3u);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 1024u);
}

TEST_F(Http2ServerLimits, StreamOverTheLimitIsRefusedAndTheConnectionGoesOn) {
  // The client sends before it has read the limit, as a peer that ignores it would.
  testing::H2BenchClient client(port(), 65535, 1000);
  std::vector<std::int32_t> held;
  for (int i = 0; i < 3; ++i) held.push_back(start_waiting_call(client));
  const std::int32_t over = client.open(kStart, kEmptyFrame);
  ASSERT_TRUE(client.wait_closed(over, 10s));
  EXPECT_EQ(client.error_code(over), static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(held_->waiting, 3);

  held_->release.cancel();
  for (const std::int32_t id : held) {
    std::string status;
    ASSERT_TRUE(client.wait_closed(id, 10s, &status));
    EXPECT_EQ(status, "0");
  }
  EXPECT_EQ(client.unary(kStart, kEmptyFrame), "0");
  EXPECT_FALSE(client.connection_closed());
}

TEST_F(Http2ServerLimits, HeadOverTheListSizeIsAnswered431Unread) {
  testing::H2BenchClient client(port());
  held_->release.cancel();
  struct Case {
    std::size_t padding;
    std::string http_status;
  };
  // The list counts names and values plus 32 per field: the pseudo-headers and the two
  // others take 292 of the 1024.
  for (const Case& c : {Case{600, "200"}, Case{800, "431"}, Case{5000, "431"}}) {
    const std::int32_t id = client.open(kStart, kEmptyFrame, {{"x-padding", std::string(c.padding, 'p')}});
    ASSERT_TRUE(client.wait_closed(id, 10s)) << c.padding;
    EXPECT_EQ(client.http_status(id), c.http_status) << c.padding;
  }
  EXPECT_EQ(client.unary(kStart, kEmptyFrame), "0");
  EXPECT_FALSE(client.connection_closed());
}

TEST_F(Http2ServerLimits, ConnectionWithoutAHandshakeInTimeIsClosed) {
  testing::H2BenchClient served(port());
  asio::io_context io;
  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port());
  struct Case {
    const char* label;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"half the preface", "PRI * HTTP/2.0\r\n"},
      // The preface alone: a SETTINGS frame must follow it.
      {"preface without SETTINGS", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
  for (const Case& c : cases) {
    asio::ip::tcp::socket socket(io);
    socket.connect(endpoint);
    asio::write(socket, asio::buffer(c.sent));
    socket.non_blocking(false);
    // A read that ends means the server closed; the receive time-out only catches a
    // server that never does.
    const timeval wait{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    boost::system::error_code ec;
    std::size_t n = 0;
    do {
      n = socket.read_some(asio::buffer(&byte, 1), ec);
    } while (!ec && n > 0);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << c.label << ": " << ec.message();
  }
  // The handshaken connection outlived the time-out.
  held_->release.cancel();
  EXPECT_EQ(served.unary(kStart, kEmptyFrame), "0");
}

}  // namespace
}  // namespace tolv::grpc::h2
