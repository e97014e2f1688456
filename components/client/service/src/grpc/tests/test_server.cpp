// The ClientControl router over the HTTP/2 facility with the fake service, on a loopback
// port that the OS picks, for the Python interoperability tests.
//
//   tolv_grpc_test_server [--churn-hz N]
//
// Prints "port <n>" once it accepts. The fake's Shutdown method drains the server
// gracefully (as the service does on its shutdown token) and then prints "drained".
// Ends when its standard input closes.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "grpc/client_control_server.hpp"
#include "grpc/h2/asio_byte_stream.hpp"
#include "grpc/h2/http2_server.hpp"
#include "grpc/tests/fake_control.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace asio = boost::asio;
using tolv::grpc::ClientControlServer;
using tolv::grpc::h2::Http2Server;

namespace {

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Http2Server& server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    server.serve(tolv::grpc::h2::make_tcp_byte_stream(std::move(socket)));
  }
}

asio::awaitable<void> drain_on_shutdown(tolv::rt::CancellationToken token,
                                        asio::ip::tcp::acceptor& acceptor, Http2Server& server) {
  co_await token.cancelled();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  server.shutdown();
  co_await server.wait_idle();
  std::cout << "drained" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned churn_hz = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--churn-hz" && i + 1 < argc) {
      churn_hz = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::cerr << "usage: tolv_grpc_test_server [--churn-hz N]\n";
      return 2;
    }
  }

  tolv::rt::Runtime runtime(2);
  auto fake = std::make_shared<tolv::grpc::testing::FakeControl>(runtime.executor());
  fake->start_churn(churn_hz);
  ClientControlServer router(fake);
  Http2Server server(runtime.executor());
  server.mount(std::string(ClientControlServer::kServicePrefix), router.handler());

  // The acceptor is used from one strand only.
  const asio::any_io_executor accept_strand = asio::make_strand(runtime.executor());
  asio::ip::tcp::acceptor acceptor(
      accept_strand, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(accept_strand, accept_loop(acceptor, server), asio::detached);
  auto drain = tolv::rt::spawn(accept_strand, "drain",
                               drain_on_shutdown(fake->shutdown_token(), acceptor, server));
  const auto port = acceptor.local_endpoint().port();
  runtime.start();
  std::cout << "port " << port << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Every task ends before the run-time stops: the drain closes the acceptor, which ends
  // the accept loop.
  server.close();
  fake->shutdown_token().cancel();
  (void)drain.blocking_join();
  runtime.stop();
  runtime.join();
  return 0;
}
