/*
 * Runs a scripted WebSocket test server. The constructor binds a loopback port and starts an
 * accept thread, and that thread starts one handler thread per connection. Each handler reads the
 * HTTP upgrade request itself, records it and takes the next script. It then gives no answer,
 * refuses with a status, or accepts and writes the scripted frames before reading until the
 * connection ends. Scripts, captured requests, pongs, open descriptors, counters and release
 * credits all sit behind one mutex, and one condition variable wakes every waiter on any change.
 * stop() must run before the members are destroyed, and the destructor calls it.
 */
#include "control_plane/testing/fake_websocket_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "control_plane/testing/loopback_server.hpp"

namespace tolv::control_plane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeWebSocketServer::Impl {
  // The SSL context is always built because it is a member; it gets a certificate only in the TLS
  // variant.
  explicit Impl(FakeTls tls) : with_tls(tls == FakeTls::SelfSigned), tls_context(asio::ssl::context::tls_server) {
    if (with_tls) certificate_pem = use_test_certificate(tls_context);
    // Listening starts before the accept thread exists, so port() is valid and accept() cannot run
    // on an unopened acceptor.
    port = listen_on_loopback(acceptor);
    accept_thread = std::thread([this] { accept_loop(); });
  }

  // Connection numbers start at 1. A failed accept or one that finishes after stop() ends the
  // loop, and the socket just accepted is dropped unserved.
  void accept_loop() {
    for (std::size_t number = 1;; ++number) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) return;
      // The lock keeps open_fds and handlers consistent with stop(), which shuts down the listed
      // descriptors and later joins the listed threads.
      std::lock_guard lock(mutex);
      const int fd = socket.native_handle();
      open_fds.push_back(fd);
      // The handler owns the socket. Once serve() returns, the descriptor leaves open_fds and
      // closed grows, which is what connections_closed() and wait_for_closed() observe.
      handlers.emplace_back([this, s = std::move(socket), number, fd]() mutable {
        serve(std::move(s), number);
        std::lock_guard done(mutex);
        open_fds.remove(fd);
        ++closed;
        changed.notify_all();
      });
    }
  }

  // With no script, a connection gets a default one: accept the upgrade, send nothing, then read.
  // The last script stays and repeats: with {A, B}, connection one gets A and every later one gets
  // B.
  WsScript next_script() {
    std::lock_guard lock(mutex);
    if (scripts.empty()) return {};
    WsScript script = scripts.front();
    if (scripts.size() > 1) scripts.erase(scripts.begin());
    return script;
  }

  // Any exception ends the handler quietly, so a failed TLS handshake or a dropped client still
  // counts as closed.
  void serve(tcp::socket socket, std::size_t number) {
    try {
      if (with_tls) {
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_context);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        serve_stream(ws, number);
      } else {
        websocket::stream<tcp::socket> ws(std::move(socket));
        serve_stream(ws, number);
      }
    } catch (const std::exception&) {
      // The client went away or the server stops.
    }
  }

  template <class Ws>
  void serve_stream(Ws& ws, std::size_t number) {
    // The upgrade is read as plain HTTP on the layer below the WebSocket so its headers can be
    // captured and a non-101 status can be sent; ws.accept(request) later reuses this parsed
    // request.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    CapturedUpgrade seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    // For "/ws?a=1" the path is "/ws"; with no '?', find gives npos and the whole target is kept.
    seen.path = seen.target.substr(0, seen.target.find('?'));
    seen.connection = number;
    for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // The script is taken before the request is published, so a test woken by wait_for_upgrades
    // cannot change which script this connection uses.
    const WsScript script = next_script();
    {
      std::lock_guard lock(mutex);
      captured.push_back(std::move(seen));
      changed.notify_all();
    }
    // The handler sleeps on the condition variable until stop() sets stopping, and the request
    // gets no bytes back.
    if (script.never_answer) {
      wait_for_stop();
      return;
    }
    if (script.upgrade_status != 101) {
      // prepare_payload sets the length for the empty body; returning then closes the socket.
      http::response<http::string_body> refusal{static_cast<http::status>(script.upgrade_status), request.version()};
      refusal.set(http::field::connection, "close");
      refusal.prepare_payload();
      http::write(ws.next_layer(), refusal);
      return;
    }
    // Beast runs this callback only inside reads, so pongs are recorded once the handler is
    // reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex);
      pong_payloads.emplace_back(payload);
      changed.notify_all();
    });
    ws.accept(request);
    for (const WsFrame& frame : script.frames) {
      switch (frame.kind) {
        case WsFrame::Kind::Text:
          ws.text(true);
          ws.write(asio::buffer(frame.payload));
          break;
        case WsFrame::Kind::Binary:
          ws.binary(true);
          ws.write(asio::buffer(frame.payload));
          break;
        case WsFrame::Kind::Ping:
          // ping_data takes the payload as a C string, so it ends at the first NUL byte.
          ws.ping(websocket::ping_data(frame.payload.c_str()));
          break;
        case WsFrame::Kind::Close:
          if (frame.close_code == 0) {
            // Writing the close frame directly skips Beast's close, which would wait for the
            // client's close reply.
            asio::write(ws.next_layer(), asio::buffer(std::string("\x88\x00", 2)));
          } else {
            // ws.close sends the code and reason and reads until the client's close frame; the
            // final read then throws and ends the handler.
            ws.close(websocket::close_reason(static_cast<websocket::close_code>(frame.close_code), frame.close_reason));
          }
          break;
        case WsFrame::Kind::Raw:
          // Raw bytes skip WebSocket framing, for tests that need malformed input.
          asio::write(ws.next_layer(), asio::buffer(frame.payload));
          break;
        // EndStream shuts the socket both ways without a close frame, and any frames after it are
        // never sent.
        case WsFrame::Kind::EndStream:
          ::shutdown(beast::get_lowest_layer(ws).native_handle(), SHUT_RDWR);
          return;
        case WsFrame::Kind::Hold: {
          std::unique_lock lock(mutex);
          // Each hold uses one release credit. A release() made before the hold is already
          // counted. stop() wins over a waiting credit.
          changed.wait(lock, [&] { return releases > 0 || stopping; });
          if (stopping) return;
          --releases;
          break;
        }
      }
    }
    // Read what the client sends (answering pings and its close) until it goes.
    for (;;) {
      // The loop ends only by an exception: the client's close (answered by Beast), a reset, or
      // stop()'s shutdown.
      beast::flat_buffer in;
      ws.read(in);
    }
  }

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping.load(); });
  }

  template <class Pred>
  bool wait(Pred done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }

  // The stopping flag makes a second call a no-op. Shutting client sockets makes their reads fail,
  // and the notify wakes held and unanswered handlers.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      changed.notify_all();
    }
    // The shutdown wakes the blocked accept; the acceptor closes once its thread is gone.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // The accept thread is the only writer of handlers, so joining it first lets the list be
    // walked without the lock.
    if (accept_thread.joinable()) accept_thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& handler : handlers) {
      if (handler.joinable()) handler.join();
    }
  }

  bool with_tls;
  asio::ssl::context tls_context;
  std::string certificate_pem;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::list<std::thread> handlers;  // touched by the accept thread, joined by stop()

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Atomic because accept_loop reads it without the mutex.
  std::atomic<bool> stopping{false};
  std::vector<WsScript> scripts;
  std::vector<CapturedUpgrade> captured;
  std::vector<std::string> pong_payloads;
  std::list<int> open_fds;
  std::size_t closed = 0;
  // Release credits given by release() and used by Hold frames.
  std::size_t releases = 0;
};

