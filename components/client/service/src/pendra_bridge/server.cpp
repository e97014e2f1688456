/*
 * Runs the bridge's HTTP/1.1 listener. bind_bridge_listener turns a literal "host:port" into a
 * listening acceptor, serve_bridge_listener accepts until shutdown and spawns one task per
 * connection, and serve_pendra_bridge repeats bind and serve with a pause between attempts. Each
 * connection task reads requests under a handshake deadline, answers those that
 * admit_bridge_request refuses, and on the first admitted one switches the socket to WebSocket and
 * hands it to the match-state loop. Connections not yet admitted each hold one place of a
 * semaphore sized kMaxUnadmittedConnections, and give it back at the switch. Every wait is raced
 * against a cancellation token through race_shutdown.
 */
#include "pendra_bridge/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "pendra_bridge/admission.hpp"
#include "pendra_bridge/bridge_websocket.hpp"
#include "pendra_bridge/shutdown_race.hpp"
#include "rt/spawn.hpp"
#include "state/clock.hpp"
#include "util/accept_backoff.hpp"

namespace tolv::pendra_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The acceptor sits behind a shared_ptr so that the accept coroutines keep it alive while the
// BridgeListener itself is moved into serve_bridge_listener.
struct BridgeListener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::make_shared<tcp::acceptor>(std::move(a))) {}
  std::shared_ptr<tcp::acceptor> acceptor;
};

BridgeListener::BridgeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeListener::BridgeListener(BridgeListener&&) noexcept = default;
BridgeListener& BridgeListener::operator=(BridgeListener&&) noexcept = default;
BridgeListener::~BridgeListener() = default;

// Returns the bound port, which is the one the OS chose when the bind asked for 0, or 0 when the
// local endpoint cannot be read.
std::uint16_t BridgeListener::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

