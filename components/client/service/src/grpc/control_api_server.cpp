/*
 * Binds the control endpoint, either a TCP address or a local Unix socket, and runs an accept loop
 * that hands each admitted connection to an HTTP/2 server routing ClientControl calls, until the
 * shutdown token is cancelled. serve_local_control_api chooses the listener kind, turns setup
 * failures into ControlServerError, then awaits serve_connections, which works with either
 * TcpListener or UnixListener. Accept failures are logged and, when the backoff asks for it,
 * paused on a timer. A cancelled token closes the listener and drains the connections; cancelling
 * the awaiting coroutine instead closes everything at once by throwing operation_aborted.
 */
#include "grpc/control_api_server.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "grpc/client_control_server.hpp"
#include "grpc/h2/asio_byte_stream.hpp"
#include "grpc/h2/http2_server.hpp"
#include "grpc/peer_check.hpp"
#include "grpc/unix_listener.hpp"
#include "logging/log.hpp"
#include "util/accept_backoff.hpp"

namespace tolv::grpc {

namespace asio = boost::asio;

// Builds a two-level chain: the display is "transport error" and the cause is the OS text. The
// tests expect the joined message "transport error: Address already in use (os error 98)".
ControlServerError ControlServerError::transport(OsError os) {
  util::ErrorChain chain("transport error", util::ErrorChain(os.text));
  return ControlServerError(Kind::kTransport, std::move(os), std::move(chain));
}

// A single-level chain whose display is the OS text itself, with no cause.
ControlServerError ControlServerError::io(OsError os) {
  util::ErrorChain chain(os.text);
  return ControlServerError(Kind::kIo, std::move(os), std::move(chain));
}

// Carries no OS error and no cause; the message is built only from endpoint_kind.
ControlServerError ControlServerError::unsupported_platform(std::string_view endpoint_kind) {
  return ControlServerError(
      Kind::kUnsupportedPlatform, std::nullopt,
      util::ErrorChain(fmt::format("{} local control endpoints are unavailable on this platform",
                                   endpoint_kind)));
}

std::string_view ControlServerError::kind_name() const {
  switch (kind_) {
    case Kind::kTransport:
      return "Transport";
    case Kind::kIo:
      return "Io";
    case Kind::kUnsupportedPlatform:
      return "UnsupportedPlatform";
  }
  // Reached only for a value outside the three enumerators; such a value reports as "Io".
  return "Io";
}

namespace {

// The facility's own events; the service's targets stay quiet, but for running out of
// descriptors, which an operator has to see.
constexpr std::string_view kLogTarget = "tolv_grpc::server";
constexpr std::string_view kServiceLogTarget = "tolv_service::grpc";
// Used for both the TCP listen and the Unix bind.
constexpr int kListenBacklog = 128;

using h2::Http2Server;
using Accepted = std::expected<std::unique_ptr<h2::ByteStream>, boost::system::error_code>;

std::string accept_error_text(const boost::system::error_code& ec) {
  return os_error_of(ec).text;
}

// These errors concern a single connection or a retryable call, and note_accept_failure logs them
// only at debug. Any other code also gets a trace line.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::timed_out ||
         ec == asio::error::interrupted;
}

void note_accept_failure(const boost::system::error_code& ec) {
  const std::string text = accept_error_text(ec);
  TOLV_DEBUG(kLogTarget, "accept error", {{"error", text}});
  if (!is_transient_accept_error(ec)) {
    TOLV_TRACE(kLogTarget, fmt::format("error accepting connection: {}", text));
  }
}

// Connections run on the pool beneath the caller's strand, one strand each.
asio::any_io_executor pool_executor(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  // An executor that is a strand over the io_context, or a strand over any_io_executor, is
  // unwrapped to the executor beneath it. Anything else is returned as given.
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

// A v4 address keeps only octets and port; a v6 address also carries its scope id, so link-local
// addresses keep their interface.
asio::ip::tcp::endpoint tcp_endpoint(const util::SocketAddress& address) {
  if (address.is_v4()) return {asio::ip::address_v4(address.v4_octets()), address.port()};
  return {asio::ip::address_v6(address.v6_octets(), address.scope_id()), address.port()};
}

util::SocketAddress socket_address(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return util::SocketAddress::v4(address.to_v4().to_bytes(), endpoint.port());
  const asio::ip::address_v6 v6 = address.to_v6();
  return util::SocketAddress::v6(v6.to_bytes(), endpoint.port(), 0, static_cast<std::uint32_t>(v6.scope_id()));
}

// Owns the acceptor and the peer check. Each accepted socket is created on pool_, so its I/O runs
// on the pool rather than on the accepting strand.
class TcpListener {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, asio::any_io_executor pool, const util::SocketAddress& endpoint)
      : acceptor_(std::move(acceptor)), pool_(std::move(pool)), peers_(endpoint) {}

  // A connection, null when it was refused (another user's) and closed; or the error.
  asio::awaitable<Accepted> accept() {
    auto [ec, socket] =
        co_await acceptor_.async_accept(pool_, asio::as_tuple(asio::use_awaitable));
    // An accept error goes back to the loop, which logs it and consults the backoff.
    if (ec) co_return std::unexpected(ec);
    boost::system::error_code local_ec;
    boost::system::error_code remote_ec;
    const auto ours = socket.local_endpoint(local_ec);
    const auto peer = socket.remote_endpoint(remote_ec);
    // A peer gone before we looked is nobody to serve.
    const auto admitted = local_ec || remote_ec ? std::expected<bool, boost::system::error_code>(false)
                                                : peers_.admit_tcp(socket.native_handle(), socket_address(ours),
                                                                   socket_address(peer));
    // There are three outcomes. A peer-check error closes the socket and returns the error. A
    // refusal closes it and returns a null stream. An admission carries on below.
    if (!admitted || !*admitted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (!admitted) co_return std::unexpected(admitted.error());
      co_return std::unique_ptr<h2::ByteStream>();
    }
    boost::system::error_code nodelay;
    // Failing to set TCP_NODELAY only logs a warning; the connection is still served.
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay);
    if (nodelay) {
      TOLV_WARN(kLogTarget, "error setting TCP_NODELAY", {{"error", accept_error_text(nodelay)}});
    }
    std::unique_ptr<h2::ByteStream> stream = h2::make_tcp_byte_stream(std::move(socket));
    TOLV_TRACE(kLogTarget, "connection accepted", {{"peer", stream->peer()}});
    co_return stream;
  }

  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::any_io_executor pool_;
  LocalPeerCheck peers_;
};

