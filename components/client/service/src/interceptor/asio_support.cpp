/*
 * Converts between the project's socket addresses and Boost.Asio UDP endpoints, maps Boost error
 * codes to IoError, and implements SocketBackEnd's send and receive paths. Receiving comes in two
 * forms: an awaiting read, and a non-blocking read that can take two datagrams in one call and
 * keeps the second in held_bytes_. Either form returns a kept datagram before it touches the
 * socket, so datagrams come back in the order they arrived. Every receive zero-fills the caller's
 * buffer past the datagram. Only the non-blocking form updates seen_empty_.
 */
#include "interceptor/asio_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "overlay_socket/overlay_socket.hpp"
#include "platform/udp_socket.hpp"

namespace tolv::interceptor::detail {

namespace asio = boost::asio;
using boost::asio::ip::udp;

// A v4 address maps directly from its octets and port. A v6 endpoint takes the scope id in its
// constructor, and the flow info is then written into the raw sockaddr_in6 in network byte order.
udp::endpoint to_endpoint(const util::SocketAddress& address) {
  if (address.is_v4()) {
    return udp::endpoint(asio::ip::address_v4(address.v4_octets()), address.port());
  }
  udp::endpoint endpoint(asio::ip::address_v6(address.v6_octets(), address.scope_id()), address.port());
  auto* raw = reinterpret_cast<sockaddr_in6*>(endpoint.data());
  raw->sin6_flowinfo = htonl(address.flow_info());
  return endpoint;
}

// The reverse reads the flow info back from the raw storage with ntohl, so a round trip through
// to_endpoint keeps address, port, flow info and scope id.
util::SocketAddress from_endpoint(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return util::SocketAddress::v4(address.to_v4().to_bytes(), endpoint.port());
  const auto* raw = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
  return util::SocketAddress::v6(address.to_v6().to_bytes(), endpoint.port(), ntohl(raw->sin6_flowinfo),
                           address.to_v6().scope_id());
}

// A system-category code is rebuilt in std::system_category with the same value, so IoError sees
// the OS errno. Codes from any other category go through the std::error_code conversion instead.
IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return IoError::from_error_code(std::error_code(ec.value(), std::system_category()));
  }
  return IoError::from_error_code(std::error_code(ec));
}

asio::awaitable<std::expected<void, IoError>> send_datagram(udp::socket& socket, std::span<const std::uint8_t> payload,
                                                            util::SocketAddress to) {
  // Sent in place while the send buffer has room: no trip through the
  // reactor and the executor per datagram.
  auto sent = co_await overlay_socket::send_overlay_datagram(socket, payload, to);
  // The overlay send reports a std::error_code, which is wrapped into IoError here.
  if (!sent) co_return std::unexpected(IoError::from_error_code(sent.error()));
  co_return std::expected<void, IoError>{};
}

std::expected<util::SocketAddress, IoError> SocketBackEnd::local_address() const {
  boost::system::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return from_endpoint(endpoint);
}

asio::awaitable<std::expected<bool, IoError>> SocketBackEnd::inject(const util::SocketAddress& local_game,
                                                                    std::span<const std::uint8_t> payload) {
  const util::SocketAddress to = tracked_sender_ ? *tracked_sender_ : local_game;
  auto sent = co_await send_datagram(socket_, payload, to);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // True is the only success value this path produces.
  co_return true;
}

asio::awaitable<std::expected<SocketBackEnd::Datagram, IoError>> SocketBackEnd::receive_datagram(
    std::span<std::uint8_t> buffer) {
  // A datagram kept by an earlier try_receive_datagram is handed over first, without waiting, so
  // it is not overtaken by a newer one.
  if (held_) co_return take_held(buffer);
  udp::endpoint from;
  auto [ec, len] =
      co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(io_error(ec));
  // For example, a 100-byte datagram read into a 2049-byte buffer leaves bytes 100 through 2048
  // zero.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(len), buffer.end(), std::uint8_t{0});
  co_return Datagram{.size = len, .source = from_endpoint(from), .captured_at = CapturedPacket::Clock::now()};
}

// held_ is cleared before the copy, so the next call reads from the socket. The size is clamped to
// the caller's buffer, which drops any bytes the caller has no room for.
SocketBackEnd::Datagram SocketBackEnd::take_held(std::span<std::uint8_t> buffer) {
  Datagram got = *held_;
  held_.reset();
  got.size = std::min(got.size, buffer.size());
  std::copy_n(held_bytes_.begin(), got.size, buffer.begin());
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got.size), buffer.end(), std::uint8_t{0});
  return got;
}

std::expected<std::optional<SocketBackEnd::Datagram>, IoError> SocketBackEnd::try_receive_datagram(
    std::span<std::uint8_t> buffer) {
  // Reset first, so that an error, a kept datagram or a socket read that returns only one of two
  // datagrams reports the queue as not seen empty.
  seen_empty_ = false;
  if (held_) return take_held(buffer);
  // Room for two: a read that returns one has also found the queue empty,
  // which spares the read that would find it so.
  std::array<platform::UdpSlot, 2> slots;
  std::size_t count = 0;
  // The second slot writes straight into held_bytes_. It is cut to the current buffer's length, so
  // both datagrams of one read are truncated alike.
  const std::span<std::uint8_t> second(held_bytes_.data(), std::min(buffer.size(), held_bytes_.size()));
  if (const auto ec = platform::receive_udp_two(socket_.native_handle(), buffer, second, slots, count)) {
    // A would-block error only means nothing is queued. It yields none and marks the queue as seen
    // empty; every other error is returned.
    if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) {
      seen_empty_ = true;
      return std::nullopt;
    }
    return std::unexpected(IoError::from_error_code(ec));
  }
  const auto captured_at = CapturedPacket::Clock::now();
  // A datagram longer than the buffer comes cut to it, as a plain read gives it,
  // and is judged too large by its length; one from an unknown address family
  // keeps the empty address, which is never relayed.
  const auto datagram = [&](const platform::UdpSlot& slot) {
    return Datagram{.size = slot.got.length, .source = slot.got.source, .captured_at = captured_at};
  };
  // The second datagram's bytes are already in held_bytes_, so only its size, source and time need
  // keeping.
  if (count > 1) held_ = datagram(slots[1]);
  // One datagram means the read also found the queue empty. Two mean more may still be waiting,
  // and one of them is now kept.
  seen_empty_ = count < 2;
  const Datagram got = datagram(slots[0]);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got.size), buffer.end(), std::uint8_t{0});
  return got;
}

}  // namespace tolv::interceptor::detail
