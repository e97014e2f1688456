#pragma once
// Tests only: the desktop sign-in played by the test, the bridge served on a free
// loopback port, raw HTTP exchanges and the python3-websockets client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendra_bridge/fake_sign_in_test_support.hpp"
#include "pendra_bridge/server.hpp"
#include "rt/mpsc.hpp"
#include "rt/spawn.hpp"
#include "rt/test_support.hpp"
#include "state/client_core_state.hpp"
#include "state/clock.hpp"
#include "state/state_test_support.hpp"
#include "util/temp_dir.hpp"

namespace tolv::pendra_bridge::test {

// The manual clock, with every sleep's deadline written down so a test can move time
// straight to the instant a task waits for.
class RecordingClock final : public rt::Clock {
 public:
  Instant now() const override { return inner->now(); }
  WallInstant wall_now() const override { return inner->wall_now(); }
  boost::asio::awaitable<void> sleep_until(Instant deadline) const override {
    {
      std::lock_guard lock(mu_);
      deadlines_.push_back(deadline);
    }
    auto sleep = inner->sleep_until(deadline);
    co_await std::move(sleep);
  }
  std::size_t sleeps() const {
    std::lock_guard lock(mu_);
    return deadlines_.size();
  }
  // Waits for the `n`th sleep and moves the clock to its deadline.
  void wake_sleep(std::size_t n) {
    state::test::wait_until([&] { return sleeps() >= n; }, "the uploader sleeps");
    std::lock_guard lock(mu_);
    inner->advance(deadlines_[n - 1] - inner->now());
  }

  std::shared_ptr<state::ManualClock> inner = std::make_shared<state::ManualClock>();

 private:
  mutable std::mutex mu_;
  mutable std::vector<Instant> deadlines_;
};

// A bridge state over a fresh store, a played sign-in and an observation channel.
struct BridgeParts {
  explicit BridgeParts(std::size_t capacity = kObservationCapacity)
      : channel(rt::mpsc::channel<PendraObservation>(capacity)) {
    state = std::make_shared<PendraBridgeState>(PendraBridgeState{
        .state = core,
        .sign_in = sign_in,
        .match_record = record,
        .pending_user = pending,
        .observations = channel.first,
        .connections = rt::Semaphore(kConnectionPermits),
        .shutdown = token,
        .clock = clock,
        .domains = PendraDomains{"pendra.example", "staging.pendra.example"},
        .timeouts = BridgeTimeouts{}});
  }

  std::shared_ptr<state::ManualClock> clock = std::make_shared<state::ManualClock>();
  std::shared_ptr<state::ClientCoreState> core = state::new_client_core_state(1, clock);
  std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
  std::shared_ptr<MatchRecord> record = std::make_shared<MatchRecord>(clock);
  std::shared_ptr<PendingUserSlot> pending = std::make_shared<PendingUserSlot>();
  rt::CancellationToken token;
  std::pair<rt::mpsc::Sender<PendraObservation>, rt::mpsc::Receiver<PendraObservation>> channel;
  std::shared_ptr<PendraBridgeState> state;
};

// The real router on 127.0.0.1 with a free port; stopped by the destructor.
class ServedBridge {
 public:
  explicit ServedBridge(BridgeParts& parts) : parts_(parts) {
    auto listener = runtime_.run([]() -> boost::asio::awaitable<std::shared_ptr<BridgeListener>> {
      auto bound = co_await bind_bridge_listener("127.0.0.1:0");
      if (!bound) throw std::runtime_error(bound.error());
      co_return std::make_shared<BridgeListener>(std::move(*bound));
    }());
    port_ = listener->port();
    serving_ = rt::spawn(runtime_.ex(), "serve",
                         serve_bridge_listener(std::move(*listener), PendraRouter{parts.state}, parts.token));
  }
  ~ServedBridge() {
    parts_.token.cancel();
    (void)serving_.blocking_join();
  }
  std::uint16_t port() const { return port_; }
  rt::test::TestRuntime& runtime() { return runtime_; }

 private:
  BridgeParts& parts_;
  rt::test::TestRuntime runtime_;
  std::uint16_t port_ = 0;
  rt::JoinHandle<std::expected<void, std::string>> serving_;
};

// A blocking TCP connection to 127.0.0.1:`port`.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The answer's head and its Content-Length body.
  std::string read_answer() {
    std::string in;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t length = content_length(in.substr(0, head_end));
        if (in.size() >= head_end + 4 + length) return in.substr(0, head_end + 4 + length);
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return in;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Exactly `n` bytes; fewer when the connection ends first.
  std::string read_exact(std::size_t n) {
    std::string in(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, in.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    in.resize(got);
    return in;
  }
  // The opcode and payload of the bridge's next WebSocket frame (unmasked, under 126
  // bytes); none when the connection ends first.
  std::optional<std::pair<int, std::string>> read_frame() {
    const std::string head = read_exact(2);
    if (head.size() < 2) return std::nullopt;
    const std::size_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    std::string payload = read_exact(length);
    if (payload.size() < length) return std::nullopt;
    return std::pair<int, std::string>{static_cast<unsigned char>(head[0]) & 0x0F, std::move(payload)};
  }
  // Whether the bridge ends the connection within `limit`, a fault net only; whatever
  // it sends before is skipped.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("content-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
  }
  int fd_;
};

// An upgrade request of the given origin and protocols (lines "Name: value\r\n" each).
inline std::string upgrade_request(std::string_view origin = "https://pendra.example",
                                   std::string_view protocols = "pendra.match-state.v1",
                                   std::string_view extra = "") {
  std::string r = "GET /pendra-match HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
  if (!protocols.empty()) r += "Sec-WebSocket-Protocol: " + std::string(protocols) + "\r\n";
  return r + std::string(extra) + "\r\n";
}

// A client's WebSocket frame (masked, as a client's must be) of a payload under 126 bytes.
inline std::string client_frame(int opcode, std::string_view payload) {
  static constexpr char kMask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  frame.append(kMask, sizeof kMask);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

// Runs python3-websockets with `rows_json` against the bridge and returns its stdout.
inline std::string run_websocket_client(std::uint16_t port, std::string_view script, std::string_view rows_json) {
  util::TempDir scratch("tolv-pendra-ws");
  std::ofstream(scratch.path() / "client.py") << script;
  std::ofstream(scratch.path() / "rows.json") << rows_json;
  const std::string command = "/usr/bin/python3 " + (scratch.path() / "client.py").string() + " " +
                              std::to_string(port) + " " + (scratch.path() / "rows.json").string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

}  // namespace tolv::pendra_bridge::test
