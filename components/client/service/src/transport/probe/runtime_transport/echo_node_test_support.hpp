#pragma once

// Peers on loopback for the transport tests. The echo node answers a
// node-echo request with its first 26 bytes and the reply type; it can drop,
// answer from another port, alter the timestamp, answer thrice or answer late.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "networking/probe-runtime/run_recorder.hpp"

#include "util/socket_address.hpp"

namespace tolv::runtime_transport::test {

// A UDP socket bound to 127.0.0.1 with a port the system picks.
inline int bound_loopback_udp(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

// A peer on loopback: a thread answers what arrives on its socket; a second
// socket lets it answer from another port.
class LoopbackPeer {
 public:
  util::SocketAddress address() const { return util::SocketAddress::v4({127, 0, 0, 1}, port_); }

 protected:
  LoopbackPeer() : fd_(bound_loopback_udp(&port_)), other_fd_(bound_loopback_udp(nullptr)) {}
  ~LoopbackPeer() {
    ::close(fd_);
    ::close(other_fd_);
  }
  // Derived peers start the thread once built and stop it before they go.
  void start() { thread_ = std::thread([this] { serve(); }); }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  virtual void answer(const std::array<std::uint8_t, 64>& in, std::size_t length, const sockaddr_in& from) = 0;
  void send(const std::array<std::uint8_t, 64>& out, const sockaddr_in& to, bool other_port) const {
    ::sendto(other_port ? other_fd_ : fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::array<std::uint8_t, 64> in{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) answer(in, static_cast<std::size_t>(n), from);
    }
  }

  std::uint16_t port_ = 0;  // before the sockets: the first one's binding fills it
  int fd_;
  int other_fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EchoNode final : public LoopbackPeer {
 public:
  enum class Mode { Echo, Drop, OtherPort, AlterTimestamp, Duplicate, Late };

  explicit EchoNode(Mode mode = Mode::Echo, std::chrono::milliseconds late_by = std::chrono::milliseconds(0))
      : mode_(mode), late_by_(late_by) {
    start();
  }
  ~EchoNode() { stop(); }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  void answer(const std::array<std::uint8_t, 64>& in, std::size_t length, const sockaddr_in& from) override {
    if (length < 26) return;
    ++requests_;
    std::array<std::uint8_t, 64> out{};
    std::copy_n(in.begin(), 26, out.begin());
    out[1] = 0x05;
    if (mode_ == Mode::Drop) return;
    if (mode_ == Mode::AlterTimestamp) out[25] ^= 0x01;
    if (mode_ == Mode::Late) std::this_thread::sleep_for(late_by_);
    for (int i = 0; i < (mode_ == Mode::Duplicate ? 3 : 1); ++i) send(out, from, mode_ == Mode::OtherPort);
  }

  Mode mode_;
  std::chrono::milliseconds late_by_;
  std::atomic<std::uint64_t> requests_{0};
};

// An overlay entry node: answers an overlay probe request (00 06) as a reply
// (00 07) with optional reply words; it can answer from another port, answer
// late, and ignore copies by index. It records what it received, unless told
// to only count (a long run would otherwise grow by the log).
class EntryNode final : public LoopbackPeer {
 public:
  struct Behaviour {
    bool other_port = false;
    std::chrono::milliseconds late_by{0};
    std::uint32_t ignored_copies = 0;  // bit k: copy index k gets no answer
    std::uint16_t first_word = 0;
    std::uint16_t second_word = 0;
    bool record_requests = true;
  };
  struct Received {
    std::uint64_t copy_key = 0;
    std::uint32_t stamp = 0;
    std::uint64_t route_id = 0;
  };

  EntryNode() : EntryNode(Behaviour{}) {}
  explicit EntryNode(Behaviour behaviour) : behaviour_(behaviour) { start(); }
  ~EntryNode() { stop(); }
  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  static std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  }
  void answer(const std::array<std::uint8_t, 64>& in, std::size_t length, const sockaddr_in& from) override {
    if (length != 64) return;
    const std::uint64_t key = be(&in[10], 8);
    ++requests_;
    if (behaviour_.record_requests) {
      std::lock_guard lk(mu_);
      received_.push_back({key, static_cast<std::uint32_t>(be(&in[44], 4)), be(&in[26], 8)});
    }
    if ((behaviour_.ignored_copies >> (key & 0xFFFF) & 1) != 0) return;
    std::array<std::uint8_t, 64> out = in;
    out[1] = 0x07;
    out[34] = behaviour_.first_word >> 8, out[35] = behaviour_.first_word & 0xFF;
    out[36] = behaviour_.second_word >> 8, out[37] = behaviour_.second_word & 0xFF;
    if (behaviour_.late_by.count() > 0) std::this_thread::sleep_for(behaviour_.late_by);
    send(out, from, behaviour_.other_port);
  }

  Behaviour behaviour_;
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// Collects a run's sends and events by sequence and kind.
enum class Seen { Reply, NoReply, Completion, LateReport, DuplicateReport, SendFailure };
inline Seen kind_of(const probe_runtime::FlowEvent& e) {
  using namespace probe_runtime;
  if (std::holds_alternative<FlowReply>(e.kind)) return Seen::Reply;
  if (std::holds_alternative<FlowNoReply>(e.kind)) return Seen::NoReply;
  if (std::holds_alternative<FlowCompletion>(e.kind)) return Seen::Completion;
  switch (std::get<FlowReport>(e.kind).subkind) {
    case ReportSubkind::LateReply: return Seen::LateReport;
    case ReportSubkind::DuplicateReply: return Seen::DuplicateReport;
    case ReportSubkind::SendFailure: return Seen::SendFailure;
  }
  return Seen::SendFailure;
}

class Recorder final : public probe_runtime::ProbeRunRecorder {
 public:
  void record_attempt_sent(probe_runtime::LogicalSequence, std::chrono::nanoseconds) override { ++sent; }
  void record_outcome(const probe_runtime::FlowEvent& e, std::chrono::nanoseconds) override {
    ++seen[{e.sequence, kind_of(e)}];
    if (const auto* r = std::get_if<probe_runtime::FlowReply>(&e.kind)) replies.push_back(*r);
  }
  std::size_t count(Seen kind) const {
    std::size_t n = 0;
    for (const auto& [key, c] : seen) n += key.second == kind ? c : 0;
    return n;
  }
  std::size_t sent = 0;
  std::map<std::pair<probe_runtime::LogicalSequence, Seen>, std::size_t> seen;
  std::vector<probe_runtime::FlowReply> replies;
};

}  // namespace tolv::runtime_transport::test
