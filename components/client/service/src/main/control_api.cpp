/*
 * Holds the local control endpoint open. serve_local_control_api listens on a TCP or Unix-socket
 * endpoint, and accept_until_cancelled then accepts connections and drops them until shutdown is
 * cancelled. open_and_listen runs the socket setup steps and reports the first failure. os_failure
 * turns an OS error into an ErrorChain with a context line and an "(os error N)" cause. Other
 * endpoint kinds fail at once, and a Unix socket's file is removed once serving ends.
 */
#include "main/control_api.hpp"

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tolv::main {
namespace {

namespace asio = boost::asio;

util::ErrorChain os_failure(std::string context, const boost::system::error_code& ec) {
  return util::ErrorChain(std::move(context),
                          util::ErrorChain(fmt::format("{} (os error {})", ec.message(), ec.value())));
}

util::ErrorChain listen_failure(const grpc::LocalControlEndpoint& endpoint, const boost::system::error_code& ec) {
  return os_failure(
      fmt::format("failed to listen on local control endpoint {}", grpc::format_local_control_endpoint(endpoint)), ec);
}

// These errors end only one accept attempt and the loop accepts again. Any other accept error ends
// serving with that error.
bool accept_error_is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

template <class Acceptor>
asio::awaitable<ServeResult> accept_until_cancelled(Acceptor& acceptor, const rt::CancellationToken& shutdown,
                                                    const grpc::LocalControlEndpoint& endpoint) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The awaitable || races the accept against cancellation. The first to finish wins, the other
    // operation is cancelled, and the variant index says which one won.
    auto next = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) || shutdown.cancelled());
    // Index 1 means shutdown fired, which counts as success.
    if (next.index() == 1) co_return ServeResult();
    auto& [ec, connection] = std::get<0>(next);
    if (!ec) continue;  // the connection closes as it goes out of scope
    if (accept_error_is_transient(ec)) continue;
    co_return std::unexpected(os_failure(
        fmt::format("failed to accept on local control endpoint {}", grpc::format_local_control_endpoint(endpoint)),
        ec));
  }
}

// An IPv4 address uses its first four octets. Otherwise the octets are copied into a v6 address
// that keeps the scope id.
asio::ip::tcp::endpoint asio_endpoint(const grpc::SocketAddress& address) {
  if (address.is_v4()) {
    const asio::ip::address_v4::bytes_type bytes{address.octets[0], address.octets[1], address.octets[2],
                                                 address.octets[3]};
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy(address.octets.begin(), address.octets.end(), bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

template <class Acceptor, class Endpoint>
boost::system::error_code open_and_listen(Acceptor& acceptor, const Endpoint& where, bool reuse_address) {
  // Each step runs only if the earlier ones succeeded, so the code returned is the first failure,
  // or empty once the acceptor is listening.
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
  // Lets a restart bind while old connections linger; another listener still refuses.
  if (!ec && reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

asio::awaitable<ServeResult> serve_local_control_api(std::shared_ptr<ControlApiContext> /*service*/,
                                                     grpc::LocalControlEndpoint endpoint,
                                                     rt::CancellationToken shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  if (const auto* tcp = endpoint.tcp()) {
    asio::ip::tcp::acceptor acceptor(ex);
    // Address reuse is requested only for TCP.
    if (auto ec = open_and_listen(acceptor, asio_endpoint(tcp->address), true)) {
      co_return std::unexpected(listen_failure(endpoint, ec));
    }
    co_return co_await accept_until_cancelled(acceptor, shutdown, endpoint);
  }
  if (const auto* unix_socket = endpoint.unix_socket()) {
    asio::local::stream_protocol::acceptor acceptor(ex);
    if (auto ec = open_and_listen(acceptor, asio::local::stream_protocol::endpoint(unix_socket->path), false)) {
      co_return std::unexpected(listen_failure(endpoint, ec));
    }
    ServeResult served = co_await accept_until_cancelled(acceptor, shutdown, endpoint);
    // The socket file is removed whatever the result. A removal error is ignored so that it cannot
    // turn a served result into a failure.
    acceptor.close();
    std::error_code ignored;
    std::filesystem::remove(unix_socket->path, ignored);
    co_return served;
  }
  // An endpoint that is neither TCP nor a Unix socket, such as a named pipe, fails here without
  // listening.
  co_return std::unexpected(util::ErrorChain(fmt::format("failed to listen on local control endpoint {}",
                                                         grpc::format_local_control_endpoint(endpoint)),
                                             util::ErrorChain("named-pipe endpoints are not available on this system")));
}

}  // namespace tolv::main
