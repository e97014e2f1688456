#pragma once
// Mock back-end for tests: a UDP socket on loopback whose datagrams carry their own
// destination in a 6-byte prefix (IPv4 address, big-endian port) before the game
// payload. Replies go back to the last sender.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "util/socket_address.hpp"

namespace tolv::interceptor {

// Where a datagram without a full prefix is reported as going: 127.0.0.1:27015.
inline constexpr util::SocketAddress kMockDefaultRemote = util::SocketAddress::v4({127, 0, 0, 1}, 27015);
inline constexpr std::size_t kMockPrefixSize = 6;

class MockInterceptor {
 public:
  explicit MockInterceptor(boost::asio::ip::udp::socket socket);
  MockInterceptor(MockInterceptor&&) noexcept = default;
  MockInterceptor& operator=(MockInterceptor&&) noexcept = default;

  const std::optional<util::SocketAddress>& tracked_sender() const { return tracked_sender_; }
  std::expected<util::SocketAddress, IoError> local_address() const;

  boost::asio::awaitable<std::expected<CapturedPacket, IoError>> receive();
  boost::asio::awaitable<std::expected<bool, IoError>> inject(const util::SocketAddress& local_game,
                                                              std::span<const std::uint8_t> payload);

 private:
  boost::asio::ip::udp::socket socket_;
  std::optional<util::SocketAddress> tracked_sender_;
};

// A mock interceptor listening on 127.0.0.1:`port` (0: any free port). It never
// listens beyond loopback.
std::expected<MockInterceptor, IoError> open_mock_interceptor(const boost::asio::any_io_executor& executor,
                                                              std::uint16_t port);

}  // namespace tolv::interceptor
