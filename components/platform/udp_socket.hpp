#pragma once
// The system calls behind the overlay socket, gathered in one table so that
// tests can make any single step fail. The default table calls the system.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "util/socket_address.hpp"

namespace tolv::platform {

// Which UDP reset report to switch off: an ICMP port unreachable (connection
// reset) or a TTL expiry (network reset) answering an earlier send.
enum class UdpResetReport : std::uint8_t { ConnectionReset, NetworkReset };
std::string_view udp_reset_report_name(UdpResetReport report);  // "SIO_UDP_CONNRESET" / "SIO_UDP_NETRESET"

struct UdpSocketCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
  int (*set_nonblocking)(int fd);
  int (*close)(int fd);
  // 0 or an errno value. Windows reports these resets on later receives; this
  // system never does, so the default does nothing.
  int (*disable_reset_report)(int fd, UdpResetReport report);
};

const UdpSocketCalls& system_udp_socket_calls();

// Socket address conversions for the raw calls. A family other than IPv4 or
// IPv6 gives none.
socklen_t to_sockaddr(const util::SocketAddress& address, sockaddr_storage& out);
std::optional<util::SocketAddress> from_sockaddr(const sockaddr_storage& in, socklen_t length);

// One datagram received without blocking.
struct UdpReceived {
  std::size_t length = 0;
  util::SocketAddress source;
};

// Reads one waiting datagram into `buffer`. A datagram larger than the buffer
// is consumed and reported as EMSGSIZE, never delivered cut short; an empty
// queue is EAGAIN/EWOULDBLOCK.
std::error_code receive_udp(int fd, std::span<std::uint8_t> buffer, UdpReceived& out);
// Reads up to two waiting datagrams in one call, into `first` and `second`;
// `count` tells how many were taken, and fewer than two means the queue was
// empty behind them. Each slot keeps receive_udp's rules: one larger than its
// buffer is consumed and its slot reports EMSGSIZE (`got` still holds its
// source and the length read, for callers that judge the size themselves).
// An empty queue is EAGAIN.
struct UdpSlot {
  std::error_code error;
  UdpReceived got;
};
std::error_code receive_udp_two(int fd, std::span<std::uint8_t> first, std::span<std::uint8_t> second,
                                std::array<UdpSlot, 2>& out, std::size_t& count);
// Sends one datagram without blocking; EAGAIN when the send buffer is full.
std::error_code send_udp(int fd, std::span<const std::uint8_t> bytes, const util::SocketAddress& to,
                         std::size_t& sent);

}  // namespace tolv::platform
