/*
 * Tests the peer-owner lookups against real sockets and against hand-built kernel answers. Live
 * tests open a loopback listener and connect from this process, or from a forked child running as
 * nobody. They pass the accepted socket's own and peer addresses to tcp_peer_user and expect the
 * service's user or nobody's uid. They expect ENOTCONN once the client has closed, and ENOENT when
 * no socket here has those ends. Answer tests build netlink messages with message, error_message,
 * record and joined, possibly misaligned or truncated, and check what tcp_peer_user_in_answer
 * makes of each. The rest cover is_own_address over this machine's interfaces, unix_peer_user and
 * may_use_service.
 */
#include "platform/peer_user.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace tolv::platform {
namespace {

// The uid and gid of the other user in these tests: the root-only test switches a child to it, and
// may_use_service must refuse it.
constexpr std::uint32_t kNobody = 65534;

// Any family other than AF_INET is read as IPv6, with the scope id kept so that link-local
// interface addresses keep their interface.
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

// This machine's addresses other than loopback ones, as its interfaces list them.
std::vector<util::SocketAddress> own_non_loopback_addresses() {
  std::vector<util::SocketAddress> found;
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the result is empty and the tests that use it just run
  // their fixed cases.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    sockaddr_storage storage{};
    // Copies only the size of the family's own sockaddr into the zeroed storage.
    std::memcpy(&storage, it->ifa_addr,
                it->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    const util::SocketAddress address = address_of(storage);
    // Loopback addresses are left out because the fixed cases of each test already cover them.
    if (!address.is_loopback_excluding_v4_mapped()) found.push_back(address);
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::string> own_non_loopback_v4() {
  for (const auto& address : own_non_loopback_addresses()) {
    if (address.is_v4()) {
      const std::string text = address.to_string();
      return text.substr(0, text.rfind(':'));
    }
  }
  return std::nullopt;
}

// `get` is ::getsockname or ::getpeername. A failed call is recorded as a test failure, and the
// zeroed storage is still converted.
template <class Get>
util::SocketAddress end_of(int fd, Get get) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  EXPECT_EQ(get(fd, reinterpret_cast<sockaddr*>(&storage), &size), 0);
  return address_of(storage);
}

// A listener on `family`'s loopback (or its any-address, a dual-stack one for IPv6);
// the accepted side's two ends are what the service would look up.
class Loopback {
 public:
  // Binds port 0 so the kernel picks a free port, then reads it back from the listener. For IPv6,
  // V6ONLY is turned off so IPv4 clients reach the any-address listener as IPv4-mapped peers.
  explicit Loopback(int family, bool any = false) : listener_(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&at);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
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
    // Backlog 4 is ample because each listener here takes at most one connection.
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    port_ = end_of(listener_.get(), ::getsockname).port();
  }

  // A connection from this process to `address` (text of the family) and our port,
  // from the IPv4 address `from` when given.
  std::unique_ptr<Fd> connect_from_here(int family, const char* address, const char* from = nullptr) const {
    auto client = std::make_unique<Fd>(::socket(family, SOCK_STREAM, 0));
    // Binds the client to a given IPv4 source with port 0 before connecting, so the kernel still
    // picks its port. This only suits IPv4 clients.
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      EXPECT_EQ(::bind(client->get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << std::strerror(errno);
    }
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
    // Connect completes against the listen queue, so the caller can accept afterwards in the same
    // thread.
    EXPECT_EQ(::connect(client->get(), reinterpret_cast<sockaddr*>(&to), size), 0) << std::strerror(errno);
    return client;
  }

  Fd accept() const { return Fd(::accept(listener_.get(), nullptr, nullptr)); }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
};

// Looks up what the service would: the accepted socket's local address as our end and its remote
// address as the peer.
std::expected<LocalUser, PlatformError> owner_seen_by(const Fd& accepted) {
  return tcp_peer_user(end_of(accepted.get(), ::getsockname), end_of(accepted.get(), ::getpeername));
}

TEST(TcpPeerUser, TheConnectingProcessesUserOnEveryLoopbackFormAndFromAnyOwnAddress) {
  struct Case {
    const char* what;
    int listen_family;
    bool any;
    int connect_family;
    const char* to;
    const char* from = nullptr;
  };
  // In "a dual-stack client on IPv4", an IPv6 socket connects to a mapped address. The IPv4
  // listener sees a plain IPv4 peer, while the client's socket answers in its IPv6 form, and the
  // lookup must still match it.
  std::vector<Case> cases{Case{"IPv4", AF_INET, false, AF_INET, "127.0.0.1"},
                          Case{"IPv6", AF_INET6, false, AF_INET6, "::1"},
                          Case{"IPv4 on a dual-stack listener", AF_INET6, true, AF_INET, "127.0.0.1"},
                          Case{"a dual-stack client on IPv4", AF_INET, false, AF_INET6, "::ffff:127.0.0.1"},
                          Case{"from another loopback address", AF_INET, false, AF_INET, "127.0.0.1", "127.0.0.9"}};
  // A local process may leave from any address of the machine, to loopback too.
  const auto own = own_non_loopback_v4();
  // Added only when the machine has a non-loopback IPv4 address; the connection still goes to
  // 127.0.0.1.
  if (own) cases.push_back(Case{"from the machine's own address", AF_INET, false, AF_INET, "127.0.0.1", own->c_str()});
  for (const Case& c : cases) {
    // A fresh listener per case gives each case its own port, so no earlier connection can be the
    // one found.
    Loopback server(c.listen_family, c.any);
    const auto client = server.connect_from_here(c.connect_family, c.to, c.from);
    const Fd accepted = server.accept();
    const auto owner = owner_seen_by(accepted);
    ASSERT_TRUE(owner) << c.what << ": " << owner.error().display();
    // The client socket belongs to this process, so its owner is the service's user.
    EXPECT_EQ(*owner, service_user()) << c.what;
  }
}

TEST(TcpPeerUser, AnotherUsersSocketIsNamedAndMayNotUseTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Loopback server(AF_INET);
  // The release pipe keeps the child, and so its connected socket, alive until the parent has done
  // its lookup. If the child exited first, the socket would have no holder and the lookup would
  // give ENOTCONN.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The gid is dropped before the uid, because once the uid is nobody, setgid is no longer
    // permitted. Exit code 2 marks that failure.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    // The child inherits the listener across fork and connects to its port as nobody.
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
  // Closing the client leaves its socket in a closing state that no process holds, with both ends
  // unchanged.
  client.reset();
  // What is left of the closed socket reports uid 0, which must not read as root.
  const auto closed = tcp_peer_user(ours, peer);
  ASSERT_FALSE(closed) << "owner " << closed->id;
  EXPECT_EQ(closed.error().code, std::error_code(ENOTCONN, std::system_category())) << closed.error().display();

  // The same peer address with port 1 matches no connection, so the result is ENOENT and the
  // message names the peer asked about.
  const auto missing = tcp_peer_user(ours, util::SocketAddress::v4(peer.v4_bits().value(), 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_NE(missing.error().display().find("find the owner of TCP peer 127.0.0.1:1"), std::string::npos)
      << missing.error().display();
}

// A peer on another machine whose port matches a wildcard listener here could be answered with
// that listener. Taking the listener for the peer would let its owner, this process's user, in, so
// each case must give ENOENT.
TEST(TcpPeerUser, AnotherMachinesPeerOnAPortListenedOnHereIsFoundNowhere) {
  const auto elsewhere_v4 = [](std::uint16_t port) { return util::SocketAddress::v4(0xCB00714D, port); };
  const auto elsewhere_mapped = [](std::uint16_t port) {
    return util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 77}, port);
  };
  const auto elsewhere_v6 = [](std::uint16_t port) {
    return util::SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}, port);
  };
  // Our end is fixed at port 50051 and nothing needs to listen there; the lookup is keyed by the
  // peer's port.
  const auto ours_v4 = util::SocketAddress::v4(0x7F000001, 50051);
  const auto ours_mapped = util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, 50051);
  const auto ours_v6 = util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 50051);
  struct Case {
    const char* what;
    int listen_family;
    util::SocketAddress ours;
    util::SocketAddress (*peer)(std::uint16_t);
  };
  const Case cases[] = {
      {"IPv4 on 0.0.0.0", AF_INET, ours_v4, elsewhere_v4},
      {"IPv4 on [::]", AF_INET6, ours_v4, elsewhere_v4},
      {"IPv4 in the mapped form on [::]", AF_INET6, ours_mapped, elsewhere_mapped},
      {"IPv6 on [::]", AF_INET6, ours_v6, elsewhere_v6},
  };
  for (const Case& c : cases) {
    // This process's own listener: its owner would be let in, were it taken for the peer.
    const Loopback listener(c.listen_family, true);
    // The foreign peer uses the listener's own port, so the kernel's fallback to a listener can
    // match it.
    const auto peer = c.peer(listener.port());
    const auto owner = tcp_peer_user(c.ours, peer);
    ASSERT_FALSE(owner) << c.what << ": owner " << owner->id;
    EXPECT_EQ(owner.error().code, std::error_code(ENOENT, std::system_category()))
        << c.what << ": " << owner.error().display();
  }
}

