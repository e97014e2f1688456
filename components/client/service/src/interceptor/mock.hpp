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

#include "interceptor/asio_support.hpp"
#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "util/socket_address.hpp"

namespace tolv::interceptor {

// Where a datagram without a full prefix is reported as going: 127.0.0.1:27015.
inline constexpr util::SocketAddress kMockDefaultRemote = util::SocketAddress::v4({127, 0, 0, 1}, 27015);
inline constexpr std::size_t kMockPrefixSize = 6;

// tracked_sender(), local_address() and inject() come from the shared socket half.
class MockInterceptor : public detail::SocketBackEnd {
 public:
  using SocketBackEnd::SocketBackEnd;

  boost::asio::awaitable<std::expected<CapturedPacket, IoError>> receive();
};

// A mock interceptor listening on 127.0.0.1:`port` (0: any free port). It never
// listens beyond loopback.
std::expected<MockInterceptor, IoError> open_mock_interceptor(const boost::asio::any_io_executor& executor,
                                                              std::uint16_t port);

}  // namespace tolv::interceptor
