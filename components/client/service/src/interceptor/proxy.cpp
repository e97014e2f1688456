#include "interceptor/proxy.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "interceptor/asio_support.hpp"
#include "logging/log.hpp"

namespace tolv::interceptor {

namespace asio = boost::asio;
using boost::asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "tolv_service::interceptor::proxy";

}  // namespace

ProxyInterceptor::ProxyInterceptor(udp::socket socket, util::SocketAddress destination)
    : socket_(std::move(socket)), destination_(destination) {}

std::expected<util::SocketAddress, IoError> ProxyInterceptor::local_address() const {
  boost::system::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(detail::io_error(ec));
  return detail::from_endpoint(endpoint);
}

asio::awaitable<std::expected<CapturedPacket, IoError>> ProxyInterceptor::receive() {
  // One byte beyond the capture size tells an oversized datagram from one that
  // fits; the socket would otherwise cut it short without a word.
  std::array<std::uint8_t, kMaxCapturedPayload + 1> buffer;
  for (;;) {
    buffer.fill(0);
    udp::endpoint from;
    auto [ec, len] = co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(detail::io_error(ec));
    const auto captured_at = CapturedPacket::Clock::now();
    const util::SocketAddress source = detail::from_endpoint(from);

    if (!source.is_loopback_including_v4_mapped()) {
      ++foreign_dropped_;
      if (foreign_dropped_ == 1 || foreign_dropped_ % 1024 == 0) {
        TOLV_WARN(kTarget, "proxy datagram from non-loopback sender dropped",
                  {{"src", source.to_string()}, {"count", foreign_dropped_}});
      }
      continue;
    }
    if (!tracked_sender_ || *tracked_sender_ != source) {
      TOLV_INFO(kTarget, "proxy sender tracked", {{"src", source.to_string()}});
      tracked_sender_ = source;
    }
    auto packet = CapturedPacket::build(std::span(buffer.data(), len), source, destination_, std::nullopt, captured_at);
    if (!packet) {
      TOLV_WARN(kTarget, "proxy payload too large", {{"len", len}});
      continue;
    }
    co_return std::move(*packet);
  }
}

asio::awaitable<std::expected<bool, IoError>> ProxyInterceptor::inject(const util::SocketAddress& local_game,
                                                                       std::span<const std::uint8_t> payload) {
  co_return co_await detail::inject_to_game(socket_, tracked_sender_, local_game, payload);
}

std::expected<udp::socket, IoError> bind_udp_socket(const asio::any_io_executor& executor,
                                                    std::span<const util::SocketAddress> addresses) {
  std::optional<IoError> last;
  for (const util::SocketAddress& address : addresses) {
    const udp::endpoint endpoint = detail::to_endpoint(address);
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) return socket;
    last = detail::io_error(ec);
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
}

}  // namespace tolv::interceptor
