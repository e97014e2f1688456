#include "interceptor/asio_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolv::interceptor::detail {

namespace asio = boost::asio;
using boost::asio::ip::udp;

udp::endpoint to_endpoint(const util::SocketAddress& address) {
  if (address.is_v4()) {
    return udp::endpoint(asio::ip::address_v4(address.v4_octets()), address.port());
  }
  udp::endpoint endpoint(asio::ip::address_v6(address.v6_octets(), address.scope_id()), address.port());
  auto* raw = reinterpret_cast<sockaddr_in6*>(endpoint.data());
  raw->sin6_flowinfo = htonl(address.flow_info());
  return endpoint;
}

util::SocketAddress from_endpoint(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return util::SocketAddress::v4(address.to_v4().to_bytes(), endpoint.port());
  const auto* raw = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
  return util::SocketAddress::v6(address.to_v6().to_bytes(), endpoint.port(), ntohl(raw->sin6_flowinfo),
                           address.to_v6().scope_id());
}

IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return IoError::from_error_code(std::error_code(ec.value(), std::system_category()));
  }
  return IoError::from_error_code(std::error_code(ec));
}

asio::awaitable<std::expected<void, IoError>> send_datagram(udp::socket& socket, std::span<const std::uint8_t> payload,
                                                            util::SocketAddress to) {
  auto [ec, sent] = co_await socket.async_send_to(asio::buffer(payload.data(), payload.size()), to_endpoint(to),
                                                  asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<bool, IoError>> inject_to_game(udp::socket& socket,
                                                             const std::optional<util::SocketAddress>& tracked,
                                                             util::SocketAddress local_game,
                                                             std::span<const std::uint8_t> payload) {
  const util::SocketAddress to = tracked ? *tracked : local_game;
  auto sent = co_await send_datagram(socket, payload, to);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return true;
}

}  // namespace tolv::interceptor::detail
