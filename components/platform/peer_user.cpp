#include "platform/peer_user.hpp"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace tolv::platform {

namespace {

// The kernel answers at once; this only bounds a wait that should never happen.
constexpr timeval kAnswerWait{1, 0};

// ::ffff:a.b.c.d as a.b.c.d; anything else as it is.
util::SocketAddress unmapped(const util::SocketAddress& address) {
  const auto& b = address.v6_octets();
  const bool mapped = address.is_v6() && std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (!mapped) return address;
  return util::SocketAddress::v4(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]}, address.port());
}

void put_address(__be32 (&out)[4], const util::SocketAddress& address) {
  if (address.is_v4()) {
    const auto octets = address.v4_octets();
    std::memcpy(&out[0], octets.data(), octets.size());
  } else {
    std::memcpy(out, address.v6_octets().data(), sizeof out);
  }
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The socket whose own end is `peer` and whose other end is `ours`: the kernel keys the
// lookup by the source and destination as that socket sees them.
DiagRequest request_for(const util::SocketAddress& ours, const util::SocketAddress& peer) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = peer.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(peer.port());
  request.body.id.idiag_dport = htons(ours.port());
  put_address(request.body.id.idiag_src, peer);
  put_address(request.body.id.idiag_dst, ours);
  request.body.id.idiag_if = peer.is_v6() ? peer.scope_id() : 0;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

util::SocketAddress address_of(std::uint8_t family, const __be32 (&raw)[4], __be16 port) {
  if (family == AF_INET) {
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &raw[0], octets.size());
    return util::SocketAddress::v4(octets, ntohs(port));
  }
  std::array<std::uint8_t, 16> octets{};
  std::memcpy(octets.data(), raw, octets.size());
  return unmapped(util::SocketAddress::v6(octets, ntohs(port)));
}

// A dual-stack client's socket answers an IPv4 lookup in its IPv6 form.
bool same_ends(const inet_diag_msg& found, const util::SocketAddress& ours, const util::SocketAddress& peer) {
  const auto plain = [](const util::SocketAddress& a) {
    return a.is_v4() ? a : util::SocketAddress::v6(a.v6_octets(), a.port());
  };
  return address_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport) == plain(peer) &&
         address_of(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport) == plain(ours);
}

// The kernel's errors are -1 .. -MAX_ERRNO; anything else is no error it would send.
constexpr int kMaxErrno = 4095;

std::string lookup_context(const util::SocketAddress& peer) {
  return fmt::format("find the owner of TCP peer {}", peer.to_string());
}

}  // namespace

std::expected<LocalUser, PlatformError> tcp_peer_user_in_answer(std::span<const char> answer,
                                                                const util::SocketAddress& ours,
                                                                const util::SocketAddress& peer) {
  const std::string context = lookup_context(peer);
  const util::SocketAddress our_end = unmapped(ours);
  const util::SocketAddress peer_end = unmapped(peer);
  // Each message is copied out: the answer need not be aligned, nor its lengths sound.
  std::size_t at = 0;
  bool another_socket = false;
  while (answer.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, answer.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size() - at) break;
    const char* body = answer.data() + at + NLMSG_HDRLEN;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof error)) break;
      std::memcpy(&error, body, sizeof error);
      // A zero is an acknowledgement, which ends the answer without naming the socket.
      if (error.error == 0) break;
      // ENOENT: no such connection, or it is gone already.
      const bool known = error.error < 0 && error.error >= -kMaxErrno;
      return std::unexpected(PlatformError::from_errno(context, known ? -error.error : EPROTO));
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inet_diag_msg found{};
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof found)) break;
      std::memcpy(&found, body, sizeof found);
      // A socket no process holds (closed, its time-wait remnant, or one torn down while
      // the kernel read it, whose ends may be cleared already) reports no owner: uid 0
      // there means nobody, not root.
      if (found.idiag_inode == 0) return std::unexpected(PlatformError::from_errno(context, ENOTCONN));
      if (same_ends(found, our_end, peer_end)) return LocalUser{found.idiag_uid};
      // Finding no socket with these ends, the kernel's lookup goes on, as for an
      // arriving packet, to a listener on the peer's port (a wildcard one takes any
      // address): another machine's peer may meet one. That is not the peer's socket.
      another_socket = true;
    }
    const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
    if (next >= answer.size() - at) break;
    at += next;
  }
  if (another_socket) return std::unexpected(PlatformError::from_errno(context, ENOENT));
  return std::unexpected(PlatformError{context + ": the system gave no answer for it", {}});
}

std::expected<LocalUser, PlatformError> tcp_peer_user(const util::SocketAddress& ours,
                                                      const util::SocketAddress& peer) {
  const std::string context = lookup_context(peer);
  const util::SocketAddress our_end = unmapped(ours);
  const util::SocketAddress peer_end = unmapped(peer);
  if (our_end.is_v4() != peer_end.is_v4()) {
    return std::unexpected(PlatformError::from_errno(context, EAFNOSUPPORT));
  }

  Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::unexpected(PlatformError::from_errno(context));
  if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait) != 0) {
    return std::unexpected(PlatformError::from_errno(context));
  }
  const DiagRequest request = request_for(our_end, peer_end);
  if (::send(diag.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return std::unexpected(PlatformError::from_errno(context));
  }

  std::array<char, 8192> answer{};
  const ssize_t got = ::recv(diag.get(), answer.data(), answer.size(), 0);
  if (got < 0) return std::unexpected(PlatformError::from_errno(context));
  return tcp_peer_user_in_answer(std::span<const char>(answer.data(), static_cast<std::size_t>(got)), ours, peer);
}

std::expected<LocalUser, PlatformError> unix_peer_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(PlatformError::from_errno("find the owner of a local socket peer"));
  }
  if (length != sizeof credentials) {
    return std::unexpected(PlatformError::from_errno("find the owner of a local socket peer", EPROTO));
  }
  return LocalUser{credentials.uid};
}

std::expected<bool, PlatformError> is_own_address(const util::SocketAddress& address) {
  const util::SocketAddress plain = unmapped(address);
  const auto& v6 = plain.v6_octets();
  const bool unspecified = plain.is_v4() ? plain.v4_bits() == 0U
                                         : std::all_of(v6.begin(), v6.end(), [](auto x) { return x == 0; });
  if (unspecified || plain.is_loopback_excluding_v4_mapped()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(PlatformError::from_errno("list this machine's addresses"));
  bool own = false;
  for (const ifaddrs* it = list; it != nullptr && !own; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET && plain.is_v4()) {
      sockaddr_in in{};
      std::memcpy(&in, it->ifa_addr, sizeof in);
      own = std::memcmp(&in.sin_addr, plain.v4_octets().data(), sizeof in.sin_addr) == 0;
    } else if (it->ifa_addr->sa_family == AF_INET6 && plain.is_v6()) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, it->ifa_addr, sizeof in6);
      own = std::memcmp(&in6.sin6_addr, v6.data(), sizeof in6.sin6_addr) == 0;
    }
  }
  ::freeifaddrs(list);
  return own;
}

LocalUser service_user() { return LocalUser{::geteuid()}; }

bool may_use_service(LocalUser user) { return user == service_user() || user.id == 0; }

}  // namespace tolv::platform
