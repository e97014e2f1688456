#pragma once

// A UDP echo node on loopback for the transport tests: answers a node-echo
// request with its first 26 bytes and the reply type. It can drop, answer
// from another port, alter the timestamp, answer twice or answer late.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "util/socket_address.hpp"

namespace tolv::runtime_transport::test {

class EchoNode {
 public:
  enum class Mode { Echo, Drop, OtherPort, AlterTimestamp, Duplicate, Late };

  explicit EchoNode(Mode mode = Mode::Echo, std::chrono::milliseconds late_by = std::chrono::milliseconds(0))
      : mode_(mode), late_by_(late_by) {
    fd_ = bound_socket(&port_);
    other_fd_ = bound_socket(nullptr);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoNode() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }

  util::SocketAddress address() const { return util::SocketAddress::v4({127, 0, 0, 1}, port_); }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  static int bound_socket(std::uint16_t* port) {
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

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::array<std::uint8_t, 64> in{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 26) continue;
      ++requests_;
      std::array<std::uint8_t, 64> out{};
      std::copy_n(in.begin(), 26, out.begin());
      out[1] = 0x05;
      if (mode_ == Mode::Drop) continue;
      if (mode_ == Mode::AlterTimestamp) out[25] ^= 0x01;
      if (mode_ == Mode::Late) std::this_thread::sleep_for(late_by_);
      const int via = mode_ == Mode::OtherPort ? other_fd_ : fd_;
      const int copies = mode_ == Mode::Duplicate ? 3 : 1;
      for (int i = 0; i < copies; ++i) {
        ::sendto(via, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Mode mode_;
  std::chrono::milliseconds late_by_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace tolv::runtime_transport::test
