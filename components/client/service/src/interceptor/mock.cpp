/*
 * Receives test datagrams on a loopback UDP socket, reads the destination from a 6-byte prefix and
 * wraps the rest as a CapturedPacket with no driver metadata.
 */
#include "interceptor/mock.hpp"

#include <array>

#include "interceptor/proxy.hpp"

namespace tolv::interceptor {

namespace asio = boost::asio;

asio::awaitable<std::expected<CapturedPacket, IoError>> MockInterceptor::receive() {
  std::array<std::uint8_t, kMaxCapturedPayload> buffer;
  auto datagram = co_await receive_datagram(buffer);
  if (!datagram) co_return std::unexpected(std::move(datagram.error()));
  const auto [len, source, captured_at] = *datagram;
  // Set before any check, so replies go to this sender even when the packet is then rejected.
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

std::expected<MockInterceptor, IoError> open_mock_interceptor(const asio::any_io_executor& executor,
                                                              std::uint16_t port) {
  const std::array<util::SocketAddress, 1> loopback{util::SocketAddress::v4({127, 0, 0, 1}, port)};
  auto socket = bind_udp_socket(executor, loopback);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return MockInterceptor(std::move(*socket));
}

}  // namespace tolv::interceptor
