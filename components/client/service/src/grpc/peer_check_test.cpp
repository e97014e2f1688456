/*
 * Tests LocalPeerCheck against real sockets on loopback. Listener makes and accepts connections,
 * end_of reads the two addresses that admit_tcp is given, and OtherUsersClient has a child process
 * running as uid 65534 hold the other end. CaptureSink records every log line so that each case
 * can check both the answer and the WARN or DEBUG line that goes with it. Some cases pass
 * admit_tcp made-up addresses next to a live descriptor, so that the owner lookup finds no socket
 * while the connection itself is still up.
 */
#include "grpc/peer_check.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/unique_fd.hpp"

namespace tolv::grpc {
namespace {

constexpr std::string_view kRefused = "closed local API connection of another user";
constexpr std::string_view kClosed = "local API peer closed before its owner was known";
// The uid and gid the child switches to; a refusal must report it as peer_uid "65534".
constexpr std::uint32_t kNobody = 65534;

using platform::Fd;

// A loopback endpoint leaves remote_peers_ false; the two any-address endpoints below set it, as
// with --local.
constexpr auto kLoopbackEndpoint = util::SocketAddress::v4(0x7F000001, 50051);
constexpr auto kAnyV4Endpoint = util::SocketAddress::v4(0, 50051);
constexpr auto kAnyV6Endpoint = util::SocketAddress::v6({}, 50051);

util::SocketAddress v4(std::array<std::uint8_t, 4> b, std::uint16_t port) { return util::SocketAddress::v4(b, port); }
// The IPv4-mapped IPv6 form ::ffff:a.b.c.d, which the check must treat like the plain IPv4
// address.
util::SocketAddress mapped(std::array<std::uint8_t, 4> b, std::uint16_t port) {
  return util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, b[0], b[1], b[2], b[3]}, port);
}

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<util::SocketAddress> own_non_loopback_v4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<util::SocketAddress> found;
  // Entries without an address or of another family are skipped, and so is all of 127/8. The loop
  // stops at the first address left, which is returned with port 0.
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in in{};
    std::memcpy(&in, it->ifa_addr, sizeof in);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in.sin_addr, 4);
    if (octets[0] != 127) found = v4(octets, 0);
  }
  ::freeifaddrs(list);
  return found;
}

util::SocketAddress end_of(int fd, bool peer) {
  sockaddr_in in{};
  socklen_t size = sizeof in;
  EXPECT_EQ(peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&in), &size)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size),
            0);
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &in.sin_addr, 4);
  return v4(octets, ntohs(in.sin_port));
}

// An IPv4 listener on loopback and the connections made to it, from `source` when given.
class Listener {
 public:
  // The port stays 0 from the zeroed sockaddr_in, so the kernel picks a free loopback port;
  // connect reads it back each time.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }

  Fd connect(std::optional<util::SocketAddress> source = std::nullopt) const {
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    // Binding the client first decides which address the accepted side sees as its peer; port 0
    // still lets the kernel pick the port.
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      std::memcpy(&from.sin_addr, source->v4_octets().data(), 4);
      EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(end_of(fd_.get(), false).port());
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    return client;
  }

  // Each test connects and then accepts one connection at a time, so the accepted socket is always
  // the one just made.
  Fd accept() const { return Fd(::accept(fd_.get(), nullptr, nullptr)); }

 private:
  Fd fd_;
};

// A listener on every address of `family` (both families for IPv6), as another program
// of the machine may hold one.
struct AnyAddressListener {
  // Port 0 lets the kernel choose; the chosen port is read back with getsockname. For IPv6,
  // IPV6_V6ONLY is turned off so that the [::] listener takes IPv4 connections too, and size grows
  // to the larger address.
  explicit AnyAddressListener(int family) : fd(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage at{};
    socklen_t size = sizeof(sockaddr_in);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&at)->sin_family = AF_INET;
    } else {
      reinterpret_cast<sockaddr_in6*>(&at)->sin6_family = AF_INET6;
      const int no = 0;
      EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no), 0);
      size = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), size), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    size = sizeof at;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
  }

  Fd fd;
  std::uint16_t port = 0;
};

