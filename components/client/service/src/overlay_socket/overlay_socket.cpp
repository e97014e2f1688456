/*
 * Creates, configures and uses the UDP socket that carries overlay traffic. open_overlay_socket
 * runs three steps in order: bind_overlay_socket creates an IPv4 datagram socket bound to any
 * address with a port chosen by the kernel and sets its options; disable_udp_reset_reporting
 * switches off reset reports and only warns when it fails; register_overlay_socket makes the
 * descriptor non-blocking and hands it to an asio socket. Each failing step closes the descriptor
 * before it returns. The receive and send functions first try the non-blocking call and wait on
 * the reactor only when that call would block.
 */
#include "overlay_socket/overlay_socket.hpp"

#include <netinet/in.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/error.hpp"

namespace tolv::overlay_socket {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolv_service::overlay_socket";
constexpr std::string_view kWindowsTarget = "tolv_service::overlay_socket::windows_socket";

// errno must be read before any other call can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Captures errno before close, because close may change it, then returns the step's name with the
// original error.
OverlaySocketError fail_and_close(const platform::UdpSocketCalls& calls, int fd, std::string step) {
  const std::error_code code = last_error();
  calls.close(fd);
  return {std::move(step), code};
}

// For these options the kernel expects a pointer to an int together with its size.
int set_int_option(const platform::UdpSocketCalls& calls, int fd, int level, int name, int value) {
  return calls.setsockopt(fd, level, name, &value, sizeof value);
}

// Gives an empty string when getsockname fails or the address cannot be converted; the text is
// used only in a debug log.
std::string local_address_text(const platform::UdpSocketCalls& calls, int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (calls.getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  auto address = platform::from_sockaddr(local, len);
  return address ? address->to_string() : std::string{};
}

}  // namespace

std::string OverlaySocketError::display() const {
  // Gives, for example, "overlay socket bind: " followed by the OS error text.
  return fmt::format("overlay socket {}: {}", step, platform::PlatformError{{}, code}.os_text());
}

std::expected<int, OverlaySocketError> bind_overlay_socket(const platform::UdpSocketCalls& calls) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  const int fd = calls.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(OverlaySocketError{"create", last_error()});
  sockaddr_storage any;
  // Address 0 with port 0 binds to every local IPv4 address on a port the kernel picks.
  const socklen_t len = platform::to_sockaddr(util::SocketAddress::v4(0u, 0), any);
  if (calls.bind(fd, reinterpret_cast<const sockaddr*>(&any), len) != 0) {
    return std::unexpected(fail_and_close(calls, fd, "bind"));
  }
  // The kernel may cap the sizes without an error; only a refusal fails.
  if (set_int_option(calls, fd, SOL_SOCKET, SO_RCVBUF, kOverlaySocketBufferBytes) != 0) {
    return std::unexpected(fail_and_close(calls, fd, "receive buffer"));
  }
  if (set_int_option(calls, fd, SOL_SOCKET, SO_SNDBUF, kOverlaySocketBufferBytes) != 0) {
    return std::unexpected(fail_and_close(calls, fd, "send buffer"));
  }
  // Frames up to 2080 bytes must pass links with a smaller MTU.
  if (set_int_option(calls, fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT) != 0) {
    // Failing to clear DF is only logged, and the socket is still returned.
    TOLV_WARN(kTarget, "overlay socket clear df failed");
  }
  return fd;
}

void disable_udp_reset_reporting(const platform::UdpSocketCalls& calls, int fd) {
  // Each of the two reports is disabled on its own. A failure is logged and the next report is
  // still tried; neither failure stops the open.
  for (auto report : {platform::UdpResetReport::ConnectionReset, platform::UdpResetReport::NetworkReset}) {
    if (const int err = calls.disable_reset_report(fd, report); err != 0) {
      TOLV_WARN(kWindowsTarget, "overlay socket disable udp error reporting failed",
                {{"socket_option", platform::udp_reset_report_name(report)},
                 {"error", platform::PlatformError{{}, {err, std::system_category()}}.os_text()}});
    }
  }
}

