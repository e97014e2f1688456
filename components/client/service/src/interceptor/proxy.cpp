/*
 * Relays datagrams from a local client through one UDP socket. receive() and try_receive() read
 * into a buffer one byte larger than the capture limit. relays_sender() drops any non-loopback
 * sender, and take_datagram() turns each remaining datagram into a CapturedPacket addressed to the
 * fixed destination. The drop counter and the two rate limiters persist across calls, which keeps
 * logging sparse under floods. bind_udp_socket() is a separate helper that opens the kind of
 * socket the constructor takes.
 */
#include "interceptor/proxy.hpp"

#include <array>

#include "interceptor/log_target.hpp"
#include "logging/log.hpp"
#include "util/saturating.hpp"

namespace tolv::interceptor {

namespace asio = boost::asio;
using boost::asio::ip::udp;

ProxyInterceptor::ProxyInterceptor(udp::socket socket, util::SocketAddress destination)
    : SocketBackEnd(std::move(socket)),
      destination_(destination),
      sender_log_{std::nullopt, 0, util::Duration::from_chrono(kProxyLogInterval)},
      oversize_log_{std::nullopt, 0, util::Duration::from_chrono(kProxyLogInterval)} {}

asio::awaitable<std::expected<CapturedPacket, IoError>> ProxyInterceptor::receive() {
  // One byte beyond the capture size tells an oversized datagram from one that
  // fits; the socket would otherwise cut it short without a word.
  std::array<std::uint8_t, kMaxCapturedPayload + 1> buffer;
  // A dropped sender loops to the next datagram, and so does a payload too large to capture, since
  // take_datagram then returns none; only a receive error or a built packet ends the wait.
  for (;;) {
    auto datagram = co_await receive_datagram(buffer);
    if (!datagram) co_return std::unexpected(std::move(datagram.error()));
    const auto [len, source, captured_at] = *datagram;

    if (!relays_sender(source)) continue;
    if (auto packet = take_datagram(std::span(buffer.data(), len), source, captured_at)) co_return std::move(*packet);
  }
}

std::expected<std::optional<CapturedPacket>, IoError> ProxyInterceptor::try_receive() {
  std::array<std::uint8_t, kMaxCapturedPayload + 1> buffer;
  // A flood of datagrams that are not relayed must not hold the packet thread in
  // one call: past this many the caller waits again, which completes at once.
  constexpr int kReadPastBudget = 64;
  // Every read counts against the budget, relayed or not, so after 64 reads without a packet the
  // call returns none even if datagrams are still queued.
  for (int read_past = 0; read_past < kReadPastBudget; ++read_past) {
    auto datagram = try_receive_datagram(buffer);
    if (!datagram) return std::unexpected(std::move(datagram.error()));
    // An empty queue is reported as none rather than an error, so the caller can go back to
    // waiting.
    if (!*datagram) return std::nullopt;
    const auto [len, source, captured_at] = **datagram;
    if (!relays_sender(source)) continue;
    if (auto packet = take_datagram(std::span(buffer.data(), len), source, captured_at)) return packet;
  }
  return std::nullopt;
}

bool ProxyInterceptor::relays_sender(const util::SocketAddress& source) {
  if (source.is_loopback_including_v4_mapped()) return true;
  ++foreign_dropped_;
  // Logs the first drop and then every 1024th: counts 1, 1024 and 2048 are logged, while 2 through
  // 1023 are not.
  if (foreign_dropped_ == 1 || foreign_dropped_ % 1024 == 0) {
    TOLV_WARN(kProxyTarget, "proxy datagram from non-loopback sender dropped",
              {{"src", source.to_string()}, {"count", foreign_dropped_}});
  }
  return false;
}

std::optional<CapturedPacket> ProxyInterceptor::take_datagram(std::span<const std::uint8_t> datagram,
                                                              const util::SocketAddress& source,
                                                              CapturedPacket::Clock::time_point at) {
  // Only a change of sender updates the tracked sender and may log, and that includes a new source
  // port from the same host; further datagrams from the same sender skip this step.
  if (!tracked_sender_ || *tracked_sender_ != source) {
    if (const auto held_back = measurement::allow_event_at(sender_log_, at)) {
      // burst is this event plus those held back since the last logged one, added with saturation
      // so it cannot wrap.
      TOLV_INFO(kProxyTarget, "proxy sender tracked",
                {{"src", source.to_string()}, {"burst", util::saturating_add(*held_back, 1)}});
    }
    tracked_sender_ = source;
  }
  auto packet = CapturedPacket::build(datagram, source, destination_, std::nullopt, at);
  // A none from build is passed on unchanged, so both receive paths read on to the next datagram.
  if (!packet) {
    if (const auto held_back = measurement::allow_event_at(oversize_log_, at)) {
      TOLV_WARN(kProxyTarget, "proxy payload too large",
                {{"len", datagram.size()}, {"burst", util::saturating_add(*held_back, 1)}});
    }
  }
  return packet;
}

std::expected<udp::socket, IoError> bind_udp_socket(const asio::any_io_executor& executor,
                                                    std::span<const util::SocketAddress> addresses) {
  // Holds the error of the latest failed address, so the invalid-input error below is reached only
  // for an empty span.
  std::optional<IoError> last;
  for (const util::SocketAddress& address : addresses) {
    const udp::endpoint endpoint = detail::to_endpoint(address);
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    // bind is skipped when open failed, so ec reports whichever step failed; a socket that failed
    // is discarded at the end of the iteration.
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) return socket;
    last = detail::io_error(ec);
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(IoError(IoErrorKind::InvalidInput, "could not resolve to any address"));
}

}  // namespace tolv::interceptor
