#pragma once
// The HTTP/2 server facility of the local control API: HTTP/2 in clear text with prior
// knowledge on any connected byte stream.
//
//   Http2Server server(runtime.executor());
//   server.mount("/pkg.Service/", router.handler());   // router.hpp
//   server.serve(make_tcp_byte_stream(std::move(socket)));   // per accepted connection
//   ...
//   server.shutdown();              // GOAWAY everywhere; calls in progress finish
//   co_await server.wait_idle();    // every connection has ended
//
// Each connection is one task (a strand of the executor). Each request whose path begins
// with a mounted prefix runs as a task of its own on that strand: its handler gets the
// head at once and reads the body as it arrives (flow control follows the reading); the
// answer's head goes out when the handler returns and its body is pulled only as the
// peer's flow-control window and the socket allow. A stream the peer resets, or the end
// of its connection, drops the handler at its current wait and releases the answer body.
// Any other path is answered at once, body unread: HTTP 200, "grpc-status" "12",
// "content-type" "application/grpc", no body. A peer that does not speak HTTP/2 loses
// only its own connection.
//
// Limits (Http2Limits) bound what one peer can make the server hold: open streams per
// connection (a stream beyond them is refused with RST_STREAM REFUSED_STREAM, the
// connection goes on), the request header list (a larger head is answered 431 unread)
// and the time a new connection has for its preface and first SETTINGS.
//
// No keep-alive pings, no request time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "grpc/h2/byte_stream.hpp"
#include "grpc/h2/http_message.hpp"

namespace tolv::grpc::h2 {

using Http2Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

struct Http2Limits {
  // SETTINGS_MAX_CONCURRENT_STREAMS: the least RFC 9113 recommends a peer to allow.
  std::uint32_t max_concurrent_streams = 100;
  // SETTINGS_MAX_HEADER_LIST_SIZE, counted as the RFC does: name and value lengths plus
  // 32 per field. Request trailers over it reset their stream.
  std::uint32_t max_header_list_size = 16384;
  // From the accept to the peer's first SETTINGS (after the preface).
  std::chrono::milliseconds handshake_timeout{10'000};
};

class Http2Server {
 public:
  explicit Http2Server(boost::asio::any_io_executor executor, Http2Limits limits = {});
  // Closes every connection at once (as close()).
  ~Http2Server();

  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // Requests whose path begins with `prefix` go to `handler`. Mount before serving.
  void mount(std::string prefix, Http2Handler handler);

  // Serves one connection in a task of its own until the peer closes it, an HTTP/2 error
  // ends it, or shutdown()/close() does. Any thread.
  void serve(std::unique_ptr<ByteStream> stream);

  // Graceful stop: GOAWAY on every connection (and on any served later); requests in
  // progress run to their end, then each connection closes. Any thread.
  void shutdown();

  // Closes every connection now; their calls get no answer. Any thread.
  void close();

  // Completes when no connection is open.
  boost::asio::awaitable<void> wait_idle();

  std::size_t connection_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tolv::grpc::h2
