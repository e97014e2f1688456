#include "platform/peer_user.hpp"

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

// NLMSG_OK, but without comparing the header's unsigned length with a signed one.
bool message_fits(const nlmsghdr* header, int length) {
  return length >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(length);
}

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

}  // namespace

std::expected<LocalUser, PlatformError> tcp_peer_user(const util::SocketAddress& ours,
                                                      const util::SocketAddress& peer) {
  const std::string context = fmt::format("find the owner of TCP peer {}", peer.to_string());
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

  alignas(nlmsghdr) std::array<char, 8192> answer{};
  const ssize_t got = ::recv(diag.get(), answer.data(), answer.size(), 0);
  if (got < 0) return std::unexpected(PlatformError::from_errno(context));
  int length = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); message_fits(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof error)) break;
      std::memcpy(&error, NLMSG_DATA(header), sizeof error);
      // ENOENT: no such connection, or it is gone already.
      return std::unexpected(PlatformError::from_errno(context, error.error < 0 ? -error.error : EPROTO));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg found{};
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof found)) break;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    if (!same_ends(found, our_end, peer_end)) continue;
    // A socket no process holds (closed, or its time-wait remnant) reports no owner:
    // uid 0 there means nobody, not root.
    if (found.idiag_inode == 0) {
      return std::unexpected(PlatformError{context + ": the peer has closed its socket", {}});
    }
    return LocalUser{found.idiag_uid};
  }
  return std::unexpected(PlatformError{context + ": the system gave no answer for it", {}});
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

LocalUser service_user() { return LocalUser{::geteuid()}; }

bool may_use_service(LocalUser user) { return user == service_user() || user.id == 0; }

}  // namespace tolv::platform