FakeWebSocketServer::FakeWebSocketServer(FakeTls tls) : impl_(std::make_unique<Impl>(tls)) {}
FakeWebSocketServer::~FakeWebSocketServer() { stop(); }

std::string FakeWebSocketServer::base_url() const {
  // The scheme is http or https because this is the API base URL the client is given.
  return std::string(impl_->with_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
const std::string& FakeWebSocketServer::certificate_pem() const { return impl_->certificate_pem; }

// The whole list is replaced; connections already being served keep the script they took.
void FakeWebSocketServer::script(std::vector<WsScript> connections) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts = std::move(connections);
}

std::vector<CapturedUpgrade> FakeWebSocketServer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->captured;
}

bool FakeWebSocketServer::wait_for_upgrades(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait([&] { return impl_->captured.size() >= count; }, limit);
}

std::size_t FakeWebSocketServer::connections_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

bool FakeWebSocketServer::wait_for_closed(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait([&] { return impl_->closed >= count; }, limit);
}

std::vector<std::string> FakeWebSocketServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pong_payloads;
}

bool FakeWebSocketServer::wait_for_pongs(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait([&] { return impl_->pong_payloads.size() >= count; }, limit);
}

// One credit per call. notify_all wakes every held handler, but only one takes the credit.
void FakeWebSocketServer::release() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->releases;
  impl_->changed.notify_all();
}

void FakeWebSocketServer::stop() { impl_->stop(); }

}  // namespace tolv::control_plane::testing
