#pragma once
// A connected byte stream (a TCP socket, a Unix-domain socket, a pipe) as the HTTP/2
// facility uses it. asio_byte_stream.hpp adapts asio sockets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolv::grpc::h2 {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte; an error (boost::asio::error::eof at the peer's end) otherwise.
  virtual boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<std::uint8_t> buffer) = 0;
  // All of `bytes`, or an error.
  virtual boost::asio::awaitable<std::expected<void, boost::system::error_code>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  // Closes the stream; pending reads and writes end with an error.
  virtual void close() = 0;
  // The peer for logs and request extensions; may be empty.
  virtual std::string peer() const = 0;
};

}  // namespace tolv::grpc::h2