std::expected<SharedOverlaySocket, OverlaySocketError> register_overlay_socket(const asio::any_io_executor& executor,
                                                                               const platform::UdpSocketCalls& calls,
                                                                               int fd) {
  // Non-blocking mode is required: the receive and send loops below depend on EAGAIN rather than
  // blocking the executor's thread.
  if (calls.set_nonblocking(fd) != 0) return std::unexpected(fail_and_close(calls, fd, "non-blocking mode"));
  // The local address is looked up only when debug logging is enabled for this target, which saves
  // a getsockname call otherwise.
  if (logging::enabled(logging::Level::kDebug, kTarget)) {
    const std::string local = local_address_text(calls, fd);
    TOLV_DEBUG(kTarget, "overlay socket created", {{"local_addr", local}});
  }
  auto socket = std::make_shared<OverlaySocket>(executor);
  boost::system::error_code ec;
  socket->assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    // The asio socket did not take the descriptor, so it is closed here to avoid leaking it on
    // this error path.
    calls.close(fd);
    return std::unexpected(OverlaySocketError{"registration", std::error_code(ec.value(), std::system_category())});
  }
  return socket;
}

std::expected<SharedOverlaySocket, OverlaySocketError> open_overlay_socket(const asio::any_io_executor& executor,
                                                                           const platform::UdpSocketCalls& calls) {
  auto fd = bind_overlay_socket(calls);
  if (!fd) return std::unexpected(fd.error());
  disable_udp_reset_reporting(calls, *fd);
  return register_overlay_socket(executor, calls, *fd);
}

// Each call of the returned function opens a new socket on the captured executor.
OverlaySocketOpener new_overlay_socket_opener(asio::any_io_executor executor) {
  return std::make_shared<const std::function<std::expected<SharedOverlaySocket, OverlaySocketError>()>>(
      [executor = std::move(executor)] { return open_overlay_socket(executor); });
}

// Makes one non-blocking receive. Every error is returned unchanged, EAGAIN included.
std::expected<ReceivedDatagram, std::error_code> try_receive_overlay_datagram(OverlaySocket& socket,
                                                                              std::span<std::uint8_t> buffer) {
  ReceivedDatagram got;
  if (auto ec = platform::receive_udp(socket.native_handle(), buffer, got)) return std::unexpected(ec);
  return got;
}

// Passes both buffers to platform::receive_udp_two, which reports what it received through out and
// count.
std::error_code try_receive_overlay_datagrams(OverlaySocket& socket, std::span<std::uint8_t> first,
                                              std::span<std::uint8_t> second, std::array<ReceivedSlot, 2>& out,
                                              std::size_t& count) {
  return platform::receive_udp_two(socket.native_handle(), first, second, out, count);
}

asio::awaitable<std::error_code> wait_overlay_readable(OverlaySocket& socket) {
  // A peek, not a readiness wait: the reactor's edge-triggered readiness fires
  // once per arrival, so a wait begun while datagrams are still queued would
  // leave them there until the next one comes. A peek looks at the queue
  // first, under the reactor's lock, and only then waits.
  auto [ec, n] = co_await socket.async_receive(asio::mutable_buffer(), OverlaySocket::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
  (void)n;
  // The boost error is carried over into the system category of std::error_code.
  if (ec) co_return std::error_code(ec.value(), std::system_category());
  co_return std::error_code{};
}

asio::awaitable<std::expected<ReceivedDatagram, std::error_code>> receive_overlay_datagram(
    OverlaySocket& socket, std::span<std::uint8_t> buffer) {
  for (;;) {
    auto got = try_receive_overlay_datagram(socket, buffer);
    // EAGAIN and EWOULDBLOCK are checked separately because POSIX allows them to be different
    // values. Any other error ends the loop right away; a would-block waits, and then the receive
    // is tried again.
    if (got || (got.error().value() != EAGAIN && got.error().value() != EWOULDBLOCK)) co_return got;
    if (auto ec = co_await wait_overlay_readable(socket)) co_return std::unexpected(ec);
  }
}

asio::awaitable<std::expected<std::size_t, std::error_code>> send_overlay_datagram(
    OverlaySocket& socket, std::span<const std::uint8_t> bytes, const util::SocketAddress& to) {
  for (;;) {
    std::size_t sent = 0;
    // The send is tried first, without waiting. On a would-block nothing was sent, so after the
    // socket becomes writable the same bytes are sent again in full.
    const std::error_code ec = platform::send_udp(socket.native_handle(), bytes, to, sent);
    if (!ec) co_return sent;
    if (ec.value() != EAGAIN && ec.value() != EWOULDBLOCK) co_return std::unexpected(ec);
    auto [wait_ec] = co_await socket.async_wait(OverlaySocket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::unexpected(std::error_code(wait_ec.value(), std::system_category()));
  }
}

}  // namespace tolv::overlay_socket
