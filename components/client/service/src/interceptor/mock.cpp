#include "interceptor/mock.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "interceptor/asio_support.hpp"
#include "interceptor/proxy.hpp"

namespace tolv::interceptor {

namespace asio = boost::asio;
using boost::asio::ip::udp;

MockInterceptor::MockInterceptor(udp::socket socket) : socket_(std::move(socket)) {}

std::expected<util::SocketAddress, IoError> MockInterceptor::local_address() const {
  boost::system::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(detail::io_error(ec));
  return detail::from_endpoint(endpoint);
}

asio::awaitable<std::expected<CapturedPacket, IoError>> MockInterceptor::receive() {
  std::array<std::uint8_t, kMaxCapturedPayload> buffer;
  buffer.fill(0);
  udp::endpoint from;
  auto [ec, len] = co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(detail::io_error(ec));
  const auto captured_at = CapturedPacket::Clock::now();
  const util::SocketAddress source = detail::from_endpoint(from);
  tracked_sender_ = source;

  util::SocketAddress remote = kMockDefaultRemote;
  std::span<const std::uint8_t> payload(buffer.data(), len);
  if (len >= kMockPrefixSize) {
    remote = util::SocketAddress::v4({buffer[0], buffer[1], buffer[2], buffer[3]},
                               static_cast<std::uint16_t>((buffer[4] << 8) | buffer[5]));
    payload = payload.subspan(kMockPrefixSize);
  }
  auto packet = CapturedPacket::build(payload, source, remote, std::nullopt, captured_at);
  if (!packet) co_return std::unexpected(IoError(IoErrorKind::InvalidData, "mock payload exceeds max capture size"));
  co_return std::move(*packet);
}

asio::awaitable<std::expected<bool, IoError>> MockInterceptor::inject(const util::SocketAddress& local_game,
                                                                      std::span<const std::uint8_t> payload) {
  co_return co_await detail::inject_to_game(socket_, tracked_sender_, local_game, payload);
}

std::expected<MockInterceptor, IoError> open_mock_interceptor(const asio::any_io_executor& executor,
                                                              std::uint16_t port) {
  const std::array<util::SocketAddress, 1> loopback{util::SocketAddress::v4({127, 0, 0, 1}, port)};
  auto socket = bind_udp_socket(executor, loopback);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return MockInterceptor(std::move(*socket));
}

}  // namespace tolv::interceptor