// A connection of uid 65534 (made by a child process, which needs root), held until
// this goes.
class OtherUsersClient {
 public:
  OtherUsersClient(const Listener& listener, std::optional<util::SocketAddress> source) {
    // The pipe is the release signal: the child blocks reading it and returns at end of file, once
    // the parent closes the write end.
    int release[2];
    EXPECT_EQ(::pipe(release), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(release[1]);
      // The gid is set first because after setuid the child no longer has the right to change it.
      // Exit code 2 marks a failed switch, and _exit keeps the child from running the parent's
      // exit handlers.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const Fd client = listener.connect(source);
      char byte = 0;
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(release[0]);
    release_ = release[1];
  }
  OtherUsersClient(const OtherUsersClient&) = delete;
  OtherUsersClient& operator=(const OtherUsersClient&) = delete;
  // Closing the write end first releases the child; waiting for it before that would block
  // forever.
  ~OtherUsersClient() {
    ::close(release_);
    int status = 0;
    if (child_ > 0) ::waitpid(child_, &status, 0);
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
};

class PeerCheckTest : public ::testing::Test {
 protected:
  // What a check for `endpoint` makes of the accepted connection `accepted`.
  std::expected<bool, boost::system::error_code> admit(const util::SocketAddress& endpoint, const Fd& accepted) {
    // A fresh check for each call, so a refusal line is never held back by an earlier call's
    // interval.
    LocalPeerCheck check(endpoint);
    return check.admit_tcp(accepted.get(), end_of(accepted.get(), false), end_of(accepted.get(), true));
  }

  // Captures from DEBUG up, so the "closed" lines are recorded as well as the WARN refusals.
  logging::CaptureSink capture{logging::Level::kDebug};
  Listener listener;
};

TEST_F(PeerCheckTest, TheServicesOwnUnixPeerIsServedAndAnUnknownOneRefused) {
  LocalPeerCheck check;
  int fds[2];
  // Both ends of a socketpair belong to this process, so their owner is the service's own user.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(check.admit_unix(fds[0], "/run/x.sock"));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(capture.contains(kRefused));

  // Not a socket: the system cannot tell, so no.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(check.admit_unix(pipe_fds[0], "/run/x.sock"));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const auto refused = capture.find(kRefused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::kWarn);
  EXPECT_EQ(refused[0].target, "tolv_service::grpc");
  EXPECT_EQ(refused[0].field("peer"), "/run/x.sock");
  // The error field carries the platform's reason; only a substring of it is checked.
  EXPECT_NE(refused[0].field("error").value_or("").find("find the owner of a local socket peer"), std::string::npos);
}

TEST_F(PeerCheckTest, TheServicesOwnTcpPeerIsServedFromAnyOwnAddress) {
  // Sources are the default, another 127/8 address, and a non-loopback address of this machine if
  // there is one. Each must be served on both endpoints.
  std::vector<std::optional<util::SocketAddress>> sources{std::nullopt, v4({127, 0, 0, 9}, 0)};
  if (const auto own = own_non_loopback_v4()) sources.push_back(own);
  for (const auto& source : sources) {
    const Fd client = listener.connect(source);
    const Fd accepted = listener.accept();
    for (const auto& endpoint : {kLoopbackEndpoint, kAnyV4Endpoint}) {
      EXPECT_EQ(admit(endpoint, accepted), true) << end_of(accepted.get(), true).to_string();
    }
  }
  // Nothing at all may be logged: no refusal and no "closed" line.
  EXPECT_TRUE(capture.events().empty());
}

// Nobody on this machine holds these peers' sockets: the endpoint and the address decide.
TEST_F(PeerCheckTest, APeerFoundNowhereIsServedOnlyFromElsewhereOnAnEndpointOthersReach) {
  // Our side of a live connection: the peer has not gone.
  const Fd client = listener.connect();
  // getpeername still succeeds on this socket, so still_connected is true and a made-up peer that
  // no table holds takes the remote_peers_ branch rather than the closed path.
  const Fd accepted = listener.accept();
  // Our end as a listener on the endpoint sees it.
  const auto ours_v4 = v4({127, 0, 0, 1}, 50051);
  const auto ours_mapped = mapped({127, 0, 0, 1}, 50051);
  const auto ours_v6 = util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 50051);
  const auto elsewhere_v6 =
      util::SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}, 40000);
  // Another machine's peer may leave from a port a listener here has, whoever holds it.
  const AnyAddressListener any_v4(AF_INET);
  const AnyAddressListener any_v6(AF_INET6);
  // Cases with these ports expect service, which shows that a listener on the same port is not
  // taken for the peer's socket.
  const std::uint16_t listened_v4 = any_v4.port;
  const std::uint16_t listened_v6 = any_v6.port;  // dual-stack
  const auto elsewhere_v6_on = util::SocketAddress::v6(elsewhere_v6.v6_octets(), listened_v6);
  struct Case {
    util::SocketAddress endpoint;
    util::SocketAddress ours;
    util::SocketAddress peer;
    bool served;
  };
  std::vector<Case> cases{
      // On loopback every peer must be found.
      {kLoopbackEndpoint, ours_v4, v4({127, 0, 0, 1}, 1), false},
      {kLoopbackEndpoint, ours_v4, mapped({127, 0, 0, 1}, 1), false},
      {kLoopbackEndpoint, ours_v4, v4({203, 0, 113, 77}, 40000), false},
      // --local: another machine's address is served, none of this machine's.
      {kAnyV4Endpoint, ours_v4, v4({203, 0, 113, 77}, 40000), true},
      {kAnyV6Endpoint, ours_mapped, mapped({203, 0, 113, 77}, 40000), true},
      {kAnyV6Endpoint, ours_v6, elsewhere_v6, true},
      {kAnyV4Endpoint, ours_v4, v4({203, 0, 113, 77}, listened_v4), true},
      {kAnyV4Endpoint, ours_v4, v4({203, 0, 113, 77}, listened_v6), true},
      {kAnyV6Endpoint, ours_mapped, mapped({203, 0, 113, 77}, listened_v4), true},
      {kAnyV6Endpoint, ours_mapped, mapped({203, 0, 113, 77}, listened_v6), true},
      {kAnyV6Endpoint, ours_v6, elsewhere_v6_on, true},
      {kLoopbackEndpoint, ours_v4, v4({203, 0, 113, 77}, listened_v4), false},
      {kAnyV4Endpoint, ours_v4, v4({127, 0, 0, 1}, 1), false},
      {kAnyV4Endpoint, ours_v4, v4({127, 9, 8, 7}, 1), false},
      {kAnyV6Endpoint, ours_mapped, mapped({127, 0, 0, 1}, 1), false},
      {kAnyV6Endpoint, ours_v6, util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), false},
  };
  // A non-loopback address of this machine must be refused like loopback ones, in both its plain
  // and its mapped form.
  if (const auto own = own_non_loopback_v4()) {
    const auto b = own->v4_octets();
    cases.push_back({kAnyV4Endpoint, ours_v4, v4(b, 1), false});
    cases.push_back({kAnyV6Endpoint, ours_mapped, mapped(b, 1), false});
  }
  for (const Case& c : cases) {
    capture.clear();
    LocalPeerCheck check(c.endpoint);
    const std::string what = c.endpoint.to_string() + " " + c.peer.to_string();
    EXPECT_EQ(check.admit_tcp(accepted.get(), c.ours, c.peer), c.served) << what;
    const auto refused = capture.find(kRefused);
    // ASSERT, not EXPECT: refused[0] is read below only when exactly one line exists.
    ASSERT_EQ(refused.size(), c.served ? 0u : 1u) << what;
    if (!c.served) {
      EXPECT_EQ(refused[0].level, logging::Level::kWarn) << what;
      EXPECT_EQ(refused[0].field("peer"), c.peer.to_string()) << what;
      EXPECT_TRUE(refused[0].field("error").has_value()) << what;
    }
  }

  // One check refuses many: the second refusal falls in the first one's interval.
  capture.clear();
  // Both refusals come within one kPeerRefusalLogInterval. The first is logged with held_back 0,
  // so burst is 0 + 1 = "1"; the second is held back and writes no line.
  LocalPeerCheck check(kLoopbackEndpoint);
  EXPECT_EQ(check.admit_tcp(accepted.get(), ours_v4, v4({127, 0, 0, 1}, 1)), false);
  EXPECT_EQ(check.admit_tcp(accepted.get(), ours_v4, mapped({127, 0, 0, 1}, 1)), false);
  const auto refused = capture.find(kRefused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("peer"), "127.0.0.1:1");
  EXPECT_EQ(refused[0].field("burst"), "1");
}

