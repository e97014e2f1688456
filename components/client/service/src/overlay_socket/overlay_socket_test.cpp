/*
 * Tests opening and using the overlay socket through a fake system-call table that refuses one
 * chosen step at a time, driven by the shared globals g_refuse and g_created. A refused step
 * either fails the open with that step's name, closes every descriptor it created and logs
 * nothing, or is only logged as one warning while the open succeeds. Opens through the opener are
 * checked for distinct ports, non-blocking and close-on-exec descriptors, and one address log
 * each. A fixture of two loopback sockets then covers oversized datagrams, the largest frame and
 * reads of two datagrams at once.
 */
#include "overlay_socket/overlay_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace tolv::overlay_socket {
namespace {

namespace asio = boost::asio;

// Which system step the fake table refuses.
enum class Refuse { nothing, create, bind, rcvbuf, sndbuf, df, connreset, netreset, nonblocking, registration };

// Read by every fake call when it runs; each case arms it just for the open and disarms it right
// after, so the socket's later close and the next case use the real calls.
Refuse g_refuse = Refuse::nothing;
// Descriptors the fake create step really made, so a failed open can be checked for closing each
// of them.
std::vector<int> g_created;

// Follows the POSIX convention the table's callers expect: errno set, -1 returned.
int refuse(int err) {
  errno = err;
  return -1;
}

// Built once as a function-local static; each entry consults g_refuse at call time, so the same
// table serves every case.
const platform::UdpSocketCalls& faulty_calls() {
  static const platform::UdpSocketCalls calls{
      [](int d, int t, int p) {
        if (g_refuse == Refuse::create) return refuse(EMFILE);
        const int fd = ::socket(d, t, p);
        g_created.push_back(fd);
        return fd;
      },
      [](int fd, const sockaddr* a, socklen_t l) {
        if (g_refuse == Refuse::bind) return refuse(EADDRINUSE);
        return ::bind(fd, a, l);
      },
      [](int fd, int level, int name, const void* v, socklen_t l) {
        // The don't-fragment case is picked out by level alone: any IPPROTO_IP option is refused,
        // while the buffer cases match the option name.
        if ((g_refuse == Refuse::rcvbuf && name == SO_RCVBUF) || (g_refuse == Refuse::sndbuf && name == SO_SNDBUF) ||
            (g_refuse == Refuse::df && level == IPPROTO_IP)) {
          return refuse(ENOBUFS);
        }
        return ::setsockopt(fd, level, name, v, l);
      },
      [](int fd, sockaddr* a, socklen_t* l) { return ::getsockname(fd, a, l); },
      [](int fd) {
        // In the registration case the descriptor is closed here and success is still reported, so
        // the failure surfaces only when the reactor takes the descriptor over.
        if (g_refuse == Refuse::nonblocking) return refuse(EBADF);
        // The reactor refuses a descriptor that is gone by the time it is handed over.
        if (g_refuse == Refuse::registration) ::close(fd);
        // Parses as (real call == 0 || registration) ? 0 : -1, so the real call's EBADF on the
        // just-closed descriptor is ignored in that case.
        return platform::system_udp_socket_calls().set_nonblocking(fd) == 0 || g_refuse == Refuse::registration ? 0 : -1;
      },
      [](int fd) { return ::close(fd); },
      [](int, platform::UdpResetReport r) {
        // Returns an error number directly rather than -1 with errno.
        if ((g_refuse == Refuse::connreset && r == platform::UdpResetReport::ConnectionReset) ||
            (g_refuse == Refuse::netreset && r == platform::UdpResetReport::NetworkReset)) {
          return EOPNOTSUPP;
        }
        return 0;
      }};
  return calls;
}

// Only EBADF proves a descriptor closed; a successful fcntl or any other error counts as open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::uint16_t port_of(const OverlaySocket& s) { return s.local_endpoint().port(); }

TEST(OverlaySocketOpen, EachRefusedStepHasItsOutcome) {
  struct Case {
    Refuse refuse;
    // A refusal that only warns leaves this empty and expects the open to succeed.
    std::optional<std::string> failed_step;  // none: the open succeeds
    std::string warning;
    std::string socket_option;
  };
  const std::vector<Case> cases = {
      {Refuse::create, "create", "", ""},
      {Refuse::bind, "bind", "", ""},
      {Refuse::rcvbuf, "receive buffer", "", ""},
      {Refuse::sndbuf, "send buffer", "", ""},
      {Refuse::nonblocking, "non-blocking mode", "", ""},
      {Refuse::registration, "registration", "", ""},
      {Refuse::df, std::nullopt, "overlay socket clear df failed", ""},
      {Refuse::connreset, std::nullopt, "overlay socket disable udp error reporting failed", "SIO_UDP_CONNRESET"},
      {Refuse::netreset, std::nullopt, "overlay socket disable udp error reporting failed", "SIO_UDP_NETRESET"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.refuse));
    // A fresh sink per case, at warn level, so earlier cases' events and lower-level logs are not
    // counted.
    logging::CaptureSink capture(logging::Level::kWarn);
    g_refuse = c.refuse;
    g_created.clear();
    auto opened = open_overlay_socket(io.get_executor(), faulty_calls());
    // Disarmed before any assertion can return early and leave later calls refused.
    g_refuse = Refuse::nothing;
    if (c.failed_step) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().step, *c.failed_step);
      EXPECT_NE(opened.error().code.value(), 0);
      EXPECT_TRUE(opened.error().display().starts_with("overlay socket " + *c.failed_step + ": "));
      // The failed open must not leak any descriptor it created before the refused step.
      for (int fd : g_created) EXPECT_FALSE(fd_open(fd)) << "fd " << fd << " left open";
      EXPECT_TRUE(capture.events().empty());
    } else {
      ASSERT_TRUE(opened) << opened.error().display();
      // A non-zero port shows the bind to a system-chosen port took place.
      EXPECT_NE(port_of(**opened), 0);
      auto warns = capture.find(c.warning);
      ASSERT_EQ(warns.size(), 1u);
      // The one warning must also be the only event at warn level or above.
      EXPECT_EQ(capture.events().size(), 1u);
      if (!c.socket_option.empty()) {
        EXPECT_EQ(warns[0].field("socket_option"), c.socket_option);
        // Reset-reporting warnings carry the option name and a target separate from the
        // don't-fragment warning.
        EXPECT_EQ(warns[0].target, "tolv_service::overlay_socket::windows_socket");
      } else {
        EXPECT_EQ(warns[0].target, "tolv_service::overlay_socket");
      }
    }
  }
}

