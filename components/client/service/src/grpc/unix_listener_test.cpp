#include "grpc/unix_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolv::grpc {
namespace {

TEST(UnixPeerCheck, AcceptsOnlyTheGivenUser) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(unix_peer_is(fds[0], ::geteuid()));
  EXPECT_FALSE(unix_peer_is(fds[0], ::geteuid() + 1));
  ::close(fds[0]);
  ::close(fds[1]);

  // Not a socket: the system cannot tell, so no.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(unix_peer_is(pipe_fds[0], ::geteuid()));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace tolv::grpc
