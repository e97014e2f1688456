/*
 * Adapts an asio stream socket to ByteStream, turning asio error codes into std::expected results
 * inside coroutines, and builds such streams for accepted TCP and Unix-domain connections. The
 * peer label is fixed at construction and returned by copy on each peer() call.
 */
#pragma once
// ByteStream over an asio stream socket. Include it only where sockets are accepted.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "grpc/h2/byte_stream.hpp"

namespace tolv::grpc::h2 {

template <class Socket>
class AsioByteStream final : public ByteStream {
 public:
  AsioByteStream(Socket socket, std::string peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}

  boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) override {
    // May return fewer bytes than the buffer holds; as_tuple delivers errors, end of stream
    // included, as values instead of exceptions, so they reach the caller as unexpected.
    auto [ec, n] = co_await socket_.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  boost::asio::awaitable<std::expected<void, boost::system::error_code>> write_all(
      std::span<const std::uint8_t> bytes) override {
    // async_write keeps writing until every byte is sent or an error occurs, so the transferred
    // count carries nothing the caller needs.
    auto [ec, n] = co_await boost::asio::async_write(
        socket_, boost::asio::buffer(bytes.data(), bytes.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, boost::system::error_code>{};
  }

  void close() override {
    boost::system::error_code ignored;
    // Errors from shutdown, such as on an already disconnected peer, are ignored so the socket is
    // still closed.
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::string peer() const override { return peer_; }

 private:
  Socket socket_;
  std::string peer_;
};

// A TCP connection; the peer is written "address:port" ("[v6]:port" for IPv6).
inline std::unique_ptr<ByteStream> make_tcp_byte_stream(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  // The non-throwing overload is used because the peer may already be gone; the label is then left
  // empty instead of failing.
  const auto remote = socket.remote_endpoint(ec);
  std::string peer;
  if (!ec) {
    const auto address = remote.address();
    // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on "[" + text.
    if (address.is_v6()) {
      peer.append("[").append(address.to_string()).append("]");
    } else {
      peer = address.to_string();
    }
    peer.append(":").append(std::to_string(remote.port()));
  }
  return std::make_unique<AsioByteStream<boost::asio::ip::tcp::socket>>(std::move(socket),
                                                                       std::move(peer));
}

// A Unix-domain socket connection; its peer has no name.
inline std::unique_ptr<ByteStream> make_unix_byte_stream(
    boost::asio::local::stream_protocol::socket socket) {
  return std::make_unique<AsioByteStream<boost::asio::local::stream_protocol::socket>>(
      std::move(socket), std::string());
}

}  // namespace tolv::grpc::h2