TEST(OverlaySocketOpen, TwoOpensGiveTwoPortsAndLogTheirAddress) {
  logging::CaptureSink capture(logging::Level::kDebug);
  asio::io_context io;
  auto opener = new_overlay_socket_opener(io.get_executor());
  // Each call of the opener opens a new socket.
  auto a = (*opener)();
  auto b = (*opener)();
  ASSERT_TRUE(a && b);
  EXPECT_NE(port_of(**a), port_of(**b));
  // Non-blocking mode may be known to asio or set only on the descriptor; either satisfies the
  // check.
  EXPECT_TRUE((*a)->native_non_blocking() || (::fcntl((*a)->native_handle(), F_GETFL) & O_NONBLOCK));
  EXPECT_TRUE(::fcntl((*a)->native_handle(), F_GETFD) & FD_CLOEXEC);
  auto created = capture.find("overlay socket created");
  ASSERT_EQ(created.size(), 2u);
  // The address is logged with the wildcard host and the port the system chose.
  EXPECT_EQ(created[0].field("local_addr"), "0.0.0.0:" + std::to_string(port_of(**a)));
  EXPECT_EQ(created[1].field("local_addr"), "0.0.0.0:" + std::to_string(port_of(**b)));
}

// Two sockets on loopback, the receiver's address in `to`.
class OverlaySocketTraffic : public ::testing::Test {
 protected:
  // The members below are initialised before SetUp runs; io must stay declared first because both
  // sockets take its executor.
  void SetUp() override {
    ASSERT_TRUE(receiver && sender);
    to = util::SocketAddress::v4(0x7F000001u, port_of(**receiver));
  }

  asio::io_context io;
  std::expected<SharedOverlaySocket, OverlaySocketError> receiver = open_overlay_socket(io.get_executor());
  std::expected<SharedOverlaySocket, OverlaySocketError> sender = open_overlay_socket(io.get_executor());
  util::SocketAddress to;
};

