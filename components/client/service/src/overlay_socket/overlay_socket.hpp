#pragma once
// The overlay socket: one non-blocking IPv4 UDP socket on 0.0.0.0 with a
// system-chosen port and 4 MiB buffers, driven by the run-time's reactor and
// shared by reference count among the data plane, decision tasks and probers.
//
//   auto socket = open_overlay_socket(executor);           // or an opener
//   co_await send_overlay_datagram(**socket, frame, node);
//   auto got = co_await receive_overlay_datagram(**socket, buffer);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/udp_socket.hpp"
#include "util/socket_address.hpp"

namespace tolv::overlay_socket {

inline constexpr int kOverlaySocketBufferBytes = 4194304;

using OverlaySocket = boost::asio::ip::udp::socket;
using SharedOverlaySocket = std::shared_ptr<OverlaySocket>;

// A failed open: the step and the system error.
struct OverlaySocketError {
  std::string step;  // "create", "bind", "receive buffer", ...
  std::error_code code;
  // "overlay socket <step>: <system text> (os error N)"
  std::string display() const;
};

// A bound IPv4 socket with its buffers set; closed again on failure.
std::expected<int, OverlaySocketError> bind_overlay_socket(const platform::UdpSocketCalls& calls);
// Failures are only logged.
void disable_udp_reset_reporting(const platform::UdpSocketCalls& calls, int fd);
// Takes ownership of `fd` in every case.
std::expected<SharedOverlaySocket, OverlaySocketError> register_overlay_socket(
    const boost::asio::any_io_executor& executor, const platform::UdpSocketCalls& calls, int fd);

std::expected<SharedOverlaySocket, OverlaySocketError> open_overlay_socket(
    const boost::asio::any_io_executor& executor,
    const platform::UdpSocketCalls& calls = platform::system_udp_socket_calls());

// Every call opens a new socket. Built once at start-up; the only way the
// service opens an overlay socket.
using OverlaySocketOpener = std::shared_ptr<const std::function<std::expected<SharedOverlaySocket, OverlaySocketError>()>>;
OverlaySocketOpener new_overlay_socket_opener(boost::asio::any_io_executor executor);

using ReceivedDatagram = platform::UdpReceived;

// One datagram without waiting: EAGAIN when none is queued; EMSGSIZE for one
// that does not fit `buffer` (it is consumed, never delivered cut short).
std::expected<ReceivedDatagram, std::error_code> try_receive_overlay_datagram(OverlaySocket& socket,
                                                                              std::span<std::uint8_t> buffer);
// Up to two datagrams in one read, into `first` and `second`, each judged as
// the call above judges one; `count` of them were taken, and fewer than two
// means the queue was empty behind them. The read's error (EAGAIN when none
// is queued) comes alone.
using ReceivedSlot = platform::UdpSlot;
std::error_code try_receive_overlay_datagrams(OverlaySocket& socket, std::span<std::uint8_t> first,
                                              std::span<std::uint8_t> second, std::array<ReceivedSlot, 2>& out,
                                              std::size_t& count);
// Waits until a datagram is queued (none is taken); a pending receive error
// ends the wait with that error. Cancellable.
boost::asio::awaitable<std::error_code> wait_overlay_readable(OverlaySocket& socket);
// Waits for a datagram and reads it.
boost::asio::awaitable<std::expected<ReceivedDatagram, std::error_code>> receive_overlay_datagram(
    OverlaySocket& socket, std::span<std::uint8_t> buffer);
// Sends one datagram, waiting while the send buffer is full.
boost::asio::awaitable<std::expected<std::size_t, std::error_code>> send_overlay_datagram(
    OverlaySocket& socket, std::span<const std::uint8_t> bytes, const util::SocketAddress& to);

}  // namespace tolv::overlay_socket