// One message of a socket-diagnostics answer; `length` other than 0 overrides its header's.
std::vector<char> message(std::uint16_t type, const void* body, std::size_t size, std::uint32_t length = 0) {
  nlmsghdr header{};
  // A non-zero `length` overrides the header while the bytes are still laid out by `size`, so
  // tests can claim lengths that are too short or too long. For an 8-byte body, nlmsg_len is 16 +
  // 8 = 24.
  header.nlmsg_len = length != 0 ? length : static_cast<std::uint32_t>(NLMSG_LENGTH(size));
  header.nlmsg_type = type;
  // NLMSG_SPACE pads the body to netlink alignment, so messages joined one after another keep each
  // header aligned.
  std::vector<char> bytes(NLMSG_SPACE(size));
  std::memcpy(bytes.data(), &header, sizeof header);
  // Skips the copy for an empty body, so a null `body` is never passed to memcpy.
  if (size != 0) std::memcpy(bytes.data() + NLMSG_HDRLEN, body, size);
  return bytes;
}

// The kernel reports errors as negative errno values, and 0 as an acknowledgement; the cases below
// pass -ENOENT, 0 and values outside that range.
std::vector<char> error_message(int error) {
  nlmsgerr body{};
  body.error = error;
  return message(NLMSG_ERROR, &body, sizeof body);
}