// Each step runs only if every earlier one succeeded, so the first failing step's error is the one
// returned, converted by os_error_of.
std::expected<asio::ip::tcp::acceptor, OsError> bind_tcp(const asio::any_io_executor& ex,
                                                         const util::SocketAddress& address) {
  const asio::ip::tcp::endpoint where = tcp_endpoint(address);
  asio::ip::tcp::acceptor acceptor(ex);
  // Address reuse lets a restart bind while the last run's closed connections linger in
  // TIME-WAIT; on Linux a port that a live listener holds still refuses us.
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  // Non-blocking mode is set last, after listen.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(os_error_of(ec));
  return acceptor;
}

// Closes every connection at once, then throws operation_aborted. The coroutine therefore never
// returns normally, and no drain happens on this path.
[[noreturn]] void abandon(Http2Server& server) {
  server.close();
  throw boost::system::system_error(asio::error::operation_aborted);
}

template <class Listener>
asio::awaitable<void> serve_connections(Listener& listener, std::shared_ptr<ClientControl> service,
                                        const rt::CancellationToken& shutdown,
                                        const asio::any_io_executor& pool) {
  using namespace asio::experimental::awaitable_operators;
  // The router and the server are locals of this coroutine, so they live exactly as long as the
  // accept loop plus its drain.
  ClientControlServer router(std::move(service));
  // Declared after the router and the listener: on any way out, every connection is
  // closed at once before the listener goes.
  Http2Server server(pool);
  // Every request path under kServicePrefix goes to the router's handler.
  server.mount(std::string(ClientControlServer::kServicePrefix), router.handler());

  util::AcceptBackoff backoff;
  // The backoff timer is bound to the coroutine's own executor, the caller's strand, not to the
  // pool.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!shutdown.is_cancelled()) {
    // Races the next accept against the token. Index 0 holds the accept result and index 1 means
    // the token fired, in which case the pending accept is cancelled.
    auto next = co_await (listener.accept() || shutdown.cancelled());
    // The caller no longer waits for us: no drain.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // This checks the coroutine's own cancellation, coming from the awaiting side, not the token.
    // It is checked after every wake so that abandonment wins over a drain.
    if (state.cancelled() != asio::cancellation_type::none) {
      listener.close();
      abandon(server);
    }
    // The token fired, so the loop leaves for the graceful drain below.
    if (next.index() == 1) break;
    Accepted& accepted = std::get<0>(next);
    if (!accepted) {
      note_accept_failure(accepted.error());
      // after_failure returns no wait for errors that need no pause; the loop then retries the
      // accept at once.
      if (const auto wait = backoff.after_failure(accepted.error())) {
        // Warns only when a pause episode begins; later failures in the same episode stay at the
        // quieter log levels.
        if (backoff.episode_began()) {
          TOLV_WARN(kServiceLogTarget, "accepting connections paused",
                    {{"error", accept_error_text(accepted.error())}});
        }
        pause.expires_after(*wait);
        // The token can cut the pause short; the while condition then ends the loop.
        co_await (pause.async_wait(asio::use_awaitable) || shutdown.cancelled());
      }
      continue;
    }
    // A successful accept ends any pause episode, including one where the peer was refused.
    backoff.after_success();
    // A null stream means the peer was refused and already closed, so there is nothing to serve.
    if (*accepted) server.serve(std::move(*accepted));
  }

  // The order matters: the listener closes first so no new connection arrives, then shutdown
  // starts the GOAWAY, and wait_idle has no time limit.
  listener.close();
  server.shutdown();
  co_await server.wait_idle();
}

}  // namespace

