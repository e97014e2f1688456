/*
 * Converts between util::SocketAddress and raw sockaddr structures, and wraps the non-blocking UDP
 * receive and send calls, turning each failure into a std::error_code in the system category.
 * to_sockaddr builds send_udp's destination, and from_sockaddr turns the source the kernel fills
 * in for receive_udp and receive_udp_two back into an address. system_udp_socket_calls hands out
 * one static table of function pointers, made of the plain system calls and two local helpers. All
 * three I/O functions pass MSG_DONTWAIT themselves, so they return at once even on a descriptor
 * left in blocking mode.
 */
#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolv::platform {

namespace {

// Reads the current status flags first and ORs in O_NONBLOCK, so flags already set on the
// descriptor are kept. Returns -1 (errno set by fcntl) when the read fails, otherwise the result
// of the set.
int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Default for disable_reset_report: reports success (0) for either kind and never touches the
// descriptor.
int no_reset_report(int, UdpResetReport) { return 0; }

int sys_socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

}  // namespace

// Any value other than ConnectionReset, NetworkReset included, maps to the network-reset name.
std::string_view udp_reset_report_name(UdpResetReport report) {
  return report == UdpResetReport::ConnectionReset ? "SIO_UDP_CONNRESET" : "SIO_UDP_NETRESET";
}

// The function-local static is built once, on the first call, and every caller gets a reference to
// that same table.
const UdpSocketCalls& system_udp_socket_calls() {
  static const UdpSocketCalls calls{&sys_socket,      &::bind,  &::setsockopt,    &::getsockname,
                                    &set_nonblocking, &::close, &no_reset_report};
  return calls;
}

// Zeroes all of out first, so bytes past the returned length are defined. The return value is
// sizeof(sockaddr_in) or sizeof(sockaddr_in6), for callers to pass as the address length. An
// address that is not v4 is always written as v6.
socklen_t to_sockaddr(const util::SocketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port());
    // v4_bits is in host order, as the ntohl in from_sockaddr shows. For example, 0x7F000001 is
    // stored as the bytes 7F 00 00 01.
    in.sin_addr.s_addr = htonl(*address.v4_bits());
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port());
  in6.sin6_flowinfo = htonl(address.flow_info());
  // The scope id passes through unconverted in both directions, while port and flow info are
  // byte-swapped.
  in6.sin6_scope_id = address.scope_id();
  std::memcpy(in6.sin6_addr.s6_addr, address.v6_octets().data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

// Needs both a known family and a length covering the whole family structure. An AF_INET6 family
// reported with only sizeof(sockaddr_in) bytes gives no address.
std::optional<util::SocketAddress> from_sockaddr(const sockaddr_storage& in, socklen_t length) {
  if (in.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    // Copied out with memcpy rather than read through a cast, so the storage is never accessed
    // through another struct type.
    std::memcpy(&v4, &in, sizeof v4);
    return util::SocketAddress::v4(ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
  }
  if (in.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &in, sizeof v6);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), v6.sin6_addr.s6_addr, 16);
    return util::SocketAddress::v6(octets, ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo), v6.sin6_scope_id);
  }
  return std::nullopt;
}

// Uses recvmsg rather than recvfrom so that msg_flags can report MSG_TRUNC. A 1500-byte datagram
// read into a 1200-byte buffer is still removed from the queue, but it returns EMSGSIZE and leaves
// out untouched.
std::error_code receive_udp(int fd, std::span<std::uint8_t> buffer, UdpReceived& out) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  // errno is read at once, before any other call can change it. An empty queue arrives here as
  // EAGAIN/EWOULDBLOCK.
  if (n < 0) return {errno, std::system_category()};
  if ((msg.msg_flags & MSG_TRUNC) != 0) return {EMSGSIZE, std::system_category()};
  // After the call, msg_namelen holds the length the kernel actually wrote, which from_sockaddr
  // checks against the family.
  auto source = from_sockaddr(from, msg.msg_namelen);
  if (!source) return {EAFNOSUPPORT, std::system_category()};
  // out is written only on full success, so the caller's previous contents survive every error
  // return.
  out.length = static_cast<std::size_t>(n);
  out.source = *source;
  return {};
}

std::error_code receive_udp_two(int fd, std::span<std::uint8_t> first, std::span<std::uint8_t> second,
                                std::array<UdpSlot, 2>& out, std::size_t& count) {
  // Reset first so that every error return reports zero datagrams taken.
  count = 0;
  std::array<sockaddr_storage, 2> from{};
  std::array<iovec, 2> iov{{{first.data(), first.size()}, {second.data(), second.size()}}};
  std::array<mmsghdr, 2> messages{};
  // Each message points at its own address storage and its own buffer. namelen must start at the
  // full storage size, because the kernel overwrites it with the length it used.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // With MSG_DONTWAIT and no timeout, this takes only what is already queued: one or two messages,
  // or -1 with EAGAIN when there are none.
  const int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT, nullptr);
  if (n < 0) return {errno, std::system_category()};
  count = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < count; ++i) {
    const msghdr& msg = messages[i].msg_hdr;
    UdpSlot& slot = out[i];
    // Each taken slot is cleared first, so no error or source from an earlier call carries over.
    // Slots at or beyond count are left as they were.
    slot = UdpSlot{};
    auto source = from_sockaddr(from[i], msg.msg_namelen);
    if (source) {
      // Length and source are filled even for a truncated datagram. msg_len is then the number of
      // bytes placed in the buffer.
      slot.got.length = messages[i].msg_len;
      slot.got.source = *source;
    }
    // When a datagram is both truncated and of unknown family, EMSGSIZE is reported. A slot's
    // error never fails the whole call.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      slot.error = {EMSGSIZE, std::system_category()};
    } else if (!source) {
      slot.error = {EAFNOSUPPORT, std::system_category()};
    }
  }
  // Returns success whenever at least one message was taken, even if every slot carries its own
  // error.
  return {};
}

std::error_code send_udp(int fd, std::span<const std::uint8_t> bytes, const util::SocketAddress& to,
                         std::size_t& sent) {
  // Left uninitialised here because to_sockaddr clears it before filling it.
  sockaddr_storage addr;
  const socklen_t len = to_sockaddr(to, addr);
  // MSG_NOSIGNAL keeps a send on a failing socket from raising SIGPIPE, so errors come back only
  // through errno.
  const ssize_t n =
      ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  if (n < 0) return {errno, std::system_category()};
  // A short count is passed on as returned. sent is left untouched on failure.
  sent = static_cast<std::size_t>(n);
  return {};
}

}  // namespace tolv::platform