namespace {

// Completions come back as a tuple holding the error_code instead of throwing, so every failure in
// this file is handled as a value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A larger body fails the read with an error in the HTTP category, which takes the 400 path in
// serve_http_connection.
constexpr std::uint64_t kRequestBodyLimit = 4096;

// A literal address and port; no name service is asked.
std::optional<tcp::endpoint> literal_endpoint(std::string_view address) {
  // rfind keeps IPv6 colons in the host: "[::1]:28341" splits into "[::1]" and "28341", and the
  // brackets are stripped below.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  // The port must be 1 to 5 characters, so the accumulator below cannot overflow; "99999" is
  // refused by the range check.
  if (ec || port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

std::expected<tcp::acceptor, boost::system::error_code> listen_on(const asio::any_io_executor& ex,
                                                                  const tcp::endpoint& endpoint) {
  // Each step runs only when the one before it succeeded, and the first error is returned. A
  // failed acceptor is closed by its destructor.
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A port left in TIME_WAIT by an earlier run may be bound again; a listening one may not.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// Shared by pointer between read and write operations, because a raced operation may outlive the
// race. The buffer persists across requests, so bytes read past one request stay for the next
// read.
struct HttpConnection {
  explicit HttpConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

struct ReadRequest {
  boost::system::error_code error;
  http::request<http::string_body> request;
};

// A fresh parser for every request. A failed read returns its error and an empty request instead
// of throwing.
asio::awaitable<ReadRequest> read_request(std::shared_ptr<HttpConnection> connection) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(kRequestBodyLimit);
  const std::tuple<boost::system::error_code, std::size_t> read =
      co_await http::async_read(connection->socket, connection->buffer, parser, kTuple);
  ReadRequest out;
  out.error = std::get<0>(read);
  if (!out.error) out.request = parser.release();
  co_return out;
}

// Copies method, target, version and every header into plain strings for admission; repeated
// headers are kept in order.
BridgeRequest bridge_request(const http::request<http::string_body>& request) {
  BridgeRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  out.version = request.version();
  for (const auto& field : request) out.headers.emplace_back(field.name_string(), field.value());
  return out;
}

// Content-Type is set only when there is a body, and keep-alive follows the request. Returns true
// only when the write succeeded and the connection may stay open. The request is taken by value so
// that it lives as long as the coroutine.
asio::awaitable<bool> write_answer(std::shared_ptr<HttpConnection> connection,
                                   http::request<http::string_body> request, BridgeAnswer answer) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
  if (!answer.body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(answer.body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  const std::tuple<boost::system::error_code, std::size_t> written =
      co_await http::async_write(connection->socket, response, kTuple);
  co_return !std::get<0>(written) && response.keep_alive();
}

// Cancels `window` when the clock reaches `deadline`, unless it was cancelled first.
asio::awaitable<void> close_window_at(std::shared_ptr<const rt::Clock> clock, rt::Clock::Instant deadline,
                                      rt::CancellationToken window) {
  // When the sleep finishes first, the race yields true and the window is cancelled. When the
  // window was cancelled first, the sleep is dropped.
  auto sleep = sleep_on(std::move(clock), deadline);
  if (co_await race_shutdown(window, std::move(sleep))) window.cancel();
}

// Cancels the token when the scope ends.
struct CancelOnExit {
  rt::CancellationToken token;
  // Guarantees the detached deadline task ends and every race on the token returns, whichever way
  // the connection task leaves.
  ~CancelOnExit() { token.cancel(); }
};

// One HTTP connection: requests answered until one is admitted, which turns the
// connection into the match-state loop. Until then it holds one of the listener's
// not-yet-admitted places and has the handshake time to get there.
asio::awaitable<void> serve_http_connection(tcp::socket accepted, std::shared_ptr<const PendraBridgeState> state,
                                            std::optional<rt::Semaphore::Permit> unadmitted) {
  // The socket, and with it every timer of the WebSocket layer, on this task's strand.
  const auto ex = co_await asio::this_coro::executor;
  // The accepted socket lives on the pool executor. Its descriptor is released and assigned to a
  // socket on this task's executor. If local_endpoint fails, nothing is released and the accepted
  // socket closes itself.
  boost::system::error_code moved;
  const auto protocol = accepted.local_endpoint(moved).protocol();
  const int fd = moved ? -1 : accepted.release(moved);
  if (moved) co_return;
  tcp::socket socket(ex);
  socket.assign(protocol, fd, moved);
  // After release no socket owns the descriptor, so a failed assign must close it by hand.
  if (moved) {
    ::close(fd);
    co_return;
  }

  auto connection = std::make_shared<HttpConnection>(std::move(socket));
  // Cancelled by shutdown, by the handshake deadline, or once this phase is over.
  const CancelOnExit handshake{state->shutdown.child()};
  // Detached: when the deadline arrives, the race on handshake.token in the loop returns empty and
  // the loop breaks, which closes the socket.
  asio::co_spawn(ex, close_window_at(state->clock, state->clock->now() + state->timeouts.handshake, handshake.token),
                 asio::detached);
  for (;;) {
    auto read = read_request(connection);
    auto got = co_await race_shutdown(handshake.token, std::move(read));
    if (!got) break;
    if (got->error) {
      // Only parser errors count as unreadable. end_of_stream (peer closed between requests),
      // partial_message (closed mid-request) and socket errors close without an answer.
      if (got->error.category() == make_error_code(http::error::bad_value).category() && got->error != http::error::end_of_stream &&
          got->error != http::error::partial_message) {
        // A request the parser refuses gets a bare 400 before the connection closes.
        http::request<http::string_body> unreadable{http::verb::get, "/", 11};
        unreadable.keep_alive(false);
        auto refusal = write_answer(connection, std::move(unreadable), BridgeAnswer{400, {}});
        (void)co_await race_shutdown(handshake.token, std::move(refusal));
      }
      break;
    }
    UpgradeDecision decision = admit_bridge_request(*state, bridge_request(got->request));
    if (!decision.admitted) {
      auto answer = write_answer(connection, std::move(got->request), std::move(decision.answer));
      const std::optional<bool> keep_open = co_await race_shutdown(handshake.token, std::move(answer));
      // A refusal keeps the connection only if the write succeeded and keep-alive holds; the next
      // request still runs against the same deadline.
      if (!keep_open.value_or(false)) break;
      continue;
    }
    auto socket_ws = std::make_shared<BridgeWebSocket>(std::move(connection->socket));
    // Messages larger than kMaxMessageBytes fail the read.
    socket_ws->ws.read_message_max(kMaxMessageBytes);
    socket_ws->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, kMatchStateSubprotocol);
    }));
    // The layer's own timers: the switch within the handshake time; later a ping after
    // half the silence, and the close after all of it.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = state->timeouts.handshake;
    timeouts.idle_timeout = state->timeouts.silence;
    timeouts.keep_alive_pings = true;
    socket_ws->ws.set_option(timeouts);
    // The request has already been read, so async_accept only validates it and writes the 101
    // answer, with the subprotocol added by the decorator.
    const std::tuple<boost::system::error_code> switched = co_await socket_ws->ws.async_accept(got->request, kTuple);
    // A switch that never completes drops the permit with the hand-off.
    if (std::get<0>(switched)) co_return;
    // The switch is done: the unadmitted place goes back to the listener, and cancelling the token
    // stops the deadline task. The connection permit moves into the hand-off.
    unadmitted.reset();
    handshake.token.cancel();
    PendraMatchHandoff handoff{socket_ws, std::move(decision.admitted->origin), std::move(decision.admitted->permit),
                               state};
    auto loop = run_pendra_match_socket(std::move(handoff));
    // The match-state loop runs inside this task for the rest of the connection's life.
    co_await std::move(loop);
    co_return;
  }
  // Reached only through break: shutdown, deadline, read error, or a refusal that closes the
  // connection.
  boost::system::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

// Errors of one connection that was gone before it was accepted; the next accept is
// unaffected.
bool is_one_connections_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::interrupted || ec == asio::error::would_block || ec == asio::error::try_again) {
    return true;
  }
  // errno values are matched only in the system category, so equal numbers from other categories
  // do not count.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

struct Accepted {
  boost::system::error_code error;
  std::optional<tcp::socket> socket;
};

// Accepts onto the pool executor, so the new socket is not tied to the listener's executor.
asio::awaitable<Accepted> accept_one(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor pool) {
  std::tuple<boost::system::error_code, tcp::socket> accepted = co_await acceptor->async_accept(pool, kTuple);
  Accepted out;
  out.error = std::get<0>(accepted);
  if (!out.error) out.socket.emplace(std::move(std::get<1>(accepted)));
  co_return out;
}

}  // namespace

