// The data plane's floor on loopback, the peers data_plane_floor.py runs the
// service against: a UDP echo (the game server), a bare single-threaded
// poll/recv/send relay (what any forwarder pays at the least), the same relay
// sending each datagram's delayed duplicate to a sink by a timer (what a road
// with delayed copies pays at the least), a sink, a ping-pong client, a paced
// load client and a fake overlay entry node. Every socket is on 127.0.0.1. A
// server mode prints "port N" once bound (PORT 0 lets the system choose), so
// that its driver needs no free-port guess.
//
//   tolv_udp_floor echo PORT
//   tolv_udp_floor relay LISTEN_PORT TARGET_PORT
//   tolv_udp_floor copyrelay LISTEN_PORT TARGET_PORT SINK_PORT DELAY_MS
//   tolv_udp_floor sink PORT
//   tolv_udp_floor ping PORT COUNT SIZE           replies N/COUNT rtt_us p50 .. p99 .. p999 ..
//   tolv_udp_floor load PORT RATE SECONDS SIZE    sent N received N lost N
//   tolv_udp_floor entry PORT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "networking/overlay-protocol/probe_messages.hpp"
#include "transport/overlay_data.hpp"

namespace {

constexpr std::size_t kBufferSize = 65536;
// A ping's reply that takes longer counts as lost.
constexpr int kReplyWaitMs = 200;
// The load client's replies still in flight after its last send.
constexpr int kDrainMs = 1000;
// Room for a burst on every peer's socket, so that a loss the bench counts is
// the path's and not a peer's.
constexpr int kPeerBufferBytes = 4 << 20;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPeerBufferBytes, sizeof kPeerBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPeerBufferBytes, sizeof kPeerBufferBytes);
  const sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
  return fd;
}

int connected_socket(std::uint16_t port) {
  const int fd = bound_socket(0);
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("connect");
  return fd;
}

void announce(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  std::printf("port %u\n", static_cast<unsigned>(ntohs(a.sin_port)));
  std::fflush(stdout);
}

double now_us() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

[[noreturn]] void run_echo(std::uint16_t port) {
  const int fd = bound_socket(port);
  announce(fd);
  std::vector<std::uint8_t> buf(kBufferSize);
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// One client at a time: replies go to whoever sent last.
struct RelayEnds {
  RelayEnds(int front_fd, int back_fd) : front(front_fd), back(back_fd) {}

  int front;
  int back;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kBufferSize);
  std::optional<sockaddr_in> client;

  // Client to target; the datagram's length, or -1.
  ssize_t forward() {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(front, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) {
      client = from;
      ::send(back, buf.data(), static_cast<std::size_t>(n), 0);
    }
    return n;
  }

  void answer() {
    const ssize_t n = ::recv(back, buf.data(), buf.size(), 0);
    if (n >= 0 && client) {
      ::sendto(front, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&*client),
               sizeof *client);
    }
  }
};

[[noreturn]] void run_relay(std::uint16_t listen, std::uint16_t target) {
  RelayEnds ends{bound_socket(listen), connected_socket(target)};
  announce(ends.front);
  pollfd fds[2] = {{ends.front, POLLIN, 0}, {ends.back, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[0].revents != 0) ends.forward();
    if (fds[1].revents != 0) ends.answer();
  }
}

// The plain relay plus, for each datagram from the client, a duplicate sent
// to the sink DELAY_MS later by a timerfd armed for the earliest one due.
[[noreturn]] void run_copy_relay(std::uint16_t listen, std::uint16_t target, std::uint16_t sink, std::uint32_t delay_ms) {
  RelayEnds ends{bound_socket(listen), connected_socket(target)};
  const int copies = connected_socket(sink);
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) fail("timerfd_create");
  announce(ends.front);
  struct Copy {
    double due_us;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Copy> pending;
  std::vector<Copy> spare;
  const double delay_us = delay_ms * 1000.0;
  auto arm = [&] {
    itimerspec spec{};
    if (!pending.empty()) {
      const double left_us = std::max(pending.front().due_us - now_us(), 1.0);
      spec.it_value.tv_sec = static_cast<time_t>(left_us / 1e6);
      spec.it_value.tv_nsec = static_cast<long>(std::fmod(left_us, 1e6) * 1e3);
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timer, 0, &spec, nullptr);
  };
  pollfd fds[3] = {{ends.front, POLLIN, 0}, {ends.back, POLLIN, 0}, {timer, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) <= 0) continue;
    if (fds[0].revents != 0) {
      if (const ssize_t n = ends.forward(); n >= 0) {
        Copy copy = spare.empty() ? Copy{} : std::move(spare.back());
        if (!spare.empty()) spare.pop_back();
        copy.due_us = now_us() + delay_us;
        copy.bytes.assign(ends.buf.begin(), ends.buf.begin() + n);
        pending.push_back(std::move(copy));
        if (pending.size() == 1) arm();
      }
    }
    if (fds[1].revents != 0) ends.answer();
    if (fds[2].revents != 0) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t consumed = ::read(timer, &expirations, sizeof expirations);
      const double now = now_us();
      while (!pending.empty() && pending.front().due_us <= now) {
        ::send(copies, pending.front().bytes.data(), pending.front().bytes.size(), 0);
        spare.push_back(std::move(pending.front()));
        pending.pop_front();
      }
      arm();
    }
  }
}

