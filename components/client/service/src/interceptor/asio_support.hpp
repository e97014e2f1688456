#pragma once
// Socket plumbing shared by the proxy and mock back-ends and the direct send.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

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

// Inject of the socket back-ends: to the tracked sender, or to the caller's local
// game address while none is tracked.
boost::asio::awaitable<std::expected<bool, IoError>> inject_to_game(boost::asio::ip::udp::socket& socket,
                                                                    const std::optional<util::SocketAddress>& tracked,
                                                                    util::SocketAddress local_game,
                                                                    std::span<const std::uint8_t> payload);

}  // namespace tolv::interceptor::detail