TEST_F(PeerCheckTest, APeerThatClosedFirstIsRefusedAsNobodysConnection) {
  struct Case {
    const char* what;
    bool reset;  // else a plain close
    util::SocketAddress endpoint;
  };
  // Each case combines a plain close or a reset with each kind of endpoint, so both the loopback
  // and the --local paths must end as closed.
  for (const Case& c : {Case{"closed", false, kLoopbackEndpoint}, Case{"reset", true, kLoopbackEndpoint},
                        Case{"closed, --local", false, kAnyV4Endpoint}, Case{"reset, --local", true, kAnyV4Endpoint}}) {
    capture.clear();
    std::optional<Fd> client(listener.connect());
    const Fd accepted = listener.accept();
    const util::SocketAddress ours = end_of(accepted.get(), false);
    const util::SocketAddress peer = end_of(accepted.get(), true);
    if (c.reset) {
      // SO_LINGER on with a zero timeout makes close send a reset instead of the usual orderly
      // shutdown.
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(client->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    // The client is closed before the check runs, so the lookup sees a peer that is already gone.
    client.reset();
    LocalPeerCheck check(c.endpoint);
    // Either way the result is false, with one DEBUG kClosed line and no WARN refusal.
    EXPECT_EQ(check.admit_tcp(accepted.get(), ours, peer), false) << c.what;
    EXPECT_FALSE(capture.contains(kRefused)) << c.what;
    const auto closed = capture.find(kClosed);
    ASSERT_EQ(closed.size(), 1u) << c.what;
    EXPECT_EQ(closed[0].level, logging::Level::kDebug);
    EXPECT_EQ(closed[0].field("peer"), peer.to_string());
  }
}

TEST_F(PeerCheckTest, AnotherUsersSocketIsRefusedWhateverItsAddress) {
  // Switching the child to uid 65534 needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::vector<std::optional<util::SocketAddress>> sources{std::nullopt, v4({127, 0, 0, 9}, 0)};
  if (const auto own = own_non_loopback_v4()) sources.push_back(own);
  for (const auto& source : sources) {
    // The child connects; the accept below waits for that connection.
    const OtherUsersClient client(listener, source);
    const Fd accepted = listener.accept();
    for (const auto& endpoint : {kLoopbackEndpoint, kAnyV4Endpoint}) {
      capture.clear();
      const std::string what = end_of(accepted.get(), true).to_string() + " on " + endpoint.to_string();
      EXPECT_EQ(admit(endpoint, accepted), false) << what;
      const auto refused = capture.find(kRefused);
      ASSERT_EQ(refused.size(), 1u) << what;
      // The owner was found, so the refusal gives peer_uid instead of an error, whatever the
      // source address and endpoint.
      EXPECT_EQ(refused[0].field("peer_uid"), "65534") << what;
    }
  }
}

TEST_F(PeerCheckTest, OutOfDescriptorsToAskIsNoRefusal) {
  const Fd client = listener.connect();
  const Fd accepted = listener.accept();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor becomes the limit: no new one can be opened.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  LocalPeerCheck check(kLoopbackEndpoint);
  const auto answer =
      check.admit_tcp(accepted.get(), util::SocketAddress::v4(0x7F000001, 50051), util::SocketAddress::v4(0x7F000001, 1));
  // The limit is restored before any assertion that could end the test, so later tests run with
  // the full limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(answer);
  // exhaustion passes EMFILE back as an error, which the caller treats as a failed accept rather
  // than a refusal.
  EXPECT_EQ(answer.error().value(), EMFILE);
  EXPECT_FALSE(capture.contains(kRefused)) << "nobody was refused";
}

}  // namespace
}  // namespace tolv::grpc
