#pragma once
// Local proxy back-end (the --local test set-up): the fake game client sends its
// datagrams to a UDP address of the service; each is reported as addressed to the
// configured destination, and replies go back to the client from the same socket.
//
// It relays for loopback senders only: a datagram from any other address is dropped,
// so a proxy listening on a public address cannot be used as an open relay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/measurement/event_rate_limiter.hpp"
#include "interceptor/asio_support.hpp"
#include "interceptor/captured_packet.hpp"
#include "interceptor/io_error.hpp"
#include "util/socket_address.hpp"

namespace tolv::interceptor {

inline constexpr std::chrono::seconds kProxyLogInterval{10};

// tracked_sender(), local_address() and inject() come from the shared socket half.
class ProxyInterceptor : public detail::SocketBackEnd {
 public:
  ProxyInterceptor(boost::asio::ip::udp::socket socket, util::SocketAddress destination);

  const util::SocketAddress& destination() const { return destination_; }

  // The next datagram from a loopback sender, reported as sent to the destination.
  boost::asio::awaitable<std::expected<CapturedPacket, IoError>> receive();

  // The next queued datagram without waiting: a packet, none when the queue is
  // empty (or after a run of datagrams read past), or the receive error. A
  // datagram that is not relayed is read past.
  std::expected<std::optional<CapturedPacket>, IoError> try_receive();

  // One datagram of the loopback sender `source`, received at `at`: the sender
  // is tracked and the packet built, none when it is too large to capture.
  // "proxy sender tracked" and "proxy payload too large" are written at most
  // once per interval each, with `burst`: a client churning source ports or
  // sending oversize datagrams must not flood the log.
  std::optional<CapturedPacket> take_datagram(std::span<const std::uint8_t> datagram,
                                              const util::SocketAddress& source, CapturedPacket::Clock::time_point at);

 private:
  // False for a non-loopback sender, whose datagram is counted and dropped.
  bool relays_sender(const util::SocketAddress& source);

  util::SocketAddress destination_;
  std::uint64_t foreign_dropped_ = 0;
  measurement::EventRateLimiter sender_log_;
  measurement::EventRateLimiter oversize_log_;
};

// Binds a UDP socket to the first of `addresses` that accepts it; the last bind
// error when none does, invalid input "could not resolve to any address" for none.
std::expected<boost::asio::ip::udp::socket, IoError> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                                     std::span<const util::SocketAddress> addresses);

}  // namespace tolv::interceptor