[[noreturn]] void run_sink(std::uint16_t port) {
  const int fd = bound_socket(port);
  announce(fd);
  std::vector<std::uint8_t> buf(kBufferSize);
  for (;;) ::recv(fd, buf.data(), buf.size(), 0);
}

// Nearest rank.
double percentile(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Each ping carries its number, so that a late reply of an earlier ping is not
// taken for this one's. The first two bytes stay as the rest of the payload:
// the service tells overlay datagrams apart by them, and a counter there would
// measure that rather than the path.
constexpr std::size_t kPingNumberAt = 2;

int run_ping(std::uint16_t port, std::uint64_t count, std::size_t size) {
  const int fd = connected_socket(port);
  std::vector<std::uint8_t> out(size, 7);
  std::vector<std::uint8_t> in(kBufferSize);
  std::vector<double> rtts;
  rtts.reserve(count);
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    std::memcpy(out.data() + kPingNumberAt, &seq, sizeof seq);
    const double start = now_us();
    if (::send(fd, out.data(), out.size(), 0) < 0) continue;
    const double deadline = start + kReplyWaitMs * 1000.0;
    for (;;) {
      const double left_us = deadline - now_us();
      if (left_us <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::ceil(left_us / 1000.0))) <= 0) break;
      const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n >= static_cast<ssize_t>(kPingNumberAt + sizeof seq) &&
          std::memcmp(in.data() + kPingNumberAt, &seq, sizeof seq) == 0) {
        rtts.push_back(now_us() - start);
        break;
      }
    }
  }
  if (rtts.empty()) {
    std::printf("replies 0/%llu\n", static_cast<unsigned long long>(count));
    return 1;
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("replies %zu/%llu rtt_us p50 %.1f p99 %.1f p999 %.1f\n", rtts.size(),
              static_cast<unsigned long long>(count), percentile(rtts, 0.50), percentile(rtts, 0.99),
              percentile(rtts, 0.999));
  return 0;
}