// Same layout as the kernel uses: IPv4 in the first word with the other three left zero, IPv6
// across all 16 bytes.
void put(__be32 (&out)[4], const util::SocketAddress& address) {
  if (address.is_v4()) {
    std::memcpy(&out[0], address.v4_octets().data(), 4);
  } else {
    std::memcpy(out, address.v6_octets().data(), 16);
  }
}

// The socket whose own end is `peer` and whose other end is `ours`, in `peer`'s family.
std::vector<char> record(const util::SocketAddress& ours, const util::SocketAddress& peer, std::uint32_t uid,
                         std::uint32_t inode) {
  inet_diag_msg body{};
  // Source and destination are as the peer's socket sees them, so `peer` is the source. The family
  // follows `peer`, so a v6 peer gives an IPv6 record.
  body.idiag_family = peer.is_v4() ? AF_INET : AF_INET6;
  body.id.idiag_sport = htons(peer.port());
  body.id.idiag_dport = htons(ours.port());
  put(body.id.idiag_src, peer);
  put(body.id.idiag_dst, ours);
  body.idiag_uid = uid;
  // An inode of 0 marks a socket no process holds; the lookup then returns ENOTCONN whatever the
  // uid says.
  body.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, &body, sizeof body);
}

// Concatenates already-padded messages into one answer buffer, as a multi-message netlink reply
// would arrive.
std::vector<char> joined(std::initializer_list<std::vector<char>> parts) {
  std::vector<char> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

constexpr auto kOurs = util::SocketAddress::v4(0x7F000001, 50051);
constexpr auto kPeer = util::SocketAddress::v4(0xC0000202, 40000);

TEST(TcpPeerUser, AnswersOfTheKernelGoodAndBad) {
  const auto& ours = kOurs;
  const auto& peer = kPeer;
  const auto other = util::SocketAddress::v4(0xC0000202, 40001);
  const auto mapped_peer = util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 2}, 40000);
  // uid 1000 and the non-zero inode 7 mark a held socket whose ends match kOurs and kPeer exactly.
  const auto found = record(ours, peer, 1000, 7);
  // What the kernel names for a peer of another machine whose port a listener here has:
  // the listener, whose other end is nobody's.
  const auto nobody_v4 = util::SocketAddress::v4(0, 0);
  const auto nobody_v6 = util::SocketAddress::v6({}, 0);
  // A listener record has an all-zero other end and its own end at the peer's port, with uid 0.
  // Were it accepted, it would read as root.
  const auto listener_v4 = record(nobody_v4, util::SocketAddress::v4(0, peer.port()), 0, 9);
  const auto listener_v6 = record(nobody_v6, util::SocketAddress::v6({}, peer.port()), 0, 9);
  const auto sys = [](int value) { return std::error_code(value, std::system_category()); };
  struct Case {
    const char* what;
    std::vector<char> answer;
    std::optional<std::uint32_t> uid;  // else the error's code; none: no answer
    std::error_code code{};
    std::size_t skip = 0;              // bytes in front of the answer
    // The peer asked about defaults to kPeer; the mapped cases ask in the ::ffff: form of the same
    // address.
    util::SocketAddress asked = kPeer;
  };
  // Among these: -4095 is the largest error passed through, while -4096, INT_MIN and a positive
  // value become EPROTO. An acknowledgement ends the parse before the following record, giving no
  // answer. Truncated or mis-sized messages also stop the parse with no answer.
  const std::vector<Case> cases{
      {"the socket", found, 1000},
      {"the socket, not aligned", joined({{'x'}, found}), 1000, {}, 1},
      {"another socket first", joined({record(ours, other, 1, 7), found}), 1000},
      {"asked in the mapped form", found, 1000, {}, 0, mapped_peer},
      {"held by no process", record(ours, peer, 0, 0), std::nullopt, sys(ENOTCONN)},
      {"torn down while read", record(ours, util::SocketAddress::v4(0xC0000202, 0), 0, 0), std::nullopt, sys(ENOTCONN)},
      {"no such socket", error_message(-ENOENT), std::nullopt, sys(ENOENT)},
      {"the largest error", error_message(-4095), std::nullopt, sys(4095)},
      {"an error out of range", error_message(-4096), std::nullopt, sys(EPROTO)},
      {"the smallest int as error", error_message(INT_MIN), std::nullopt, sys(EPROTO)},
      {"a positive error", error_message(5), std::nullopt, sys(EPROTO)},
      {"an acknowledgement", joined({error_message(0), found}), std::nullopt},
      // A socket of other ends is not the connection, whoever holds it (root too).
      {"another peer port", record(ours, other, 1, 7), std::nullopt, sys(ENOENT)},
      {"a wildcard listener on the peer's port", listener_v4, std::nullopt, sys(ENOENT)},
      {"a dual-stack listener on the peer's port", listener_v6, std::nullopt, sys(ENOENT)},
      {"the same, asked in the mapped form", listener_v6, std::nullopt, sys(ENOENT), 0, mapped_peer},
      {"another peer address", record(ours, util::SocketAddress::v4(0xC0000203, 40000), 0, 7), std::nullopt,
       sys(ENOENT)},
      {"another port of ours", record(util::SocketAddress::v4(0x7F000001, 50052), peer, 0, 7), std::nullopt,
       sys(ENOENT)},
      {"another address of ours", record(util::SocketAddress::v4(0x7F000002, 50051), peer, 0, 7), std::nullopt,
       sys(ENOENT)},
      {"empty", {}, std::nullopt},
      {"shorter than a header", std::vector<char>(found.begin(), found.begin() + 10), std::nullopt},
      {"cut short", std::vector<char>(found.begin(), found.end() - 8), std::nullopt},
      {"a length below the header's", joined({message(NLMSG_NOOP, nullptr, 0, 4), found}), std::nullopt},
      {"a length past the end", message(SOCK_DIAG_BY_FAMILY, found.data() + NLMSG_HDRLEN, sizeof(inet_diag_msg),
                                        0xFFFFFFFF), std::nullopt},
      {"a record too short", message(SOCK_DIAG_BY_FAMILY, found.data() + NLMSG_HDRLEN, 8), std::nullopt},
      {"an error too short", message(NLMSG_ERROR, "\xfe\xff\xff\xff", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    // Drops `skip` leading bytes, so in the unaligned case the answer starts one byte past the
    // vector's start.
    const std::span<const char> answer(c.answer.data() + c.skip, c.answer.size() - c.skip);
    const auto owner = tcp_peer_user_in_answer(answer, ours, c.asked);
    if (c.uid) {
      ASSERT_TRUE(owner) << c.what << ": " << owner.error().display();
      EXPECT_EQ(owner->id, *c.uid) << c.what;
      continue;
    }
    ASSERT_FALSE(owner) << c.what << ": owner " << owner->id;
    // For the no-answer cases, the expected code is the default empty error_code.
    EXPECT_EQ(owner.error().code, c.code) << c.what << ": " << owner.error().display();
    // Every failure carries the lookup context, whichever path produced it.
    EXPECT_TRUE(owner.error().display().starts_with("find the owner of TCP peer ")) << owner.error().display();
  }
}

TEST(IsOwnAddress, LoopbackUnspecifiedAndEveryInterfacesAddressInAnyForm) {
  const auto v4 = [](std::uint32_t bits) { return util::SocketAddress::v4(bits, 1); };
  const auto v6 = [](std::array<std::uint8_t, 16> octets, std::uint32_t scope = 0) {
    return util::SocketAddress::v6(octets, 1, 0, scope);
  };
  const auto mapped = [&](std::array<std::uint8_t, 4> b) {
    return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, b[0], b[1], b[2], b[3]});
  };
  // All of 127/8 counts as loopback (0x7FFE0009 included), and both unspecified forms, v4(0) and
  // all-zero IPv6, count as own.
  std::vector<std::pair<util::SocketAddress, bool>> cases{
      {v4(0x7F000001), true},
      {v4(0x7FFE0009), true},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {mapped({127, 0, 0, 1}), true},
      {mapped({127, 3, 2, 1}), true},
      {v4(0), true},
      {v6({}), true},
      {v4(0xCB00714D), false},  // 203.0.113.77
      {mapped({203, 0, 113, 77}), false},
      {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}), false},
  };
  for (const auto& address : own_non_loopback_addresses()) {
    cases.emplace_back(address, true);
    if (address.is_v4()) cases.emplace_back(mapped(address.v4_octets()), true);
    // Whatever the scope it comes with.
    if (address.is_v6()) cases.emplace_back(v6(address.v6_octets(), address.scope_id() + 1), true);
  }
  for (const auto& [address, own] : cases) {
    const auto answer = is_own_address(address);
    ASSERT_TRUE(answer) << address.to_string() << ": " << answer.error().display();
    EXPECT_EQ(*answer, own) << address.to_string();
  }
}

TEST(UnixPeerUser, TheConnectedUserOrAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const Fd a(fds[0]);
  const Fd b(fds[1]);
  // Both ends of the pair belong to this process, so the peer is the service's user.
  EXPECT_EQ(unix_peer_user(a.get()), service_user());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const Fd r(pipe_fds[0]);
  const Fd w(pipe_fds[1]);
  // A pipe is not a socket, so asking for peer credentials fails and the call returns an error.
  EXPECT_FALSE(unix_peer_user(r.get())) << "not a socket: the system cannot tell";
}

TEST(MayUseService, ItsOwnUserAndRootOnly) {
  EXPECT_TRUE(may_use_service(service_user()));
  EXPECT_TRUE(may_use_service(LocalUser{0}));
  // Picks a uid that is neither root nor the service's user: kNobody, or 1 when the service itself
  // runs as kNobody.
  EXPECT_FALSE(may_use_service(LocalUser{service_user().id == kNobody ? 1U : kNobody}));
}

}  // namespace
}  // namespace tolv::platform
