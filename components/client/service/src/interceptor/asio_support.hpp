#pragma once
// Socket plumbing shared by the proxy and mock back-ends and the direct send.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "util/socket_address.hpp"

namespace tolv::interceptor::detail {

boost::asio::ip::udp::endpoint to_endpoint(const util::SocketAddress& address);
util::SocketAddress from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
IoError io_error(const boost::system::error_code& ec);

// Sends one datagram, waiting until the socket takes it; the byte count is ignored.
boost::asio::awaitable<std::expected<void, IoError>> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                   std::span<const std::uint8_t> payload,
                                                                   util::SocketAddress to);

// What the mock and proxy back-ends share: a bound UDP socket and the sender that
// replies go back to.
class SocketBackEnd {
 public:
  explicit SocketBackEnd(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  SocketBackEnd(SocketBackEnd&&) noexcept = default;
  SocketBackEnd& operator=(SocketBackEnd&&) noexcept = default;

  boost::asio::ip::udp::socket& socket() { return socket_; }

  // The source of the last datagram taken; none until the first one.
  const std::optional<util::SocketAddress>& tracked_sender() const { return tracked_sender_; }
  std::expected<util::SocketAddress, IoError> local_address() const;
  // True when the last read found the queue empty behind what it returned and
  // nothing is kept: the queue held nothing more at that moment.
  bool queue_seen_empty() const { return seen_empty_; }

  // Sends to the tracked sender, or to `local_game` while none is tracked.
  boost::asio::awaitable<std::expected<bool, IoError>> inject(const util::SocketAddress& local_game,
                                                              std::span<const std::uint8_t> payload);

 protected:
  struct Datagram {
    std::size_t size = 0;
    util::SocketAddress source;
    CapturedPacket::Clock::time_point captured_at;
  };

  // Waits for the next datagram and reads it into `buffer`; the bytes past it are zero.
  boost::asio::awaitable<std::expected<Datagram, IoError>> receive_datagram(std::span<std::uint8_t> buffer);
  // The same without waiting: none when nothing is queued. One read takes up
  // to two datagrams; the second is kept for the next call.
  std::expected<std::optional<Datagram>, IoError> try_receive_datagram(std::span<std::uint8_t> buffer);

  boost::asio::ip::udp::socket socket_;
  std::optional<util::SocketAddress> tracked_sender_;

 private:
  // Hands the kept datagram over into `buffer`.
  Datagram take_held(std::span<std::uint8_t> buffer);

  std::array<std::uint8_t, kMaxCapturedPayload + 1> held_bytes_{};
  std::optional<Datagram> held_;
  bool seen_empty_ = false;
};

}  // namespace tolv::interceptor::detail