// Sends at even spacing; the replies are counted on a thread of their own so
// that waiting for them never delays a send.
int run_load(std::uint16_t port, std::uint64_t rate, std::uint64_t seconds, std::size_t size) {
  const int fd = connected_socket(port);
  // The default 50 µs timer slack is half the spacing at 10,000 a second.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::atomic<bool> receiving{true};
  std::atomic<std::uint64_t> received{0};
  std::thread receiver([&] {
    std::vector<std::uint8_t> in(kBufferSize);
    pollfd p{fd, POLLIN, 0};
    while (receiving.load(std::memory_order_relaxed)) {
      if (::poll(&p, 1, 50) <= 0) continue;
      while (::recv(fd, in.data(), in.size(), MSG_DONTWAIT) >= 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const std::vector<std::uint8_t> out(size, 7);
  const std::uint64_t total = rate * seconds;
  const std::uint64_t spacing_ns = 1'000'000'000ULL / rate;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const std::uint64_t start_ns =
      static_cast<std::uint64_t>(start.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(start.tv_nsec);
  std::uint64_t sent = 0;
  std::uint64_t send_errors = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    const std::uint64_t at = start_ns + i * spacing_ns;
    const timespec due{static_cast<time_t>(at / 1'000'000'000ULL), static_cast<long>(at % 1'000'000'000ULL)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    if (::send(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size())) {
      ++sent;
    } else {
      ++send_errors;
    }
  }
  const double drain_end = now_us() + kDrainMs * 1000.0;
  while (received.load() < sent && now_us() < drain_end) ::usleep(10'000);
  receiving = false;
  receiver.join();
  const std::uint64_t got = received.load();
  std::printf("sent %llu received %llu lost %llu send_errors %llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(got), static_cast<unsigned long long>(sent > got ? sent - got : 0),
              static_cast<unsigned long long>(send_errors));
  return 0;
}

// An overlay entry node as the service meets it: a probe request comes back
// as its reply, and a data frame is answered from this socket with a return
// frame of the same route naming the same game server, the sequence counted
// per route and game server. Only copy 0 is answered: later copies carry the
// same game packet.
[[noreturn]] void run_entry(std::uint16_t port) {
  namespace transport = tolv::transport;
  namespace overlay = tolv::overlay_protocol;
  const int fd = bound_socket(port);
  announce(fd);
  std::vector<std::uint8_t> in(kBufferSize);
  std::vector<std::uint8_t> out(transport::kMaxOverlayFrameLength);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> sequences;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    const std::span<const std::uint8_t> datagram(in.data(), static_cast<std::size_t>(n));
    if (datagram.size() == overlay::kProbeMessageLength &&
        overlay::has_probe_type_word(datagram, overlay::kOverlayProbeRequestType)) {
      in[1] = overlay::kOverlayProbeReplyType;
      ::sendto(fd, in.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      continue;
    }
    if (transport::classify_overlay_datagram(datagram) != transport::OverlayDatagramKind::DataFrame) continue;
    const transport::DataFrameFields fields = transport::read_data_frame_fields(datagram);
    if (fields.copy_index != 0) continue;
    transport::OverlayDataFrameHeader header;
    header.route_id = fields.route_id;
    header.game_server_ip = fields.game_server.v4_octets();
    header.game_server_port = fields.game_server.port();
    const std::uint64_t server_key = (std::uint64_t{fields.game_server.v4_bits().value_or(0)} << 16) |
                                     fields.game_server.port();
    header.sequence = ++sequences[{fields.route_id, server_key}];
    const auto frame = transport::encode_overlay_data_frame(
        header, datagram.subspan(transport::kOverlayFrameHeaderLength), out);
    if (frame) ::sendto(fd, out.data(), *frame, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  std::fputs(
      "usage: tolv_udp_floor echo PORT\n"
      "       tolv_udp_floor relay LISTEN_PORT TARGET_PORT\n"
      "       tolv_udp_floor copyrelay LISTEN_PORT TARGET_PORT SINK_PORT DELAY_MS\n"
      "       tolv_udp_floor sink PORT\n"
      "       tolv_udp_floor ping PORT COUNT SIZE\n"
      "       tolv_udp_floor load PORT RATE SECONDS SIZE\n"
      "       tolv_udp_floor entry PORT\n"
      "PORT 0 lets the system choose (a server mode prints it); SIZE 10..2048 bytes\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string_view mode = args[0];
  auto port = [&](std::size_t i) { return number<std::uint16_t>(args[i]); };
  auto count = [&](std::size_t i) {
    const auto value = number<std::uint64_t>(args[i]);
    return value && *value > 0 ? value : std::nullopt;
  };
  // Room for the ping's number; the overlay road carries at most 2048 bytes.
  auto size = [&](std::size_t i) {
    const auto value = number<std::size_t>(args[i]);
    return value && *value >= kPingNumberAt + sizeof(std::uint64_t) && *value <= tolv::transport::kMaxOverlayPayload
               ? value
               : std::nullopt;
  };
  if (mode == "echo" && args.size() == 2 && port(1)) run_echo(*port(1));
  if (mode == "entry" && args.size() == 2 && port(1)) run_entry(*port(1));
  if (mode == "sink" && args.size() == 2 && port(1)) run_sink(*port(1));
  if (mode == "copyrelay" && args.size() == 5 && port(1) && port(2) && *port(2) != 0 && port(3) && *port(3) != 0 &&
      number<std::uint32_t>(args[4]) && *number<std::uint32_t>(args[4]) <= 10'000) {
    run_copy_relay(*port(1), *port(2), *port(3), *number<std::uint32_t>(args[4]));
  }
  if (mode == "relay" && args.size() == 3 && port(1) && port(2) && *port(2) != 0) run_relay(*port(1), *port(2));
  if (mode == "ping" && args.size() == 4 && port(1) && *port(1) != 0 && count(2) && size(3)) {
    return run_ping(*port(1), *count(2), *size(3));
  }
  if (mode == "load" && args.size() == 5 && port(1) && *port(1) != 0 && count(2) && *count(2) <= 1'000'000'000 &&
      count(3) && *count(3) <= 86'400 && size(4)) {
    return run_load(*port(1), *count(2), *count(3), *size(4));
  }
  return usage();
}
