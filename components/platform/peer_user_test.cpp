#include "platform/peer_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace tolv::platform {
namespace {

constexpr std::uint32_t kNobody = 65534;

util::SocketAddress address_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in.sin_addr, octets.size());
    return util::SocketAddress::v4(octets, ntohs(in.sin_port));
  }
  sockaddr_in6 in6{};
  std::memcpy(&in6, &storage, sizeof in6);
  std::array<std::uint8_t, 16> octets{};
  std::memcpy(octets.data(), &in6.sin6_addr, octets.size());
  return util::SocketAddress::v6(octets, ntohs(in6.sin6_port), 0, in6.sin6_scope_id);
}

template <class Get>
util::SocketAddress end_of(int fd, Get get) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  EXPECT_EQ(get(fd, reinterpret_cast<sockaddr*>(&storage), &size), 0);
  return address_of(storage);
}

// A listener on `family`'s loopback (or its any-address for a dual-stack one); the
// accepted side's two ends are what the service would look up.
class Loopback {
 public:
  explicit Loopback(int family, bool any = false) : listener_(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&at);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = any ? in6addr_any : in6addr_loopback;
      const int no = 0;
      ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      size = sizeof *in6;
    }
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    port_ = end_of(listener_.get(), ::getsockname).port();
  }

  // A connection from this process to `address` (text of the family) and our port.
  std::unique_ptr<Fd> connect_from_here(int family, const char* address) const {
    auto client = std::make_unique<Fd>(::socket(family, SOCK_STREAM, 0));
    sockaddr_storage to{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&to);
      in->sin_family = AF_INET;
      in->sin_port = htons(port_);
      ::inet_pton(AF_INET, address, &in->sin_addr);
      size = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port_);
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      size = sizeof *in6;
    }
    EXPECT_EQ(::connect(client->get(), reinterpret_cast<sockaddr*>(&to), size), 0) << std::strerror(errno);
    return client;
  }

  Fd accept() const { return Fd(::accept(listener_.get(), nullptr, nullptr)); }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
};

std::expected<LocalUser, PlatformError> owner_seen_by(const Fd& accepted) {
  return tcp_peer_user(end_of(accepted.get(), ::getsockname), end_of(accepted.get(), ::getpeername));
}

TEST(TcpPeerUser, TheConnectingProcessesUserOnEveryLoopbackForm) {
  struct Case {
    const char* what;
    int listen_family;
    bool any;
    int connect_family;
    const char* to;
  };
  for (const Case& c : {Case{"IPv4", AF_INET, false, AF_INET, "127.0.0.1"},
                        Case{"IPv6", AF_INET6, false, AF_INET6, "::1"},
                        Case{"IPv4 on a dual-stack listener", AF_INET6, true, AF_INET, "127.0.0.1"},
                        Case{"a dual-stack client on IPv4", AF_INET, false, AF_INET6, "::ffff:127.0.0.1"}}) {
    Loopback server(c.listen_family, c.any);
    const auto client = server.connect_from_here(c.connect_family, c.to);
    const Fd accepted = server.accept();
    const auto owner = owner_seen_by(accepted);
    ASSERT_TRUE(owner) << c.what << ": " << owner.error().display();
    EXPECT_EQ(*owner, service_user()) << c.what;
  }
}

TEST(TcpPeerUser, AnotherUsersSocketIsNamedAndMayNotUseTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Loopback server(AF_INET);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const auto client = server.connect_from_here(AF_INET, "127.0.0.1");
    char byte = 0;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  const Fd accepted = server.accept();
  const auto owner = owner_seen_by(accepted);
  (void)::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(release[0]);
  ::close(release[1]);
  ASSERT_TRUE(owner) << owner.error().display();
  EXPECT_EQ(owner->id, kNobody);
  EXPECT_FALSE(may_use_service(*owner));
}

TEST(TcpPeerUser, NoOwnerForAClosedOrMissingPeer) {
  Loopback server(AF_INET);
  auto client = server.connect_from_here(AF_INET, "127.0.0.1");
  const Fd accepted = server.accept();
  const util::SocketAddress ours = end_of(accepted.get(), ::getsockname);
  const util::SocketAddress peer = end_of(accepted.get(), ::getpeername);
  client.reset();
  // What is left of the closed socket reports uid 0, which must not read as root.
  const auto closed = tcp_peer_user(ours, peer);
  EXPECT_FALSE(closed) << "owner " << closed->id;

  const auto missing = tcp_peer_user(ours, util::SocketAddress::v4(peer.v4_bits().value(), 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_NE(missing.error().display().find("find the owner of TCP peer 127.0.0.1:1"), std::string::npos)
      << missing.error().display();
}

TEST(UnixPeerUser, TheConnectedUserOrAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const Fd a(fds[0]);
  const Fd b(fds[1]);
  EXPECT_EQ(unix_peer_user(a.get()), service_user());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Fd r(pipe_fds[0]);
  const Fd w(pipe_fds[1]);
  EXPECT_FALSE(unix_peer_user(r.get())) << "not a socket: the system cannot tell";
}

TEST(MayUseService, ItsOwnUserAndRootOnly) {
  EXPECT_TRUE(may_use_service(service_user()));
  EXPECT_TRUE(may_use_service(LocalUser{0}));
  EXPECT_FALSE(may_use_service(LocalUser{service_user().id == kNobody ? 1U : kNobody}));
}

}  // namespace
}  // namespace tolv::platform
