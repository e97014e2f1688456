#include "grpc/peer_check.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::grpc {
namespace {

constexpr std::string_view kRefused = "closed local API connection of another user";

class PeerCheckTest : public ::testing::Test {
 protected:
  logging::CaptureSink capture{logging::Level::kInfo};
  LocalPeerCheck check;
};

TEST_F(PeerCheckTest, TheServicesOwnUnixPeerIsServedAndAnUnknownOneRefused) {
  int fds[2];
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
  EXPECT_NE(refused[0].field("error").value_or("").find("find the owner of a local socket peer"), std::string::npos);
}

TEST_F(PeerCheckTest, OnlyLoopbackTcpPeersAreLookedUp) {
  const auto ours = util::SocketAddress::v4(0x7F000001, 50051);
  // Nobody is connected from these: a loopback peer has no owner to find, a remote one
  // (only reachable with --local) is not asked about.
  const auto nobody_v4 = util::SocketAddress::v4(0x7F000001, 1);
  const auto nobody_mapped = util::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, 1);
  const auto remote = util::SocketAddress::v4(0xC0000201, 40000);
  EXPECT_EQ(check.admit_tcp(ours, nobody_v4), false);
  EXPECT_EQ(check.admit_tcp(ours, nobody_mapped), false);
  EXPECT_EQ(check.admit_tcp(ours, remote), true);
  const auto refused = capture.find(kRefused);
  ASSERT_EQ(refused.size(), 1u) << "the second refusal falls in the first one's interval";
  EXPECT_EQ(refused[0].field("peer"), "127.0.0.1:1");
  EXPECT_EQ(refused[0].field("burst"), "1");
}

TEST_F(PeerCheckTest, OutOfDescriptorsToAskIsNoRefusal) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor becomes the limit: no new one can be opened.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto answer = check.admit_tcp(util::SocketAddress::v4(0x7F000001, 50051), util::SocketAddress::v4(0x7F000001, 1));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().value(), EMFILE);
  EXPECT_FALSE(capture.contains(kRefused)) << "nobody was refused";
}

}  // namespace
}  // namespace tolv::grpc