// Tries one endpoint only. The error text is either the fixed parse message or the OS error of
// open, bind or listen.
asio::awaitable<std::expected<BridgeListener, std::string>> bind_bridge_listener(std::string address) {
  const auto ex = co_await asio::this_coro::executor;
  const std::optional<tcp::endpoint> endpoint = literal_endpoint(address);
  if (!endpoint) co_return std::unexpected(std::string("could not resolve to any address"));
  auto bound = listen_on(ex, *endpoint);
  if (!bound) co_return std::unexpected(bound.error().message());
  co_return BridgeListener(std::make_unique<BridgeListener::Impl>(std::move(*bound)));
}

asio::awaitable<std::expected<void, std::string>> serve_bridge_listener(BridgeListener listener, PendraRouter router,
                                                                       rt::CancellationToken shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  // Sockets belong to the run-time's pool, not to this task's strand: each connection
  // task has a strand of its own.
  const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  // When the executor is a strand over an io_context, its inner executor is used; otherwise the
  // executor is used as it is.
  const asio::any_io_executor pool = strand != nullptr ? asio::any_io_executor(strand->get_inner_executor()) : ex;
  const std::shared_ptr<tcp::acceptor> acceptor = listener.impl().acceptor;
  const std::shared_ptr<const rt::Clock> clock = router.state->clock;
  const rt::Semaphore unadmitted(kMaxUnadmittedConnections);
  util::AcceptBackoff backoff;
  std::expected<void, std::string> result;
  for (;;) {
    auto accept = accept_one(acceptor, pool);
    auto got = co_await race_shutdown(shutdown, std::move(accept));
    if (!got) break;
    if (got->error) {
      // A lost connection is skipped without touching the backoff.
      if (is_one_connections_failure(got->error)) continue;
      // Out of descriptors or memory: the listener stays, accepting waits a while.
      if (const auto pause = backoff.after_failure(got->error)) {
        if (backoff.episode_began()) {
          TOLV_WARN(kLogTarget, "pendra bridge accepting paused", {{"error", got->error.message()}});
        }
        auto sleep = sleep_on(clock, clock->now() + *pause);
        if (!co_await race_shutdown(shutdown, std::move(sleep))) break;
        continue;
      }
      result = std::unexpected(got->error.message());
      break;
    }
    // Success resets the backoff, so the next exhaustion starts a new episode and logs again.
    backoff.after_success();
    // try_acquire never waits: with every place held, the accepted connection is closed at once.
    auto place = unadmitted.try_acquire();
    if (!place) {
      boost::system::error_code ignored;
      got->socket->close(ignored);
      continue;
    }
    // Not awaited. Connection tasks outlive this loop and end through state->shutdown, not through
    // this function's token.
    rt::spawn(ex, "pendra bridge connection",
              serve_http_connection(std::move(*got->socket), router.state, std::move(*place)));
  }
  boost::system::error_code ignored;
  // Closing the acceptor frees the port for the next bind in serve_pendra_bridge.
  acceptor->close(ignored);
  co_return result;
}

asio::awaitable<void> serve_pendra_bridge(std::string address, PendraRouter router, rt::CancellationToken shutdown,
                                          std::shared_ptr<const rt::Clock> clock) {
  if (!clock) clock = state::system_state_clock();
  // Never reset, so a failed bind after any earlier failure is not logged again, even if a
  // successful bind came in between.
  bool listen_failure_logged = false;
  for (;;) {
    auto bind = bind_bridge_listener(address);
    auto bound = co_await race_shutdown(shutdown, std::move(bind));
    if (!bound) co_return;
    if (!*bound) {
      if (!listen_failure_logged) {
        TOLV_WARN(kLogTarget, "pendra bridge listen failed", {{"address", address}, {"error", bound->error()}});
        listen_failure_logged = true;
      }
    } else {
      TOLV_INFO(kLogTarget, "pendra bridge listening", {{"address", address}});
      auto serving = serve_bridge_listener(std::move(**bound), router, shutdown);
      auto served = co_await std::move(serving);
      if (!served) TOLV_WARN(kLogTarget, "pendra bridge server failed", {{"error", served.error()}});
      // Returning without shutdown means an accept failure, which falls through to the retry pause
      // and a fresh bind.
      if (shutdown.is_cancelled()) co_return;
    }
    auto sleep = sleep_on(clock, clock->now() + kBindRetry);
    if (!co_await race_shutdown(shutdown, std::move(sleep))) co_return;
  }
}

}  // namespace tolv::pendra_bridge