// A datagram longer than the buffer is reported, never delivered cut short,
// and the next one still arrives whole; the largest frame crosses loopback.
TEST_F(OverlaySocketTraffic, OversizedDatagramIsAnErrorAndLargestFramePasses) {
  // 2100 bytes overflow the 2080-byte buffer below, and 2080 fills it exactly.
  std::vector<std::uint8_t> big(2100, 0xAB), frame(2080, 0x5C);
  auto run = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Both datagrams are sent before any read, so both are queued at the receiver.
        auto s1 = co_await send_overlay_datagram(**sender, big, to);
        EXPECT_EQ(s1.value_or(0), big.size());
        auto s2 = co_await send_overlay_datagram(**sender, frame, to);
        EXPECT_EQ(s2.value_or(0), frame.size());
        std::vector<std::uint8_t> buffer(2080);
        auto first = co_await receive_overlay_datagram(**receiver, buffer);
        EXPECT_FALSE(first);
        // Leaves before error() or the next steps would run on an unexpected success.
        if (first) co_return;
        EXPECT_EQ(first.error().value(), EMSGSIZE);
        auto second = co_await receive_overlay_datagram(**receiver, buffer);
        EXPECT_TRUE(second);
        if (!second) co_return;
        EXPECT_EQ(second->length, 2080u);
        // The whole buffer compares equal because the frame filled it exactly.
        EXPECT_EQ(buffer, frame);
        EXPECT_EQ(second->source.port(), port_of(**sender));
        // Both datagrams are now taken, so a read without waiting finds the queue empty.
        auto none = try_receive_overlay_datagram(**receiver, buffer);
        EXPECT_FALSE(none);
        if (none) co_return;
        EXPECT_EQ(none.error().value(), EAGAIN);
      },
      asio::use_future);
  // Runs the coroutine to completion; get() rethrows anything it threw.
  io.run();
  run.get();
}

// One read takes two queued datagrams, each judged on its own; a read that
// takes fewer than two has found the queue empty behind them.
TEST_F(OverlaySocketTraffic, ReadOfTwoJudgesEachAndTellsAnEmptyQueue) {
  // Sizes 40, 2100 and 2080 against 2080-byte buffers: one fits, one is too big, one fills
  // exactly.
  const std::vector<std::uint8_t> small(40, 0x11), big(2100, 0xAB), frame(2080, 0x5C);
  auto run = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto* datagram : {&small, &big, &frame}) {
          auto sent = co_await send_overlay_datagram(**sender, *datagram, to);
          EXPECT_EQ(sent.value_or(0), datagram->size());
        }
        std::vector<std::uint8_t> first(2080), second(2080);
        std::array<ReceivedSlot, 2> slots;
        // Preset to a value no read yields, so every check below sees count written by the call.
        std::size_t count = 9;
        // A false error code means the read itself succeeded, even though its second slot holds
        // EMSGSIZE.
        EXPECT_FALSE(try_receive_overlay_datagrams(**receiver, first, second, slots, count));
        EXPECT_EQ(count, 2u);
        EXPECT_FALSE(slots[0].error);
        EXPECT_EQ(slots[0].got.length, small.size());
        EXPECT_EQ(slots[0].got.source.port(), port_of(**sender));
        EXPECT_TRUE(std::equal(small.begin(), small.end(), first.begin()));
        EXPECT_EQ(slots[1].error.value(), EMSGSIZE);

        // Only the frame is left, and a count of one shows the queue was empty behind it.
        EXPECT_FALSE(try_receive_overlay_datagrams(**receiver, first, second, slots, count));
        EXPECT_EQ(count, 1u);
        EXPECT_FALSE(slots[0].error);
        EXPECT_EQ(slots[0].got.length, frame.size());
        EXPECT_EQ(first, frame);

        // With nothing queued the read's own error is EAGAIN and count is zero.
        EXPECT_EQ(try_receive_overlay_datagrams(**receiver, first, second, slots, count).value(), EAGAIN);
        EXPECT_EQ(count, 0u);
      },
      asio::use_future);
  io.run();
  run.get();
}

}  // namespace
}  // namespace tolv::overlay_socket