asio::awaitable<std::expected<void, ControlServerError>> serve_local_control_api(
    std::shared_ptr<ClientControl> service, LocalControlEndpoint endpoint,
    rt::CancellationToken shutdown) {
  // The named-pipe check comes before any bind, so this error is returned whatever the token's
  // state.
  if (endpoint.named_pipe() != nullptr) {
    co_return std::unexpected(ControlServerError::unsupported_platform("Windows named-pipe"));
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Connections run on the pool beneath the caller's strand, while binding and the accept loop
  // stay on ex.
  const asio::any_io_executor pool = pool_executor(ex);

  if (const auto* tcp = endpoint.tcp()) {
    auto acceptor = bind_tcp(ex, tcp->address);
    // Any bind-step failure is reported as kTransport, even when the token is already cancelled,
    // since binding comes before the loop checks the token.
    if (!acceptor) co_return std::unexpected(ControlServerError::transport(acceptor.error()));
    TcpListener listener(std::move(*acceptor), pool, tcp->address);
    co_await serve_connections(listener, std::move(service), shutdown, pool);
    co_return std::expected<void, ControlServerError>{};
  }

  // Neither named pipe nor TCP remains, so unix_socket() is dereferenced without a check. Bind
  // failures here are reported as kIo.
  auto listener = UnixListener::bind(ex, pool, endpoint.unix_socket()->path, kListenBacklog);
  if (!listener) co_return std::unexpected(ControlServerError::io(listener.error()));
  co_await serve_connections(**listener, std::move(service), shutdown, pool);
  co_return std::expected<void, ControlServerError>{};
}

}  // namespace tolv::grpc
